-- The IDL front-end from Lua: orrery's API, the parser's scopes, names, ids and errors, and the
-- declaration tree of classic and IDL 3 declarations.
local orrery = require("orrery")
local sin = require("orrery.sin")

local pack = require("calls").pack
local idl_rows = require("idl_rows")
local find = idl_rows.find

-- Parses and returns the top-level nodes as a list; fails the test on a parse error.
local function tree(idl, options)
  local r = pack(orrery.parse(idl, options))
  assert(r[1] ~= nil, tostring(r[2]))
  return r
end

-- Parses input that must fail and returns the message.
local function failure(idl, options)
  local r = pack(orrery.parse(idl, options))
  assert.is_nil(r[1], "expected an error for: " .. idl)
  assert.are.equal(2, r.n)
  return r[2]
end

local function syntax(expected, found)
  return ": " .. expected .. " expected, encountered '" .. found .. "'."
end

-- Checks a table of rows (see tests/support/idl_rows.lua), each parsed with `options`.
local function check_rows(rows, options)
  for _, row in ipairs(rows) do
    local node = idl_rows.check(row, options)
    if not row.error then
      -- Lua 5.3 and later hold every 64-bit value as an integer; 5.1 writes the digits of
      -- those a double cannot hold.
      if type(row[3]) == "string" and math.type and math.type(node) == "integer" then
        node = string.format("%d", node)
      end
      assert.are.equal(row[3], node, row[1])
    end
  end
end

describe("orrery module", function()
  it("offers the front-end functions and reaches its submodules", function()
    assert.are.equal("1.0.5", orrery.VERSION)
    for _, name in ipairs({ "pre", "prefile", "parse", "parsefile" }) do
      assert.are.equal("function", type(orrery[name]), name)
    end
    assert.are.equal(sin, orrery.sin)
    assert.are.equal(require("orrery.lex"), orrery.lex)
    assert.are.equal("table", type(require("orrery.pre")))
    assert.are.equal(orrery, _G.orrery)
  end)

  it("says where the tree is when there are more declarations than results a call can take",
     function()
    local lines = {}
    for i = 1, 10000 do lines[i] = "native N" .. i .. ";" end
    local idl = table.concat(lines, "\n")
    local ok, err = pcall(orrery.parse, idl)
    if ok then -- Lua 5.3 and 5.4 return this many at once
      assert.are.equal(10000, select("#", orrery.parse(idl)))
    else
      assert.are.equal("10000 top-level declarations are more than one call can return: " ..
        "orrery.sin.parse(orrery.pre(idl, options), options) gives the root table", err)
    end
    assert.are.equal(10000, #sin.parse(orrery.pre(idl)))
  end)

  it("returns one result per top-level declaration; forward declarations add none", function()
    local r = tree("module M { const long X = 1; };")
    assert.are.equal(1, r.n)
    assert.are.equal("::M", r[1].absolute_name)
    r = tree("interface I; interface I {}; struct S { long a; }; native N;")
    assert.are.equal(3, r.n)
    assert.are.same({ "interface", "struct", "native" }, { r[1]._type, r[2]._type, r[3]._type })
  end)

  it("returns nil and a message for errors in the input, never a partial tree", function()
    assert.matches("definition %(", failure(""))
    assert.are.equal("(line 1):Scope:'::S': collide.", failure("struct S { long a; long A; };"))
    assert.are.equal("[lexical error]:1:nonterminated string.", failure('const string S = "x'))
  end)

  it("raises for misuse, missing files and missing includes", function()
    assert.has_error(function() orrery.parsefile(42) end,
      "bad argument #1 to 'parsefile' (filename expected, got number)")
    assert.has_error(function() orrery.prefile({}) end,
      "bad argument #1 to 'prefile' (filename expected, got table)")
    for _, f in ipairs({ orrery.prefile, orrery.parsefile }) do
      local ok, message = pcall(f, "missing.idl")
      assert.is_false(ok)
      assert.are.equal("missing.idl: No such file or directory", message)
    end
    assert.has_error(function() orrery.parse('#include "nowhere.idl"\nmodule M { native N; };') end)
    assert.has_error(function() orrery.parse("native N;", { incpath = "x" }) end,
      "'incpath' must be a table")
    local ok, message = pcall(orrery.parse, "native N;", { callbacks = 5 })
    assert.is_false(ok)
    assert.matches("'callbacks' must be a table", message)
  end)

  it("parses files and names them in messages", function()
    local dir = os.tmpname()
    os.remove(dir)
    os.execute("mkdir " .. dir)
    local f = io.open(dir .. "/a.idl", "w")
    f:write('#include "b.idl"\nmodule A {\n  typedef B::T U;\n  long x;\n};\n')
    f:close()
    f = io.open(dir .. "/b.idl", "w")
    f:write("module B { typedef long T; };\n")
    f:close()
    local opts = {}
    assert.matches("module B", orrery.prefile(dir .. "/a.idl", opts))
    assert.are.equal(dir .. "/a.idl", opts.filename)
    local r = pack(orrery.parsefile(dir .. "/a.idl"))
    assert.are.equal(dir .. "/a.idl(line 4)" .. syntax("definition", "long"), r[2])
    f = io.open(dir .. "/a.idl", "w")
    f:write('#include "b.idl"\nmodule A { typedef B::T U; };\n')
    f:close()
    r = pack(orrery.parsefile(dir .. "/a.idl"))
    assert.are.equal(2, r.n)
    assert.are.equal(r[1].definitions[1], r[2].definitions[1].original_type)
    os.remove(dir .. "/a.idl")
    os.remove(dir .. "/b.idl")
    os.remove(dir)
  end)
end)

describe("scopes, names and repository ids", function()
  it("builds absolute names and ids through modules, interfaces and structs", function()
    local r = tree([[
      module M {
        interface I { void op(); };
        struct S { struct T { long x; } a; };
        valuetype V { void vop(); };
      };]])
    local m = r[1]
    local cases = {
      { "::M", "IDL:M:1.0" },
      { "::M::I", "IDL:M/I:1.0" },
      { "::M::I::op", "IDL:M/I/op:1.0" },
      { "::M::S::T", "IDL:M/S/T:1.0" },
      { "::M::V::vop", "IDL:M/vop:1.0" },
    }
    for _, case in ipairs(cases) do
      local node = find({ m }, case[1])
      assert.is_table(node, case[1])
      assert.are.equal(case[2], node.repID, case[1])
    end
  end)

  it("applies #pragma prefix from where it stands, and in included files starts afresh", function()
    local r = tree('#pragma prefix "pfx"\nmodule M { struct S { long a; }; };')
    assert.are.equal("IDL:pfx/M:1.0", r[1].repID)
    assert.are.equal("IDL:pfx/M/S:1.0", r[1].definitions[1].repID)
    r = tree('module M {\n#pragma prefix "pfx"\n interface I {}; };\nmodule N { native X; };')
    assert.are.equal("IDL:pfx/I:1.0", r[1].definitions[1].repID)
    assert.are.equal("IDL:N/X:1.0", r[2].definitions == nil and r[2].repID or r[2][1].repID)
    -- the markers of an include: its ids start without the includer's prefix
    local text = '# 1 "top.idl"\n#pragma prefix "p"\n# 1 "inc.idl" 1\nmodule A { native X; };\n' ..
      '# 3 "top.idl" 2\nmodule B { native Y; };\n'
    r = pack(sin.parse(text))[1]
    assert.are.equal("IDL:A:1.0", r[1].repID)
    assert.are.equal("IDL:p/B:1.0", r[2].repID)
  end)

  it("sets ids with #pragma ID and typeid, once", function()
    local r = tree('module M { interface I {}; };\n#pragma ID M::I "X:1"\n')
    assert.are.equal("X:1", r[1].definitions[1].repID)
    assert.matches("repository ID ever defined%.$",
      failure('module M { interface I {}; };\n#pragma ID M::I "X:1"\n#pragma ID M::I "X:2"\n'))
    tree('module M { interface I {}; };\n#pragma ID M::I "X:1"\n#pragma ID M::I "X:1"\n')
    r = tree('interface I;\n#pragma ID I "F:1"\ninterface I {};')
    assert.are.equal("F:1", r[1].repID)
    r = tree('module M { interface I {}; typeid I "Y:1"; };')
    assert.are.equal("Y:1", r[1].definitions[1].repID)
    -- typeprefix: the prefix goes before the module's own name, for the module and what
    -- follows in it
    r = tree('module M { typeprefix M "org"; interface I {}; };')
    assert.are.same({ "IDL:org/M:1.0", "IDL:org/M/I:1.0" }, { r[1].repID, r[1].definitions[1].repID })
    r = tree('module M { native X; }; typeprefix M "p"; module M { interface I {}; }; module N { native Z; };')
    assert.are.same({ "IDL:p/M:1.0", "IDL:M/X:1.0", "IDL:p/M/I:1.0", "IDL:N/Z:1.0" },
      { r[1].repID, r[1][1].repID, r[1].definitions[1].repID, r[2][1].repID })
    r = tree('module A { module M { typeprefix M "p"; interface I {}; }; interface J {}; };')
    assert.are.same({ "IDL:p/M/I:1.0", "IDL:A/J:1.0" },
      { r[1].definitions[1].definitions[1].repID, r[1].definitions[2].repID })
    r = tree('interface I; typeprefix I "p"; interface I { void op(); };')
    assert.are.same({ "IDL:p/I:1.0", "IDL:p/I/op:1.0" }, { r[1].repID, r[1].definitions[1].repID })
    -- naming what opens no scope changes nothing
    r = tree('enum E { A }; typeprefix A "p"; interface I {};')
    assert.are.equal("IDL:I:1.0", r[2].repID)
    -- a pragma between a name and its ';' must not rename the declaration
    r = tree('typedef long T\n#pragma prefix "q"\n;')
    assert.are.equal("T", r[1].name)
  end)

  it("reopens modules and reports redefinitions", function()
    local calls = 0
    local r = tree("module M { const long A = 1; }; module M { const long B = 2; };",
      { callbacks = { module = function() calls = calls + 1 end } })
    assert.are.equal(1, r.n)
    assert.are.same({ "A", "B" }, { r[1].definitions[1].name, r[1].definitions[2].name })
    assert.are.equal(2, calls)
    assert.matches("Scope:'GLOBAL': redefinition of 'M'%.$", failure("module M { native X; }; struct M { long a; };"))
  end)

  it("checks member names for duplicates and case collisions", function()
    local cases = {
      { "struct S { long a; long A; };", "(line 1):Scope:'::S': collide." },
      { "struct S { long a; long a; };", "(line 1):Scope:'::S': 'a' has already been declared." },
      { "interface I { void f(in long a, in long a); };", "'a' has already been declared.$" },
      { "interface I { void f() context(\"x\", \"x\"); };", "'x' has already been declared.$" },
      { "interface I; struct S { I i; };", "collide.$" },
      { "enum E { A, B, A };", "'A' has already been declared.$" },
    }
    for _, case in ipairs(cases) do
      local message = failure(case[1])
      assert.is_truthy(message == case[2] or message:find(case[2]), message)
    end
  end)

  it("completes forward declarations in place and reports those never completed", function()
    local r = tree("interface I; struct S { I member; }; interface I { };")
    assert.are.equal(r[2], r[1][1].type)
    assert.are.equal("IDL:I:1.0", r[2].repID)
    assert.matches("Scope:'GLOBAL': There is a forward reference to ::I, but it is not defined%.$",
      failure("interface I; struct S { I member; };"))
    assert.matches("forward reference to ::S", failure("struct S;"))
    -- of several left pending, the one declared first (later ones completed or not)
    assert.matches("forward reference to ::M::B,", failure(
      "interface A; module M { interface B; interface C; }; interface A { }; interface D;"))
  end)

  it("looks names up outwards and in the bases of interfaces", function()
    local r = tree([[
      module M {
        typedef long T;
        interface A { typedef string U; };
        interface B : A { void f(in U u, in T t, in ::M::T t2); };
      };]])
    local f = r[1].definitions[3].definitions[1]
    assert.are.equal(r[1].definitions[2].definitions[1], f.parameters[1].type)
    assert.are.equal(r[1].definitions[1], f.parameters[2].type)
    assert.are.equal(r[1].definitions[1], f.parameters[3].type)
    assert.matches("Scope:'::I::f': Q is an undeclared type%.$", failure("interface I { void f(in Q q); };"))
    assert.matches("X is an undeclared type", failure("module M { native N; }; typedef M::X Y;"))
  end)

  it("declares CORBA::TypeCode unless told not to", function()
    local r = tree("typedef CORBA::TypeCode T;")
    assert.are.equal(1, r.n)
    assert.are.equal("IDL:omg.org/CORBA/TypeCode:1.0", r[1].original_type.repID)
    assert.matches("CORBA is an undeclared type", failure("typedef CORBA::TypeCode T;", { notypecode = true }))
    r = tree("module CORBA { native N; }; typedef CORBA::TypeCode T;")
    assert.are.equal(2, r.n)
    assert.are.equal("TypeCode", r[1].definitions[1].name)
  end)

  it("calls the callbacks as declarations complete, and replaces basic types for good", function()
    local seen = {}
    local function note(kind) return function(node) seen[#seen + 1] = kind .. ":" .. tostring(node.name or node._type) end end
    local callbacks = { start = function() seen[#seen + 1] = "start" end,
      finish = function() seen[#seen + 1] = "finish" end }
    for _, kind in ipairs({ "module", "typedef", "array", "sequence", "struct", "union", "enum",
      "const", "except", "interface", "operation", "attribute", "valuetype", "valuebox",
      "eventtype" }) do
      callbacks[kind] = note(kind)
    end
    tree([[
      module M {
        typedef sequence<long> L;
        typedef long A[2][3];
        struct S { long a; };
        union U switch (long) { case 1: long x; };
        enum E { X };
        const long C = 1;
        exception Ex {};
        interface I { readonly attribute long a, b; void f(); };
        valuetype V { };
        valuetype B long;
        eventtype Ev { };
      };]], { callbacks = callbacks })
    assert.are.same({ "start", "sequence:sequence", "typedef:L", "array:array", "array:array",
      "typedef:A", "struct:S", "union:U", "enum:E", "const:C", "except:Ex", "attribute:a",
      "operation:f", "interface:I", "valuetype:V", "valuebox:B", "eventtype:Ev", "module:M",
      "finish" }, seen)

    local mylong = { _type = "long", mine = true }
    local r = tree("typedef long T;", { callbacks = { LONG = mylong } })
    assert.are.equal(mylong, r[1].original_type)
    r = tree("typedef long T;", { callbacks = false })
    assert.are.equal(mylong, r[1].original_type, "replacements stay for later parses")
    sin.TAB_BASICTYPE.LONG = { _type = "long" }
  end)

  it("writes a TypeCode replacement's fields as Lua code would, metamethods included", function()
    local written, original = {}, sin.TAB_IMPLICITTYPE.TYPECODE
    local typecode = setmetatable({}, { __newindex = function(t, k, v)
      written[#written + 1] = k
      rawset(t, k, v)
    end })
    local r = tree("typedef CORBA::TypeCode T;", { callbacks = { TYPECODE = typecode } })
    sin.TAB_IMPLICITTYPE.TYPECODE = original
    assert.are.equal(typecode, r[1].original_type)
    assert.are.same({ "name", "_type", "absolute_name" }, written)
    assert.are.equal("::CORBA::TypeCode", typecode.absolute_name)
  end)

  it("does not undo callbacks and lets their errors end the parse", function()
    local made = 0
    local r = pack(orrery.parse("struct S { long a; }; struct T { long b; }; typedef X Y;",
      { callbacks = { struct = function() made = made + 1 end } }))
    assert.is_nil(r[1])
    assert.are.equal(2, made)
    r = pack(orrery.parse("struct S { long a; };", { callbacks = { struct = function() error("stop!", 0) end } }))
    assert.are.same({ n = 2, nil, "stop!" }, r)
  end)

  it("refuses a parse started from a callback", function()
    local inner
    tree("struct S { long a; };", { callbacks = { struct = function()
      inner = pack(pcall(sin.parse, "native N;"))
    end } })
    assert.is_false(inner[1])
    assert.matches("already running", inner[2])
    local lex = require("orrery.lex")
    assert.are.equal("the lexer was used by a callback during a parse",
      failure("struct S { long a; }; native N;", { callbacks = { struct = function()
        lex.init()
        lex.lexer("module other;")
      end } }))
    tree("native N;")
  end)
end)

describe("errors", function()
  it("formats syntax errors with file, line and the token met", function()
    local text = 'module M {\n  native N x\n};\n'
    assert.are.equal("a.idl(line 2)" .. syntax("';'", "x"), failure(text, { filename = "a.idl" }))
    assert.are.equal("(line 1)" .. syntax("definition", "<EOF>"), failure("module M {"):gsub("definition %b()", "definition"))
  end)

  it("names what each rule expected", function()
    local cases = {
      { "import X;", "definition ('typedef'" },
      { "module M { };", "definition expected, encountered '}'" },
      { "typedef long T x;", "'[', ',' or ';' expected" },
      { "struct S { long a };", "'[', ',' or ';' expected" },
      { "struct S { };", "type specification ('char'" },
      { "struct S x;", " '{' or ';'  expected" },
      { "interface I ( };", "'{', ':' or ';' expected" },
      { "interface I { 1 };", "empty interface, a declaration or '}' expected" },
      { "interface I { void f(x); };", "'in', 'out', 'inout' or ')' expected" },
      { "interface I { void f(in long a x); };", "',', ')', 'raises' or 'context' expected" },
      { "interface I { void f() x; };", "'raises', 'context', ';' expected" },
      { "interface I { attribute long a x; };", "'getraises', 'setraises', ',' or ';' expected" },
      { "interface I { readonly attribute long a x; };", "'raises', ',' or ';' expected" },
      { "typedef unsigned char C;", "'long' or 'short' expected" },
      { "typedef unsigned long ( C;", "'long' expected" },
      { "typedef string<10> S;", "<identifier> expected, encountered '<'" },
      { "typedef sequence<long; S;", "',' or '>' expected, encountered ';'" },
      { "typedef long T; typedef sequence<T; S;", "':' or ',' or '>' expected" },
      { "typedef long T; typedef T; S;", "':' or identifier expected" },
      { "union U switch (float) { case 1: long x; };", "'short', 'unsigned', 'char', 'boolean', 'enum', identifier, '::' expected" },
      { "union U switch (long) { long x; };", "'case', 'default' expected" },
      { "union U switch (long) { case 1: long x; ; };", "'case', 'default' or '}' expected" },
      { "const long X = ;", "'-', '+', '~', '(', identifier" },
      { "const long X = 1 1;", "'|' expected, encountered '1'" },
      { "typedef long A[1 2];", "'*', '/', '%', '+', '-', ']', ')', '>>', '<<', '&', '^', '|' expected" },
      { "custom interface I {};", "'valuetype' or 'eventtype' expected" },
      { "abstract struct S {};", "'interface', 'valuetype' or 'event' expected" },
      { "component C ( };", "':', 'supports' or '{' expected" },
      { "component B {}; component C : B x {};", "':' or '{' expected, encountered 'x'" },
      { "typedef unsigned long ) C;", "'long' expected, encountered ')'" },
      { "component C { long x; };", "'provides', 'uses', 'emits', 'publishes', 'consumes', 'readonly' 'attribute' or '}' expected" },
      { "home H { };", "'supports', 'manages', ':' expected" },
    }
    for _, case in ipairs(cases) do
      local message = failure(case[1])
      assert.is_truthy(message:find(case[2], 1, true), case[1] .. " -> " .. message)
    end
  end)

  it("points to the standard mode where the default mode stops at what only that mode reads",
     function()
    local hint = " Only the standard mode reads this: parse with standard = true."
    local cases = {  -- the IDL, and whether its error in the default mode carries the hint
      { "typedef wchar W;", true },
      { "struct S { wstring w; };", true },
      { "#if 1\ntypedef long L;\n#endif\n", true },
      { "#ifdef X\ntypedef long L;\n#endif\n", true },
      { "#ifndef X\ntypedef long L;\n#else\ntypedef short L;\n#endif\n", true },
      { "const long A = 1;\nconst long B = A + 1;\n", true },
      { "const long N = 2;\ntypedef long T[N];\n", true },
      { "const long N = 2;\ntypedef sequence<long, N> S;\n", true },
      { "enum E { a, b };\nunion U switch (E) { case a + 1: long x; };\n", true },
      -- mistakes of any mode get no hint
      { "enum E { a, b };\nunion U switch (E) { case a long x; };\n", false },
      { "struct S { long a };", false },
      { "module M { native N x };", false },
      { "import X;", false },
    }
    for _, case in ipairs(cases) do
      local message = failure(case[1])
      assert.are.equal(case[2], message:sub(-#hint) == hint, case[1] .. " -> " .. message)
    end
    -- the standard mode reads them, and never adds the hint to its own errors
    assert.is_nil(select(2, orrery.parse("typedef wchar W;", { standard = true })))
    local _, err = orrery.parse("struct S { long a };", { standard = true })
    assert.is_nil(err:find("Only the standard mode", 1, true))
  end)

  it("names the file's own line after include guards, defines and skipped blocks", function()
    local guarded = "#ifndef G\n#define G\n#define N 3\nmodule M {\n  struct S { long a; } oops\n};\n#endif\n"
    local skipped = "#define G\n#ifndef G\nlong\nlong\n#endif\nstruct S { long a } ;\n"
    for _, standard in ipairs({ false, true }) do
      local options = { filename = "g.idl", standard = standard }
      assert.matches("^g%.idl%(line 5%): ';' expected, encountered 'oops'", failure(guarded, options))
      assert.matches("^g%.idl%(line 6%)", failure(skipped, options))
    end
  end)
end)

describe("constant expressions", function()
  local function value(type_name, expr)
    return tree("const " .. type_name .. " X = " .. expr .. ";")[1].value
  end

  it("evaluates with precedence, left grouping and the text rules", function()
    local cases = {
      { "long", "1 + 2 * 3", 7 }, { "long", "(8 - 2) - 1", 5 }, { "long", "8 - 2 - 1", 5 },
      { "double", "7 / 2", 3.5 }, { "long", "-7 % 3", -1 }, { "long", "-1", -1 },
      { "string", '"12"', "12" }, { "string", '"abc"', "abc" }, { "long", "010", 8 },
      { "long", "0x1F", 31 }, { "boolean", "TRUE", true }, { "char", "'a'", "a" },
      { "long", "6 | 1", 7 }, { "long", "6 ^ 3", 5 }, { "long", "6 & 3", 2 },
      { "long", "~0", -1 }, { "long", "1 | 2 & 3", 3 }, { "double", "1.5", 1.5 },
      { "long", "+ 4", 4 },
    }
    for _, case in ipairs(cases) do
      assert.are.equal(case[3], value(case[1], case[2]), case[2])
    end
  end)

  it("rejects negative text values and arithmetic on non-numbers", function()
    assert.matches("you must entry with a positive integer%.$", failure('const long U = "-5";'))
    assert.matches("you must entry with a integer%.$", failure("const long Z = 2 * 'a';"))
    assert.matches("you must entry with a integer%.$", failure("const long Z = 1.5 | 1;"))
    assert.matches("you must entry with a integer%.$", failure("const long Z = TRUE + 1;"))
    assert.matches(syntax("':'", ";"), failure("const long A = 1; const long B = A;"), 1, true)
  end)

  it("gives array dimensions, sequence bounds and fixed types their values", function()
    local r = tree("typedef long T[2][3]; typedef sequence<unsigned long, 4> S; typedef fixed<5, 2> F;")
    local long = sin.TAB_BASICTYPE.LONG
    assert.are.same({ _type = "array", length = 2, elementtype = { _type = "array", length = 3, elementtype = long } },
      r[1].original_type)
    assert.are.same({ _type = "sequence", maxlength = 4, elementtype = sin.TAB_BASICTYPE.ULONG }, r[2].original_type)
    assert.are.equal(sin.TAB_BASICTYPE.FIXED, r[3].original_type)
  end)
end)

describe("type declarations", function()
  it("builds struct members, arrays, sequences and enums", function()
    local r = tree("struct S { long a, b[2]; }; typedef sequence<long> L; enum E { A, B };")
    local long = sin.TAB_BASICTYPE.LONG
    assert.are.same({ { name = "a", type = long }, { name = "b", type = { _type = "array", length = 2, elementtype = long } } },
      { r[1][1], r[1][2] })
    assert.are.same({ _type = "sequence", elementtype = long, maxlength = 0 }, r[2].original_type)
    assert.are.same({ "A", "B" }, { r[3][1], r[3][2] })
    assert.is_nil(r[3][3])
  end)

  it("shares one node per basic type across parses", function()
    local a = tree("typedef long T;")[1].original_type
    local b = tree("struct S { long x; };")[1][1].type
    assert.are.equal(a, b)
    assert.are.equal(sin.TAB_BASICTYPE.LONG, a)
    assert.are.equal("IDL:omg.org/CORBA/Object:1.0", tree("typedef Object O;")[1].original_type.repID)
  end)

  it("checks what a typedef may name", function()
    tree("typedef any A; typedef Object O; typedef long long LL; typedef long double LD;")
    assert.matches("Scope:'GLOBAL': const is not a legal type%.$", failure("const long C = 1; typedef C T;"))
  end)

  it("builds unions with labels, enum labels and one default", function()
    local r = tree("union U switch (long) { case 1: case 2: long x; default: char c; };")
    local u = r[1]
    assert.are.same({ 1, 2, "none" }, { u[1].label, u[2].label, u[3].label })
    assert.are.same({ "x", "x", "c" }, { u[1].name, u[2].name, u[3].name })
    assert.are.equal(3, u.default)
    assert.are.equal(sin.TAB_BASICTYPE.LONG, u.switch)
    assert.are.equal(sin.TAB_BASICTYPE.ULONG, tree("union V switch (unsigned long) { case 1: long x; };")[1].switch)
    r = tree("enum E { A, B }; union U switch (E) { case A: case B: long x; };")
    assert.are.same({ "A", "B" }, { r[2][1].label, r[2][2].label })
    assert.are.equal(r[1], r[2].switch)
    assert.are.equal(-1, r[2].default)
    assert.matches("A default case can appear at most once%.",
      failure("union U switch (long) { default: long x; default: long y; };"))
    assert.is_truthy(failure("union U switch (long) { case 1: sequence<long, 10> s; };"):find(syntax("':'", ">"), 1, true))
    r = tree("union U switch (long) { case 1: struct Inner { long a; } s; };")
    assert.are.equal("::U::Inner", r[1].definitions[1].absolute_name)
    assert.are.equal(r[1].definitions[1], r[1][1].type)
  end)

  it("keeps unions without forward form and structs with it", function()
    tree("struct S; struct S { long a; };")
    assert.is_truthy(failure("union U;"):find("'switch' expected", 1, true))
  end)
end)

describe("interfaces, operations and attributes", function()
  it("records bases, modifiers, parameters, raises and contexts", function()
    local r = tree([[
      interface A {};
      abstract interface B {};
      local interface L : A, B {
        exception E { string why; };
        long f(in long a, out string b, inout A c) raises (E) context ("x", "y");
        oneway void g();
      };]])
    local l = r[3]
    assert.are.same({ r[1], r[2] }, { l[1], l[2] })
    assert.is_true(l.header)
    assert.is_true(r[2].abstract)
    local f, g = l.definitions[2], l.definitions[3]
    assert.are.same({ "PARAM_IN", "PARAM_OUT", "PARAM_INOUT" },
      { f.parameters[1].mode, f.parameters[2].mode, f.parameters[3].mode })
    assert.are.equal(r[1], f.parameters[3].type)
    assert.are.equal(sin.TAB_BASICTYPE.LONG, f.result)
    assert.are.same({ l.definitions[1] }, f.exceptions)
    assert.are.same({ { name = "x" }, { name = "y" } }, f.contexts)
    assert.is_true(g.oneway)
    assert.is_nil(g.result)
    assert.is_nil(g.parameters)
  end)

  it("checks oneway results and raised types", function()
    assert.matches("An operation with the oneway attribute must specify a 'void' return type%.%.$",
      failure("interface I { oneway long f(); };"))
    assert.matches("The type of '::S' is struct, but it should be exception%.%.$",
      failure("struct S { long a; }; interface I { void f() raises (S); };"))
  end)

  it("declares every name of an attribute and keeps getraises and setraises", function()
    local calls = 0
    local r = tree([[
      exception E {};
      interface I {
        readonly attribute long a, b;
        readonly attribute long c raises (E);
        attribute string d getraises (E) setraises (E, E);
      };]], { callbacks = { attribute = function() calls = calls + 1 end } })
    local defs = r[2].definitions
    assert.are.same({ "a", "b", "c", "d" }, { defs[1].name, defs[2].name, defs[3].name, defs[4].name })
    assert.is_true(defs[1].readonly and defs[2].readonly)
    assert.are.equal(defs[1].type, defs[2].type)
    assert.are.same({ r[1] }, defs[3].exceptions)
    assert.are.same({ { type = "getraises", exception = r[1] }, { type = "setraises", exception = r[1] },
      { type = "setraises", exception = r[1] } }, defs[4].raises)
    assert.are.equal(3, calls)
  end)

  it("rejects template types as parameters", function()
    assert.is_truthy(failure("interface I { void f(in sequence<long> s); };"):find("type specification expected", 1, true))
  end)
end)

describe("value types, event types, components and homes", function()
  it("builds value types with state members and factories", function()
    local r = tree("valuetype V { public long a; private string b; factory create(in long x); };")
    local v = r[1]
    assert.are.same({ { name = "a", type = sin.TAB_BASICTYPE.LONG, access = "public" },
      { name = "b", type = sin.TAB_BASICTYPE.STRING, access = "private" } }, { v[1], v[2] })
    assert.are.equal(1, #v.initializers)
    assert.are.equal("factory", v.initializers[1]._type)
    assert.are.same({ { name = "x", type = sin.TAB_BASICTYPE.LONG } }, v.initializers[1].members)
  end)

  it("orders value bases and checks them", function()
    local r = tree("abstract valuetype A {}; valuetype V : A {}; valuetype W : truncatable V, A {};")
    assert.are.same({ r[1] }, r[2].abstract_base_values)
    assert.are.equal(r[2], r[3].base_value)
    assert.is_true(r[3].truncatable)
    assert.are.same({ r[1] }, r[3].abstract_base_values)
    assert.is_truthy(failure("valuetype V {}; valuetype W : V, V {};")
      :find("The single base concrete has been declared. expected", 1, true))
    assert.is_truthy(failure("abstract valuetype A {}; valuetype V {}; valuetype W : A, V {};")
      :find("The single base concrete must be the first element specified in the inheritance list.", 1, true))
    assert.matches("The previously%-defined type is not a VALUETYPE or INTERFACE%.$",
      failure("struct S { long a; }; valuetype V : S {};"))
    r = tree("interface I {}; valuetype V supports I {};")
    assert.are.same({ r[1] }, r[2].supports)
    assert.matches("The 'SUPPORTS' construction must be reference to an interface%.$",
      failure("valuetype U {}; valuetype V supports U {};"))
  end)

  it("builds value boxes, custom and forward value types", function()
    local r = tree("valuetype B long; custom valuetype C {}; valuetype F; valuetype F {}; struct S { long a; }; valuetype SB S;")
    assert.are.equal("valuebox", r[1]._type)
    assert.are.equal(sin.TAB_BASICTYPE.LONG, r[1].original_type)
    assert.is_true(r[2].custom)
    assert.are.equal("valuetype", r[3]._type)
    assert.are.equal(r[4], r[5].original_type)
  end)

  it("builds event types with their modifiers and bases", function()
    local seen = {}
    local r = tree("abstract eventtype E {}; custom eventtype F {}; eventtype G : E { public long n; };",
      { callbacks = { eventtype = function(node) seen[#seen + 1] = node.name end } })
    assert.is_true(r[1].abstract)
    assert.is_true(r[2].custom)
    assert.are.same({ r[1] }, r[3].abstract_base_values)
    assert.are.same({ "E", "F", "G" }, seen)
  end)

  it("builds components with supports, attributes and ports in source order", function()
    local r = tree([[
      interface I {};
      eventtype Ev {};
      component C supports I {
        attribute long a;
        provides I facet;
        uses multiple Object recep;
        emits Ev out1;
        publishes Ev out2;
        consumes Ev in1;
      };
      component D : C supports I {};]])
    local c = r[3]
    assert.are.same({ r[1] }, c.supports)
    assert.are.equal("a", c.definitions[1].name)
    assert.are.same({
      { _type = "provides", interface_type = r[1], name = "facet" },
      { _type = "uses", multiple = true, interface_type = sin.TAB_BASICTYPE.OBJECT, name = "recep" },
      { _type = "emits", event_type = r[2], evtsrc = "out1", name = "out1" },
      { _type = "publishes", event_type = r[2], evtsrc = "out2", name = "out2" },
      { _type = "consumes", event_type = r[2], evtsink = "in1", name = "in1" },
    }, c.declarations)
    assert.are.equal(c, r[4].component_base)
    assert.are.same({ r[1] }, r[4].supports)
    assert.matches("The previously%-defined type is not a COMPONENT%.$", failure("interface I {}; component D : I {};"))
    assert.matches("shall be either the keyword \n                Object or a scoped name",
      failure("struct S { long a; }; component C { provides S p; };"))
    r = tree("component C; component C {};")
    assert.are.equal(1, r.n)
  end)

  it("builds homes with factories, finders and their scopes", function()
    local r = tree([[
      exception E {};
      component C {};
      home H manages C { factory make(in long id) raises (E); finder look(in string key); };
      home H2 : H manages C primarykey E {};
      interface I {};
      home H3 supports I manages C {};
      typedef long After;]])
    local h = r[3]
    assert.are.equal(r[2], h.component)
    assert.are.equal("make", h.initializers[1].name)
    assert.are.same({ r[1] }, h.initializers[1].exceptions)
    assert.are.same({ { name = "id", type = sin.TAB_BASICTYPE.LONG } }, h.initializers[1].members)
    assert.are.equal("finder", h.finders[1]._type)
    assert.are.equal("::H::look", h.finders[1].absolute_name)
    assert.are.equal(h, r[4].home_base)
    assert.are.equal(r[2], r[4].manages)
    assert.are.equal(r[1], r[4].primarykey)
    assert.are.same({ r[5] }, r[6].supports)
    assert.are.equal("::After", r[7].absolute_name)
    assert.matches("The previously%-defined type is not a HOME%.$", failure("component C {}; home H : C manages C {};"))
  end)
end)

describe("input the lexer rejects or the grammar leaves out", function()
  it("reports wchar, wstring and other-pragma words as syntax errors", function()
    assert.matches("encountered 'wchar'", failure("struct S { wchar c; };"))
    assert.matches("encountered 'hh'", failure('#pragma hh #include "x.h"\nnative N;'))
  end)

  it("handles any number of pragmas in a row without nesting", function()
    local r = tree(string.rep('#pragma prefix "p"\n', 5000) .. "module M { native X; };")
    assert.are.equal("IDL:p/M:1.0", r[1].repID)
    local names, ids = {}, {}
    for i = 1, 5000 do
      names[i] = "native N" .. i .. ";"
      ids[i] = '#pragma ID N' .. i .. ' "X:' .. i .. '"'
    end
    r = tree(table.concat(names, "\n") .. "\n" .. table.concat(ids, "\n") .. "\n")
    assert.are.same({ "X:1", "X:5000" }, { r[1].repID, r[5000].repID })
    r = tree('typedef long T\n#pragma prefix "a"\n#pragma prefix "b"\n; native U;')
    assert.are.same({ "T", "IDL:b/U:1.0" }, { r[1].name, r[2].repID })
  end)

  it("survives deep nesting with an error instead of a crash", function()
    local deep = "const long X = " .. string.rep("(", 5000) .. "1" .. string.rep(")", 5000) .. ";"
    assert.matches("nested too deeply", failure(deep))
    -- a pragma inside a pragma is no pragma argument: an error, without nesting
    assert.matches("<identifier> expected, encountered", failure(string.rep("#pragma ID\n", 20000) .. "native N;"))
    assert.matches("nested too deeply", failure(string.rep("module M { ", 5000)))
    tree("const long X = " .. string.rep("(", 50) .. "1" .. string.rep(")", 50) .. ";")
  end)
end)

-- What every mode does beyond the letter of the grammar, so that no input yields a result no
-- caller can want. Each row: the input, and either the field path and value expected of the
-- last top-level node, or the pattern of the error.
describe("sound constants and scopes", function()
  local function last(idl)
    local r = tree(idl)
    return r[r.n]
  end
  local rows = {
    -- integer arithmetic truncates; floating constants divide as reals
    { "const long A = 7/2;", "value", 3 },
    { "const long A = -7/2;", "value", -3 },
    { "const long A = -7 % 3;", "value", -1 },
    { "const unsigned long C = 10/4*4;", "value", 8 },
    { "const double D = 7/2;", "value", 3.5 },
    { "typedef long Arr[9/2];", "original_type.length", 4 },
    { "typedef sequence<long, 5/2> S;", "original_type.maxlength", 2 },
    { "const long Z = 1/0;", error = "constant 'Z' divides by zero" },
    -- ~ | ^ & in the declared type's width and signedness
    { "const unsigned long K = ~0;", "value", 4294967295 },
    { "const unsigned short K = ~1;", "value", 65534 },
    { "const long K = ~0;", "value", -1 },
    { "const unsigned long long M = ~1;", "value", "18446744073709551614" },
    { "const unsigned long long M = 0x8000000000000000 | 1;", "value", "9223372036854775809" },
    { "const octet O = ~0x0F & 0xFF;", "value", 240 },
    -- 64-bit constants are exact; beyond 2^53 they are the text of their digits
    { "const long long L = 9223372036854775807;", "value", "9223372036854775807" },
    { "const long long L = -9223372036854775807 - 1;", "value", "-9223372036854775808" },
    { "const unsigned long long U = 9007199254740993;", "value", "9007199254740993" },
    { "const unsigned long long U = 18446744073709551615;", "value", "18446744073709551615" },
    { "const unsigned long long U = 0xFFFFFFFFFFFFFFFF;", "value", "18446744073709551615" },
    { "const unsigned long long U = 9007199254740992;", "value", 9007199254740992 },
    { "const long long L = 9223372036854775808;", error = "constant 'L' is out of the range of long long" },
    { "const unsigned long long U = 18446744073709551616;", error = "'U' is out of the range of unsigned long long" },
    -- string constants keep their text
    { 'const string S = "12";', "value", "12" },
    { 'const string S = "0x10";', "value", "0x10" },
    { 'const string S = "1e3";', "value", "1e3" },
    { 'const string NEG = "-5";', "value", "-5" },
    { "const string S = 12;", error = "constant 'S' is not a text of type string" },
    -- values out of range or of the wrong kind are errors naming the constant
    { "const short S = 40000;", error = "constant 'S' is out of the range of short" },
    { "const short S = -32768;", "value", -32768 },
    { "const octet O = 256;", error = "constant 'O' is out of the range of octet" },
    { "const unsigned long U = -1;", error = "constant 'U' is out of the range of unsigned long" },
    { "const boolean B = 1;", error = "constant 'B' is not a boolean" },
    { 'const char C = "ab";', error = "constant 'C' is not a character of type char" },
    { "const char C = 'a';", "value", "a" },
    { 'const long X = "abc";', error = "constant 'X' is not an integer of type long" },
    { "const long X = 1.5;", error = "constant 'X' is not an integer of type long" },
    { "const float F = 1e39;", error = "constant 'F' is out of the range of float" },
    { "struct S { long a; }; const S X = 1;", error = "constant 'X' has the type struct" },
    { "typedef unsigned short U; const U X = 70000;", error = "'X' is out of the range of unsigned short" },
    { "union U switch (long) { case 1: long a; case 1: long b; };", error = "duplicate case label '1'" },
    { "union U switch (char) { case 'a': long a; case 'a': long b; };", error = "duplicate case label 'a'" },
    { "enum E { A, B }; union U switch (E) { case A: long x; case A: long y; };", error = "duplicate case label 'A'" },
    { "union U switch (long) { case 1: long a; case 2: long b; };", "2.label", 2 },
    -- bases must be complete declarations, which rules out cycles
    { "interface A; interface A : A {};", error = "'::A' is only declared forward" },
    { "interface A; interface B : A {}; interface A : B {};", error = "'::A' is only declared forward" },
    { "valuetype V; valuetype W : V {}; valuetype V {};", error = "'::V' is only declared forward" },
    { "interface I; valuetype V supports I {}; interface I {};", error = "'::I' is only declared forward" },
    { "component C; component D : C {}; component C {};", error = "'::C' is only declared forward" },
    { "interface A; interface A {}; interface B : A {};", "1._type", "interface" },
    -- a forward declaration is completed by its own kind only
    { "interface X; struct X { long a; };", error = "'X' is declared forward as interface and cannot be defined as struct" },
    { "interface X; module X { native N; };", error = "declared forward as interface" },
    { "struct S; interface S {};", error = "declared forward as struct" },
    { "struct S { long a; }; interface S;", error = "'S' is already declared as struct" },
    { "interface X; struct X;", error = "'X' is already declared as interface" },
    { "interface I {}; interface I;", "_type", "interface" },
    -- a leading "::" looks in the global scope only
    { "typedef long T; module M { typedef short T; struct S { ::T a; }; };", "definitions.2.1.type.absolute_name", "::T" },
    { "typedef long T; module M { typedef short T; struct S { T a; }; };", "definitions.2.1.type.absolute_name", "::M::T" },
    { "module M { typedef short T; struct S { ::T a; }; };", error = "T is an undeclared type" },
    { "module M { typedef short T; }; struct S { ::M::T a; };", "1.type.absolute_name", "::M::T" },
    -- the implicit module CORBA takes the id of its first real opening
    { '#pragma prefix "omg.org"\nmodule CORBA { native N; };', "repID", "IDL:omg.org/CORBA:1.0" },
    { 'native X;\n#pragma prefix "omg.org"\nmodule CORBA { native N; };', "repID", "IDL:omg.org/CORBA:1.0", at = "::CORBA" },
    { 'module CORBA { native N; };\n#pragma prefix "omg.org"\nmodule CORBA { native M; };', "repID", "IDL:CORBA:1.0" },
  }
  it("mends each case in the table", function() check_rows(rows) end)

  it("keeps the default mode's other rules", function()
    -- text that reads as a number still does for numeric constants; names still need ':'
    assert.are.equal(12, last('const long X = "12";').value)
    assert.are.equal(16, last('const long X = "0x10";').value)
    assert.matches(syntax("':'", ";"), failure("const long A = 1; const long B = A;"), 1, true)
    assert.are.equal(-1, last("typedef long A[-1];").original_type.length)
  end)
end)

-- The option `standard`: IDL as the OMG standard has it. Each row: the input, then either the
-- field path of the last top-level node and its value, or the pattern of the error.
describe("the standard mode", function()
  local std = { standard = true }
  local rows = {
    -- names of constants and enumerators in expressions, shifts, remainders
    { "const long A = 2; const long B = A * 3;", "value", 6 },
    { "module M { const long A = 2; }; const long B = M::A + ::M::A;", "value", 4 },
    { "enum E { X, Y }; const E C = Y;", "value", "Y" },
    { "enum E { X, Y }; enum F { Z }; const E C = Z;", error = "constant 'C' is not an enumerator" },
    { "struct S { long a; }; const long B = S;", error = "'::S' is not a constant or an enumerator" },
    { "const long S = 1 << 4;", "value", 16 },
    { "const long R = 256 >> 4;", "value", 16 },
    { "const unsigned long long U = 1 << 63;", "value", "9223372036854775808" },
    { "const long L = 1 << 31;", error = "constant 'L' is out of the range of long" },
    { "const long M = 7 % 3;", "value", 1 },
    { "typedef sequence<sequence<long, 5>> S;", "original_type.elementtype.maxlength", 5 },
    { "typedef sequence<long, (1 << 2)> S;", "original_type.maxlength", 4 },
    { "const double D = 1e+3;", "value", 1000 },
    { 'const string S = "a" "b";', "value", "ab" },
    { 'const long X = "12";', error = "constant 'X' is not an integer of type long" },
    -- bounded and wide strings, wide characters, fixed types with their digits
    { "typedef string<10> S;", "original_type.maxlength", 10 },
    { "typedef wstring<5> S;", "original_type._type", "wstring" },
    { "typedef wchar C;", "original_type._type", "wchar" },
    { "const wchar W = L'x';", "value", "x" },
    { 'const wstring W = L"ab";', "value", "ab" },
    { "const wchar W = 'x';", error = "constant 'W' is not a character of type wchar" },
    { 'const string<2> S = "abc";', error = "constant 'S' is longer than its string type's bound" },
    { "typedef fixed<5, 2> F;", "original_type.scale", 2 },
    { "typedef fixed<5, 2> F;", "original_type.digits", 5 },
    { "typedef long A[0];", error = "array dimension is out of the range of unsigned long" },
    -- unions: expressions as labels, typed labels, arrays, forward declarations
    { "const long K = 3; union U switch (long) { case K + 1: long a; };", "1.label", 4 },
    { "union U switch (long) { case 1: long a[2]; };", "1.type.length", 2 },
    { "union U; union U switch (long) { case 1: long a; }; struct S { U v; };", "1.type._type", "union" },
    { "union U; struct S { sequence<U> s; }; union U switch (long) { case 1: long a; };", error = "'::U' is used in a sequence before it is defined" },
    { "union U switch (boolean) { case 1: long a; };", error = "case label is not a boolean" },
    { "union U switch (boolean) { case TRUE: long x; case FALSE: long y; default: long z; };", error = "a default case has no value left" },
    { "enum E { A, B }; union U switch (E) { case A: case B: long x; default: long z; };", error = "a default case has no value left" },
    { "enum E { A, B }; union U switch (E) { case A: long x; default: long z; };", "default", 2 },
    { "valuetype V { public long a; }; valuetype B V;", error = "a value type cannot be boxed" },
    { "union U switch (short) { case 70000: long a; };", error = "case label is out of the range of short" },
    { "enum E { A }; enum F { B }; union U switch (E) { case B: long a; };", error = "case label is not an enumerator" },
    { "union U switch (enum E { A, B }) { case B: long x; };", "1.label", "B" },
    { "struct S { long a; }; union U switch (S) { case 1: long a; };", error = "the discriminator of a union" },
    -- pragmas: version, unknown ones skipped
    { "interface I {};\n#pragma version I 2.3\n", "repID", "IDL:I:2.3" },
    { '#pragma hh #include "x.h"\nnative N;', "repID", "IDL:N:1.0" },
    -- ids of members of value types name the value type
    { "module M { valuetype V { void op(); }; };", "definitions.1.definitions.1.repID", "IDL:M/V/op:1.0" },
    -- names inherited through every level of bases, through typedefs of bases, from value bases
    { "interface A { typedef long T; }; interface B : A {}; interface C : B { T f(); };", "definitions.1.result.absolute_name", "::A::T" },
    { "interface A { typedef long T; }; interface B : A {}; struct S { B::T x; };", "1.type.absolute_name", "::A::T" },
    { "interface A { typedef long T; }; typedef A AT; interface B : AT { T f(); };", "1.absolute_name", "::A" },
    { "valuetype V { typedef long T; }; valuetype W : V { public T x; };", "1.type.absolute_name", "::V::T" },
    { "eventtype E { typedef long T; }; eventtype F : E { public T x; };", "1.type.absolute_name", "::E::T" },
    { "interface A { typedef long T; }; interface B : A {}; interface C : A {}; interface D : B, C { T f(); };", "definitions.1.result.absolute_name", "::A::T" },
    { "interface A { typedef long T; }; interface B { typedef short T; }; interface C : A, B { T f(); };", error = "'T' is ambiguous" },
    -- what the standard rejects
    { "interface A {}; interface B : A, A {};", error = "'::A' is named twice as a base" },
    { "struct S { long a; }; interface I : S {};", error = "'::S' is not an interface" },
    { "interface I { oneway void f(out long a); };", error = "a oneway operation can only have in parameters" },
    { "exception E {}; interface I { oneway void f() raises (E); };", error = "a oneway operation cannot raise" },
    { "struct S { S next; };", error = "'::S' holds itself by value" },
    { "struct S { sequence<S> next; };", "1.type._type", "sequence" },
    { "union U switch (long) { case 1: U next; };", error = "'::U' holds itself by value" },
    { "struct S; struct T { S s; }; struct S { long a; };", error = "'::S' is used by value before it is defined" },
    { "module M { const long C = 1; }; struct S { M::C x; };", error = "'::M::C' is not a type" },
    { "exception E {}; struct S { E e; };", error = "'::E' is not a type" },
    { "interface I {}; interface J {}; valuetype V supports I, J {};", error = "supports at most one interface" },
    { "abstract interface I {}; interface J {}; valuetype V supports J, I {};", "supports.2.name", "I" },
    { "abstract interface I {}; interface J {}; valuetype V supports I, J {};", error = "that is not abstract, named first" },
    { "struct S { long s; };", error = "'s' clashes with the name of the scope it is declared in" },
    { "module M { interface m {}; };", error = "'m' clashes with the name of the scope" },
    { "interface I { void f(in long f); };", "definitions.1.parameters.1.name", "f" },
    { "typedef long a; typedef short A;", error = "collide" },
    { "module M { typedef long T; interface I { T f(); typedef short T; }; };", error = "collide" },
    { "typedef long T; module M { typedef ::T X; typedef short T; };", "definitions.2.name", "T" },
    { "module M { typedef long T; interface I { void f(in T x); long t(); }; };", error = "collide" },
    { "module M { struct S { long a; }; typedef sequence<S> SS; struct U { SS s; S x; }; };", error = "collide" },
    { "interface A { void f(); }; interface B : A { void f(); };", error = "'f' clashes with an inherited operation" },
    { "interface A { attribute long f; }; interface B : A { void f(); };", error = "'f' clashes with an inherited" },
    { "valuetype V { public long x; }; valuetype W : V { public long x; };", error = "'x' clashes with an inherited" },
    { "component A { attribute long x; }; component B : A { attribute long x; };", error = "'x' clashes with an inherited" },
    { "interface A { typedef long T; }; interface B : A { void T(); };", "definitions.1.name", "T" },
    { "interface A { void f(); }; interface B { void f(); }; interface C : A, B {};", error = "'f' is inherited from more than one base" },
    { "interface A { void f(); }; interface B : A {}; interface C : A {}; interface D : B, C {};", "2.name", "C" },
    { "abstract valuetype A { void f(); }; interface I { void f(); }; valuetype V : A supports I {};", error = "'f' is inherited from more than one base" },
    { "interface I; typedef I J; interface K : J {}; interface I {};", error = "'::I' is only declared forward" },
    { "typedef fixed<32, 2> F;", error = "fixed digits is out of the range" },
    { "typedef fixed<3, 4> F;", error = "the scale of a fixed type exceeds its digits" },
    { "interface I; interface I {}; typedef long i;", error = "collide" },
    { "abstract valuetype V { public long a; };", error = "an abstract value type has no state" },
    -- names written before IDL 3 made them keywords; forward interfaces left so
    { "typedef long EventType;", "name", "EventType" },
    { "interface I; struct S { I member; };", "_type", "struct" },
  }
  it("reads each case in the table", function() check_rows(rows, std) end)

  it("searches each base once, however many paths lead to it", function()
    -- 40 levels of diamonds: 2^40 paths to A0, which a search along every path never ends
    local parts = { "interface A0 { typedef long T; };", "interface B0 {};" }
    for i = 1, 40 do
      parts[#parts + 1] = ("interface A%d : A%d, B%d {}; interface B%d : A%d, B%d {};")
        :format(i, i - 1, i - 1, i, i - 1, i - 1)
    end
    parts[#parts + 1] = "interface Z : A40, B40 { T f(); };"
    local r = tree(table.concat(parts, "\n"), std)
    assert.are.equal("::A0::T", r[r.n].definitions[1].result.absolute_name)
    assert.matches("U is an undeclared type", failure(table.concat(parts, "\n") .. "interface Y : A40 { U f(); };", std))
  end)

  it("leaves orrery.lex reading the default form after a standard parse", function()
    tree("const wchar W = L'x';", std)
    local lex = require("orrery.lex")
    lex.init()
    assert.are.equal(lex.tab_tokens.TK_ID, lex.lexer("L'x'"))
    assert.are.equal(lex.tab_tokens.TK_CHAR_LITERAL, lex.lexer("L'x'"))
  end)

  it("leaves the default mode as it was", function()
    for _, idl in ipairs({ "typedef string<10> S;", "const long S = 1 << 4;", "typedef wchar C;",
      "const double D = 1e+3;", '#pragma hh\nnative N;', "union U; union U switch (long) { case 1: long a; };" }) do
      failure(idl)
    end
    assert.are.equal(sin.TAB_BASICTYPE.FIXED, tree("typedef fixed<5, 2> F;")[1].original_type)
  end)
end)

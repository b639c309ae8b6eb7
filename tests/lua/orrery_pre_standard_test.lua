-- orrery.pre in standard mode: conditionals, macros replaced again, comments, pragmas, includes.
local pre = require("orrery.pre")

local function standard(source, options)
  options = options or {}
  options.standard = true
  return pre.run(source, options)
end

-- The kept lines of a run as "LINE:text", the line numbers counted from the first marker, so
-- that a test sees both what was kept and that every line stayed where it was.
local function kept(source, options)
  local out = standard(source, options):gsub('^# 1 "[^"]*"\n', "")
  local lines, n = {}, 0
  for line in out:gmatch("([^\n]*)\n") do
    n = n + 1
    line = line:gsub("%s+$", "")
    if line ~= "" then lines[#lines + 1] = n .. ":" .. line end
  end
  return table.concat(lines, " | ")
end

local function check_kept(cases, options)
  for _, c in ipairs(cases) do
    assert.are.equal(c[2], kept(c[1], options), c[1])
  end
end

describe("orrery.pre standard mode", function()
  it("nests conditionals and evaluates #if and #elif", function()
    check_kept({
      { "#define A\n#ifdef A\n#ifndef A\nno\n#else\nyes\n#endif\n#else\nno\n#endif", "6:yes" },
      { "#if 0\n#if 1\nno\n#else\nno\n#endif\n#elif 1\nyes\n#else\nno\n#endif", "8:yes" },
      { "#define V 2\n#if V == 1\none\n#elif V == 2\ntwo\n#elif V == 2\nagain\n#endif", "5:two" },
      { "#if 1\na\n#elif 1/0\nno\n#else\nno\n#endif", "2:a" }, -- a later #elif is not evaluated
      { "#define X\n#undef X\n#ifdef X\nno\n#else\nyes\n#endif", "6:yes" },
      { "#if defined X || defined(Y)\nno\n#endif\n#if !defined X\nyes\n#endif", "5:yes" },
      { "#define ZERO 0\n#define ONE (ZERO + 1)\n#if ONE && ZERO == 0\nyes\n#endif", "4:yes" },
      { "#define D defined(ZERO)\n#define ZERO\n#if D\nyes\n#endif", "4:yes" },
      { "#if 0 // a comment\nno\n#endif /* another */\nyes", "4:yes" },
      -- in a dropped branch nothing but the conditionals counts
      { "#if 0\n#error no\n#unknown\n#include <nowhere>\n#define Q 1\n#endif\nQ", "7:Q" },
    })
  end)

  it("replaces macros again in their texts, never inside literals or other words", function()
    check_kept({
      { "#define A B\n#define B 1\nlong a[A];", "3:long a[1];" },
      { "#define N 10\nN at the start", "2:10 at the start" },
      { "#define S S + 1\nS", "2:S + 1" }, -- not inside its own text
      { "#define A B\n#define B A\nA B", "3:A B" },
      { '#define N 10\nN "N" \'N\' NN N1 _N N_ 1N;', '2:10 "N" \'N\' NN N1 _N N_ 1N;' },
      { "#define e3 x\n1e3 1e+3 e3", "2:1e3 1e+3 x" },
      { "#define L wide\nL\"s\" L'c' L", "2:L\"s\" L'c' wide" },
      { "#define E\na E b", "2:a  b" },
      { "#define T long \\\n  long\nT x;", "3:long   long x;" },
    })
  end)

  it("removes comments and joins continued lines, keeping the line count", function()
    check_kept({
      { "a /* x\ny */ b\nc", "1:a   b | 3:c" },
      { "/*\n#error inside a comment\n*/\nok", "4:ok" },
      { '"/* no comment */" x // tail\ny', '1:"/* no comment */" x | 2:y' },
      { "a\\\nb\nc", "1:ab | 3:c" },
      { "// a \\\n continued line comment\nz", "3:z" },
      -- not at the start of a line: text, not a directive
      { "x /* a */ /* b\n*/ #define Y 1\nY", "1:x     #define Y 1 | 3:Y" },
      { "/* c */ #define Y 1\nY", "2:1" },
    })
  end)

  it("passes prefix, ID and version on, handles once and drops every other pragma", function()
    check_kept({
      { '#pragma prefix "p"\n#  pragma  ID  M::I  "x:1"\n#pragma version ::M::I  1.10\n' ..
        '#pragma hh #include "x.h"\n#pragma javaPackage "x"\n#pragma\nend',
        '1:#pragma prefix "p" | 2:#pragma ID M::I  "x:1" | 3:#pragma version ::M::I 1.10 | 7:end' },
      { "#define p q\n#pragma prefix p", "2:#pragma prefix p" }, -- pragmas are not replaced
    })
    -- the lexer takes the character after the word: a blank, never the line feed
    assert.are.equal('# 1 ""\n#pragma prefix \nx\n', standard("#pragma prefix\nx"))
  end)

  it("writes #line and markers as markers", function()
    local cases = {
      { "#line 10\nx", '# 10 ""\nx\n' },
      { '#define N 5\n#line N "f.idl"\nx', '\n# 5 "f.idl"\nx\n' },
      { '# 7 "x.idl" 1\ny', '# 7 "x.idl" 1\ny\n' },
    }
    for _, c in ipairs(cases) do
      assert.are.equal('# 1 ""\n' .. c[2], standard(c[1]))
    end
  end)

  it("takes macros from the caller", function()
    check_kept({
      { "#ifdef ON\n#if N > 5\nbig N\n#endif\n#endif\n#ifdef OFF\nno\n#endif", "3:big 10" },
    }, { defines = { ON = true, N = "10", OFF = false } })
  end)

  it("looks for <f> in the include path only and for \"f\" beside the including file first",
    function()
      local top = "fixtures/idl/std/top.idl"
      local want = table.concat({
        '# 1 "fixtures/idl/std/top.idl"',
        '# 1 "fixtures/idl/std/lib/x.idl" 1',
        "", -- #pragma once
        '# 1 "fixtures/idl/std/lib/y.idl" 1', -- beside x.idl, not beside the top file
        "typedef long Y;",
        '# 3 "fixtures/idl/std/lib/x.idl" 2',
        "typedef long X;",
        '# 2 "fixtures/idl/std/top.idl" 2',
        "", -- the second include of a file marked once adds nothing
        "",
      }, "\n")
      local options = { filename = top, incpath = { "fixtures/idl/std" } }
      assert.are.equal(want, standard(require("files").read(top), options))
      local ok, err = pcall(standard, "#include <top.idl>", { filename = top })
      assert.is_false(ok)
      assert.are.equal(top .. "(line 1): top.idl: No such file or directory", err)
      -- a name from a macro
      options.defines = { HEADER = '"lib/y.idl"' }
      assert.matches('# 1 "fixtures/idl/std/lib/y.idl" 1\n', standard("#include HEADER", options))
    end)

  it("names the file and line of every error", function()
    local cases = {
      { "#error stop  here", "(line 1): #error stop  here" },
      { "a \\\nb\n#error", "(line 3): #error" },
      { "\n#if 1\n", "(line 2): unterminated conditional directive" },
      { "#if 1\n#else\n#else\n#endif", "(line 3): #else after #else" },
      { "#if 1\n#else\n#elif 1\n#endif", "(line 3): #elif after #else" },
      { "#elif 1", "(line 1): #elif without #if" },
      { "#else", "(line 1): #else without #if" },
      { "#endif", "(line 1): #endif without #if" },
      { "#foo bar", "(line 1): unknown directive '#foo'" },
      { "#!", "(line 1): unknown directive '#!'" },
      { "#if 1 +\n#endif", "(line 1): #if: missing value at the end" },
      { "#if\n#endif", "(line 1): #if: no expression" },
      { "#if 0\n#elif 1/0\n#endif", "(line 2): #elif: division by zero" },
      { "#ifdef\n#endif", "(line 1): #ifdef without a macro name" },
      { "#define F(x) x\n\nF(1, 2)", "(line 3): macro 'F' takes 1 argument, but 2 were given" },
      { "#define", "(line 1): #define without a macro name" },
      { "#define defined 1", "(line 1): 'defined' cannot be a macro name" },
      { "#undef", "(line 1): #undef without a macro name" },
      { "x\n/* open\n\n", "(line 2): unterminated comment" },
      { "#pragma version M", "(line 1): #pragma version expects a name and MAJOR.MINOR" },
      { "#pragma version M 1", "(line 1): #pragma version expects a name and MAJOR.MINOR" },
      { "#pragma version M 1.x", "(line 1): #pragma version expects a name and MAJOR.MINOR" },
      { "#include", '(line 1): #include expects "FILE" or <FILE>' },
      { "#include nowhere.idl", '(line 1): #include expects "FILE" or <FILE>' },
      { '#include ""', "(line 1): empty file name in #include" },
      { "#include <nowhere.idl>", "(line 1): nowhere.idl: No such file or directory" },
      { "#line x", "(line 1): invalid line marker" },
      { '# 3 "x', "(line 1): invalid line marker" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(standard, c[1], { filename = "e.idl" })
      assert.is_false(ok, c[1])
      assert.are.equal("e.idl" .. c[2], err)
    end
  end)

  it("keeps the conditionals of an included file to that file", function()
    local dir = os.tmpname()
    os.remove(dir)
    local status = os.execute("mkdir " .. dir)
    assert(status == 0 or status == true)
    local function write(name, text)
      local f = assert(io.open(dir .. "/" .. name, "w"))
      f:write(text)
      f:close()
    end
    write("closes.idl", "x\n#endif\n")
    write("opens.idl", "#ifndef G\n")
    local cases = {
      { '#if 1\n#include "closes.idl"\n#endif', dir .. "/closes.idl(line 2): #endif without #if" },
      { '#include "opens.idl"\n#endif',
        dir .. "/opens.idl(line 1): unterminated conditional directive" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(standard, c[1], { filename = dir .. "/top.idl" })
      assert.is_false(ok)
      assert.are.equal(c[2], err)
    end
    os.remove(dir .. "/closes.idl")
    os.remove(dir .. "/opens.idl")
    os.remove(dir)
  end)

  it("bounds replacement work and nesting, not only the output", function()
    local chain = { "#define C0" }
    for i = 1, 200 do chain[#chain + 1] = ("#define C%d C%d"):format(i, i - 1) end
    local source = table.concat(chain, "\n") .. "\n" .. string.rep("C200 ", 100)
    local ok, err = pcall(standard, source, { maxoutput = 10000 })
    assert.is_false(ok)
    assert.are.equal("(line 202): more than maxoutput (10000) macro replacements", err)
    assert.are.equal(1, select("#", standard(source))) -- within the default bound
    for i = 201, 300 do chain[#chain + 1] = ("#define C%d C%d"):format(i, i - 1) end
    ok, err = pcall(standard, table.concat(chain, "\n") .. "\nC300")
    assert.is_false(ok)
    assert.are.equal("(line 302): macro replacement nested too deeply", err)
    -- a text that doubles at each step stops at the output bound
    local doubling = { "#define D0 x" }
    for i = 1, 40 do doubling[#doubling + 1] = ("#define D%d D%d D%d"):format(i, i - 1, i - 1) end
    ok, err = pcall(standard, table.concat(doubling, "\n") .. "\nD40", { maxoutput = 100000 })
    assert.is_false(ok)
    assert.are.equal("(line 42): preprocessed text longer than maxoutput (100000 bytes)", err)
  end)

  it("stops a file that includes itself", function()
    local ok, err = pcall(standard, '#include "self.idl"', { incpath = { "fixtures/idl/incdir" } })
    assert.is_false(ok)
    assert.are.equal("fixtures/idl/incdir/self.idl: includes nested too deeply", err)
  end)
end)

describe("orrery in standard mode", function()
  local orrery = require("orrery")

  it("passes the options to the preprocessor of parse and parsefile", function()
    local idl = '#pragma hh #include "x.h"\n#ifdef WITH_B\nstruct B { long x; };\n#else\n' ..
      "struct A { long x; };\n#endif\n"
    assert.is_nil((orrery.parse(idl))) -- the default mode leaves both to the grammar
    local node = orrery.parse(idl, { standard = true })
    assert.are.equal("A", node.name)
    node = orrery.parse(idl, { standard = true, defines = { WITH_B = true } })
    assert.are.equal("B", node.name)
    local nodes = { orrery.parsefile("fixtures/idl/std/top.idl",
      { standard = true, incpath = { "fixtures/idl/std" } }) }
    assert.are.same({ "Y", "X" }, { nodes[1].name, nodes[2].name })
  end)

  it("reports the lines of the source after comments and dropped branches", function()
    local idl = "#if 0\nx\n#endif\n/* a\nb */\nmodule M { long };"
    local _, err = orrery.parse(idl, { standard = true, filename = "s.idl" })
    assert.matches("^s%.idl%(line 6%)", err)
  end)
end)

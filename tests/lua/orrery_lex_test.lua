-- orrery.lex: token codes, values, line markers, pragmas, errors and the module fields.
local lex = require("orrery.lex")
local T = lex.tab_tokens

-- Every token of `text` as { token, value } pairs (nil ends the list).
local function tokens(text)
  lex.init()
  local list = {}
  while true do
    local t = lex.lexer(text)
    if t == nil then return list end
    list[#list + 1] = { t, lex.tokenvalue }
  end
end

-- The error raised for `text`, or nil.
local function lex_error(text)
  local ok, err = pcall(tokens, text)
  if ok then return nil end
  return (err:match("%[lexical error%].*$")) -- without the caller's position
end

describe("orrery.lex module", function()
  it("registers under its dotted name with its fields", function()
    assert.are.equal(lex, package.loaded["orrery.lex"])
    assert.are.equal(lex, orrery.lex)
    assert.are.equal("1.0", lex.PRAGMA_VERSION)
    assert.are.equal("function", type(lex.init))
    assert.are.equal("function", type(lex.lexer))
  end)

  it("numbers the tokens as the parser expects", function()
    local keywords = { "ABSTRACT", "ANY", "ATTRIBUTE", "BOOLEAN", "CASE", "CHAR", "COMPONENT",
      "CONST", "CONSUMES", "CONTEXT", "CUSTOM", "DEFAULT", "DOUBLE", "EXCEPTION", "EMITS", "ENUM",
      "EVENTTYPE", "FACTORY", "FALSE", "FINDER", "FIXED", "FLOAT", "GETRAISES", "HOME", "IMPORT",
      "IN", "INOUT", "INTERFACE", "LOCAL", "LONG", "MODULE", "MULTIPLE", "NATIVE", "OBJECT",
      "OCTET", "ONEWAY", "OUT", "PRIMARYKEY", "PRIVATE", "PROVIDES", "PUBLIC", "PUBLISHES",
      "RAISES", "READONLY", "SETRAISES", "SEQUENCE", "SHORT", "STRING", "STRUCT", "SUPPORTS",
      "SWITCH", "TRUE", "TRUNCATABLE", "TYPEDEF", "TYPEID", "TYPEPREFIX", "UNSIGNED", "UNION",
      "USES", "VALUEBASE", "VALUETYPE", "VOID", "WCHAR", "WSTRING" }
    local want = { TK_ID = 257, TK_INTEGER_LITERAL = 322, TK_FLOAT_LITERAL = 323,
      TK_CHAR_LITERAL = 324, TK_WCHAR_LITERAL = 325, TK_STRING_LITERAL = 326,
      TK_WSTRING_LITERAL = 327, TK_FIXED_LITERAL = 328, TK_PRAGMA_PREFIX = 329,
      TK_PRAGMA_ID = 330, TK_MANAGES = 332 }
    for i, name in ipairs(keywords) do want["TK_" .. name] = 257 + i end
    assert.are.same(want, T)
  end)
end)

describe("orrery.lex tokens", function()
  it("recognises every keyword by its one spelling", function()
    local spelling = { TK_FALSE = "FALSE", TK_TRUE = "TRUE", TK_OBJECT = "Object",
      TK_VALUEBASE = "ValueBase" }
    local seen = 0
    for name, code in pairs(T) do
      if code >= 258 and code <= 321 or code == 332 then
        local word = spelling[name] or name:sub(4):lower()
        assert.are.same({ { code, word } }, tokens(word), word)
        seen = seen + 1
      end
    end
    assert.are.equal(65, seen)
  end)

  it("reads identifiers, escaped identifiers and one-character tokens", function()
    local cases = {
      { "_interface", { { T.TK_ID, "interface" } } },
      { "interface", { { T.TK_INTERFACE, "interface" } } },
      { "a::b", { { T.TK_ID, "a" }, { ":", ":" }, { ":", ":" }, { T.TK_ID, "b" } } },
      { "x_1 _", { { T.TK_ID, "x_1" }, { T.TK_ID, "" } } },
      { "<<>>", { { "<", "<" }, { "<", "<" }, { ">", ">" }, { ">", ">" } } },
      { "L'a' \1\200", { { T.TK_ID, "L" }, { T.TK_CHAR_LITERAL, "a" }, { "\1", "\1" },
        { "\200", "\200" } } },
      { "a/b.c", { { T.TK_ID, "a" }, { "/", "/" }, { T.TK_ID, "b" }, { ".", "." },
        { T.TK_ID, "c" } } },
      { "12abc", { { T.TK_INTEGER_LITERAL, "12" }, { T.TK_ID, "abc" } } },
    }
    for _, c in ipairs(cases) do assert.are.same(c[2], tokens(c[1]), c[1]) end
  end)

  it("gives every literal form its value", function()
    local I, F, X = T.TK_INTEGER_LITERAL, T.TK_FLOAT_LITERAL, T.TK_FIXED_LITERAL
    local cases = {
      { "123", I, "123" }, { "010", I, 8 }, { "0", I, 0 }, { "089", I, "089" },
      { "0x1F", I, 31 }, { "0Xff", I, 255 },
      { "1.5", F, 1.5 }, { ".5", F, 0.5 }, { "1.", F, 1 }, { "0.25", F, 0.25 },
      { "1e-3", F, 0.001 }, { "2E2", F, 200 }, { ".25e-3", F, 0.00025 }, { "1.5e3", F, 1500 },
      { "1.5d", X, 1.5 }, { "7D", X, 7 }, { ".5d", X, 0.5 },
    }
    for _, c in ipairs(cases) do
      assert.are.same({ { c[2], c[3] } }, tokens(c[1]), c[1])
    end
    -- with an exponent the literal is a float and a following d is an identifier
    assert.are.same({ { F, 10 }, { T.TK_ID, "d" } }, tokens("1e1d"))
  end)

  it("processes the escapes of character and string literals", function()
    local C, S = T.TK_CHAR_LITERAL, T.TK_STRING_LITERAL
    local cases = {
      { [['\101';]], { { C, "A" }, { ";", ";" } } },
      { [['\x41']], { { C, "A" } } },
      { "''", { { C, "" } } },
      { [['\'']], { { C, "'" } } },
      { [["\n\t\v\b\r\f\a\\\?\'\"\q"]], { { S, "\n\t\v\b\r\f\a\\?'\"q" } } },
      { [["\1234\x4142"]], { { S, "S4A42" } } },
      { [['\0']], { { C, "\0" } } },
      { [["a" "b"]], { { S, "a" }, { S, "b" } } },
      { '""', { { S, "" } } },
    }
    for _, c in ipairs(cases) do assert.are.same(c[2], tokens(c[1]), c[1]) end
  end)

  it("skips comments, counting their lines", function()
    local cases = {
      { "a // b\nc", 2 },
      { "a /* b\n\n */ c", 3 },
      { "a /* ** / **/ c", 1 },
      { "a // last line without a line feed", nil },
    }
    for _, c in ipairs(cases) do
      lex.init()
      local text = c[1]
      assert.are.equal("a", (lex.lexer(text) and lex.tokenvalue))
      local t = lex.lexer(text)
      if c[2] then
        assert.are.equal("c", lex.tokenvalue)
        assert.are.equal(c[2], lex.line)
      else
        assert.is_nil(t)
      end
    end
  end)
end)

describe("orrery.lex line markers and pragmas", function()
  it("takes line and file from a marker and records its flags", function()
    lex.init()
    local text = 'a\n# 7 "x.idl" 1\nb\nc'
    lex.lexer(text)
    assert.are.same({}, lex.tab_linemarks)
    lex.lexer(text)
    assert.are.equal("b", lex.tokenvalue)
    assert.are.equal(7, lex.line)
    assert.are.equal("x.idl", lex.srcfilename)
    assert.are.same({ { ["1"] = true } }, lex.tab_linemarks)
    lex.tab_linemarks = {} -- as the parser empties the list
    lex.lexer(text)
    assert.are.equal(8, lex.line)
    assert.are.same({}, lex.tab_linemarks)
  end)

  it("keeps one flag set per marker, several flags or none", function()
    lex.init()
    local text = '# 1 "a.idl"\n# 3 "b.idl" 1 3\n# 9 "a.idl" 2\nz'
    lex.lexer(text)
    assert.are.same({ {}, { ["1"] = true, ["3"] = true }, { ["2"] = true } }, lex.tab_linemarks)
    assert.are.equal(9, lex.line)
    assert.are.equal("a.idl", lex.srcfilename)
  end)

  it("turns #pragma prefix and #pragma ID into tokens and other pragmas into words", function()
    local P, ID, S = T.TK_PRAGMA_PREFIX, T.TK_PRAGMA_ID, T.TK_STRING_LITERAL
    local cases = {
      { '#pragma prefix "p"', { { P }, { S, "p" } } },
      { '#pragma ID A::B "x"', { { ID }, { T.TK_ID, "A" }, { ":" }, { ":" }, { T.TK_ID, "B" },
        { S, "x" } } },
      { "#pragma version A 1.2", { { T.TK_ID, "version" }, { T.TK_ID, "A" },
        { T.TK_FLOAT_LITERAL, 1.2 } } },
      { "#pragma prefox", { { T.TK_ID, "ox" } } },
      { "#ifdef X", { { T.TK_ID, "ifdef" }, { T.TK_ID, "X" } } },
    }
    for _, c in ipairs(cases) do
      local got = tokens(c[1])
      for i, pair in ipairs(got) do
        if not c[2][i] or not c[2][i][2] then got[i] = { pair[1] } end
      end
      assert.are.same(c[2], got, c[1])
    end
  end)

  it("leaves the token values alone for a pragma token", function()
    lex.init()
    local text = 'x #pragma prefix "p"'
    lex.lexer(text)
    assert.are.equal(T.TK_PRAGMA_PREFIX, lex.lexer(text))
    assert.are.equal("x", lex.tokenvalue)
    assert.are.equal("x", lex.tokenvalue_previous)
    lex.lexer(text)
    assert.are.equal("p", lex.tokenvalue)
    assert.are.equal("x", lex.tokenvalue_previous)
  end)
end)

describe("orrery.lex state", function()
  it("keeps the value of the token before and resets itself at the end", function()
    lex.init()
    assert.are.equal("<EOF>", lex.tokenvalue)
    assert.are.equal("<EOF>", lex.tokenvalue_previous)
    local text = '# 4 "f.idl"\nmodule 0x10\n'
    lex.lexer(text)
    lex.lexer(text)
    assert.are.equal(16, lex.tokenvalue)
    assert.are.equal("module", lex.tokenvalue_previous)
    assert.are.equal("f.idl", lex.srcfilename)
    assert.are.equal(4, lex.line) -- the marker's own line feed does not count
    assert.is_nil(lex.lexer(text))
    assert.are.equal(1, lex.line)
    assert.are.equal("", lex.srcfilename)
    assert.are.equal("<EOF>", lex.tokenvalue)
    assert.are.equal("<EOF>", lex.tokenvalue_previous)
    -- after the end the same text starts over
    assert.are.equal(T.TK_MODULE, lex.lexer(text))
  end)

  it("goes on at the same offset, within bounds, when handed another text", function()
    lex.init()
    assert.are.equal(T.TK_ID, lex.lexer("aaaa bbbb cccc"))
    assert.are.equal(T.TK_ID, lex.lexer("xxxx yyyy"))
    assert.are.equal("yyyy", lex.tokenvalue)
    assert.is_nil(lex.lexer("z")) -- shorter than where the lexer stands: the end
  end)

  it("takes the value it holds in tokenvalue as the previous one", function()
    lex.init()
    lex.lexer("a b")
    lex.tokenvalue = "changed"
    lex.lexer("a b")
    assert.are.equal("changed", lex.tokenvalue_previous)
  end)
end)

describe("orrery.lex errors", function()
  it("raises each lexical error with its line", function()
    local Q = [["'"]]
    local cases = {
      { "x\n/* open\n\n", "[lexical error]:2:nonterminated comment." },
      { "1e+3", "[lexical error]:1:malformed number near '1e'." },
      { "\n.5e", "[lexical error]:2:malformed number near '.5e'." },
      { [['\u0041']], "[lexical error]:1:it doest not permited unicode characters in char type." },
      { [["\u"]], "[lexical error]:1:it doest not permited unicode characters in char type." },
      { [['\400']], "[lexical error]:1:octal escape '\\400' is beyond 255, the largest character." },
      { [["a\0"]], "[lexical error]:1:a string cannot contain the character zero." },
      { "'a", "[lexical error]:1:" .. Q .. " expected near '<eof>'." },
      { "'", "[lexical error]:1:" .. Q .. " expected near '<eof>'." },
      { "'ab'", "[lexical error]:1:" .. Q .. " expected near 'a'." },
      { "'\\n;'", "[lexical error]:1:" .. Q .. " expected." },
      { '"abc\n\ndef', "[lexical error]:1:nonterminated string." },
      { '"abc\\', "[lexical error]:1:nonterminated string." },
      { "a\nInterface", "[lexical error]:2:'Interface' collides with keyword 'interface'." },
      { "true", "[lexical error]:1:'true' collides with keyword 'TRUE'." },
      { "object", "[lexical error]:1:'object' collides with keyword 'Object'." },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], lex_error(c[1]), c[1])
    end
  end)

  it("blames the code that asked for the token and resets the fields", function()
    lex.init()
    local function get_token(text)
      local t = lex.lexer(text)
      return t
    end
    local text = '# 5 "e.idl"\nok "open'
    get_token(text)
    local ok, err = pcall(get_token, text)
    assert.is_false(ok)
    assert.matches("orrery_lex_test.lua:%d+: %[lexical error%]:5:nonterminated string%.$", err)
    assert.are.equal(1, lex.line)
    assert.are.equal("", lex.srcfilename)
    assert.are.equal("<EOF>", lex.tokenvalue)
  end)
end)

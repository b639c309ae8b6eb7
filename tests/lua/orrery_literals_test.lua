-- The values of literals and constants: escapes of character and string literals in both
-- modes, wide literals, and the exact fixed-point constants of the standard mode.
local orrery = require("orrery")

local std = { standard = true }

-- The value of the last top-level constant, or nil and the message.
local function value_of(idl, options)
  local r = { orrery.parse(idl, options) }
  if r[1] == nil then return nil, r[2] end
  return r[#r].value
end

-- Each row: the input, then the value expected, or `error =` a text the message must hold.
local function check(rows, options)
  for _, row in ipairs(rows) do
    local value, message = value_of(row[1], options)
    if row.error then
      assert(value == nil, row[1] .. " was accepted")
      assert(message:find(row.error, 1, true), row[1] .. " gave: " .. tostring(message))
    else
      assert(value ~= nil, row[1] .. " gave: " .. tostring(message))
      assert.are.equal(row[2], value, row[1])
    end
  end
end

describe("character and string escapes", function()
  -- what holds in both modes
  local common = {
    { [[const char C = '\377';]], "\255" },
    { [[const char C = '\0';]], "\0" },
    { [[const char C = '\101';]], "A" },
    { [[const string S = "\1234\x4142";]], "S4A42" },
    { [[const char C = '\777';]], error = [[[lexical error]:1:octal escape '\777' is beyond 255]] },
    { "const char A = 'a';\nconst char C = '\\400';", error = [[[lexical error]:2:octal escape '\400']] },
    { [[const string S = "ab\1000";]], "ab@0" },  -- three digits at most: \100 then 0
    { [[const string S = "a\0b";]], error = "[lexical error]:1:a string cannot contain the character zero" },
    { [[const string S = "a\x00b";]], error = "a string cannot contain the character zero" },
    { "const string S = \"x\";\nconst string T = \"\\000\";", error = "[lexical error]:2:a string cannot" },
  }

  it("refuses octal escapes beyond 255 and zero characters in strings, in both modes", function()
    check(common)
    check(common, std)
  end)

  it("reads \\u in wide literals only, as the code point, held in UTF-8", function()
    check({
      { [[const wchar W = L'\u00e9';]], "\195\169" },
      { [[const wstring S = L"a\u1234b";]], "a\225\136\180b" },
      { [[const wchar W = L'\u12';]], "\18" },
      { [[const wchar W = L'\uFFFF';]], "\239\191\191" },
      { [[const wchar W = L'\u00411';]], error = [["'" expected near 'A']] },  -- four digits at most
      -- every escape of a wide literal is a code point: \xe9 is the same character as \u00e9
      { [[const wstring S = L"\xe9\351\u00e9";]], "\195\169\195\169\195\169" },
      { [[const wchar W = L'\0';]], "\0" },
      { [[const wstring<2> S = L"\u00e9\u00e9";]], "\195\169\195\169" },  -- bound in characters
      { [[const wstring<1> S = L"\u00e9\u00e9";]], error = "constant 'S' is longer than its string type's bound" },
      { [[const wstring S = L"a\u0000b";]], error = "a string cannot contain the character zero" },
      { [[const wchar W = L'\777';]], error = [[octal escape '\777' is beyond 255]] },
      { [[const wchar W = L'\u';]], error = "\\u must be followed by one to four hexadecimal digits" },
      { [[const wchar W = L'\ud800';]], error = [['\ud800' is a surrogate, not a character]] },
      { [[const char C = '\u0041';]], error = "[lexical error]:1:\\u is allowed only in wide characters and wide strings" },
      { [[const string S = "\u0041";]], error = "\\u is allowed only in wide" },
    }, std)
    -- the default mode has no wide literals: \u stays the lexical error it always was
    check({
      { [[const char C = '\u0041';]], error = "it doest not permited unicode characters in char type" },
    })
  end)
end)

describe("fixed-point constants", function()
  it("are exact decimals in the standard mode, each result cut to 31 digits", function()
    local thirds = "0." .. ("3"):rep(31)
    check({
      { "const fixed F = 1.0d / 3.0d;", thirds },
      { "const fixed F = 2.0d / 3.0d;", "0." .. ("6"):rep(31) },  -- cut, not rounded
      { "const fixed F = 10.0d / 3.0d;", "3." .. ("3"):rep(30) },  -- 31 digits in all
      { "const fixed F = 0.000001d / 3d;", "0.000000" .. ("3"):rep(25) },
      { "const fixed F = 1.0d / 7.0d * 7.0d;", "0." .. ("9"):rep(30) .. "7" },
      { "const fixed F = 1.50d;", "1.5" },
      { "const fixed F = 0123.4500d;", "123.45" },
      { "const fixed F = .5d;", "0.5" },
      { "const fixed F = 7D;", "7" },
      { "const fixed F = 1.5d * 2.0d;", "3" },
      { "const fixed F = 1.1d * 1.1d;", "1.21" },
      { "const fixed F = 3.0d - 5.25d;", "-2.25" },
      { "const fixed F = -(2.5d) * -2d;", "5" },
      { "const fixed F = 0.5d - 0.5d;", "0" },
      { "const fixed F = 1d / 0.001d;", "1000" },
      { "const fixed F = 0.1d + 0.2d;", "0.3" },  -- no binary fraction on the way
      { "const fixed F = 12345678901234567890.12345678901234567890d;", "12345678901234567890.12345678901" },
      { "const fixed F = 99999999999999999999999999999.99d + 0.01d;", "100000000000000000000000000000" },
      { "const fixed F = 123456789012345678901234567890.1d * 10.0d;", "1234567890123456789012345678901" },
      { "const fixed F = 0.00000000000000000000000000000000001d;", "0" },
      { "const fixed A = 1.5d; const fixed B = A * 2d + A;", "4.5" },
      { "typedef fixed<3,1> F3; const F3 X = 12.34d;", "12.3" },  -- cut to the type's scale
      -- what the fixed-point arithmetic refuses, naming the constant
      { "const fixed F = 9999999999999999999999999999999d + 1d;", error = "(line 1):Scope:'GLOBAL': constant 'F' is beyond the 31 digits of a fixed-point value" },
      { "const fixed F = 9999999999999999999999999999999d * 10d;", error = "constant 'F' is beyond the 31 digits" },
      { "const fixed F = 12345678901234567890123456789012d;", error = "constant 'F' has a fixed-point literal of more than 31 digits before its point" },
      { "module M {\nconst fixed F = 1.0d / (1.5d - 1.5d);\n};", error = "(line 2):Scope:'::M': constant 'F' divides by zero" },
      { "typedef fixed<3,1> F3; const F3 X = 123.45d;", error = "constant 'X' is out of the range of fixed<3,1>" },
      { "const fixed F = 1.5d % 1.0d;", error = "constant 'F' applies '%' to fixed-point values" },
      { "const fixed F = 1.5d | 1.0d;", error = "constant 'F' applies '|' to fixed-point values" },
      { "const fixed F = ~1.5d;", error = "constant 'F' applies '~' to a fixed-point value" },
      -- fixed-point values and others do not mix
      { "const fixed F = 1.5d + 1;", error = "constant 'F' has an operand that is not a fixed-point value" },
      { "const fixed F = 5;", error = "constant 'F' is not a fixed-point value" },
      { "const fixed F = 1.5;", error = "constant 'F' is not a fixed-point value" },
      { "const double D = 1.5d;", error = "constant 'D' is not a number of type double" },
      { "const long L = 2.0d;", error = "constant 'L' is not an integer of type long" },
      { "const double D = 1.5d * 2.0;", error = "constant 'D' mixes a fixed-point value with a value of another kind" },
      { "typedef long A[2.0d];", error = "array dimension is not an integer" },
    }, std)
  end)

  it("stay numbers in the default mode, whose tree is as it was", function()
    local value = value_of("const fixed F = 1.0d / 3.0d;")
    assert.are.equal("number", type(value))
    assert.is_true(math.abs(value - 1 / 3) < 1e-15)
    check({
      { "const fixed F = 1.50d;", 1.5 },
      { "const fixed F = 1.5d + 1;", 2.5 },
      { "const double D = 1.5d;", 1.5 },
    })
  end)
end)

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

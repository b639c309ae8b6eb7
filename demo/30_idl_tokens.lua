-- The IDL preprocessor and lexer: macros, guards and pragmas in, tokens with values and
-- lines out.
local pre = require("orrery.pre")
local lex = require("orrery.lex")

local idl = [[
#ifndef DEMO_IDL
#define DEMO_IDL
#define SIZE 16
#pragma prefix "example.org"
module Demo {
  typedef long Row[SIZE];   // macros are replaced everywhere: SIZE
  const double Ratio = .25e1;
  const char Bell = '\a';
  interface _interface { };  /* an escaped identifier */
};
#endif
]]

local text = pre.run(idl, { filename = "demo.idl" })
print("-- preprocessed:")
io.write(text)

local names = {}
for name, code in pairs(lex.tab_tokens) do names[code] = name end

print("-- tokens:")
lex.init()
while true do
  local token = lex.lexer(text)
  if token == nil then break end
  local value = lex.tokenvalue
  print(string.format("%s:%d  %-18s %s", lex.srcfilename, lex.line, names[token] or token,
    type(value) == "string" and string.format("%q", value) or tostring(value)))
end

print("-- a lexical error:")
lex.init()
print(pcall(lex.lexer, "Module M {};"))

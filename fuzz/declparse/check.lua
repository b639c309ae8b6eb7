-- One fuzz input through the IDL front-end (the C++ harness calls the returned function with a
-- mode and the text). The IDL's own faults come back as nil and a message, and the preprocessor
-- raises for an include it cannot read: both are ordinary outcomes. Anything else that raises,
-- or a message that is not a string, is a fault.
local orrery, lex = ...

local kinds = { "module", "typedef", "array", "sequence", "struct", "union", "enum", "const",
  "except", "interface", "operation", "attribute", "valuetype", "valuebox", "eventtype" }
local seen = 0
local callbacks = { start = function() seen = 0 end, finish = function() end }
for _, kind in ipairs(kinds) do
  callbacks[kind] = function(node)
    seen = seen + 1
    local name = node.absolute_name
    if name ~= nil and type(name) ~= "string" then error("absolute_name not a string", 0) end
  end
end

-- The preprocessor raises when an include cannot be read: found nowhere, a directory, not a
-- regular file, too long, or a name the system refuses. Random text names such files too.
local include_failures = { "No such file or directory", "Is a directory", "Not a directory",
  "not a regular file", "Permission denied", "File name too long", "longer than maxoutput",
  "Too many levels of symbolic links" }
local function is_include_miss(message)
  if type(message) ~= "string" then return false end
  for _, reason in ipairs(include_failures) do
    if message:find(reason, 1, true) then return true end
  end
  return false
end

-- pcall's status, then how many results the call returned, then the first two of them.
local function counted(ok, ...) return ok, select("#", ...), ... end

local function parse(text, options)
  local ok, count, first, message = counted(pcall(orrery.parse, text, options))
  if not ok then
    if is_include_miss(first) then return end
    error("parse raised: " .. tostring(first), 0)
  end
  -- no results at all is a text without declarations; a nil result must come with its message
  if count > 0 and first == nil and type(message) ~= "string" then
    error("nil without a message", 0)
  end
end

-- Token by token over the preprocessed text, as the parser reads it.
local function tokens(text)
  local ok, pre = pcall(orrery.pre, text)
  if not ok then
    if is_include_miss(pre) then return end
    error("pre raised: " .. tostring(pre), 0)
  end
  lex.init()
  local count = 0
  while true do
    local lexed, token = pcall(lex.lexer, pre)
    if not lexed then
      if not tostring(token):find("[lexical error]", 1, true) then
        error("lexer raised: " .. tostring(token), 0)
      end
      return
    end
    if token == nil then return end
    count = count + 1
    if count > #pre + 1 then error("more tokens than bytes", 0) end
  end
end

-- In the standard mode every preprocessing error is raised, naming its place ("FILE(line N):
-- ..."): an ordinary outcome too. Once the text preprocesses, parse must behave as above.
local function parse_standard(text, options)
  local ok, err = pcall(orrery.pre, text, options)
  if not ok then
    if is_include_miss(err) or (type(err) == "string" and err:find("%(line %d+%): ")) then
      return
    end
    error("standard pre raised: " .. tostring(err), 0)
  end
  parse(text, options)
end

-- Modes 0-3 read the text as the default rules have it, 5 and 6 in the standard mode (its own
-- preprocessor, grammar and checks); 4 is the C++ lexer alone, run by the harness.
return function(mode, text)
  if mode == 0 then
    parse(text)
  elseif mode == 1 then
    parse(text, { callbacks = callbacks, filename = "dir/top.idl" })
  elseif mode == 2 then
    parse(text, { notypecode = true, incpath = { "inc" } })
  elseif mode == 5 then
    parse_standard(text, { standard = true, defines = { FUZZ = true, N = "3" } })
  elseif mode == 6 then
    parse_standard(text, { standard = true, callbacks = callbacks, filename = "dir/top.idl",
                           incpath = { "inc" } })
  else
    tokens(text)
  end
end

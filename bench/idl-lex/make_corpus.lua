-- Builds the benchmark inputs from Debian's omniorb-idl into DIR:
--   lex.idl    the preprocessed text of every file that lexes cleanly, repeated to about 50 MB
--   pre1.idl   the raw files without include and guard lines (so every copy is processed in
--              full), repeated to about 5 MB; pre10.idl is ten times pre1.idl
local dir = assert(arg[1], "usage: make_corpus.lua DIR")
local pre = require("orrery.pre")
local lex = require("orrery.lex")
local root = "/usr/share/idl/omniORB"
local incpath = { root, root .. "/COS" }

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function write(name, text, times)
  local f = assert(io.open(dir .. "/" .. name, "wb"))
  for _ = 1, times do f:write(text) end
  f:close()
end

local function lexes(text)
  lex.init()
  while true do
    local ok, token = pcall(lex.lexer, text)
    if not ok then return false end
    if token == nil then return true end
  end
end

local preprocessed, raw = {}, {}
local list = assert(io.popen("dpkg -L omniorb-idl | grep '\\.idl$' | sort"))
for path in list:lines() do
  local source = read(path)
  local ok, text = pcall(pre.run, source, { filename = path, incpath = incpath })
  if ok and lexes(text) then
    preprocessed[#preprocessed + 1] = text
    local kept = {}
    for line in (source .. "\n"):gmatch("([^\n]*)\n") do
      if not line:match("^%s*#%s*include") and not line:match("^%s*#%s*if")
          and not line:match("^%s*#%s*endif") and not line:match("^%s*#%s*else") then
        kept[#kept + 1] = line
      end
    end
    raw[#raw + 1] = table.concat(kept, "\n")
  end
end
list:close()

local lex_text = table.concat(preprocessed, "\n")
write("lex.idl", lex_text, math.ceil(50e6 / #lex_text))
local raw_text = table.concat(raw, "\n") .. "\n"
local copies = math.ceil(5e6 / #raw_text)
write("pre1.idl", raw_text, copies)
write("pre10.idl", raw_text, copies * 10)

-- Compiles a Lua file into the bytecode of the interpreter that runs this script, under the
-- chunk name the embedded source has, so that messages and tracebacks read the same:
--   lua dump_chunk.lua INPUT.lua OUTPUT.luac @CHUNKNAME
local input, output, name = ...
local file = assert(io.open(input, "rb"))
local text = file:read("*a")
file:close()
text = text:gsub("^#[^\n]*", "")  -- a script's "#!" line, which only a file's loader skips
local compile = loadstring or load  -- luacheck: ignore 113 (loadstring: Lua 5.1 and LuaJIT)
local chunk = assert(compile(text, name))
file = assert(io.open(output, "wb"))
assert(file:write(string.dump(chunk)))
assert(file:close())

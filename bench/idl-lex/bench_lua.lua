-- Times orrery.lex's lexer() or orrery.pre's run() over one file from Lua:
--   lua bench_lua.lua lex FILE | lua bench_lua.lua pre|pre-standard FILE [INCDIR...]
-- Prints "SECONDS COUNT" (tokens for lex, output bytes for pre), CPU time.
local mode, path = arg[1], arg[2]
local f = assert(io.open(path, "rb"))
local text = f:read("*a")
f:close()
local count = 0
local start = os.clock()
if mode == "lex" then
  local lex = require("orrery.lex")
  local lexer = lex.lexer
  lex.init()
  while lexer(text) do count = count + 1 end
else
  local incpath = { unpack(arg, 3) }
  local standard = mode == "pre-standard"
  count = #require("orrery.pre").run(text, { incpath = incpath, standard = standard })
end
io.write(("%.6f %d\n"):format(os.clock() - start, count))

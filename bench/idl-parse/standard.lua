-- The parser in the standard mode on preprocessed text (what `omniidl -E` writes: no includes
-- or conditionals left), three ways:
--   standard.lua inprocess LISTFILE ROUNDS   prints "files seconds bytes": every listed file
--                                            ROUNDS times in this process, CPU seconds
--   standard.lua one FILE                    parses one file (exits 1 when it does not parse)
--   standard.lua memory FILE...              prints "text_bytes extra_peak_kb tree_kb heap_kb"
--                                            with every tree kept, after one small parse has
--                                            run the parser's code once; heap_kb is the growth
--                                            of the anonymous memory alone
local sin = require("orrery.sin")
local options = { standard = true }

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function status_kb(field)
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^" .. field .. ":%s*(%d+)")
    if kb then return tonumber(kb) end
  end
end

local mode = arg[1]
if mode == "one" then
  os.exit(pcall(sin.parse, read(arg[2]), options) and 0 or 1)
elseif mode == "inprocess" then
  local texts, bytes = {}, 0
  for name in io.lines(arg[2]) do
    texts[#texts + 1] = read(name)
    bytes = bytes + #texts[#texts]
  end
  local rounds = tonumber(arg[3] or "10")
  local start = os.clock()
  for _ = 1, rounds do
    for _, text in ipairs(texts) do sin.parse(text, options) end
  end
  print(#texts * rounds, os.clock() - start, bytes * rounds)
elseif mode == "memory" then
  -- One small parse first runs the parser's code once, so that the pages of code a first parse
  -- touches (the same for any input) are not counted as memory the input costs.
  sin.parse([[
    module W {
      exception E { string why; };
      typedef sequence<long, 4> L;
      enum C { RED, GREEN };
      union U switch (C) { case RED: long a; default: string b; };
      struct S { L items; U choice; };
      const long K = 1 + 2 * 3;
      interface A { attribute long x; void f(in S record, out long n) raises (E); };
      interface B : A { readonly attribute C colour; oneway void g(in string t); };
      valuetype V { public long count; };
    };
  ]], options)
  local texts, bytes = {}, 0
  for i = 2, #arg do
    texts[#texts + 1] = read(arg[i])
    bytes = bytes + #texts[#texts]
  end
  collectgarbage()
  collectgarbage()
  local heap, before, anon = collectgarbage("count"), status_kb("VmHWM"), status_kb("RssAnon")
  local trees = {} -- luacheck: ignore 241 (held, not read: the peak counts every tree)
  for i, text in ipairs(texts) do trees[i] = sin.parse(text, options) end
  local peak, anon_growth = status_kb("VmHWM") - before, status_kb("RssAnon") - anon
  collectgarbage()
  collectgarbage()
  print(bytes, peak, collectgarbage("count") - heap, anon_growth)
else
  error("usage: standard.lua inprocess LIST ROUNDS | one FILE | memory FILE...")
end

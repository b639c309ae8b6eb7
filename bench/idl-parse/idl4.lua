-- The IDL 4 mode on ROS 2 interface files, as a ROS 2 tool reads them: orrery.parsefile with
-- the folder of the translated packages as include path, so every file is read with what it
-- includes. Three ways:
--   idl4.lua inprocess ROOT LISTFILE ROUNDS  prints "files seconds bytes": every listed file
--                                            ROUNDS times in this process, CPU seconds, bytes
--                                            of preprocessed text the parser read
--   idl4.lua one ROOT FILE                   parses one file (exits 1 when it does not parse)
--   idl4.lua size ROOT FILE                  prints the bytes of its preprocessed text
--   idl4.lua memory ROOT FILE...             prints "text_bytes extra_peak_kb tree_kb heap_kb"
--                                            with every tree kept, after one small parse has
--                                            run the parser's code once
local orrery = require("orrery")
local mode, root = arg[1], arg[2]
local options = { idl4 = true, incpath = { root } }

local function status_kb(field)
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^" .. field .. ":%s*(%d+)")
    if kb then return tonumber(kb) end
  end
end

if mode == "one" then
  os.exit(orrery.parsefile(arg[3], options) and 0 or 1)
elseif mode == "size" then
  print(#orrery.prefile(arg[3], { idl4 = true, incpath = options.incpath }))
elseif mode == "inprocess" then
  local files, bytes = {}, 0
  for name in io.lines(arg[3]) do
    files[#files + 1] = root .. "/" .. name
    bytes = bytes + #orrery.prefile(files[#files], { idl4 = true, incpath = options.incpath })
  end
  local rounds = tonumber(arg[4] or "10")
  local start = os.clock()
  for _ = 1, rounds do
    for _, file in ipairs(files) do assert(orrery.parsefile(file, options), file) end
  end
  print(#files * rounds, os.clock() - start, bytes * rounds)
elseif mode == "memory" then
  orrery.parse([[
    module W { @topic struct S { @key uint32 id; @default(1) int8 q; sequence<double, 4> v;
      map<string, int64> m; string<8> s; }; @bit_bound(8) bitmask F { A, B };
      module S_Constants { const uint8 K = 1; }; };]], { idl4 = true })
  local files, bytes = {}, 0
  for i = 3, #arg do
    files[#files + 1] = arg[i]
    bytes = bytes + #orrery.prefile(arg[i], { idl4 = true, incpath = options.incpath })
  end
  collectgarbage()
  collectgarbage()
  local heap, before, anon = collectgarbage("count"), status_kb("VmHWM"), status_kb("RssAnon")
  local trees = {} -- luacheck: ignore 241 (held, not read: the peak counts every tree)
  for i, file in ipairs(files) do trees[i] = { orrery.parsefile(file, options) } end
  local peak, anon_growth = status_kb("VmHWM") - before, status_kb("RssAnon") - anon
  collectgarbage()
  collectgarbage()
  print(bytes, peak, collectgarbage("count") - heap, anon_growth)
else
  error("usage: idl4.lua inprocess ROOT LIST ROUNDS | one ROOT FILE | memory ROOT FILE...")
end

-- Parses the listed IDL files into trees, all in this one process, and prints
-- "files seconds bytes peak_kb": files parsed, CPU seconds spent, bytes of preprocessed text
-- read by the parser, and the peak resident size of the process.
--   inprocess.lua ROOT LISTFILE ROUNDS
local orrery = require("orrery")
local root, list, rounds = arg[1], arg[2], tonumber(arg[3] or "10")
local options = { incpath = { root .. "/COS", root } }

local files, bytes = {}, 0
for name in io.lines(list) do
  files[#files + 1] = root .. "/" .. name
  bytes = bytes + #orrery.prefile(root .. "/" .. name, { incpath = options.incpath })
end

local function peak_kb()
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^VmHWM:%s*(%d+)")
    if kb then return tonumber(kb) end
  end
end

local count = 0
local start = os.clock()
for _ = 1, rounds do
  for _, file in ipairs(files) do
    assert(orrery.parsefile(file, options), file)
    count = count + 1
  end
end
local seconds = os.clock() - start
print(count, seconds, bytes * rounds, peak_kb())

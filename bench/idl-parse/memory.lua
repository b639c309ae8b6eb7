-- Peak memory of parsing, beyond the interpreter with the module loaded: parses the listed
-- files (keeping every tree) and prints "text_bytes extra_peak_kb tree_kb", where the text is
-- the preprocessed input of the parser, the peak is the rise of the process's peak resident
-- size, and the tree is what the kept trees hold of the Lua heap.
--   memory.lua ROOT FILE...
local orrery = require("orrery")
local root = arg[1]
local options = { incpath = { root .. "/COS", root } }
local function peak_kb()
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^VmHWM:%s*(%d+)")
    if kb then return tonumber(kb) end
  end
end
local bytes = 0
for i = 2, #arg do bytes = bytes + #orrery.prefile(arg[i], { incpath = options.incpath }) end
collectgarbage()
collectgarbage()
local heap, before = collectgarbage("count"), peak_kb()
local trees = {}
for i = 2, #arg do
  trees[i] = { orrery.parsefile(arg[i], options) }
  assert(trees[i][1], arg[i])
end
local peak = peak_kb() - before
collectgarbage()
collectgarbage()
print(bytes, peak, collectgarbage("count") - heap)

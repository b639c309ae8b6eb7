-- standard_one.lua FILE: one flattened file in the standard mode, as a one-file command would
local f = assert(io.open(arg[1], "rb"))
local text = f:read("*a")
f:close()
os.exit(pcall(require("orrery.sin").parse, text, { standard = true }) and 0 or 1)

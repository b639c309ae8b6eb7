-- One process, one file: what a build step that runs the front-end per file pays.
--   onefile.lua ROOT FILE  (exits 1 if the file does not parse)
local orrery = require("orrery")
local root = arg[1]
local ok = orrery.parsefile(arg[2], { incpath = { root .. "/COS", root } })
os.exit(ok and 0 or 1)

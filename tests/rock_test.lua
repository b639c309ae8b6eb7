-- `luarocks test ROCKSPEC`: one library's tests (netwire or declparse, the argument), run by
-- busted as the .busted file at the root says, under the interpreter LuaRocks runs this with,
-- against the modules the last `luarocks make` of that rockspec built (build.luarocks-LIBRARY/).
local library = arg[1]
local function quote(text) return "'" .. tostring(text):gsub("'", "'\\''") .. "'" end
local function succeeds(status) return status == true or status == 0 end

local module = library == "declparse" and "orrery" or "socket"
if not succeeds(os.execute("test -f build.luarocks-" .. library .. "/lua/" .. module .. ".so")) then
  io.stderr:write("rock_test: nothing built: run `luarocks make` with the rockspec first\n")
  os.exit(1)
end
local found = io.popen("command -v busted")
local busted = found:read("*l")
found:close()
if not busted then
  io.stderr:write("rock_test: busted not found (Debian package lua-busted)\n")
  os.exit(1)
end
local here = io.popen("pwd")
local build = here:read("*l") .. "/build.luarocks-" .. library
here:close()
local command = ("sh tests/run_lua.sh %s %s %s --run=%s"):format(
  quote(build), quote(arg[-1]), quote(busted), library)
-- Further arguments go to busted: `luarocks test ROCKSPEC -- lua/url_test.lua` runs one file.
for i = 2, #arg do command = command .. " " .. quote(arg[i]) end
os.exit(succeeds(os.execute(command)) and 0 or 1)

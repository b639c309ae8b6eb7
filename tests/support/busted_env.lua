-- The helper of the .busted file at the root, run in tests/. Run by CTest (tests/run_lua.sh),
-- the tests find the build, the sources and the interpreter in their environment and this does
-- nothing. Run by a bare `busted`, it starts busted again from the root through run_lua.sh,
-- with the same arguments under the same interpreter, so that the tests and every program
-- they start get the environment CTest gives them, and ends with its status.
if os.getenv("NETWIRE_SOURCE_DIR") then return end

local function quote(text) return "'" .. tostring(text):gsub("'", "'\\''") .. "'" end
local function succeeds(status) return status == true or status == 0 end
local function output(command)
  local pipe = io.popen(command)
  local line = pipe:read("*l")
  pipe:close()
  return line
end

local root = output("cd .. && pwd")
-- The interpreter by its Debian name (tests/hosts are named after it), found on PATH.
local name = jit and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
local interp = output("command -v " .. name .. " 2>/dev/null") or arg[-1]

local build = os.getenv("NETWIRE_BUILD_DIR")
if not build then
  build = root .. "/" .. ((name == "lua5.1" or name == "luajit") and "build" or "build-" .. name)
end
if not succeeds(os.execute("test -f " .. quote(build .. "/lua/socket.so") .. " -o -f " ..
                           quote(build .. "/lua/orrery.so"))) then
  io.stderr:write(("busted: no build in %s: build it first (README), or name one in " ..
                   "NETWIRE_BUILD_DIR\n"):format(build))
  os.exit(1)
end

-- busted hands a helper only its own options as `arg`: the command line comes from the system.
local argv = {}
local cmdline = io.open("/proc/self/cmdline", "rb")
if cmdline then
  for word in cmdline:read("*a"):gmatch("([^%z]*)%z") do argv[#argv + 1] = word end
  cmdline:close()
end
local words = { "cd", quote(root), "&&", "sh", "tests/run_lua.sh", quote(build), quote(interp),
  quote(arg[0]) }
-- Files and folders named from the root (tests/lua/url_test.lua) are found from tests/ too.
for i = 3, #argv do
  local word = argv[i]
  if word:sub(1, 1) ~= "-" and word:sub(1, 1) ~= "/" and
     succeeds(os.execute("test -e " .. quote(root .. "/" .. word))) then
    word = root .. "/" .. word
  end
  words[#words + 1] = quote(word)
end
local status, _, code = os.execute(table.concat(words, " "))
if type(status) == "number" then code = status >= 256 and status / 256 or status end
os.exit(succeeds(status) and 0 or (code ~= 0 and code or 1))

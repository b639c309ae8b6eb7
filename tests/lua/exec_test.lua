-- Every descriptor the library makes is close-on-exec: a child process started with io.popen
-- or os.execute holds none of them. A caller that wants a child to have one clears the flag
-- itself (docs/core.md shows how).
local socket = require("socket.core")
local loopback = require("loopback")

-- One object of each kind that owns a descriptor, by name.
local function every_kind()
  local server = loopback.listener()
  local client, accepted = loopback.pair()
  local udp = assert(socket.udp())
  return { master = assert(socket.tcp()), server = server, client = client,
           accepted = accepted, udp = udp }
end

-- What a child shell sees: for each name, the flags of our descriptor in this process and
-- whether the child holds the same socket.
local function look_from_child(objects)
  local script = {}
  for name, object in pairs(objects) do
    local fd = object:getfd()
    script[#script + 1] = string.format(
      "s=$(readlink /proc/$PPID/fd/%d); f=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$PPID/fdinfo/%d);" ..
      " if ls -l /proc/$$/fd | grep -qF \"$s\"; then c=yes; else c=no; fi; echo %s $f $c", fd, fd, name)
  end
  local pipe = assert(io.popen(table.concat(script, "\n")))
  local seen = {}
  for line in pipe:lines() do
    local name, flags, held = line:match("^(%S+) (%d+) (%S+)$")
    if name then seen[name] = { flags = tonumber(flags, 8), held = held } end
  end
  pipe:close()
  return seen
end

local O_CLOEXEC = 2 * 8 ^ 6 -- 02000000 in the octal flags of fdinfo

local close_all = loopback.close_all

describe("descriptors", function()
  it("are close-on-exec, so a child process holds none of them", function()
    local objects = every_kind()
    local seen = look_from_child(objects)
    for name in pairs(objects) do
      assert.is_table(seen[name], name)
      assert.is_true(math.floor(seen[name].flags / O_CLOEXEC) % 2 == 1, name)
      assert.are.equal("no", seen[name].held, name)
    end
    close_all(objects)
  end)

  if jit then
    it("go to a child once the caller clears the flag (the documented LuaJIT way)", function()
      local ffi = require("ffi")
      pcall(ffi.cdef, "int fcntl(int fd, int cmd, ...);")
      local F_SETFD = 2
      local objects = every_kind()
      assert.are.equal(0, ffi.C.fcntl(objects.client:getfd(), F_SETFD, ffi.new("int", 0)))
      local seen = look_from_child(objects)
      assert.are.equal("yes", seen.client.held)
      assert.are.equal("no", seen.accepted.held)
      close_all(objects)
    end)
  end
end)

-- Loopback fixtures for socket tests: listeners and datagram objects on a port the system picks,
-- connected pairs, and peers run as child processes that stop by themselves.
local socket = require("socket.core")

local M = {}

-- A tcp{server} on 127.0.0.1 and its port.
function M.listener(backlog)
  local server = assert(socket.tcp())
  assert(server:bind("127.0.0.1", 0))
  assert(server:listen(backlog))
  local _, port = server:getsockname()
  return server, port
end

-- A connected client and the accepted end; both have a 5 s block limit so that a fault shows
-- as a failed test rather than a hang.
function M.pair()
  local server, port = M.listener()
  local client = assert(socket.tcp())
  assert(client:connect("127.0.0.1", port))
  server:settimeout(5)
  local accepted = assert(server:accept())
  server:close()
  client:settimeout(5)
  accepted:settimeout(5)
  return client, accepted
end

-- An unconnected UDP object bound to 127.0.0.1 on a port the system picks, and that port. With
-- `limit`, that is its block limit (so that a lost datagram fails a test instead of hanging it).
function M.datagram(limit)
  local u = assert(socket.udp())
  assert(u:setsockname("127.0.0.1", 0) == 1, "setsockname failed")
  if limit then u:settimeout(limit) end
  local _, port = u:getsockname()
  return u, port
end

-- Closes every object in a table of them; tables of objects within it too.
function M.close_all(objects)
  for _, object in pairs(objects) do
    if type(object) == "table" and not object.close then
      M.close_all(object)
    else
      object:close()
    end
  end
end

local function shell_quote(text) return "'" .. text:gsub("'", "'\\''") .. "'" end

-- Starts tests/support/peer.py in a mode; it listens on 127.0.0.1, prints its port, serves one
-- connection and exits (after at most a few seconds in any case). Returns the port and a
-- function that waits for the peer to finish.
function M.peer(mode, ...)
  local args = { "/usr/bin/python3", os.getenv("NETWIRE_SOURCE_DIR") .. "/tests/support/peer.py", mode, ... }
  for i, a in ipairs(args) do args[i] = shell_quote(tostring(a)) end
  local pipe = assert(io.popen(table.concat(args, " ")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "peer did not start")
  return port, function() return pipe:read("*a"), pipe:close() end
end

-- A client connected to a scripted peer (see M.peer), with a 5 s limit against hangs; and the
-- function that waits for the peer to finish.
function M.connect_peer(mode, ...)
  local port, finish = M.peer(mode, ...)
  local tcp = assert(socket.tcp())
  tcp:settimeout(5)
  assert(tcp:connect("127.0.0.1", port))
  return tcp, finish
end

-- Starts a Lua script in a child interpreter (the one running the tests) with the same module
-- paths, under `sh -c` so that a shell prefix such as "ulimit -n 4096;" can apply first.
-- Returns a function that waits for the child and gives everything it printed.
function M.start_child(prefix, script)
  local path = os.tmpname()
  local file = assert(io.open(path, "w"))
  file:write(script)
  file:close()
  local command = string.format("%s exec %s %s 2>&1", prefix or "", shell_quote(os.getenv("NETWIRE_LUA")),
                                shell_quote(path))
  local pipe = assert(io.popen("sh -c " .. shell_quote(command)))
  return function()
    local output = pipe:read("*a")
    pipe:close()
    os.remove(path)
    return output
  end
end

-- start_child, waited for: everything the child printed.
function M.run_child(prefix, script) return M.start_child(prefix, script)() end

-- A listener, a child interpreter that connects to it and runs `body` with the connected object
-- `c` (5 s limits, so it stops by itself), and the accepted end (5 s limits too). Returns that
-- end and the function that waits for the child and gives what it printed.
function M.child_peer(body)
  local server, port = M.listener()
  local finish = M.start_child(nil, "local socket = require('socket')\n" ..
    "local c = assert(socket.connect('127.0.0.1', " .. port .. "))\n" ..
    "c:settimeout(5)\n" .. body .. "\n")
  server:settimeout(5)
  local conn = assert(server:accept())
  server:close()
  conn:settimeout(5)
  return conn, finish
end

return M

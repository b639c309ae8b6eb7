-- The echo server of echo_server.lua on socket.poller instead of socket.select: the same
-- protocol (port first, then the memory line), the same queueing of unsent echoes.
--   echo_poller.lua COUNT [LIMIT]
local socket = require("socket")

local count = assert(tonumber(arg[1]), "usage: echo_poller.lua COUNT [LIMIT]")
local limit = tonumber(arg[2]) or 60

local function status_kib(field)
  local file = assert(io.open("/proc/self/status"))
  local text = file:read("*a")
  file:close()
  return tonumber(text:match(field .. ":%s*(%d+) kB"))
end

local server = assert(socket.bind("127.0.0.1", 0, 4096))
server:settimeout(0)
io.stdout:write(select(2, server:getsockname()), "\n")
io.stdout:flush()
collectgarbage()
local base = status_kib("VmRSS")

local p = assert(socket.poller())
p:add(server, "r")
local pending = {} -- connection -> bytes still to echo
local accepted, open, moved = 0, 0, 0

local function drop(conn)
  pending[conn] = nil
  conn:close() -- leaves the poller too
  open = open - 1
end

local function flush(conn)
  local data = pending[conn]
  local last, err, done = conn:send(data)
  last = last or done
  moved = moved + last
  if last == #data then
    pending[conn] = nil
    p:modify(conn, "r") -- no system call when that is its mode already
  elseif err == "closed" then
    drop(conn)
  else
    pending[conn] = data:sub(last + 1)
    p:modify(conn, "rw")
  end
end

while accepted < count or open > 0 do
  local any = false
  for conn, readable, writable in p:wait(limit) do
    any = true
    if conn == server then
      repeat
        local client = server:accept()
        if client then
          client:settimeout(0)
          p:add(client, "r")
          accepted, open = accepted + 1, open + 1
        end
      until not client
    else
      if writable and pending[conn] then flush(conn) end
      if readable and pending[conn] == nil then
        -- what has arrived, in one system call
        local data, rerr = conn:receivesome(8192)
        if data then
          pending[conn] = data
          flush(conn)
        elseif rerr ~= "timeout" and conn:getfd() >= 0 then
          drop(conn)
        end
      end
    end
  end
  if not any then break end
end

print(string.format("peak_kib=%d base_kib=%d connections=%d bytes=%d", status_kib("VmHWM"), base,
                    accepted, moved))

-- select over COUNT connected datagram sockets of which the last holds one unread datagram.
-- Usage: LUA select_bench.lua COUNT CALLS -> prints calls per second.
local socket = require("socket.core")
local count, calls = tonumber(arg[1]), tonumber(arg[2])

local sink = assert(socket.udp())
assert(sink:setsockname("127.0.0.1", 0))
local _, sink_port = sink:getsockname()
local list = {}
for i = 1, count do
  local u = assert(socket.udp())
  assert(u:setsockname("127.0.0.1", 0))
  assert(u:setpeername("127.0.0.1", sink_port))
  list[i] = u
end
local _, last_port = list[count]:getsockname()
sink:sendto("x", "127.0.0.1", last_port)
socket.sleep(0.05)

local select = socket.select
local t0 = socket.gettime()
for _ = 1, calls do
  local r = select(list, nil, 1)
  if r[1] ~= list[count] then error("not ready") end
end
print(string.format("%.1f", calls / (socket.gettime() - t0)))

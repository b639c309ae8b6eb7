-- select over COUNT connected sockets of which the last has unread data: TCP connections to
-- the peer on PEER (which writes to the last one), or without PEER datagram sockets connected
-- to a local sink that sends to the last one.
-- Usage: LUA select_bench.lua COUNT CALLS [PEER] -> prints calls per second.
local socket = require("socket.core")
local count, calls, peer = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])

local list = {}
if peer then
  for i = 1, count do
    local t = assert(socket.tcp())
    assert(t:connect("127.0.0.1", peer))
    list[i] = t
  end
else
  local sink = assert(socket.udp())
  assert(sink:setsockname("127.0.0.1", 0))
  local _, sink_port = sink:getsockname()
  for i = 1, count do
    local u = assert(socket.udp())
    assert(u:setsockname("127.0.0.1", 0))
    assert(u:setpeername("127.0.0.1", sink_port))
    list[i] = u
  end
  local _, last_port = list[count]:getsockname()
  sink:sendto("x", "127.0.0.1", last_port)
end
socket.sleep(0.2)

local select = socket.select
local t0 = socket.gettime()
for _ = 1, calls do
  local r = select(list, nil, 1)
  if r[1] ~= list[count] then error("not ready") end
end
print(string.format("%.1f", calls / (socket.gettime() - t0)))

-- Datagram round trips against the echo peer on PORT: ROUNDS times send SIZE bytes on a
-- connected object and wait for the reply. Prints round trips per second.
local socket = require("socket.core")
local port, rounds, size = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
local u = assert(socket.udp())
assert(u:setpeername("127.0.0.1", port))
u:settimeout(2)
local message = string.rep("x", size)
local t0 = socket.gettime()
for _ = 1, rounds do
  u:send(message)
  local reply = u:receive()
  if #reply ~= size then error("short reply") end
end
print(string.format("%.1f", rounds / (socket.gettime() - t0)))

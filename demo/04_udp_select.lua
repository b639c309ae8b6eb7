-- Datagrams and a small event loop on loopback: a UDP echo, then one TCP server serving three
-- clients through socket.select. Everything stops by itself within a few seconds.
local socket = require("socket")

-- UDP: an unconnected server and a connected client.
local udp_server = assert(socket.udp())
assert(udp_server:setsockname("127.0.0.1", 0))
udp_server:settimeout(2)
local _, udp_port = udp_server:getsockname()
local udp_client = assert(socket.udp())
udp_client:settimeout(2)
assert(udp_client:setpeername("127.0.0.1", udp_port))
print("classes:", udp_server.class, udp_client.class)
udp_client:send("ping")
local data, ip, port = udp_server:receivefrom()
print("server got:", data, "from", ip, port == select(2, udp_client:getsockname()))
udp_server:sendto(data:upper(), ip, port)
print("client got:", udp_client:receive())
udp_client:send(string.rep("x", 100))
print("100 bytes into 10:", udp_server:receive(10))
udp_client:close()
udp_server:close()

-- TCP: one server, three clients, one select loop for the server's side.
local server = assert(socket.tcp())
assert(server:bind("127.0.0.1", 0))
assert(server:listen(16))
server:settimeout(0)
local _, tcp_port = server:getsockname()

local clients = {}
for i = 1, 3 do
  local c = assert(socket.tcp())
  assert(c:connect("127.0.0.1", tcp_port))
  c:settimeout(2)
  clients[i] = c
end
-- Client 1 sends two lines at once, client 2 a line in two pieces, client 3 one line.
clients[1]:send("one\ntwo\n")
clients[2]:send("hal")
clients[3]:send("three\n")

local watched, pending, answered = { server }, {}, 0
local deadline = socket.gettime() + 5
while answered < 4 and socket.gettime() < deadline do
  local readable = socket.select(watched, nil, 1)
  for _, sock in ipairs(readable) do
    if sock == server then
      local c = server:accept()
      if c then
        c:settimeout(0)
        watched[#watched + 1] = c
      end
    else
      local line, status, partial = sock:receive("*l", pending[sock])
      pending[sock] = nil
      if line then
        sock:send("echo: " .. line .. "\n")
        answered = answered + 1
      elseif status == "timeout" then
        pending[sock] = partial
        if partial == "hal" then clients[2]:send("f\n") end
      end
    end
  end
end
print("client 1 got:", (clients[1]:receive()), (clients[1]:receive()))
print("client 2 got:", (clients[2]:receive()))
print("client 3 got:", (clients[3]:receive()))
for _, s in ipairs(watched) do s:close() end
for _, c in ipairs(clients) do c:close() end

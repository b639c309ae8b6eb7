-- A TCP exchange on loopback: a server and a client in one script. The server's port is
-- chosen by the system; the kernel queues the connection and the bytes, so one thread can
-- drive both ends in turn.
local socket = require("socket")

local server = assert(socket.tcp())
assert(server:setoption("reuseaddr", true))
assert(server:bind("127.0.0.1", 0))
assert(server:listen())
local host, port = server:getsockname()
print("server:", tostring(server):match("^[^:]+"), "listening on", host, port)

local client = assert(socket.tcp())
client:settimeout(5)
assert(client:connect(host, port))
client:setoption("tcp-nodelay", true)

server:settimeout(5)
local peer = assert(server:accept())
peer:settimeout(5)
print("accepted:", peer:getpeername())

-- Lines go out with their end; receive("*l") hands them back without it.
client:send("HELLO netwire\r\n")
local line = assert(peer:receive("*l"))
print("server got:", line)
peer:send("WELCOME " .. line:match("%S+$") .. "\n")
print("client got:", (client:receive()))

-- A count, then everything until the other side closes its sending half.
client:send("12345" .. string.rep("x", 10000))
print("first five:", (peer:receive(5)))
client:shutdown("send")
local rest = assert(peer:receive("*a"))
print("until closed:", #rest, "bytes")

-- Failures come back as values: nil, a message, and what arrived before.
peer:settimeout(0.1)
print("after the end:", peer:receive())
local received, sent = client:getstats()
print("client stats: received", received, "sent", sent)

for _, s in ipairs({ client, peer, server }) do s:close() end
print("closed:", client:getfd(), client:send("late"))

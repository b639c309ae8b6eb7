-- A TCP exchange on loopback with the socket module: a server from socket.bind, a client from
-- socket.connect, lines and counts through receive, and the sink and source adapters.
local socket = require("socket")

local server = assert(socket.bind("127.0.0.1", 0))
local _, port = server:getsockname()
print("listening on 127.0.0.1, on a port the system chose:", port > 0)

local client = assert(socket.connect("127.0.0.1", port))
server:settimeout(5)
local conn = assert(server:accept())
conn:settimeout(5)
client:settimeout(5)

-- Lines lose their CR LF; what follows a line stays buffered for the next receive.
client:send("HELLO server\r\nsize 11\r\nhello world")
print("line:", (conn:receive()))
local size = tonumber(conn:receive():match("size (%d+)"))
print("count:", conn:receive(size))

-- A keep-open sink writes each chunk; a by-length source reads exactly what it is told.
local sink = socket.sink(conn)
for _, chunk in ipairs({ "one ", "two ", "three" }) do sink(chunk) end
local parts = {}
for chunk in socket.source("by-length", client, 13) do parts[#parts + 1] = chunk end
print("through the adapters:", table.concat(parts))

-- A time-out returns what arrived so far; the next call can carry on from it.
conn:send("partial")
client:settimeout(0.05)
local line, err, partial = client:receive()
print("receive:", line, err, partial)
conn:send(" line\n")
client:settimeout(5)
print("resumed:", client:receive("*l", partial))

local received, sent = conn:getstats()
print("server side received", received, "bytes and sent", sent)
conn:close()
print("after the peer closed:", client:receive("*a"))
client:close()
server:close()

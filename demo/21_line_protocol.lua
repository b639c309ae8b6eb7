-- The line-protocol helper against a scripted server on loopback, in this same process: what
-- the server sends waits in the kernel until the client reads it.
local socket = require("socket")
local tp = require("socket.tp")

local server = assert(socket.bind("127.0.0.1", 0))
local _, port = server:getsockname()
local client = assert(tp.connect("127.0.0.1", port, 5))
local peer = assert(server:accept())
server:close()

peer:send("220 demo ready\r\n250-demo greets you\r\n250-SIZE 1000000\r\n250 HELP\r\n")
print("greeting:", client:check("2.."))
client:command("EHLO", "client.example")
print("command seen by the server:", (peer:receive()))
local code, text = client:check("2..")
print("reply code:", code)
print(text)

-- A caller's text with a line break never reaches the wire.
print("injection refused:", client:command("RCPT", "TO:<a@example>\r\nDATA"))

peer:send("hello\r\n")
print("not a reply:", client:check("2.."))
client:close()
peer:close()

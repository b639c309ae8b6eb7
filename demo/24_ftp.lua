-- The FTP client against a local FTP server (pyftpdlib, started here on 127.0.0.1 with a user
-- and a temporary home folder, and stopped at the end): uploads and downloads in both forms, a
-- listing, active mode through the object, and what failures look like.
local socket = require("socket")
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")

local python = "/usr/bin/python3"
local script = "../tests/support/ftp_server.py"
local function succeeds(command)
  local status = os.execute(command)
  return status == 0 or status == true
end
if not succeeds(python .. " -c 'import pyftpdlib' 2>/dev/null") then
  print("pyftpdlib is not installed; nothing to show")
  return
end

-- A free port, a fresh home, and the server in the background (it stops by itself in 60 s).
local probe = assert(socket.bind("127.0.0.1", 0))
local _, port = probe:getsockname()
probe:close()
local home = os.tmpname()
os.remove(home)
os.execute("mkdir -p " .. home)
local pipe = io.popen(string.format("timeout 60 %s %s %d %s demo secret >/dev/null 2>&1 & echo $!",
  python, script, port, home))
local pid = pipe:read("*l")
pipe:close()
local deadline = socket.gettime() + 10
while not socket.connect("127.0.0.1", port) do
  assert(socket.gettime() < deadline, "the FTP server did not start")
  socket.sleep(0.05)
end

local base = "ftp://demo:secret@127.0.0.1:" .. port

-- The string forms: a whole file from and into a string.
print("put:", ftp.put(base .. "/hello.txt", "hello from netwire\r\n"))
print("get:", (ftp.get(base .. "/hello.txt;type=a")))

-- The table forms stream: here 1 MiB from a file, and back into another file.
local original = os.tmpname()
local file = assert(io.open(original, "wb"))
file:write(string.rep("0123456789abcdef", 65536))
file:close()
print("put from a file:", ftp.put({ url = base .. "/data.bin", type = "i",
  source = ltn12.source.file(io.open(original, "rb")) }))
local copy = os.tmpname()
print("get into a file:", ftp.get({ url = base .. "/data.bin", type = "i",
  sink = ltn12.sink.file(io.open(copy, "wb")) }))
file = assert(io.open(copy, "rb"))
local got = file:read("*a")
file:close()
print("same bytes:", got == string.rep("0123456789abcdef", 65536))

-- A listing is a download with another transfer command.
local names = {}
ftp.get({ url = base .. "/", command = "nlst", sink = ltn12.sink.table(names) })
print("names:", (table.concat(names):gsub("\r\n", " ")))

-- One session, two transfers: the upload in active mode (the server connects to us for the
-- data), the download in passive mode. Servers take each announcement for one transfer.
ftp.TIMEOUT = 10
local session = socket.protect(function()
  local f = ftp.open("127.0.0.1", port)
  f:greet()
  f:login("demo", "secret")
  f:port()
  print("active mode, listening on:", f.server:getsockname())
  local sent = f:send({ path = "active.txt", source = ltn12.source.string("sent in active mode") })
  print("sent:", sent)
  print("passive mode, announced:", f:pasv())
  local chunks = {}
  f:receive({ path = "active.txt", sink = ltn12.sink.table(chunks) })
  print("received:", table.concat(chunks))
  f:quit()
  return f:close()
end)
print("session:", session())

-- Failures are nil and a message: the server's reply, or the client's own.
print("missing file:", ftp.get(base .. "/no-such-file"))
print("wrong password:", ftp.get("ftp://demo:wrong@127.0.0.1:" .. port .. "/hello.txt"))
print("line break in a path:", ftp.get(base .. "/hello.txt%0d%0adele%20hello.txt"))

os.execute("kill " .. pid)
os.execute("rm -rf " .. home .. " " .. original .. " " .. copy)

-- Mail with an attachment, sent with authentication to a real SMTP server (aiosmtpd, started
-- here on loopback and stopped by PID), then read back from what the server stored.
local socket = require("socket")
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")
local mime = require("mime")

local python = "/usr/bin/python3"
local script = "../tests/support/smtp_server.py"
local status = os.execute(python .. " -c 'import aiosmtpd' 2>/dev/null")
if status ~= 0 and status ~= true then
  print("aiosmtpd is not installed (python3-aiosmtpd); nothing to demonstrate")
  return
end

local probe = assert(socket.bind("127.0.0.1", 0))
local _, port = probe:getsockname()
probe:close()
local store = os.tmpname()
os.remove(store)
os.execute("mkdir " .. store)
local pipe = assert(io.popen(string.format(
  "exec timeout 30 %s %s %d --store %s --auth alice:secret >/dev/null 2>&1 & echo $!",
  python, script, port, store)))
local pid = assert(tonumber(pipe:read("*l")))
pipe:close()
local function stop()
  os.execute("kill " .. pid .. " 2>/dev/null; rm -rf " .. store)
end
local deadline = socket.gettime() + 10
while true do
  local c = socket.connect("127.0.0.1", port)
  if c then c:close() break end
  if socket.gettime() > deadline then stop(); error("server did not come up") end
  socket.sleep(0.05)
end

local attachment = "id,amount\r\n1,42\r\n2,17\r\n"
local message = smtp.message({
  headers = { from = "Alice <alice@example.test>", to = "Bob <bob@example.test>",
              subject = "Figures" },
  body = {
    { body = "The figures are attached.\r\n.A line that starts with a dot.\r\n" },
    { headers = { ["content-type"] = 'text/csv; name="figures.csv"',
                  ["content-disposition"] = 'attachment; filename="figures.csv"',
                  ["content-transfer-encoding"] = "base64" },
      body = ltn12.source.chain(ltn12.source.string(attachment),
        ltn12.filter.chain(mime.encode("base64"), mime.wrap())) },
  },
})
local ok, err = smtp.send({ server = "127.0.0.1", port = port, user = "alice",
                            password = "secret", from = "<alice@example.test>",
                            rcpt = { "<bob@example.test>", "<carol@example.test>" },
                            source = message })
print("sent:", ok, err)

print("wrong password:", smtp.send({ server = "127.0.0.1", port = port, user = "alice",
  password = "guess", from = "<alice@example.test>", rcpt = "<bob@example.test>",
  source = ltn12.source.string("Subject: x\r\n\r\nx\r\n") }))
print("injection refused:", smtp.send({ server = "127.0.0.1", port = port,
  from = "<alice@example.test>", rcpt = "<bob@example.test>\r\nRCPT TO:<eve@example.test>",
  source = ltn12.source.string("x") }))

local envelope = io.open(store .. "/1.env")
if envelope then
  print("the server's envelope:")
  io.write(envelope:read("*a"))
  envelope:close()
  local stored = io.open(store .. "/1.eml", "rb")
  print("the stored message:")
  io.write(stored:read("*a"))
  stored:close()
end
stop()

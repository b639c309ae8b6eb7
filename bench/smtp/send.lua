-- Sends COUNT mails of about SIZE bytes to 127.0.0.1:PORT, one connection each, and prints
-- the seconds taken. MODE "text" sends a ready message text; "composed" has socket.smtp's
-- composer make each message. bench/smtp/send.lua PORT COUNT SIZE [MODE]
local socket = require("socket")
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")

local port, count, size = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
local mode = arg[4] or "text"

-- The body: lines of 76 characters and CRLF, as a mail body would have.
local line = string.rep("0123456789abcdefghijklmnopqrstuvwxyz", 3):sub(1, 76) .. "\r\n"
local body = string.rep(line, math.floor(size / #line))
local text = "From: <bench@example.test>\r\nTo: <sink@example.test>\r\nSubject: bench\r\n\r\n"
  .. body

local function source()
  if mode == "composed" then
    return smtp.message({
      headers = { from = "<bench@example.test>", to = "<sink@example.test>", subject = "bench" },
      body = body,
    })
  end
  return ltn12.source.string(text)
end

local start = socket.gettime()
for _ = 1, count do
  assert(smtp.send({ server = "127.0.0.1", port = port, domain = "bench.example.test",
                     from = "<bench@example.test>", rcpt = "<sink@example.test>",
                     source = source() }))
end
print(socket.gettime() - start)

-- sendmail.lua: sends a mail with a file attached, over SMTP.
--
--   lua5.1 examples/sendmail.lua FROM TO SUBJECT FILE [SERVER [PORT]]
--
-- SERVER defaults to 127.0.0.1 and PORT to 25; SMTP_USER and SMTP_PASSWORD in the environment,
-- when both are set, log in first (AUTH LOGIN or PLAIN, whichever the server offers). FROM and
-- TO are bare addresses (alice@example.test). The message has a short text part and FILE as an
-- application/octet-stream attachment, streamed from disk through the Base64 and line-wrapping
-- filters, so a large file never sits in memory. Exits 1 with the server's reply on failure.
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")
local mime = require("mime")

local from, to, subject, path = arg[1], arg[2], arg[3], arg[4]
if not (from and to and subject and path) then
  io.stderr:write("usage: sendmail.lua FROM TO SUBJECT FILE [SERVER [PORT]]\n")
  os.exit(2)
end

local file, why = io.open(path, "rb")
if not file then
  io.stderr:write("sendmail.lua: ", why, "\n")
  os.exit(1)
end
local name = path:match("[^/]*$")

local message = smtp.message({
  headers = { from = "<" .. from .. ">", to = "<" .. to .. ">", subject = subject },
  body = {
    preamble = "This is a MIME message with an attachment.",
    {
      headers = { ["content-type"] = 'text/plain; charset="utf-8"' },
      body = "The file " .. name .. " is attached.\r\n",
    },
    {
      headers = {
        ["content-type"] = 'application/octet-stream; name="' .. name .. '"',
        ["content-disposition"] = 'attachment; filename="' .. name .. '"',
        ["content-transfer-encoding"] = "base64",
      },
      -- Base64 in lines of 76 characters, as mail wants it.
      body = ltn12.source.chain(ltn12.source.file(file),
                                ltn12.filter.chain(mime.encode("base64"), mime.wrap())),
    },
  },
})

local ok, err = smtp.send({
  server = arg[5] or "127.0.0.1",
  port = tonumber(arg[6] or 25),
  user = os.getenv("SMTP_USER"),
  password = os.getenv("SMTP_PASSWORD"),
  from = "<" .. from .. ">",
  rcpt = "<" .. to .. ">",
  source = message,
})
if not ok then
  io.stderr:write("sendmail.lua: ", tostring(err), "\n")
  os.exit(1)
end
print("sent " .. name .. " to " .. to)

-- Streams, MIME filters and URLs: a Base64 MIME body built through ltn12, and URL handling.
local ltn12 = require("ltn12")
local mime = require("mime")
local url = require("socket.url")

-- An attachment encoded while streaming: the chunk size does not change the result.
local payload = string.rep("netwire streams ", 20)
local lines = {}
local body = ltn12.source.chain(ltn12.source.string(payload),
  ltn12.filter.chain(mime.encode("base64"), mime.wrap()))
ltn12.pump.all(body, ltn12.sink.table(lines))
local encoded = table.concat(lines)
print("base64 body, first line:", (encoded:match("^[^\r]*")))
print("round trip intact:", mime.unb64(encoded) == payload)
print("credentials:", mime.b64("user:secret"))
print("quoted-printable:", mime.qp("caf\195\169 = 3 "))

-- Dot-stuffing keeps a message from ending the SMTP data early.
local stuff = mime.stuff()
print("stuffed:", string.format("%q", stuff("hello\r\n.\r\n") .. stuff(nil)))

-- URLs: split, join, resolve.
local parsed = url.parse("http://user:pw@example.com:8080/docs/a%20b;v=1?q=x#top")
print("host, port, path:", parsed.host, parsed.port, parsed.path)
print("rebuilt:", url.build(parsed))
print("resolved:", url.absolute("http://example.com/a/b/c", "../d?e"))
print("escaped:", (url.escape("a b&c")))

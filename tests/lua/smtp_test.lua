-- The SMTP client and message composer: the composer on its own, the client against scripted
-- servers (tests/support/smtp_peer.py) for replies a real server will not give on demand, and
-- against a real aiosmtpd (tests/support/smtp_server.py) that stores what it receives.
local unpack = table.unpack or unpack
local socket = require("socket")
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")
local mime = require("mime")
local daemon = require("daemon")
local loopback = require("loopback")
local servers = require("smtp_servers")

smtp.TIMEOUT = 5

-- Every piece a source yields, in order, and what ended it (nil, or the error).
local function pieces(src)
  local out = {}
  while true do
    local piece, err = src()
    if piece == nil then return out, err end
    out[#out + 1] = piece
  end
end

local function compose(mesgt)
  local out, err = pieces(smtp.message(mesgt))
  assert(err == nil, err)
  return table.concat(out)
end

-- The header lines of a header block as a table of name to value.
local function parse_headers(block)
  assert(block:sub(-4) == "\r\n\r\n", "header block must end with an empty line")
  local headers = {}
  for name, value in block:gmatch("([^\r\n:]+): ([^\r\n]*)\r\n") do
    assert(headers[name] == nil, "header twice: " .. name)
    headers[name] = value
  end
  return headers
end

local function boundary_of(content_type)
  return assert(content_type:match('boundary="([^"]+)"$'), content_type)
end

-- Splits a MIME entity into its headers and body.
local function split_entity(text)
  local at = assert(text:find("\r\n\r\n", 1, true), "no header block")
  return parse_headers(text:sub(1, at + 3)), text:sub(at + 4)
end

-- The parts of a multipart body between its delimiters (preamble and epilogue dropped).
local function split_parts(body, boundary)
  local delimiter = "\r\n--" .. boundary
  local parts, from = {}, nil
  local at = 1
  while true do
    local s, e = body:find(delimiter, at, true)
    assert(s, "closing delimiter missing")
    if from then parts[#parts + 1] = body:sub(from, s - 1) end
    if body:sub(e + 1, e + 2) == "--" then return parts end
    assert(body:sub(e + 1, e + 2) == "\r\n")
    from, at = e + 3, e + 3
  end
end

describe("smtp message composer", function()
  it("adds date, mailer and MIME version at the top level and keeps given ones", function()
    local mesgt = { headers = { Subject = "hi", ["MIME-Version"] = "2.0" }, body = "text" }
    local text = compose(mesgt)
    local headers, body = split_entity(text)
    assert.are.equal("text", body)
    assert.are.equal("hi", headers.subject)
    assert.are.equal("1.0", headers["mime-version"])
    assert.are.equal(socket._VERSION, headers["x-mailer"])
    assert.are.equal('text/plain; charset="iso-8859-1"', headers["content-type"])
    assert.truthy(headers.date:match("^%u%l%l, %d%d %u%l%l %d%d%d%d %d%d:%d%d:%d%d %-0000$"),
      headers.date)
    headers["content-type"] = nil
    assert.are.same(headers, mesgt.headers, "the caller's table gets the adjusted headers")

    local given = split_entity(compose({
      headers = { Date = "Tue, 03 Feb 2009 14:05:09 +0100", ["X-Mailer"] = "mine" },
      body = "x" }))
    assert.are.equal("Tue, 03 Feb 2009 14:05:09 +0100", given.date)
    assert.are.equal("mine", given["x-mailer"])

    local saved = smtp.ZONE
    finally(function() smtp.ZONE = saved end)
    smtp.ZONE = "+0200"
    assert.truthy(split_entity(compose({ body = "x" })).date:match(" %+0200$"))
    assert.truthy(split_entity(compose({ zone = "EST", body = "x" })).date:match(" EST$"))
  end)

  it("yields a multipart message piece by piece", function()
    local mesgt = {
      headers = { subject = "hi" },
      body = { preamble = "pre", { body = "one" },
               { headers = { ["content-type"] = "text/html" }, body = "two" } },
    }
    local out = pieces(smtp.message(mesgt))
    assert.are.equal(10, #out)
    local top = parse_headers(out[1])
    local b = boundary_of(top["content-type"])
    assert.are.equal('multipart/mixed; boundary="' .. b .. '"', top["content-type"])
    assert.are.equal("hi", top.subject)
    assert.are.same({ "pre", "\r\n", "\r\n--" .. b .. "\r\n",
      'content-type: text/plain; charset="iso-8859-1"\r\n\r\n', "one", "\r\n--" .. b .. "\r\n",
      "content-type: text/html\r\n\r\n", "two", "\r\n--" .. b .. "--\r\n\r\n" },
      { unpack(out, 2) })
  end)

  it("nests multipart bodies to any depth, each level with its own boundary", function()
    local depth = 60
    local mesgt = { body = "leaf" }
    for _ = 1, depth do
      mesgt = { headers = { ["Content-Type"] = "multipart/alternative" },
                body = { mesgt, epilogue = "end" } }
    end
    local entity, seen = compose(mesgt), {}
    for _ = 1, depth do
      local headers, body = split_entity(entity)
      local b = boundary_of(headers["content-type"])
      assert.truthy(headers["content-type"]:match("^multipart/alternative; "))
      assert.is_nil(seen[b])
      seen[b] = true
      assert.are.equal("\r\n--" .. b .. "--\r\n\r\nend\r\n", body:sub(-(#b + 15)))
      local parts = split_parts(body, b)
      assert.are.equal(1, #parts)
      entity = parts[1]
    end
    local _, leaf = split_entity(entity)
    assert.are.equal("leaf", leaf)
  end)

  it("numbers boundaries from 00001 when the module loads", function()
    local output = loopback.run_child(nil, [[
      local smtp = require("socket.smtp")
      for _ = 1, 2 do
        local head = smtp.message({ body = {} })()
        io.write(head:match('boundary="([^"]+)"'), "\n")
      end
    ]])
    local first, second = output:match("^(%d+==%d+)\n(%d+==%d+)\n$")
    assert.truthy(first, output)
    assert.truthy(first:match("^%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d==00001$"), first)
    assert.truthy(second:match("==00002$"), second)
  end)

  it("produces the header block and the closing delimiter for a multipart with no parts", function()
    local out = pieces(smtp.message({ body = {} }))
    assert.are.equal(2, #out)
    assert.are.equal("\r\n--" .. boundary_of(parse_headers(out[1])["content-type"]) .. "--\r\n\r\n",
      out[2])
  end)

  it("streams a source body as it is pulled and passes its error on", function()
    local calls = 0
    local body = function()
      calls = calls + 1
      if calls <= 2 then return "chunk" .. calls end
      return nil
    end
    local src = smtp.message({ headers = { ["Content-Type"] = "text/x" }, body = body })
    local head = src()
    assert.are.equal(0, calls, "the body is not pulled before its first chunk is wanted")
    assert.are.equal("text/x", parse_headers(head)["content-type"])
    assert.are.same({ "chunk1", "chunk2" }, { src(), src() })
    assert.is_nil(src())
    local again, message = src()
    assert.is_nil(again)
    assert.are.equal("string", type(message), "a spent source says so")

    local failing = smtp.message({ body = { { body = ltn12.source.error("disk on fire") } } })
    local out, err = pieces(failing)
    assert.are.equal("disk on fire", err)
    assert.are.equal(3, #out)
  end)

  it("keeps a string body's own content type and ends an absent body after the headers", function()
    local headers, body = split_entity(compose({ headers = { ["Content-Type"] = "text/html" },
                                                  body = "<p>" }))
    assert.are.equal("text/html", headers["content-type"])
    assert.are.equal("<p>", body)
    local _, empty = split_entity(compose({ headers = { subject = "nothing" } }))
    assert.are.equal("", empty)
  end)

  it("refuses headers with a line break anywhere in the message before yielding anything", function()
    local cases = {
      { headers = { subject = "hi\r\nBcc: victim@example" } },
      { headers = { ["x-a\nb"] = "v" } },
      { headers = { subject = "lf\nonly" } },
      { zone = "-0000\r\nBcc: x" },
      { body = { { body = "ok" }, { headers = { ["content-type"] = "text/plain\r\nX: y" } } } },
      { body = { { body = { { headers = { deep = "a\rb" }, body = "x" } } } } },
    }
    for i, mesgt in ipairs(cases) do
      local piece, err = smtp.message(mesgt)()
      assert.is_nil(piece, "case " .. i)
      assert.truthy(err and err:find("line break"), "case " .. i .. ": " .. tostring(err))
    end
  end)
end)

local scripted = servers.scripted

local function mail(port, fields)
  local mailt = { server = "127.0.0.1", port = port, domain = "client.test", from = "<a@x.test>",
                  rcpt = "<b@y.test>", source = ltn12.source.string("Subject: t\r\n\r\nhello") }
  for k, v in pairs(fields or {}) do mailt[k] = v end
  return smtp.send(mailt)
end

local EHLO_PLAIN_ONLY = "250-localhost\r\n250 AUTH PLAIN"

describe("smtp against scripted servers", function()
  it("chooses LOGIN or PLAIN from the EHLO reply", function()
    local after_mail = { "250 sender ok", "250 rcpt ok", "354 go", "250 queued", "221 bye" }
    local cases = {
      { ehlo = "250-localhost\r\n250 AUTH LOGIN", auth = { "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok" },
        sent = { "AUTH LOGIN", mime.b64("user"), mime.b64("secret") } },
      { ehlo = EHLO_PLAIN_ONLY, auth = { "235 ok" },
        sent = { "AUTH PLAIN " .. mime.b64("\0user\0secret") } },
      { ehlo = "250-localhost\r\n250-AUTH=PLAIN LOGIN\r\n250 HELP",
        auth = { "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok" },
        sent = { "AUTH LOGIN", mime.b64("user"), mime.b64("secret") } },
      { ehlo = "250-localhost\r\n250 AUTH LOGIN", auth = {}, sent = {}, password = false },
    }
    for i, case in ipairs(cases) do
      local replies = { "220 ready", case.ehlo }
      for _, r in ipairs(case.auth) do replies[#replies + 1] = r end
      for _, r in ipairs(after_mail) do replies[#replies + 1] = r end
      local port, finish = scripted(unpack(replies))
      local password = case.password == nil and "secret" or nil
      assert.are.same({ 1 }, { mail(port, { user = "user", password = password }) }, "case " .. i)
      local got = finish()
      local expected = { "EHLO client.test" }
      for _, s in ipairs(case.sent) do expected[#expected + 1] = s end
      for _, s in ipairs({ "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>", "DATA", "QUIT" }) do
        expected[#expected + 1] = s
      end
      assert.are.same(expected, got.commands, "case " .. i)
      assert.are.same({ "Subject: t\r\n\r\nhello" }, got.data, "case " .. i)
      assert.are.equal("", got.rest, "case " .. i)
    end
  end)

  it("fails when credentials are given and the server offers neither mechanism", function()
    local port, finish = scripted("220 ready", "250-localhost\r\n250 SIZE 1000", "250 never")
    assert.are.same({ nil, "authentication not supported" },
      { mail(port, { user = "user", password = "secret" }) })
    assert.are.same({ "EHLO client.test" }, finish().commands)
  end)

  it("ends the mail at the first refused recipient", function()
    local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok",
      "550 5.1.1 <c@y.test>: no such user", "250 never")
    assert.are.same({ nil, "550 5.1.1 <c@y.test>: no such user" },
      { mail(port, { rcpt = { "<b@y.test>", "<c@y.test>", "<d@y.test>" } }) })
    local got = finish()
    assert.are.same({ "EHLO client.test", "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>",
                      "RCPT TO:<c@y.test>" }, got.commands)
    assert.are.same({}, got.data)
  end)

  it("reports a temporary failure after the data, not success", function()
    local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok", "354 go",
      "451 4.3.0 try again later")
    assert.are.same({ nil, "451 4.3.0 try again later" }, { mail(port) })
    assert.are.equal(1, #finish().data)
  end)

  it("reports a server that closes in the middle of a reply", function()
    local cases = {
      { "220 ready", "!250-localhost\r\n250-SIZE" },
      { "220 ready", "250 localhost", "250 ok", "250 ok", "354 go", "!250" },
      { "!220-welcome\r\n" },
    }
    for i, replies in ipairs(cases) do
      local port, finish = scripted(unpack(replies))
      assert.are.same({ nil, "closed" }, { mail(port) }, "case " .. i)
      finish()
    end
  end)

  it("succeeds once the server took the mail, however its reply to QUIT breaks off", function()
    local reply = "221 bye\r\n"
    local goodbyes = { "!250 queued\r\n" }
    for n = 0, #reply - 1 do goodbyes[#goodbyes + 1] = "!" .. reply:sub(1, n) end
    for _, goodbye in ipairs(goodbyes) do
      local replies = { "220 ready", "250 localhost", "250 ok", "250 ok", "354 go" }
      if goodbye:find("queued") then
        replies[#replies + 1] = goodbye
      else
        replies[#replies + 1] = "250 queued"
        replies[#replies + 1] = goodbye
      end
      local port, finish = scripted(unpack(replies))
      assert.are.same({ 1 }, { mail(port) }, goodbye)
      assert.are.same({ "Subject: t\r\n\r\nhello" }, finish().data, goodbye)
    end
  end)

  it("ends a session with a server that trickles at the deadline with a timeout", function()
    local port, finish = scripted("220 ready", "250 localhost",
      "~250-sender ok\r\n250-still thinking\r\n250-about it\r\n250 done", "250 never")
    local started = socket.gettime()
    assert.are.same({ nil, "timeout" }, { mail(port, { deadline = 1 }) })
    local elapsed = socket.gettime() - started
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "took " .. elapsed .. " s")
    assert.are.same({ "EHLO client.test", "MAIL FROM:<a@x.test>" }, finish().commands)
  end)

  it("dot-stuffs the message and ends the data right after its last byte", function()
    local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok", "354 go",
      "250 queued", "221 bye")
    local text = ".first\r\nmiddle\r\n.\r\n..two\r\nlast"
    assert.are.equal(1, mail(port, { source = ltn12.source.string(text) }))
    assert.are.same({ "..first\r\nmiddle\r\n..\r\n...two\r\nlast" }, finish().data)
  end)

  -- Many small pieces over several writes, dot lines and CRLFs split across them: the default
  -- step sends the gathered pieces as they are (sendv), a step of the caller's sees them
  -- joined; both put the same stuffed bytes on the wire.
  it("dot-stuffs a message of many pieces alike with the default step and a given one", function()
    local lines = {}
    for i = 1, 12000 do lines[i] = (i % 3 == 0 and "." or "") .. "line " .. i end
    local text = table.concat(lines, "\r\n")
    local stuffed = ("\r\n" .. text):gsub("\r\n%.", "\r\n.."):sub(3)
    local function small_pieces()
      local at, size = 1, 0
      return function()
        if at > #text then return nil end
        size = size % 7 + 1
        local piece = text:sub(at, at + size - 1)
        at = at + size
        return piece
      end
    end
    local steps = 0
    local function counting_step(src, snk)
      steps = steps + 1
      return ltn12.pump.step(src, snk)
    end
    for _, step in ipairs({ false, counting_step }) do
      local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok", "354 go",
        "250 queued", "221 bye")
      assert.are.equal(1, mail(port, { source = small_pieces(), step = step or nil }))
      assert.are.same({ stuffed }, finish().data)
    end
    assert.is_true(steps > 1)
  end)

  it("closes without the end-of-data line when the message source fails", function()
    local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok", "354 go",
      "250 never")
    -- More than one write's worth comes before the failure, so part of it is on the wire.
    local lines = string.rep("a line of the message\r\n", 5000)
    local sent = false
    local src = function()
      if sent then return nil, "read error" end
      sent = true
      return lines
    end
    assert.are.same({ nil, "read error" }, { mail(port, { source = src }) })
    local got = finish()
    assert.are.same({}, got.data)
    assert.truthy(#got.rest > 0 and #got.rest <= #lines)
    assert.are.equal(lines:sub(1, #got.rest), got.rest)
  end)
end)

describe("smtp settings", function()
  it("takes DOMAIN from SERVER_NAME when the module loads", function()
    local output = loopback.run_child("SERVER_NAME=mail.example.test",
      'io.write(require("socket.smtp").DOMAIN)')
    assert.are.equal("mail.example.test", output)
  end)

  it("reads SERVER, PORT and DOMAIN when used and reaches open through the module", function()
    local saved = { smtp.SERVER, smtp.PORT, smtp.DOMAIN, smtp.open }
    finally(function() smtp.SERVER, smtp.PORT, smtp.DOMAIN, smtp.open = unpack(saved) end)
    local port, finish = scripted("220 ready", "250 localhost", "250 ok", "250 ok", "354 go",
      "250 queued", "221 bye")
    smtp.SERVER, smtp.PORT, smtp.DOMAIN = "127.0.0.1", port, "settings.test"
    local opened, created = 0, 0
    local open = smtp.open
    smtp.open = function(...) opened = opened + 1; return open(...) end
    assert.are.equal(1, smtp.send({ from = "<a@x>", rcpt = "<b@y>",
      create = function() created = created + 1; return socket.tcp() end,
      source = ltn12.source.string("x") }))
    assert.are.same({ 1, 1 }, { opened, created })
    assert.are.equal("EHLO settings.test", finish().commands[1])
  end)
end)

describe("smtp refuses unusable input before connecting", function()
  it("fails with nil and a message and opens no connection", function()
    local server, port = loopback.listener()
    server:settimeout(0)
    local good = ltn12.source.string("x")
    local cases = {
      { from = "<a@x>\r\nRCPT TO:<evil@x>" },
      { rcpt = "<b@y>\nDATA" },
      { rcpt = { "<b@y>", "<c@y>\r\n" } },
      { domain = "client\r\nMAIL FROM:<x>" },
      { user = "u\r\nx", password = "p" },
      { user = "u", password = "p\n" },
      { user = "u\0authz", password = "p" },
      { from = false },
      { rcpt = false },
      { source = false },
      { source = smtp.message({ headers = { subject = "a\r\nBcc: victim@x" } }) },
    }
    for i, fields in ipairs(cases) do
      local mailt = { server = "127.0.0.1", port = port, from = "<a@x>", rcpt = "<b@y>",
                      source = good }
      for k, v in pairs(fields) do mailt[k] = v or nil end
      local ok, err = smtp.send(mailt)
      assert.is_nil(ok, "case " .. i)
      assert.are.equal("string", type(err), "case " .. i)
      assert.are.same({ nil, "timeout" }, { server:accept() }, "case " .. i .. " connected")
    end
    server:close()
  end)

  it("refuses a line break in a command of an open session without sending it", function()
    local port, finish = scripted("220 ready", "250 localhost", "221 bye")
    local s = smtp.open("127.0.0.1", port)
    s:greet("client.test")
    local ok, err = socket.protect(function() return s:rcpt("<b@y>\r\nDATA") end)()
    assert.is_nil(ok)
    assert.truthy(err:find("line break"), err)
    assert.are.same({ "EHLO client.test" }, finish().commands)
  end)
end)

-- The real server: one aiosmtpd per configuration, each storing into its own folder;
-- server.stored(n) gives the data of message n and its envelope lines.
local function real_server(options)
  local server = servers.aiosmtpd(options)
  function server.stored(n)
    local envelope = {}
    for line in assert(server.envelope(n), "no envelope stored"):gmatch("[^\n]+") do
      envelope[#envelope + 1] = line
    end
    return server.data(n), envelope
  end
  return server
end

local has_aiosmtpd = daemon.has_python_module("aiosmtpd")
local describe_real = has_aiosmtpd and describe or pending

describe_real("smtp against aiosmtpd", function()
  it("delivers plain mail to several recipients", function()
    local server = real_server()
    finally(server.stop)
    local text = "Subject: plain\r\n\r\nline one\r\n.line with a dot\r\n.\r\nlast line\r\n"
    assert.are.equal(1, mail(server.port, { rcpt = { "<b@y.test>", "<c@y.test>", "<d@y.test>" },
                                            source = ltn12.source.string(text) }))
    local data, envelope = server.stored(1)
    assert.are.equal(text .. "\r\n", data)
    assert.are.same({ "from a@x.test", "to b@y.test", "to c@y.test", "to d@y.test" },
      envelope)
  end)

  it("delivers a nested multipart message whose attachment reads back byte-exact", function()
    local server = real_server()
    finally(server.stop)
    math.randomseed(12)
    local bytes = {}
    for i = 1, 50000 do bytes[i] = string.char(math.random(0, 255)) end
    bytes[#bytes + 1] = "\r\n.\r\n"
    local attachment = table.concat(bytes)
    local chunks, at = {}, 1
    while at <= #attachment do
      chunks[#chunks + 1] = attachment:sub(at, at + 999)
      at = at + 1000
    end
    local i = 0
    local file = function() i = i + 1; return chunks[i] end
    local message = smtp.message({
      headers = { subject = "report", to = "<b@y.test>" },
      body = {
        preamble = "This is a multipart message.",
        { headers = { ["content-type"] = "multipart/alternative" },
          body = { { body = "plain text\r\n.hidden dot\r\n" },
                   { headers = { ["content-type"] = "text/html" }, body = "<p>html</p>" } } },
        { headers = { ["content-type"] = 'application/octet-stream; name="data.bin"',
                      ["content-transfer-encoding"] = "BASE64",
                      ["content-disposition"] = 'attachment; filename="data.bin"' },
          body = ltn12.source.chain(file, ltn12.filter.chain(mime.encode("base64"), mime.wrap())) },
        epilogue = "bye",
      },
    })
    assert.are.equal(1, mail(server.port, { source = message }))
    local data = server.stored(1)
    local top, body = split_entity(data)
    assert.are.equal("report", top.subject)
    assert.are.equal("1.0", top["mime-version"])
    local outer = split_parts(body, boundary_of(top["content-type"]))
    assert.are.equal(2, #outer)
    assert.are.equal("This is a multipart message.\r\n", body:sub(1, 30))
    assert.truthy(body:find("--\r\n\r\nbye\r\n\r\n$"), "epilogue and the final line end")

    local alt_headers, alt_body = split_entity(outer[1])
    local inner = split_parts(alt_body, boundary_of(alt_headers["content-type"]))
    assert.are.same({ 'content-type: text/plain; charset="iso-8859-1"\r\n\r\n' ..
                      "plain text\r\n.hidden dot\r\n",
                      "content-type: text/html\r\n\r\n<p>html</p>" }, inner)

    local att_headers, att_body = split_entity(outer[2])
    assert.are.equal('attachment; filename="data.bin"', att_headers["content-disposition"])
    for line in att_body:gmatch("[^\r\n]+") do assert.truthy(#line <= 76) end
    assert.are.equal(attachment, mime.unb64(att_body))
  end)

  it("authenticates with LOGIN when offered, PLAIN when only it is, and reports a refusal", function()
    local cases = {
      { {}, "LOGIN" },
      { { "--mechanisms", "PLAIN" }, "PLAIN" },
    }
    for _, case in ipairs(cases) do
      local options = { "--auth", "user:pass word" }
      for _, o in ipairs(case[1]) do options[#options + 1] = o end
      local server = real_server(options)
      finally(server.stop)
      assert.are.equal(1, mail(server.port, { user = "user", password = "pass word" }))
      local _, envelope = server.stored(1)
      assert.are.equal("auth " .. case[2] .. " user", envelope[#envelope])
      local ok, err = mail(server.port, { user = "user", password = "wrong" })
      assert.is_nil(ok)
      assert.truthy(err:match("^535 "), err)
      ok, err = mail(server.port)
      assert.is_nil(ok, "mail without authentication is refused")
      assert.truthy(err:match("^530 "), err)
      server.stop()
    end
  end)
end)

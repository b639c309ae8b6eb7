-- The line-protocol helper against a scripted peer on loopback: the peer is the accepted end
-- of a listener in this process, so everything it sends waits in the kernel until read.
local tp = require("socket.tp")
local ltn12 = require("ltn12")
local loopback = require("loopback")

-- A protocol object connected to a scripted peer; returns both.
local function session(timeout)
  local server, port = loopback.listener()
  local obj = assert(tp.connect("127.0.0.1", port, timeout or 5))
  server:settimeout(5)
  local peer = assert(server:accept())
  server:close()
  peer:settimeout(5)
  return obj, peer
end

describe("tp replies", function()
  it("reads one- and multi-line replies and tests their codes", function()
    local cases = {
      { "220 ready", "2..", 220, "220 ready" },
      { "250-first\r\n250-second\r\n250 last", "2..", 250, "250-first\n250-second\n250 last" },
      { "250-a\r\n251 b\r\n250-c\r\n250 d", 250, 250, "250-a\n251 b\n250-c\n250 d" },
      { "220-x\r\nplain text\r\n220-\r\n220 y", "2..", 220, "220-x\nplain text\n220-\n220 y" },
      { "200", 200, 200, "200" },
      { "331 password", { "2..", 331 }, 331, "331 password" },
      { "150 opening", { "1..", "2.." }, 150, "150 opening" },
      { "530 denied", "2..", nil, "530 denied" },
      { "251 forwarded", 250, nil, "251 forwarded" },
      { "250 ok", { "1..", "3.." }, nil, "250 ok" },
    }
    local obj, peer = session()
    local script = {}
    for i, c in ipairs(cases) do script[i] = c[1] .. "\r\n" end
    assert(peer:send(table.concat(script)))
    for _, c in ipairs(cases) do
      local code, text = obj:check(c[2])
      assert.are.same({ c[3], c[4] }, { code, text }, c[1])
    end
    obj:close()
    peer:close()
  end)

  it("hands code and text to a check function and returns its results", function()
    local obj, peer = session()
    assert(peer:send("354 go ahead\r\n"))
    local seen
    local a, b, c = obj:check(function(code, text)
      seen = { code, text }
      return "mine", nil, 3
    end)
    assert.are.same({ 354, "354 go ahead" }, seen)
    assert.are.same({ "mine", nil, 3 }, { a, b, c })
    obj:close()
    peer:close()
  end)

  it("reports a first line that is not a reply", function()
    local obj, peer = session()
    assert(peer:send("hello\r\n"))
    assert.are.same({ nil, "invalid server reply" }, { obj:check("2..") })
    obj:close()
    peer:close()
  end)

  it("reports a connection that closes in the middle of a reply", function()
    local obj, peer = session()
    assert(peer:send("250-first\r\n250-second\r\n"))
    peer:close()
    assert.are.same({ nil, "closed" }, { obj:check("2..") })
    obj:close()
  end)

  it("bounds the text of one reply by MAXREPLY", function()
    local saved = tp.MAXREPLY
    finally(function() tp.MAXREPLY = saved end)
    tp.MAXREPLY = 20
    local obj, peer = session()
    -- 20 bytes of text ("250-abcd\n250 efghijk") fit; one more byte on a single line does not;
    -- continuation lines that never end are cut off instead of growing without end.
    assert(peer:send("250-abcd\r\n250 efghijk\r\n250 " .. string.rep("x", 17) .. "\r\n" ..
      string.rep("250-more\r\n", 1000)))
    assert.are.same({ 250, "250-abcd\n250 efghijk" }, { obj:check("2..") })
    assert.are.same({ nil, "reply too long" }, { obj:check("2..") })
    assert.are.same({ nil, "reply too long" }, { obj:check("2..") })
    obj:close()
    peer:close()
  end)

  it("reports a silent server as a timeout", function()
    local obj, peer = session(0.05)
    assert.are.same({ nil, "timeout" }, { obj:check("2..") })
    obj:close()
    peer:close()
  end)
end)

describe("tp commands and data", function()
  it("sends command lines with and without an argument", function()
    local obj, peer = session()
    assert.are.equal(6, obj:command("QUIT"))
    assert(obj:command("MAIL", "FROM:<x>"))
    assert(obj:command("NOOP", false))
    assert.are.equal("QUIT", peer:receive())
    assert.are.equal("MAIL FROM:<x>", peer:receive())
    assert.are.equal("NOOP", peer:receive())
    obj:close()
    peer:close()
  end)

  it("refuses a command or argument holding a line break and sends nothing", function()
    local obj, peer = session()
    local refused = {
      { "RCPT", "TO:<a@b>\r\nDATA" }, { "RETR", "name\nDELE other" }, { "NOOP\r\nQUIT" },
      { "USER", "bare\rcr" },
    }
    for _, r in ipairs(refused) do
      local ok, err = obj:command(r[1], r[2])
      assert.is_nil(ok)
      assert.matches("line break", err)
    end
    assert(obj:command("NOOP"))
    assert.are.equal("NOOP", peer:receive())
    obj:close()
    peer:close()
  end)

  it("streams a source over the connection, which stays open", function()
    local obj, peer = session()
    local body = string.rep("data line\r\n", 500)
    assert.are.same({ 1, nil }, { obj:source(ltn12.source.string(body)) })
    assert(obj:command("QUIT"))
    assert.are.equal(body .. "QUIT\r\n", peer:receive(#body + 6))
    obj:close()
    peer:close()
  end)

  it("hands one receive to a sink and forwards the connection's methods", function()
    local obj, peer = session()
    assert(peer:send("227 line\r\nabcdef"))
    local t = {}
    assert.truthy(obj:sink(ltn12.sink.table(t)))
    assert.truthy(obj:sink(ltn12.sink.table(t), 3))
    assert.are.same({ "227 line", "abc" }, t)
    assert.is_true(obj:dirty())
    assert.are.equal("def", obj:receive(3))
    assert.are.equal(obj.c, obj:getcontrol())
    assert.are.equal(obj.c:getfd(), obj:getfd())
    assert.are.equal(2, obj:send("hi"))
    assert.are.equal("hi", peer:receive(2))
    assert.are.equal(1, obj:close())
    assert.are.equal(-1, obj.c:getfd())
    peer:close()
  end)
end)

describe("tp.connect", function()
  it("returns the connect error and closes the socket it made", function()
    local server, port = loopback.listener()
    server:close()
    local made
    local obj, err = tp.connect("127.0.0.1", port, 5, function()
      made = require("socket").tcp()
      return made
    end)
    assert.is_nil(obj)
    assert.are.equal("connection refused", err)
    assert.are.equal(-1, made:getfd())
  end)

  it("passes on a failure of the create function", function()
    assert.are.same({ nil, "no sockets" }, { tp.connect("127.0.0.1", 1, 5, function()
      return nil, "no sockets"
    end) })
  end)

  it("reads the module's TIMEOUT at each connect", function()
    local server, port = loopback.listener()
    local saved = tp.TIMEOUT
    tp.TIMEOUT = 0.05
    local obj = assert(tp.connect("127.0.0.1", port))
    tp.TIMEOUT = saved
    assert.are.same({ nil, "timeout" }, { obj:check("2..") })
    obj:close()
    server:close()
  end)
end)

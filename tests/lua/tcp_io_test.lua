-- TCP objects moving data: in-process pairs, scripted peers for closes, resets, slow and
-- silent peers, and descriptors above 1024.
local socket = require("socket.core")
local loopback = require("loopback")
local pack = require("calls").pack

local connect_peer = loopback.connect_peer

describe("in-process transfer", function()
  it("carries lines and counts both ways and ends with shutdown", function()
    local client, server = loopback.pair()
    assert.are.same({ n = 3, 12, nil, nil }, pack(client:send("one\r\ntwo\nxyz")))
    assert.are.equal("one", server:receive())
    assert.is_true(server:dirty())
    assert.are.equal("two", server:receive("*l"))
    assert.are.equal("xy", server:receive(2))
    assert.are.equal(6, server:send("reply\n"))
    assert.are.equal("reply", client:receive())
    assert.are.equal(1, client:shutdown("send"))
    assert.are.equal("z", server:receive("*a"))
    assert.are.same({ n = 3, nil, "closed", "" }, pack(server:receive()))
    local received, sent = client:getstats()
    assert.are.same({ 6, 12 }, { received, sent })
    client:close()
    server:close()
  end)

  it("gives the accepted object no limits and an empty window of its own", function()
    local server, port = loopback.listener()
    server:settimeout(0.05)
    local _, finish = loopback.peer("connect-late", port, 0.3, "late\n")
    server:settimeout(5)
    local accepted = assert(server:accept())
    server:settimeout(0.05)
    -- A limit inherited from the server would give "timeout" long before the peer writes.
    assert.are.equal("late", accepted:receive())
    assert.is_false(accepted:dirty())
    finish()
    accepted:close()
    server:close()
  end)

  it("accepts into a fresh object after failed accepts, never into one handed out", function()
    local saved = socket.MAXLINE
    finally(function() socket.MAXLINE = saved end)
    local server, port = loopback.listener()
    server:settimeout(0)
    socket.MAXLINE = 3
    assert.are.same({ n = 2, nil, "timeout" }, pack(server:accept()))
    socket.MAXLINE = saved
    socket.sleep(0.3)
    local client = assert(socket.tcp())
    assert(client:connect("127.0.0.1", port))
    server:settimeout(5)
    local before_accept = socket.gettime()
    local accepted = assert(server:accept())
    -- Its age and line limit are those of the accept, not of the failed one before it.
    assert.is_true(select(3, accepted:getstats()) <= socket.gettime() - before_accept + 0.001)
    server:settimeout(0)
    assert.are.same({ n = 2, nil, "timeout" }, pack(server:accept()))
    accepted:settimeout(5)
    assert(client:send("abcdef\n"))
    assert.are.equal("abcdef", accepted:receive())
    for _, o in ipairs({ accepted, client, server }) do o:close() end
  end)

  it("reports closed, never a signal, when the peer is gone", function()
    local client, server = loopback.pair()
    server:close()
    local block = string.rep("x", 65536)
    local result, message, sent
    for _ = 1, 200 do
      result, message, sent = client:send(block)
      if not result then break end
    end
    assert.is_nil(result)
    assert.are.equal("closed", message)
    assert.are.equal("number", type(sent))
    client:close()
  end)

  it("reports closed after close and keeps unread bytes dirty", function()
    local client, server = loopback.pair()
    client:send("ab\ncd")
    assert.are.equal("ab", server:receive())
    server:close()
    assert.is_true(server:dirty())
    assert.are.equal("cd", server:receive(2))  -- what the window holds is still handed out
    assert.are.same({ n = 3, nil, "closed", "" }, pack(server:receive()))
    assert.are.same({ n = 3, nil, "closed", 0 }, pack(server:send("x")))
    client:close()
  end)

  it("treats shutdown() like shutdown('both') and rejects other methods", function()
    local client, server = loopback.pair()
    for _, bad in ipairs({ "sideways", "bothx", "both\0", "" }) do
      local ok, err = pcall(client.shutdown, client, bad)
      assert.is_false(ok)
      assert.matches("invalid shutdown method", err, 1, true)
    end
    assert.are.equal(1, client:shutdown())
    assert.are.same({ n = 3, nil, "closed", "" }, pack(server:receive("*a")))
    assert.are.same({ n = 3, nil, "closed", "" }, pack(client:receive()))
    client:close()
    server:close()
  end)
end)

describe("scripted peers", function()
  it("a peer that sends and closes: everything, then the partial result", function()
    local tcp, finish = connect_peer("send-close", "line one\nrest")
    assert.are.equal("line one", tcp:receive())
    assert.are.same({ n = 3, nil, "closed", "<rest" }, pack(tcp:receive(100, "<")))
    assert.are.same({ n = 3, nil, "closed", "" }, pack(tcp:receive("*a")))
    tcp:close()
    finish()
  end)

  it("a peer that resets: closed, with what came before", function()
    local tcp, finish = connect_peer("reset", "partial")
    socket.sleep(0.2)  -- let the reset arrive behind the data
    local result, message, partial = tcp:receive("*a")
    assert.is_nil(result)
    assert.are.equal("closed", message)
    assert.is_true(partial == "partial" or partial == "")
    assert.are.same({ n = 3, nil, "closed", 0 }, pack(tcp:send("x")))
    tcp:close()
    finish()
  end)

  it("a peer that dribbles one byte at a time: whole lines and counts", function()
    local tcp, finish = connect_peer("dribble", "slow line\n0123456789")
    assert.are.equal("slow line", tcp:receive())
    assert.are.equal("01234", tcp:receive(5))
    assert.are.equal("56789", tcp:receive("*a"))
    tcp:close()
    finish()
  end)

  it("a peer that never answers: block and total limits with partial results", function()
    local tcp, finish = connect_peer("silent")
    tcp:settimeout(0)
    assert.are.same({ n = 3, nil, "timeout", "" }, pack(tcp:receive()))
    tcp:settimeout(0.1)
    assert.are.same({ n = 3, nil, "timeout", "pre" }, pack(tcp:receive(4, "pre")))
    tcp:settimeout(-1)
    tcp:settimeout(0.1, "t")
    local started = socket.gettime()
    assert.are.same({ n = 3, nil, "timeout", "" }, pack(tcp:receive("*a")))
    assert.is_true(socket.gettime() - started < 3)
    tcp:close()
    finish()
  end)
end)

describe("descriptors above 1024", function()
  it("send and receive on them", function()
    local output = loopback.run_child("ulimit -n 4096 || exit 3;", [[
      local socket = require("socket.core")
      local loopback = require("loopback")
local pack = require("calls").pack
      local hold = {}
      for i = 1, 1100 do hold[i] = assert(socket.tcp()) end
      local client, server = loopback.pair()
      assert(client:getfd() > 1024 and server:getfd() > 1024, "descriptors too low")
      assert(client:send(string.rep("y", 100000) .. "\n"))
      assert(#assert(server:receive()) == 100000)
      assert(server:send("done\n"))
      assert(client:receive() == "done")
      server:settimeout(0.05)  -- a real wait on the high descriptor
      local _, message = server:receive()
      assert(message == "timeout")
      print("ok", client:getfd())
    ]])
    assert.matches("^ok\t%d+", output)
  end)
end)

-- UDP objects: classes, datagram exchanges on loopback, size limits, closed and failed objects.
local socket = require("socket.core")
local loopback = require("loopback")
local calls = require("calls")
local raises, raises_matching = calls.raises, calls.raises_matching

local LOOPBACK = "127.0.0.1"

-- A bound object with a short wait limit, so that a lost datagram fails the test.
local function bound() return loopback.datagram(2) end

-- A port on which nothing listens: bound once, then released.
local function dead_port()
  local u, port = bound()
  u:close()
  return port
end

describe("udp objects", function()
  it("start unconnected, in both groups, never dirty", function()
    local u = assert(socket.udp())
    assert.are.equal("udp{unconnected}", u.class)
    assert.matches("^udp{unconnected}: ", tostring(u))
    assert.is_true(u:getfd() >= 0)
    assert.is_false(u:dirty())
    local registry = debug.getregistry()
    for _, class in ipairs({ "udp{connected}", "udp{unconnected}" }) do
      assert.is_true(registry[class]["udp{any}"], class)
      assert.is_true(registry[class]["select{able}"], class)
      assert.is_nil(registry[class]["tcp{any}"], class)
    end
    assert.is_nil(u.__gc)
    u:close()
  end)

  it("exchange datagrams unconnected, with the sender's address", function()
    local a, a_port = bound()
    local b, b_port = bound()
    assert.are.equal(5, b:sendto("hello", LOOPBACK, a_port))
    local data, ip, port = a:receivefrom()
    assert.are.same({ "hello", LOOPBACK, b_port }, { data, ip, port })
    -- numeric text for the port, and a number for the datagram, as the argument checks allow
    assert.are.equal(2, a:sendto(42, LOOPBACK, tostring(b_port)))
    assert.are.equal("42", b:receive())
    a:close()
    b:close()
  end)

  it("connect to one peer, and drop it again with '*'", function()
    local a, a_port = bound()
    local b, b_port = bound()
    assert.are.equal(1, b:setpeername(LOOPBACK, a_port))
    assert.are.equal("udp{connected}", b.class)
    assert.are.same({ LOOPBACK, a_port }, { b:getpeername() })
    assert.are.equal(3, b:send("one"))
    assert.are.same({ "one", LOOPBACK, b_port }, { a:receivefrom() })
    a:sendto("two", LOOPBACK, b_port)
    assert.are.equal("two", b:receive())

    assert.are.equal(1, b:setpeername("*"))
    assert.are.equal("udp{unconnected}", b.class)
    raises("udp{connected}", b.getpeername, b)
    assert.are.equal(5, b:sendto("three", LOOPBACK, a_port))
    assert.are.equal("three", a:receive())
    a:close()
    b:close()
  end)

  it("check the class of every one-class method", function()
    local free = assert(socket.udp())
    local peer, port = bound()
    local tied = assert(socket.udp())
    tied:setpeername(LOOPBACK, port)
    raises("udp{connected} expected", free.send, free, "x")
    raises("udp{connected} expected", free.getpeername, free)
    raises("udp{unconnected} expected", tied.sendto, tied, "x", LOOPBACK, port)
    raises("udp{unconnected} expected", tied.receivefrom, tied)
    raises("udp{unconnected} expected", tied.setsockname, tied, LOOPBACK, 0)
    for _, name in ipairs({ "receive", "getfd", "dirty", "close", "settimeout", "getsockname" }) do
      raises("udp{any} expected", free[name], io.stdout)
    end
    free:close()
    peer:close()
    tied:close()
  end)

  it("check their arguments before sending anything", function()
    local u = bound()
    local target, port = bound()
    raises_matching("bad argument #3 to '.-' %(invalid ip address%)", u.sendto, u, "x", "localhost", port)
    raises_matching("bad argument #3 to '.-' %(invalid ip address%)", u.sendto, u, "x", "127.0.0.1 ", port)
    raises("bad argument #4", u.sendto, u, "x", LOOPBACK)
    raises("bad argument #2", u.sendto, u, nil, LOOPBACK, port)
    raises("bad argument #3", u.setpeername, u, LOOPBACK)
    raises("bad argument #3", u.setsockname, u, LOOPBACK)
    target:settimeout(0)
    assert.are.same({ nil, "timeout" }, { target:receive() })
    -- a port beyond 16 bits is refused, not wrapped onto another port
    assert.are.same({ nil, "invalid port" }, { u:sendto("wrapped", LOOPBACK, port + 65536) })
    assert.are.same({ nil, "timeout" }, { target:receive() })
    u:close()
    target:close()
  end)
end)

describe("udp datagram sizes", function()
  local a, a_port, b

  before_each(function()
    a, a_port = bound()
    b = bound()
  end)

  after_each(function()
    a:close()
    b:close()
  end)

  it("read up to 8192 bytes whatever size is asked beyond it", function()
    local full = string.rep("x", 8192)
    for _, size in ipairs({ false, 8192, 8193, 1e12, -1, -100.5, 0 / 0 }) do
      b:sendto(full, LOOPBACK, a_port)
      local got, err
      if size then got, err = a:receive(size) else got, err = a:receive() end
      assert.are.equal(8192, got and #got, tostring(size) .. ": " .. tostring(err))
    end
  end)

  it("report a datagram longer than the size as too long, and consume it", function()
    local cases = {
      { 200, 100 }, { 9000, false }, { 8193, 8192 }, { 10, 9.9 }, { 1, 0 },
    }
    for _, case in ipairs(cases) do
      local length, size = case[1], case[2]
      b:sendto(string.rep("y", length), LOOPBACK, a_port)
      b:sendto("next", LOOPBACK, a_port)
      local got, err
      if size then got, err = a:receive(size) else got, err = a:receive() end
      assert.are.same({ nil, "Message too long" }, { got, err }, length .. "/" .. tostring(size))
      assert.are.equal("next", a:receive())
    end
    -- truncation toward zero: 10.9 asks for 10 bytes
    b:sendto(string.rep("z", 10), LOOPBACK, a_port)
    assert.are.equal(10, #a:receive(10.9))
  end)

  it("send an empty datagram as 0 bytes; receiving it reads as refused", function()
    -- leave a failure behind first: the empty send must not report it
    assert.are.same({ nil, "Message too long" }, { b:sendto(string.rep("q", 70000), LOOPBACK, a_port) })
    assert.are.equal(0, b:sendto("", LOOPBACK, a_port))
    assert.are.same({ nil, "refused" }, { a:receivefrom() })
    b:setpeername(LOOPBACK, a_port)
    assert.are.equal(0, b:send(""))
    assert.are.same({ nil, "refused" }, { a:receive() })
    b:send("after")
    assert.are.equal("after", a:receive())
  end)
end)

describe("udp failures", function()
  it("time out by the object's limits", function()
    local u = bound()
    u:settimeout(0)
    assert.are.same({ nil, "timeout" }, { u:receive() })
    u:settimeout(0.05)
    local t0 = socket.gettime()
    assert.are.same({ nil, "timeout" }, { u:receivefrom() })
    assert.is_true(socket.gettime() - t0 >= 0.04)
    u:close()
  end)

  it("report a refused peer on the connected object", function()
    local u = bound()
    u:setpeername(LOOPBACK, dead_port())
    u:send("anyone?")
    assert.are.same({ nil, "connection refused" }, { u:receive() })
    u:close()
  end)

  it("behave as refused once closed, and close twice", function()
    local free = bound()
    local tied, port = bound()
    tied:setpeername(LOOPBACK, port)
    for _, u in ipairs({ free, tied }) do
      assert.are.equal(1, u:close())
      assert.are.equal(-1, u:getfd())
      assert.are.same({ nil, "refused" }, { u:receive() })
      assert.are.equal(1, u:close())
    end
    assert.are.same({ nil, "refused" }, { tied:send("x") })
    assert.are.same({ nil, "refused" }, { free:sendto("x", LOOPBACK, port) })
    assert.are.same({ nil, "refused" }, { free:receivefrom() })
  end)

  it("close the object whose bind failed", function()
    local a, port = bound()
    local b = assert(socket.udp())
    assert.are.same({ nil, "address already in use" }, { b:setsockname(LOOPBACK, port) })
    assert.are.equal(-1, b:getfd())
    a:close()
  end)

  it("keep class and handle when setpeername fails", function()
    local u = assert(socket.udp())
    local fd = u:getfd()
    local ok, err = u:setpeername("no-such-host.invalid", 9)
    assert.is_nil(ok)
    assert.is_string(err)
    assert.are.equal("udp{unconnected}", u.class)
    assert.are.equal(fd, u:getfd())
    u:close()
  end)

  it("take a replacement descriptor from setfd, low 32 bits", function()
    local a, port = bound()
    local b = bound()
    local b_fd = b:getfd()
    b:setfd(a:getfd() + 2 ^ 32)
    assert.are.equal(a:getfd(), b:getfd())
    b:sendto("self", LOOPBACK, port) -- sent from a's descriptor to itself
    assert.are.equal("self", a:receive())
    b:setfd(b_fd)
    a:close()
    b:close()
  end)

  it("apply datagram options and reject stream ones", function()
    local u = assert(socket.udp())
    assert.are.equal(1, u:setoption("reuseaddr", true))
    assert.are.equal(1, u:setoption("broadcast", false))
    raises("unsupported option `keepalive'", u.setoption, u, "keepalive", true)
    u:close()
  end)
end)

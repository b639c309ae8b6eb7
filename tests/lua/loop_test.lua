-- socket.loop: tasks over one poller. Echo traffic between tasks, time limits inside tasks,
-- failing tasks, the protocol clients run inside tasks (against nginx), and an echo server that
-- holds 10 000 connections at once.
local socket = require("socket")
local loop = require("socket.loop")
local http = require("socket.http")
local ltn12 = require("ltn12")
local loopback = require("loopback")
local web = require("web")
local daemon = require("daemon")
local files = require("files")

local LOOPBACK = "127.0.0.1"

-- Runs the loop until no task is left, or fails the test after `limit` seconds.
local function run(limit)
  local give_up = socket.gettime() + (limit or 20)
  while loop.step(0.5) > 0 do
    assert(socket.gettime() < give_up, "the loop did not finish in time")
  end
end

-- A listening loop object on a free port, and the port.
local function listener()
  local server = assert(loop.bind(LOOPBACK, 0, 1024))
  local _, port = server:getsockname()
  return server, port
end

describe("socket.loop", function()
  local failures
  before_each(function()
    failures = {}
    loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
  end)
  after_each(function() loop.handler(nil) end)

  it("runs an echo server and its clients as tasks, lines and counts alike", function()
    local server, port = listener()
    local clients, done = 50, 0
    loop.spawn(function()
      for _ = 1, clients do
        local c = assert(server:accept())
        loop.spawn(function()
          while true do
            local line, err = c:receive("*l")
            if not line then
              assert.are.equal("closed", err)
              break
            end
            assert(c:send(line .. "\n"))
          end
          c:close()
        end)
      end
      server:close()
    end)
    for i = 1, clients do
      loop.spawn(function()
        local c = assert(loop.connect(LOOPBACK, port))
        local big = string.rep(string.char(65 + i % 26), 100000 + i)
        -- more than the system's buffers hold: the send waits for the echo to be read
        loop.spawn(function() assert.are.equal(#big + 1, c:send(big .. "\n")) end)
        assert.are.equal(big, c:receive("*l"))
        assert(c:send("one\ntwo\n"))
        assert.are.equal("one", c:receive())
        assert.are.equal("tw", c:receive(2))
        assert.are.equal("o\n", c:receive(2))
        c:close()
        done = done + 1
      end)
    end
    run()
    assert.are.same({}, failures)
    assert.are.equal(clients, done)
  end)

  it("gives socket calls the blocking ones' results and messages", function()
    local server, port = listener()
    local got = {}
    loop.spawn(function()
      local c = assert(server:accept())
      c:send("partial")
      loop.sleep(0.3)
      c:close()
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect(LOOPBACK, port))
      got.line = { c:receive("*l") }
      got.again = { c:receive() }
      c:close()
      got.refused = { loop.connect(LOOPBACK, 1) }
      local u = assert(loop.udp())
      assert(u:setsockname(LOOPBACK, 0))
      local _, uport = u:getsockname()
      local v = assert(loop.udp())
      assert(v:sendto("datagram", LOOPBACK, uport))
      got.datagram = { u:receivefrom() }
      u:close()
      v:close()
    end)
    run()
    assert.are.same({}, failures)
    assert.are.same({ nil, "closed", "partial" }, got.line)
    assert.are.same({ nil, "closed", "" }, got.again)
    assert.are.same({ nil, "connection refused" }, got.refused)
    assert.are.equal("datagram", got.datagram[1])
    assert.are.equal(LOOPBACK, got.datagram[2])
  end)

  it("ends waits at their time limits while the other tasks go on", function()
    local server, port = listener()
    local order, got = {}, {}
    loop.spawn(function()
      local c = assert(server:accept())
      loop.sleep(1)
      c:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect(LOOPBACK, port))
      c:settimeout(0.2)
      local t0 = socket.gettime()
      got.receive = { c:receive("*l") }
      got.waited = socket.gettime() - t0
      order[#order + 1] = "receive timed out"
      -- a total limit bounds the whole call; a limit of 0 never waits
      c:settimeout(0.1, "t")
      c:settimeout(nil)
      got.total = { c:receive(10) }
      c:settimeout(0)
      got.zero = { c:receive() }
      c:close()
    end)
    loop.spawn(function()
      for i = 1, 3 do
        loop.sleep(0.02)
        order[#order + 1] = "tick " .. i
      end
    end)
    loop.spawn(function()
      server:settimeout(0.05)
      -- the listener has one connection to give, then none
      loop.sleep(0.1)
      got.accept = { server:accept() }
      server:close()
    end)
    run()
    assert.are.same({}, failures)
    assert.are.same({ nil, "timeout", "" }, got.receive)
    assert.is_true(got.waited >= 0.19 and got.waited < 3, "waited " .. got.waited)
    assert.are.same({ "tick 1", "tick 2", "tick 3", "receive timed out" }, order)
    assert.are.same({ nil, "timeout", "" }, got.total)
    assert.are.same({ nil, "timeout", "" }, got.zero)
    assert.are.same({ nil, "timeout" }, got.accept)
  end)

  it("ends receivesome's waits each way after a read that emptied the socket", function()
    local server, port = listener()
    local got = {}
    loop.spawn(function()
      local c = assert(server:accept())
      c:send("ab")
      loop.sleep(0.3)
      c:send("cd")
      loop.sleep(0.1)
      c:send("ef")
      loop.sleep(0.5)
      c:close()
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect(LOOPBACK, port))
      c:settimeout(0.1)
      got.first = { c:receivesome() }
      local t0 = socket.gettime()
      got.timeout = { c:receivesome() }
      got.waited = socket.gettime() - t0
      c:settimeout(1)
      got.later = { c:receivesome() }
      -- a limit of 0 never waits
      c:settimeout(0)
      got.zero = { c:receivesome() }
      c:settimeout(nil)
      got.last = { c:receivesome() }
      -- closed by another task while it waits
      loop.spawn(function()
        loop.sleep(0.05)
        c:close()
      end)
      got.closed = { c:receivesome() }
    end)
    run()
    assert.are.same({}, failures)
    assert.are.same({ "ab" }, got.first)
    assert.are.same({ nil, "timeout" }, got.timeout)
    assert.is_true(got.waited >= 0.09 and got.waited < 3, "waited " .. got.waited)
    assert.are.same({ "cd" }, got.later)
    assert.are.same({ nil, "timeout" }, got.zero)
    assert.are.same({ "ef" }, got.last)
    assert.are.same({ nil, "closed" }, got.closed)
  end)

  it("gives accepted objects no limits, as accept does",
    function()
      local server, port = listener()
      server:settimeout(0.1)
      local got
      loop.spawn(function()
        local c = assert(server:accept())
        server:close()
        -- longer than the listener's limit
        got = { c:receive() }
        c:close()
      end)
      loop.spawn(function()
        local c = assert(loop.connect(LOOPBACK, port))
        loop.sleep(0.3)
        c:send("late\n")
        c:close()
      end)
      run()
      assert.are.same({}, failures)
      assert.are.same({ "late" }, got)
    end)

  it("hands a failing task's error to the handler and goes on with the others", function()
    local finished = 0
    loop.spawn(function() error("first failure") end)
    loop.spawn(function()
      loop.sleep(0.01)
      error({ code = 42 })
    end)
    for _ = 1, 3 do
      loop.spawn(function()
        loop.sleep(0.05)
        finished = finished + 1
      end)
    end
    run()
    assert.are.equal(3, finished)
    assert.are.equal(2, #failures)
    assert.matches("first failure", failures[1])
    assert.are.equal(0, loop.tasks())
  end)

  it("gives a task spawn's arguments, nils included, and returns its coroutine", function()
    local got = {}
    local co = loop.spawn(function(...)
      got.args = { n = select("#", ...), ... }
    end, 1, nil, "x", nil)
    loop.spawn(function(...) got.none = select("#", ...) end)
    assert.are.equal("thread", type(co))
    run()
    assert.are.same({}, failures)
    assert.are.same({ n = 4, 1, nil, "x" }, got.args)
    assert.are.equal(0, got.none)
    assert.are.equal("dead", coroutine.status(co))
  end)

  it("prints a failing task's traceback by default", function()
    local output = loopback.run_child(nil, [[
      local loop = require("socket.loop")
      local function inner() error("task broke") end
      loop.spawn(function() inner() end)
      loop.spawn(function() loop.sleep(0.01) print("other task done") end)
      loop.run()
    ]])
    assert.matches("task broke", output)
    assert.matches("stack traceback", output)
    assert.is_truthy(output:find("'inner'", 1, true), output)
    assert.matches("other task done", output)
  end)

  it("refuses misuse clearly", function()
    local ok, err = pcall(loop.sleep, 1)
    assert.is_false(ok)
    assert.matches("sleep called outside a task", err)
    ok, err = pcall(loop.spawn, 42)
    assert.matches("function expected", err)
    local server, port = listener()
    local c = assert(socket.connect(LOOPBACK, port))
    local accepted
    local second, inner
    loop.spawn(function()
      accepted = assert(server:accept())
      loop.spawn(function() inner = { accepted:receive() } end)
      loop.sleep(0.01)
      second = { pcall(accepted.receive, accepted) }
      -- closing wakes the task waiting on it
      accepted:close()
    end)
    run()
    assert.is_false(second[1])
    assert.matches("another task is already waiting to read from this socket", second[2])
    assert.are.same({ nil, "closed", "" }, inner)
    c:close()
    server:close()
  end)

  it("lets go of a socket that a task dropped without closing it", function()
    local server, port = listener()
    local weak = setmetatable({}, { __mode = "k" })
    local held -- the server's end stays open and silent
    loop.spawn(function()
      held = assert(server:accept())
      held:send("reply\n")
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect(LOOPBACK, port))
      weak[c.sock] = true
      assert.are.equal("reply", c:receive())
      -- dropped here, still open
    end)
    run()
    collectgarbage()
    collectgarbage()
    assert.is_nil(next(weak), "the dropped socket was collected")
    held:close()
  end)

  it("lets tasks yield inside socket.protect and socket.try", function()
    local protected = socket.protect(function(n)
      local try = socket.newtry(function() end)
      loop.sleep(0.01)
      try(n < 3, "too many")
      return n * 2, "more"
    end)
    local results = {}
    for n = 1, 4 do
      loop.spawn(function() results[n] = { protected(n) } end)
    end
    run()
    assert.are.same({}, failures)
    assert.are.same({ { 2, "more" }, { 4, "more" }, { nil, "too many" }, { nil, "too many" } },
      results)
    -- outside tasks protect is what it always was
    assert.are.same({ nil, "no" }, { socket.protect(function() socket.try(nil, "no") end)() })
    assert.has_error(socket.protect(function() error("plain") end), "plain")
  end)

  it("connects, listens and sends datagrams over IPv6 literals in tasks", function()
    local server = assert(loop.bind("::1", 0))
    local _, port = server:getsockname()
    local got = {}
    loop.spawn(function()
      local c = assert(server:accept())
      got.line = c:receive("*l")
      c:close()
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect("::1", port))
      got.peer = { c:getpeername() }
      assert(c:send("over six\n"))
      c:close()
    end)
    loop.spawn(function()
      local a, b = assert(loop.udp6()), assert(loop.udp6())
      assert(a:setsockname("::1", 0))
      local _, aport = a:getsockname()
      assert(b:sendto("datagram", "::1", aport))
      got.datagram = { a:receivefrom() }
      a:close()
      b:close()
    end)
    run()
    assert.are.same({}, failures)
    assert.are.equal("over six", got.line)
    assert.are.same({ "::1", port, "inet6" }, got.peer)
    assert.are.equal("datagram", got.datagram[1])
    assert.are.equal("::1", got.datagram[2])
  end)

  it("gives clients inside loop.within the loop's IPv6 constructors, and listeners wrapped once",
    function()
    local core_tcp6 = socket.tcp6
    local seen = {}
    loop.spawn(function()
      loop.within(function()
        local server = assert(socket.bind(LOOPBACK, 0))
        seen.server = tostring(server)
        local _, port = server:getsockname()
        loop.spawn(function()
          local c = assert(loop.connect(LOOPBACK, port))
          c:close()
        end)
        local c = assert(server:accept())
        c:close()
        server:close()
        local six = assert(socket.tcp6())
        seen.six = tostring(six)
        six:close()
      end)
    end)
    run()
    assert.are.same({}, failures)
    assert.truthy(seen.server:find("^loop tcp{server}"), seen.server)
    assert.truthy(seen.six:find("^loop tcp{master}"), seen.six)
    assert.are.equal(core_tcp6, socket.tcp6, "the core's socket.tcp6 is back outside loop.within")
  end)
end)

describe("socket.loop name resolution", function()
  local failures
  before_each(function()
    failures = {}
    loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
  end)
  after_each(function()
    loop.handler(nil)
    loop.setresolver(nil)
  end)

  it("gives way to the other tasks while a name server takes its time", function()
    local pipe = assert(io.popen("/usr/bin/python3 " .. os.getenv("NETWIRE_SOURCE_DIR") ..
      "/tests/support/dns_peer.py 0.5 1.5"))
    local port = assert(tonumber(pipe:read("*l")), "the name server did not start")
    loop.setresolver(assert(socket.resolver({ servers = "127.0.0.1:" .. port })))
    local ticks, got = 0, {}
    loop.spawn(function()
      for _ = 1, 10 do
        loop.sleep(0.03)
        ticks = ticks + 1
      end
    end)
    for _, name in ipairs({ "abc.slow.test", "abcdefg.slow.test", "unknown.test" }) do
      loop.spawn(function()
        local ip, info = socket.dns.toip(name)
        got[name] = { ip, type(info) == "table" and info.name or info, ticks }
      end)
    end
    run()
    assert.are.same({}, failures)
    assert.are.same({ "192.0.2.3", "abc.slow.test" }, { got["abc.slow.test"][1],
      got["abc.slow.test"][2] })
    assert.are.equal("192.0.2.7", got["abcdefg.slow.test"][1])
    -- the slow answers came after the other task had run on
    assert.is_true(got["abc.slow.test"][3] >= 5, "ticks " .. got["abc.slow.test"][3])
    assert.are.same({ nil, "host not found" }, { got["unknown.test"][1], got["unknown.test"][2] })
    pipe:close()
  end)

  -- The scripted name server (tests/support/dns_peer.py) as the loop's resolver.
  local function name_server(delay, lifetime)
    local pipe = assert(io.popen("/usr/bin/python3 " .. os.getenv("NETWIRE_SOURCE_DIR") ..
      "/tests/support/dns_peer.py " .. delay .. " " .. lifetime))
    local port = assert(tonumber(pipe:read("*l")), "the name server did not start")
    loop.setresolver(assert(socket.resolver({ servers = "127.0.0.1:" .. port })))
    return pipe
  end

  -- A task that sends "second" to the first connection `server` takes, then closes both.
  local function answer_once(server)
    loop.spawn(function()
      local c = assert(server:accept())
      c:send("second\n")
      c:close()
      server:close()
    end)
  end

  it("resolves both families in tasks: getaddrinfo gives way, connect reaches an IPv6-only name",
    function()
    local pipe = name_server(0.5, 1.5)
    local server = assert(loop.bind("::1", 0))
    local _, port = server:getsockname()
    local ticks, got = 0, {}
    loop.spawn(function()
      for _ = 1, 10 do
        loop.sleep(0.03)
        ticks = ticks + 1
      end
    end)
    loop.spawn(function()
      got.slow = socket.dns.getaddrinfo("abc.slow.test")
      got.slow_ticks = ticks
      got.six = socket.dns.getaddrinfo("v6.six.test")
      got.unknown = { socket.dns.getaddrinfo("unknown.test") }
      got.literal = { socket.dns.getaddrinfo("::1") }
      local c = assert(loop.connect("v6.six.test", port))
      got.peer = { c:getpeername() }
      c:close()
    end)
    loop.spawn(function()
      local c = assert(server:accept())
      c:close()
      server:close()
    end)
    run()
    pipe:close()
    assert.are.same({}, failures)
    assert.are.same({ { family = "inet", addr = "192.0.2.3" } }, got.slow)
    assert.is_true(got.slow_ticks >= 5, "ticks " .. got.slow_ticks)
    assert.are.same({ { family = "inet6", addr = "::1" } }, got.six)
    assert.are.same({ nil, "host not found" }, got.unknown)
    assert.are.same({ socket.dns.getaddrinfo("::1") }, got.literal)
    assert.are.same({ "::1", port, "inet6" }, got.peer)
  end)

  it("connects by name past an address that refuses, to the next one in the resolver's order",
    function()
    local pipe = name_server(0, 1.5)
    local got = {}
    loop.spawn(function()
      local addresses = assert(socket.dns.getaddrinfo("both.two.test"))
      got.count = #addresses
      -- a listener on the second address only; the first refuses on its port
      local second = addresses[2]
      local server = assert(loop.bind(second.addr, 0))
      local _, port = server:getsockname()
      answer_once(server)
      local first = assert(loop[addresses[1].family == "inet6" and "tcp6" or "tcp"]())
      got.refused = { first:connect(addresses[1].addr, port) }
      first:close()
      local c = assert(loop.connect("both.two.test", port, nil, nil, 5))
      got.line = c:receive()
      got.peer = c:getpeername()
      got.expected = second.addr
      c:close()
      -- every address refuses: the last refusal is the answer
      got.none = { loop.connect("both.two.test", port, nil, nil, 5) }
    end)
    run()
    pipe:close()
    assert.are.same({}, failures)
    assert.are.equal(2, got.count)
    assert.are.same({ nil, "connection refused" }, got.refused)
    assert.are.equal("second", got.line)
    assert.are.equal(got.expected, got.peer)
    assert.are.same({ nil, "connection refused" }, got.none)
  end)

  it("connects by name through the next address 250 ms after the first gave no answer", function()
    local pipe = name_server(0, 2)
    local got = {}
    loop.spawn(function()
      local addresses = assert(socket.dns.getaddrinfo("both.two.test"))
      local first, second = addresses[1], addresses[2]
      local function core_of(entry)
        return assert(socket[entry.family == "inet6" and "tcp6" or "tcp"]())
      end
      -- The first address: a listener whose accept queue (backlog 0) holds one connection it
      -- never takes, so the system drops every further handshake. The second, on the same
      -- port, accepts.
      local hole, server, port
      for _ = 1, 20 do
        hole = core_of(first)
        assert(hole:bind(first.addr, 0))
        assert(hole:listen(0))
        port = select(2, hole:getsockname())
        server = loop.bind(second.addr, port)
        if server then break end
        hole:close()
      end
      assert(server, "no port free on both addresses")
      local filler = core_of(first)
      filler:settimeout(5)
      assert(filler:connect(first.addr, port))
      server:settimeout(5)
      answer_once(server)
      local started = socket.gettime()
      local c, err = loop.connect("both.two.test", port, nil, nil, 5)
      got.elapsed = socket.gettime() - started
      got.result = { c and true, err }
      if c then
        got.peer = c:getpeername()
        got.line = c:receive()
        c:close()
      end
      got.expected = second.addr
      filler:close()
      hole:close()
    end)
    run()
    pipe:close()
    assert.are.same({}, failures)
    assert.are.same({ true }, got.result)
    assert.are.equal(got.expected, got.peer)
    assert.are.equal("second", got.line)
    -- never before the stagger (the first attempt was still going), and well within the limit
    assert.is_true(got.elapsed >= 0.2, "connected after " .. got.elapsed .. " s")
    assert.is_true(got.elapsed < 5, "connected after " .. got.elapsed .. " s")
  end)

  it("looks names up for the object's family in tasks, as the blocking calls do", function()
    local pipe = name_server(0, 2)
    local six, four = assert(loop.bind("::1", 0)), assert(loop.bind(LOOPBACK, 0))
    local _, port6 = six:getsockname()
    local _, port4 = four:getsockname()
    local receiver = assert(loop.udp6())
    assert(receiver:setsockname("::1", 0))
    local _, uport = receiver:getsockname()
    receiver:settimeout(5)
    local got = {}
    for _, server in ipairs({ six, four }) do
      server:settimeout(5)
      loop.spawn(function()
        for _ = 1, 2 do assert(server:accept()):close() end
        server:close()
      end)
    end
    -- the results of a connect by name, and the peer reached
    local function connect(make, name, port)
      local c = assert(make())
      local result = { c:connect(name, port) }
      if result[1] then result[3] = c:getpeername() end
      c:close()
      return result
    end
    loop.spawn(function()
      -- IPv6 objects: the name's IPv6 address; a name with IPv4 addresses only, mapped
      got.six = connect(loop.tcp6, "v6.six.test", port6)
      got.both6 = connect(loop.tcp6, "both.two.test", port6)
      got.mapped = connect(loop.tcp6, "v4.four.test", port4)
      got.unknown6 = connect(loop.tcp6, "unknown.test", port6)
      -- IPv4 objects: IPv4 addresses only
      got.both4 = connect(loop.tcp, "both.two.test", port4)
      got.none4 = connect(loop.tcp, "v6.six.test", port4)
      -- sendto by name
      local u = assert(loop.udp6())
      got.sent = { u:sendto("datagram", "v6.six.test", uport) }
      got.unsent = { u:sendto("datagram", "unknown.test", uport) }
      u:close()
      got.datagram = { receiver:receivefrom() }
      receiver:close()
    end)
    run()
    pipe:close()
    assert.are.same({}, failures)
    assert.are.same({ 1, nil, "::1" }, got.six)
    assert.are.same({ 1, nil, "::1" }, got.both6)
    assert.are.same({ 1, nil, "::ffff:127.0.0.1" }, got.mapped)
    assert.are.same({ nil, "host not found" }, got.unknown6)
    assert.are.same({ 1, nil, LOOPBACK }, got.both4)
    -- (a name server's answer: the name is known, without an IPv4 address)
    assert.are.same({ nil, "Valid name, no data record of requested type" }, got.none4)
    assert.are.same({ 8 }, got.sent)
    assert.are.same({ nil, "host not found" }, got.unsent)
    assert.are.same({ "datagram", "::1" }, { got.datagram[1], got.datagram[2] })
  end)

  it("reaches the address of a hosts-file name that the blocking IPv6 connect reaches", function()
    -- a listener of both families, so that either answer for "localhost" is taken
    local server = assert(loop.bind("*", 0))
    local _, port = server:getsockname()
    local blocking = assert(socket.tcp6())
    blocking:settimeout(5)
    assert(blocking:connect("localhost", port))
    local expected = blocking:getpeername()
    blocking:close()
    local got = {}
    loop.spawn(function()
      for _ = 1, 3 do assert(server:accept()):close() end
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.tcp6())
      got.task = { c:connect("localhost", port) }
      got.task_peer = c:getpeername()
      c:close()
    end)
    -- outside tasks a loop object looks the name up as the core object does
    local outside = assert(loop.tcp6())
    outside:settimeout(5)
    got.outside = { outside:connect("localhost", port) }
    got.outside_peer = outside:getpeername()
    outside:close()
    run()
    assert.are.same({}, failures)
    assert.are.same({ 1 }, got.task)
    assert.are.equal(expected, got.task_peer)
    assert.are.same({ 1 }, got.outside)
    assert.are.equal(expected, got.outside_peer)
  end)

  it("connects by name and answers as socket.dns does, in tasks and outside them", function()
    local server, port = listener()
    local got = {}
    loop.spawn(function()
      local c = assert(server:accept())
      c:send("hi\n")
      c:close()
      server:close()
    end)
    loop.spawn(function()
      local c = assert(loop.connect("localhost", port))
      got.line = c:receive()
      c:close()
      got.toip = { socket.dns.toip("localhost") }
      got.name = { loop.tohostname("127.0.0.1") }
      got.empty = { socket.dns.toip("") }
      got.v6 = { socket.dns.toip("::1") }
    end)
    run()
    assert.are.same({}, failures)
    assert.are.equal("hi", got.line)
    assert.are.same({ socket.dns.toip("localhost") }, got.toip)
    assert.are.same({ socket.dns.tohostname("127.0.0.1") }, got.name)
    assert.are.same({ nil, "host not found" }, got.empty)
    assert.are.same({ socket.dns.toip("::1") }, got.v6)
  end)
end)

local against = daemon.against(describe, pending)

against("socket.loop with the protocol clients against nginx", web.nginx_missing(), function()
  local server
  setup(function()
    server = web.nginx(nil, 4096)
    for i = 1, 10 do
      files.write(server.root .. "/file" .. i, string.rep(string.format("%04d-", i), i * 3000))
    end
  end)
  teardown(function() server.stop() end)

  it("runs 1 000 tasks each doing an HTTP GET at once, byte for byte", function()
    local failures = {}
    loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
    local bodies, codes = {}, {}
    for n = 1, 1000 do
      loop.spawn(function()
        local parts = {}
        local i = n % 10 + 1
        local one, code = http.request({ url = server.url("/file" .. i), create = loop.create,
          sink = ltn12.sink.table(parts) })
        assert(one, code)
        codes[n], bodies[n] = code, table.concat(parts)
      end)
    end
    run(60)
    loop.handler(nil)
    assert.are.same({}, failures)
    for n = 1, 1000 do
      local i = n % 10 + 1
      assert.are.equal(200, codes[n])
      assert.are.equal(string.rep(string.format("%04d-", i), i * 3000), bodies[n])
    end
  end)

  it("reports a failed request inside a task as the blocking client does", function()
    local got
    loop.spawn(function()
      got = { http.request({ url = "http://127.0.0.1:1/", create = loop.create }) }
    end)
    run()
    assert.are.same({ nil, "connection refused" }, got)
  end)

  it("keeps a request's deadline inside a task while the other tasks go on", function()
    local port, requests = web.peer("respond", "{slow}HTTP/1.1 200 OK\r\n" ..
      string.rep("x: 1\r\n", 4) .. "content-length: 0\r\n\r\n")
    local got, elapsed, ticks = nil, nil, 0
    local started = socket.gettime()
    loop.spawn(function()
      got = { http.request({ url = "http://127.0.0.1:" .. port .. "/", create = loop.create,
        deadline = 1 }) }
      elapsed = socket.gettime() - started
    end)
    loop.spawn(function()
      while not got do
        ticks = ticks + 1
        loop.sleep(0.05)
      end
    end)
    run()
    requests()
    assert.are.same({ nil, "timeout" }, got)
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "took " .. elapsed .. " s")
    assert.is_true(ticks >= 5, "the other task ran " .. ticks .. " times")
  end)
end)

describe("socket.loop with 10 000 connections", function()
  it("holds them all in one echo server and loses no byte", function()
    local prefix = 'ulimit -n 10300 2>/dev/null || { echo "skip: the open-files limit ' ..
      '($(ulimit -Hn)) cannot be raised to 10300"; exit 0; };'
    -- The server binds a port the system picks and writes it to a file: a port found free
    -- beforehand may be taken by another process first.
    local port_file = os.tmpname()
    -- A server that cannot run writes port 0, so that the wait below ends at once.
    local server_prefix = "ulimit -n 10300 2>/dev/null || { echo 0 >" .. port_file .. "; exit 0; };"
    local finish_server = loopback.start_child(server_prefix, string.format([[
      local loop = require("socket.loop")
      local server = assert(loop.bind("127.0.0.1", 0, 4096))
      local file = assert(io.open(%q, "w"))
      file:write(select(2, server:getsockname()), "\n")
      file:close()
      local open, most, served = 0, 0, 0
      loop.spawn(function()
        for _ = 1, 10000 do
          local c = assert(server:accept())
          open = open + 1
          if open > most then most = open end
          loop.spawn(function()
            while true do
              local data = c:receivesome(4096)
              if not data then break end
              assert(c:send(data))
            end
            c:close()
            open, served = open - 1, served + 1
          end)
        end
        server:close()
      end)
      loop.run()
      print("served " .. served .. " most at once " .. most)
    ]], port_file))
    local port
    local deadline = socket.gettime() + 60
    repeat
      local file = io.open(port_file, "rb")
      port = file and tonumber(file:read("*l") or "")
      if file then file:close() end
      if not port then socket.sleep(0.05) end
    until port or socket.gettime() > deadline
    os.remove(port_file)
    if port == 0 then
      print("loop_test: skip: the open-files limit cannot be raised to 10300")
      finish_server()
      return
    end
    if not port then error("the echo server did not start: " .. finish_server()) end
    local output = loopback.run_child(prefix, string.format([[
      local socket = require("socket")
      local loop = require("socket.loop")
      local COUNT, BYTES = 10000, 2000
      local connected, ok = 0, 0
      local start = socket.gettime()
      for i = 1, COUNT do
        loop.spawn(function()
          local c
          for _ = 1, 50 do
            c = loop.connect("127.0.0.1", %d)
            if c then break end
            loop.sleep(0.05)  -- the server is still starting
          end
          assert(c, "could not connect")
          c:settimeout(30)
          connected = connected + 1
          -- every connection is open before any sends
          while connected < COUNT do loop.sleep(0.05) end
          local pattern = string.rep(string.format("%%05d", i), BYTES / 5)
          assert(c:send(pattern))
          local echo = assert(c:receive(#pattern))
          if echo == pattern then ok = ok + 1 end
          -- This side closes first: a reset in place of the usual close leaves no TIME_WAIT
          -- behind (10 000 of them a run filled the system's table while the suite runs).
          assert(c:setoption("linger", { on = true, timeout = 0 }))
          c:close()
        end)
      end
      loop.run()
      print("ok " .. ok)
    ]], port))
    local server_output = finish_server()
    if output:match("^skip") then
      print("loop_test: " .. output)
      return
    end
    assert.are.equal("ok 10000\n", output)
    assert.are.equal("served 10000 most at once 10000\n", server_output)
  end)
end)

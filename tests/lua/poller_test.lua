-- socket.poller: ready sets, buffered objects, removal and closing while results are read,
-- descriptor reuse, bad input, and a set far larger than what is ready.
local socket = require("socket")
local loopback = require("loopback")

local LOOPBACK = "127.0.0.1"

-- Everything one wait reports, as a map from object to its mode ("r", "w" or "rw").
local function collect(p, timeout)
  local found, order = {}, {}
  for object, readable, writable in p:wait(timeout) do
    assert.is_nil(found[object], "an object is reported once per wait")
    found[object] = (readable and "r" or "") .. (writable and "w" or "")
    order[#order + 1] = object
  end
  return found, order
end

local function count(map)
  local n = 0
  for _ in pairs(map) do n = n + 1 end
  return n
end

-- A user object: a table that answers getfd (and dirty) for a real socket.
local function wrapper(sock, dirty)
  return {
    sock = sock,
    getfd = function(self) return self.sock:getfd() end,
    dirty = function() return dirty end,
  }
end

describe("poller", function()
  local p
  before_each(function() p = assert(socket.poller()) end)
  after_each(function() p:close() end)

  it("reports pending connections, writable and readable streams, each as watched", function()
    local server, port = loopback.listener()
    assert.are.equal(1, p:add(server, "r"))
    assert.are.same({}, (collect(p, 0)))
    local client = assert(socket.connect(LOOPBACK, port))
    assert.are.same({ [server] = "r" }, (collect(p, 2)))
    server:settimeout(2)
    local accepted = assert(server:accept())
    p:add(accepted, "r")
    p:add(client, "rw")
    -- the listener stays registered with nothing pending; the client is writable
    assert.are.same({ [client] = "w" }, (collect(p, 0)))
    client:send("ping\n")
    assert.are.same({ [client] = "w", [accepted] = "r" }, (collect(p, 2)))
    -- level-triggered: unread data is reported again
    assert.are.same({ [client] = "w", [accepted] = "r" }, (collect(p, 2)))
    assert.are.equal("ping", accepted:receive())
    p:modify(client, "r")
    p:modify(accepted, "rw")
    assert.are.same({ [accepted] = "w" }, (collect(p, 0)))
    -- a closed peer makes its end readable (the receive reports "closed")
    client:close()
    assert.are.same({ [accepted] = "rw" }, (collect(p, 2)))
    local line, err = accepted:receive()
    assert.are.same({ nil, "closed" }, { line, err })
    assert.are.equal(2, p:count())
    loopback.close_all({ server, accepted })
    assert.are.equal(0, p:count())
  end)

  it("reports datagram objects and user objects, and waits out its time when nothing is ready",
    function()
      local a, port = loopback.datagram()
      local b = loopback.datagram()
      local user = wrapper(b)
      p:add(a, "r")
      p:add(user, "r")
      local t0 = socket.gettime()
      assert.are.same({}, (collect(p, 0.2)))
      local waited = socket.gettime() - t0
      assert.is_true(waited >= 0.19 and waited < 2, "waited " .. waited)
      b:sendto("x", LOOPBACK, port)
      local _, bport = b:getsockname()
      a:sendto("y", LOOPBACK, bport)
      assert.are.same({ [a] = "r", [user] = "r" }, (collect(p, 2)))
      assert.are.equal("x", a:receive())
      assert.are.same({ [user] = "r" }, (collect(p, 2)))
      loopback.close_all({ a, b })
    end)

  it("reports objects holding buffered data at once, and until it is read", function()
    local client, accepted = loopback.pair()
    p:add(accepted, "r")
    client:send("one\ntwo\nthree\n")
    assert.are.same({ [accepted] = "r" }, (collect(p, 2)))
    -- one receive takes every line from the system; the other two wait in the object
    assert.are.equal("one", accepted:receive())
    assert.is_true(accepted:dirty())
    assert.are.same({ [accepted] = "r" }, (collect(p, 5)))
    assert.are.equal("two", accepted:receive())
    assert.are.same({ [accepted] = "r" }, (collect(p, 5)))
    assert.are.equal("three", accepted:receive())
    assert.are.same({}, (collect(p, 0)))
    -- an object added while it holds data is reported at the first wait
    client:send("four\nfive\n")
    socket.select({ accepted }, nil, 2)
    p:remove(accepted)
    assert.are.equal("four", accepted:receive())
    p:add(accepted, "w")
    p:modify(accepted, "r")
    assert.are.same({ [accepted] = "r" }, (collect(p, 5)))
    -- objects of Lua say so through their dirty method; only read interest asks it
    local u = loopback.datagram()
    local user = wrapper(u, true)
    p:add(user, "r")
    local found = collect(p, 5)
    assert.are.equal("r", found[user])
    p:modify(user, "w")
    assert.are.equal("w", (collect(p, 5))[user])
    loopback.close_all({ client, accepted, u })
  end)

  it("leaves out objects removed or closed while a wait's results are read", function()
    local server, port = loopback.datagram()
    local senders, n = {}, 6
    for i = 1, n do
      senders[i] = loopback.datagram()
      p:add(senders[i], "w")
    end
    p:add(server, "r")
    senders[1]:sendto("x", LOOPBACK, port)
    socket.select({ server }, nil, 2)
    local seen, first = {}, nil
    for object in p:wait(2) do
      seen[#seen + 1] = object
      if not first then
        first = object
        -- the others go: some removed, some closed, the last one removed and added again
        for i, s in ipairs(senders) do
          if s ~= object then
            if i % 2 == 0 then p:remove(s) else s:close() end
          end
        end
        if object ~= server then p:remove(server) end
      end
    end
    assert.are.same({ first }, seen)
    assert.are.equal(1, p:count())
    loopback.close_all(senders)
    server:close()
    assert.are.equal(0, p:count())
  end)

  it("never reports a reused descriptor as the object that had it", function()
    -- a native object tells the poller as it closes
    local old = loopback.datagram()
    local fd = old:getfd()
    p:add(old, "rw")
    old:close()
    assert.are.equal(0, p:count())
    assert.is_false(p:remove(old))
    local new = loopback.datagram()
    assert.are.equal(fd, new:getfd(), "the system hands out the lowest free descriptor")
    assert.are.same({}, (collect(p, 0)))
    p:add(new, "w")
    assert.are.same({ [new] = "w" }, (collect(p, 0)))
    -- a user object cannot tell; a new registration of its descriptor replaces it, and a wait
    -- never reports it once its getfd says it is closed
    local user = wrapper(new)
    p:remove(new)
    p:add(user, "w")
    new:close()
    local again = loopback.datagram()
    assert.are.equal(fd, again:getfd())
    assert.are.same({}, (collect(p, 0)))
    p:add(again, "w")
    assert.are.same({ [again] = "w" }, (collect(p, 0)))
    assert.are.equal(1, p:count())
    -- a closed user object found in a wait's results is dropped there
    local other = loopback.datagram()
    local held = wrapper(other)
    p:add(held, "w")
    for object in p:wait(0) do
      if object == again then other:close() end
    end
    again:close()
    assert.are.equal(0, p:count())
  end)

  it("keeps a registered object alive and lets it go once removed", function()
    local weak = setmetatable({}, { __mode = "k" })
    local u = loopback.datagram()
    weak[u] = true
    p:add(u, "r")
    u = nil
    collectgarbage()
    collectgarbage()
    assert.are.equal(1, count(weak))
    for object in pairs(weak) do p:remove(object) end
    collectgarbage()
    collectgarbage()
    assert.are.equal(0, count(weak))
  end)

  it("survives methods that close the poller while it calls them", function()
    local u = loopback.datagram()
    local armed = false
    local rogue = {
      getfd = function()
        if armed then p:close() end
        return u:getfd()
      end,
      dirty = function() return false end,
    }
    p:add(rogue, "w")
    armed = true
    -- the getfd check of a reported object closes the poller: the results end there
    local seen = 0
    for _ in p:wait(1) do seen = seen + 1 end
    assert.are.equal(0, seen)
    local ok, err = pcall(p.add, p, rogue, "r")
    assert.is_false(ok)
    assert.matches("closed poller", err)
    -- and a dirty method that closes it makes the wait raise
    p = assert(socket.poller())
    local closer = { getfd = function() return u:getfd() end,
      dirty = function() if armed then p:close() end return true end }
    armed = false
    p:add(closer, "r")
    armed = true
    ok, err = pcall(p.wait, p, 0)
    assert.is_false(ok)
    assert.matches("closed poller", err)
    u:close()
  end)

  it("refuses bad input with messages that say what is wrong", function()
    local u = loopback.datagram()
    local closed = loopback.datagram()
    closed:close()
    local cases = {
      { function() p:add({}, "r") end, "object with a getfd method expected" },
      { function() p:add(42, "r") end, "object with a getfd method expected" },
      { function() p:add({ getfd = 7 }, "r") end, "object with a getfd method expected" },
      { function() p:add(closed, "r") end, "closed object" },
      { function() p:add({ getfd = function() return -1 end }, "r") end, "closed object" },
      { function() p:add(u, "x") end, 'mode must be "r", "w" or "rw"' },
      { function() p:add(u, "wr") end, 'mode must be "r", "w" or "rw"' },
      { function() p:add(u) end, "string expected" },
      { function() p:modify(u, "r") end, "object not registered" },
      { function() p:add(u, "r"); p:add(u, "w") end, "object already registered" },
      { function() p:add(wrapper(u), "r") end, "is registered for another object" },
      { function() p.add({}, u, "r") end, "poller expected" },
      { function() p:wait("soon") end, "number expected" },
    }
    for _, case in ipairs(cases) do
      local ok, err = pcall(case[1])
      assert.is_false(ok)
      assert.is_truthy(err:find(case[2], 1, true), err)
    end
    assert.is_false(p:remove(closed))
    assert.is_true(p:remove(u))
    p:close()
    local _, err = pcall(p.wait, p, 0)
    assert.is_truthy(err:find("closed poller", 1, true), err)
    assert.is_false(p:remove(u))
    u:close()
  end)
end)

describe("poller over a large set", function()
  it("holds 100 000 registrations and reports only what is ready", function()
    -- All 100 000 at once where the open-files limit can be raised that far (the shell raises
    -- the soft limit, and the hard one where it is allowed to); under a lower hard limit, as
    -- many at once as it allows and the rest of the 100 000 made by removing and adding again.
    -- Then a wait that finds four of them ready.
    local script = [==[
      local socket = require("socket")
      local COUNT = 100000
      local p = assert(socket.poller())
      local list = {}
      for i = 1, COUNT do
        local u = socket.udp()
        if not u then break end
        list[i] = u
        assert(p:add(u, "r"))
      end
      local held = #list
      if held < COUNT then
        -- the limit was reached: leave room for the sender
        list[held]:close()
        list[held], held = nil, held - 1
      end
      assert(p:count() == held)
      for i = 1, COUNT - held do
        local u = list[i % held + 1]
        assert(p:remove(u))
        assert(p:add(u, "r"))
      end
      local sender = assert(socket.udp())
      local picked = { 1, 777, held // 2, held }
      local want = {}
      for _, i in ipairs(picked) do
        assert(list[i]:setsockname("127.0.0.1", 0))
        sender:sendto("x", "127.0.0.1", select(2, list[i]:getsockname()))
        want[list[i]] = true
      end
      local found = {}
      for _ = 1, 3 do
        for object, readable in p:wait(2) do
          assert(want[object] and readable, "only the objects that got a datagram")
          found[object] = true
        end
      end
      local n = 0
      for _ in pairs(found) do n = n + 1 end
      assert(n == #picked, "found " .. n)
      for i = 1, held do list[i]:close() end
      assert(p:count() == 0)
      sender:close()
      print("ok " .. held)
    ]==]
    script = script:gsub("held // 2", "math.floor(held / 2)")
    local need = 100100 -- the 100 000, the poller's own descriptor, the sender, the interpreter's
    local output = loopback.run_child(('ulimit -n %d 2>/dev/null || ulimit -n "$(ulimit -Hn)"; ' ..
      'echo "limit $(ulimit -n) $(ulimit -Hn)";'):format(need), script)
    local soft, hard, held = output:match("^limit (%S+) (%S+)\nok (%d+)\n$")
    assert(held, output)
    held = tonumber(held)
    if held < 100000 then
      assert.is_true(tonumber(soft) and tonumber(soft) < need, output)
      print(("poller_test: skipped 100 000 registrations at once: the open-files limit is %s " ..
        "(hard limit %s) and cannot be raised to %d here; registered %d at once and made the " ..
        "rest of the 100 000 by removing and adding again"):format(soft, hard, need, held))
    else
      assert.are.equal(100000, held)
    end
  end)

  it("grows its event list when more is ready than one wait takes", function()
    local p = assert(socket.poller())
    local list = {}
    for i = 1, 300 do
      list[i] = loopback.datagram()
      p:add(list[i], "w")
    end
    local seen, rounds = {}, 0
    while count(seen) < #list and rounds < 10 do
      rounds = rounds + 1
      for object in p:wait(1) do seen[object] = true end
    end
    assert.are.equal(#list, count(seen))
    loopback.close_all(list)
    p:close()
  end)
end)

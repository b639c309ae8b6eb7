-- socket.select: sleeping, readiness of loopback sockets, dirty values, the shape of the results.
local socket = require("socket") -- the full module: the adapters are tested here too
local loopback = require("loopback")

local LOOPBACK = "127.0.0.1"

local bound, close_all = loopback.datagram, loopback.close_all

-- n bound objects, and their ports.
local function sockets(n)
  local list, ports = {}, {}
  for i = 1, n do list[i], ports[i] = bound() end
  return list, ports
end

-- A value that answers the descriptor protocol without being a socket.
local function fake(fd, dirty)
  return { getfd = function() return fd end, dirty = function() return dirty end }
end

local function two_way(t)
  local n = 0
  for k, v in pairs(t) do
    if type(k) == "number" then
      n = n + 1
      assert.are.equal(k, t[v], "each listed value maps back to its position")
    end
  end
  return n
end

describe("select", function()
  it("sleeps when nothing is watched and reports a timeout", function()
    local t0 = socket.gettime()
    local r, w, err = socket.select(nil, nil, 0.2)
    local slept = socket.gettime() - t0
    assert.are.same({ {}, {}, "timeout" }, { r, w, err })
    assert.is_true(slept >= 0.19 and slept < 3, "slept " .. slept)
    -- sets with nothing valid in them sleep the same way
    t0 = socket.gettime()
    assert.are.same({ {}, {}, "timeout" }, { socket.select({ {} }, { fake(-1) }, 0.05) })
    assert.is_true(socket.gettime() - t0 >= 0.04)
  end)

  it("times out on idle sockets with empty result tables", function()
    local list = sockets(3)
    local r, w, err = socket.select(list, nil, 0.05)
    assert.are.equal("timeout", err)
    assert.are.same({}, r)
    assert.are.same({}, w)
    assert.is_nil(r[list[1]])
    close_all(list)
  end)

  it("lists ready sockets in ascending descriptor order, both ways", function()
    local list, ports = sockets(4)
    local sender = bound()
    sender:sendto("a", LOOPBACK, ports[4])
    sender:sendto("b", LOOPBACK, ports[2])
    -- watched in descending descriptor order, with a closed object and a table among them
    local closed = assert(socket.udp())
    closed:close()
    local watch = { list[4], list[3], closed, {}, list[2], list[1] }
    local r, w, err = socket.select(watch, nil, 2)
    assert.is_nil(err)
    assert.are.same({}, w)
    assert.are.equal(2, two_way(r))
    assert.are.equal(list[2], r[1])
    assert.are.equal(list[4], r[2])
    assert.are.equal(1, r[list[2]])
    assert.is_true(r[1]:getfd() < r[2]:getfd())
    sender:close()
    close_all(list)
  end)

  it("reports writable sockets and a value watched both ways in both tables", function()
    local list = sockets(3)
    local sender = bound()
    sender:sendto("x", LOOPBACK, select(2, list[2]:getsockname()))
    local r, w = socket.select({ list[2], list[2] }, { list[3], list[1], list[2], list[3] }, 2)
    assert.are.equal(1, two_way(r))
    assert.are.equal(list[2], r[1])
    assert.are.equal(3, two_way(w))
    for i = 2, 3 do assert.is_true(w[i - 1]:getfd() < w[i]:getfd()) end
    sender:close()
    close_all(list)
  end)

  it("returns dirty values at once, first and only once", function()
    local list, ports = sockets(2)
    local sender = bound()
    sender:sendto("x", LOOPBACK, ports[1])
    assert.are.equal(list[1], socket.select({ list[1] }, nil, 10)[1])
    local d = fake(list[2]:getfd(), true)
    local t0 = socket.gettime()
    local r, _, err = socket.select({ list[1], d, d }, nil, 10)
    assert.is_true(socket.gettime() - t0 < 5)
    assert.is_nil(err)
    assert.are.equal(d, r[1])
    assert.are.equal(list[1], r[2])
    assert.are.equal(2, two_way(r))
    -- a dirty value alone: no waiting, no timeout message
    r, _, err = socket.select({ fake(list[1]:getfd() + 1000, true) }, nil, 10)
    assert.is_nil(err)
    assert.are.equal(1, #r)
    sender:close()
    close_all(list)
  end)

  it("reads sets through ordinary indexing and descriptors as numbers", function()
    local list, ports = sockets(1)
    local u = list[1]
    local sender = bound()
    sender:sendto("x", LOOPBACK, ports[1])
    local proxy = setmetatable({}, { __index = function(_, i) if i == 1 then return u end end })
    assert.are.equal(u, (socket.select(proxy, nil, 2))[1])
    -- numeric text and fractions count; other results and missing methods are skipped
    local textual = { getfd = function() return tostring(u:getfd()) .. ".7" end }
    assert.are.equal(textual, (socket.select({ { getfd = function() return "none" end }, textual }, nil, 2))[1])
    -- an object passed instead of a list is an empty set
    assert.are.same({ {}, {}, "timeout" }, { socket.select(u, u, 0) })
    sender:close()
    u:close()
  end)

  it("honours getfd and dirty methods replaced from Lua", function()
    local list, ports = sockets(2)
    local sender = bound()
    sender:sendto("x", LOOPBACK, ports[1])
    local methods = getmetatable(list[1]).__index
    -- with the method swapped, the call must see what the replacement says
    local function with(name, replacement, ...)
      local original = methods[name]
      methods[name] = replacement
      local results = { pcall(socket.select, ...) }
      methods[name] = original
      assert.is_true(results[1], results[2])
      return results[2], results[4]
    end
    local r, err = with("getfd", function() return -1 end, list, nil, 0)
    assert.are.same({ {}, "timeout" }, { r, err })
    r, err = with("dirty", function(self) return self == list[2] end, list, nil, 10)
    assert.are.same({ list[2], list[1], nil }, { r[1], r[2], err })
    -- and the native reading is back once the originals are
    r = socket.select(list, nil, 0)
    assert.are.same({ 1, list[1] }, { #r, r[1] })
    sender:close()
    close_all(list)
  end)

  it("runs a select from inside getfd", function()
    local list, ports = sockets(2)
    local sender = bound()
    sender:sendto("x", LOOPBACK, ports[1])
    sender:sendto("y", LOOPBACK, ports[2])
    local inner
    local nested = { getfd = function()
      inner = socket.select({ list[2] }, nil, 2)
      return list[1]:getfd()
    end }
    local many = { nested }
    for _ = 1, 100 do many[#many + 1] = fake(-1) end -- grows the outer call's working memory
    local r = socket.select(many, nil, 2)
    assert.are.equal(nested, r[1])
    assert.are.equal(list[2], inner[1])
    sender:close()
    close_all(list)
  end)

  it("propagates errors of the arguments and of the methods", function()
    assert.has_error(function() socket.select(nil, nil, "soon") end)
    assert.has_error(function() socket.select(5, nil, 0) end)
    assert.has_error(function() socket.select({ 5 }, nil, 0) end)
    local ok, err = pcall(socket.select, { { getfd = function() error("boom") end } }, nil, 0)
    assert.is_false(ok)
    assert.matches("boom", err)
    -- the failed call left select usable
    assert.are.same({ {}, {}, "timeout" }, { socket.select({}, {}, 0) })
  end)

  it("reports error when the platform wait fails", function()
    -- a descriptor that is not open: the whole wait fails, as the platform's select would
    local u = assert(socket.udp())
    local stale = fake(u:getfd())
    u:close()
    local r, w, err = socket.select({ stale }, nil, 0)
    assert.are.same({ {}, {}, "error" }, { r, w, err })
  end)
end)

describe("select over thousands of sockets", function()
  it("watches more than 2000 descriptors", function()
    local script = os.getenv("NETWIRE_SOURCE_DIR") .. "/tests/support/select_many.lua"
    local command = string.format(
      "ulimit -n 8192 2>/dev/null || ulimit -n \"$(ulimit -Hn)\"; exec '%s' '%s' 2>&1",
      os.getenv("NETWIRE_LUA"), script)
    local pipe = assert(io.popen("sh -c \"" .. command:gsub('"', '\\"') .. "\""))
    local output = pipe:read("*a")
    pipe:close()
    assert.are.equal("ok\n", output)
  end)
end)

describe("select over tcp objects", function()
  it("reports a pending connection, received data and a closed peer", function()
    local server, port = loopback.listener()
    local r = socket.select({ server }, nil, 0)
    assert.are.equal(0, #r)
    local client = assert(socket.tcp())
    assert(client:connect("127.0.0.1", port))
    r = socket.select({ server }, nil, 2)
    assert.are.equal(server, r[1])
    local accepted = assert(server:accept())
    local _, w = socket.select(nil, { client, accepted }, 2)
    assert.are.equal(2, #w)
    client:send("ping\n")
    r = socket.select({ client, accepted }, nil, 2)
    assert.are.same({ accepted }, { r[1], r[2] })
    assert.are.equal("ping", accepted:receive())
    client:close()
    r = socket.select({ accepted }, nil, 2)
    assert.are.equal(accepted, r[1])
    local line, err = accepted:receive()
    assert.are.same({ nil, "closed" }, { line, err })
    accepted:close()
    server:close()
  end)

  it("returns a client with buffered lines at once, before ready ones", function()
    local a, b = loopback.pair()
    local c, d = loopback.pair()
    a:send("one\ntwo\n")
    c:send("x")
    assert.are.equal(d, socket.select({ d }, nil, 10)[1])
    assert.are.equal("one", b:receive())
    assert.is_true(b:dirty())
    local t0 = socket.gettime()
    local r = socket.select({ d, b }, nil, 10)
    assert.is_true(socket.gettime() - t0 < 5)
    assert.are.same({ b, d }, { r[1], r[2] })
    assert.are.equal("two", b:receive())
    local none, _, err = socket.select({ b }, nil, 0)
    assert.are.same({ {}, "timeout" }, { none, err })
    for _, s in ipairs({ a, b, c, d }) do s:close() end
  end)

  it("watches the socket module's sink and source adapters", function()
    local a, b = loopback.pair()
    local source = socket.source("until-closed", b)
    local sink = socket.sink("keep-open", a)
    a:send("data")
    local r, w = socket.select({ source }, { sink }, 2)
    assert.are.same({ source, 1, sink, 1 }, { r[1], r[source], w[1], w[sink] })
    a:close()
    b:close()
  end)
end)

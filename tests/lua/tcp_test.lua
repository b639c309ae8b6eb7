-- TCP objects: construction, classes and their method checks, the life cycle, options.
local socket = require("socket.core")
local loopback = require("loopback")
local calls = require("calls")
local pack, raises = calls.pack, calls.raises

describe("socket.tcp", function()
  it("makes a fresh tcp{master} with an open descriptor", function()
    local tcp = assert(socket.tcp("ignored", 1))
    assert.are.equal("tcp{master}", tcp.class)
    assert.are.equal(1, tostring(tcp):find("tcp{master}: ", 1, true))
    assert.is_true(tcp:getfd() >= 0)
    assert.is_false(tcp:dirty())
    tcp:close()
  end)

  it("closes its descriptor when collected", function()
    collectgarbage()  -- objects left over from before must not free lower descriptors below
    local fd = socket.tcp():getfd()
    collectgarbage()
    collectgarbage()
    -- The system hands out the lowest free descriptor: the collected one, if it was closed.
    local again = socket.tcp()
    assert.are.equal(fd, again:getfd())
    again:close()
  end)

  -- From Lua 5.2 on a table given the metatable is finalized too; under 5.3 a finalizer that
  -- raised would surface at whatever allocation set off the collection.
  it("finalizes its own objects and leaves alone whatever else carries its metatable", function()
    for _, make in ipairs({ socket.tcp, socket.udp }) do
      local object = make()
      setmetatable({}, getmetatable(object))
      object:close()
      assert.has_no.errors(function() collectgarbage() collectgarbage() end)
    end
  end)
end)

describe("method checks", function()
  local function objects()
    local master = socket.tcp()
    local server = loopback.listener()
    local client = socket.tcp()
    local _, port = server:getsockname()
    client:connect("127.0.0.1", port)
    return { master = master, server = server, client = client }
  end

  -- The class each one-class method demands; every other method takes any TCP object.
  local only = {
    accept = "server", bind = "master", setsockname = "master", listen = "master",
    send = "client", receive = "client", getstats = "client", setstats = "client",
    shutdown = "client",
  }

  it("accepts each method only in the class it makes sense in", function()
    local objs = objects()
    for method, class in pairs(only) do
      for name, object in pairs(objs) do
        if name ~= class then
          raises("tcp{" .. class .. "} expected", object[method], object)
        end
      end
    end
    for _, object in pairs(objs) do
      assert.are.equal(1, object:settimeout(1))
      assert.are.equal(1, object:setoption("reuseaddr", true))
      assert.is_false(object:dirty())
      object:close()
    end
  end)

  it("rejects values that are not TCP objects in group methods", function()
    local tcp = socket.tcp()
    for _, method in ipairs({ "close", "connect", "dirty", "getfd", "setfd", "getpeername",
                              "getsockname", "setoption", "settimeout", "setpeername" }) do
      raises("tcp{any} expected", tcp[method], {})
      raises("tcp{any} expected", tcp[method], io.stdout)
    end
    tcp:close()
  end)

  it("raises argument errors for missing or ill-typed addresses and ports", function()
    local tcp = socket.tcp()
    raises("string expected", tcp.bind, tcp)
    raises("number expected", tcp.bind, tcp, "127.0.0.1")
    raises("string expected", tcp.connect, tcp, {}, 80)
    raises("number expected", tcp.setfd, tcp, "x")
    tcp:close()
  end)
end)

describe("life cycle", function()
  it("binds to a port of the system's choice and listens with the default backlog", function()
    local tcp = socket.tcp()
    assert.are.equal(1, tcp:bind("*", 0))
    local ip, port = tcp:getsockname()
    assert.are.equal("0.0.0.0", ip)
    assert.is_true(port > 0)
    assert.are.equal("tcp{master}", tcp.class)
    assert.are.equal(1, tcp:listen())
    assert.are.equal("tcp{server}", tcp.class)
    tcp:settimeout(0)
    assert.are.same({ n = 2, nil, "timeout" }, pack(tcp:accept()))
    tcp:settimeout(0.05)
    assert.are.same({ n = 2, nil, "timeout" }, pack(tcp:accept()))
    tcp:close()
  end)

  it("becomes a client after a refused connect", function()
    local probe = socket.tcp()
    assert(probe:bind("127.0.0.1", 0))  -- held, never listening: nobody answers there
    local _, port = probe:getsockname()
    local tcp = socket.tcp()
    assert.are.same({ n = 2, nil, "connection refused" }, pack(tcp:connect("127.0.0.1", port)))
    assert.are.equal("tcp{client}", tcp.class)
    raises("tcp{master} expected", tcp.listen, tcp)
    tcp:close()
    probe:close()
  end)

  it("connects without waiting under a zero timeout and completes in the background", function()
    local server, port = loopback.listener()
    local tcp = socket.tcp()
    tcp:settimeout(0)
    local ok, err = tcp:connect("127.0.0.1", port)
    assert.is_true(ok == 1 or err == "timeout")
    assert.are.equal("tcp{client}", tcp.class)
    server:settimeout(5)
    local accepted = assert(server:accept())
    assert.are.equal(select(2, tcp:getsockname()), select(2, accepted:getpeername()))
    for _, o in ipairs({ accepted, tcp, server }) do o:close() end
  end)

  it("reports connect on a connected object and on a server", function()
    local server, port = loopback.listener()
    local tcp = socket.tcp()
    assert.are.equal(1, tcp:connect("127.0.0.1", port))
    -- The system confirms a completed connect once more, as it does after a background one.
    local again = pack(tcp:connect("127.0.0.1", port))
    assert.is_true(again[1] == 1 or again[2] == "already connected")
    assert.are.same({ n = 2, nil, "already connected" }, pack(tcp:connect("127.0.0.1", port)))
    local other = loopback.listener()
    local result, message = other:connect("127.0.0.1", port)
    assert.is_nil(result)
    assert.are.equal("string", type(message))
    assert.are.equal("tcp{client}", other.class)
    for _, o in ipairs({ other, tcp, server }) do o:close() end
  end)

  it("truncates a port toward zero", function()
    local server, port = loopback.listener()
    local tcp = socket.tcp()
    assert.are.equal(1, tcp:connect("127.0.0.1", tostring(port + 0.9)))
    assert.are.same({ "127.0.0.1", port }, { tcp:getpeername() })
    tcp:close()
    server:close()
  end)

  it("closes the handle when the platform bind fails, not when the name is unknown", function()
    local server, port = loopback.listener()
    local tcp = socket.tcp()
    assert.are.same({ n = 2, nil, "host not found" }, pack(tcp:bind("local\0host", port)))
    assert.is_true(tcp:getfd() >= 0)
    assert.are.same({ n = 2, nil, "address already in use" }, pack(tcp:bind("127.0.0.1", port)))
    assert.are.equal(-1, tcp:getfd())
    assert.are.equal("tcp{master}", tcp.class)
    assert.are.same({ n = 2, nil, "Socket operation on nonsocket" }, pack(tcp:bind("127.0.0.1", 0)))
    server:close()
  end)

  it("fails connects to names that cannot exist without raising", function()
    local tcp = socket.tcp()
    assert.are.same({ n = 2, nil, "host not found" }, pack(tcp:connect("local\0host", 80)))
    assert.are.equal("tcp{client}", tcp.class)
    tcp:close()
  end)

  it("refuses the wildcard as a peer and leaves a connection alone", function()
    local client, server = loopback.pair()
    local refused = { n = 2, nil, "Address family not supported by protocol family" }
    assert.are.same(refused, pack(socket.tcp():connect("*", 80)))
    assert.are.same(refused, pack(client:connect("*", 0)))
    assert.are.equal(2, client:send("x\n"))
    assert.are.equal("x", server:receive())
    client:close()
    server:close()
  end)

  it("resolves host names for bind and connect", function()
    local tcp = socket.tcp()
    assert.are.equal(1, tcp:setsockname("localhost", 0))
    assert.are.equal("127.0.0.1", (tcp:getsockname()))
    assert.are.equal(1, tcp:listen(1))
    local _, port = tcp:getsockname()
    local client = socket.tcp()
    assert.are.equal(1, client:setpeername("localhost", port))
    client:close()
    tcp:close()
  end)

  it("reports addresses only where there are any", function()
    local tcp = socket.tcp()
    assert.are.same({ n = 2, nil, "getpeername failed" }, pack(tcp:getpeername()))
    tcp:close()
    assert.are.same({ n = 2, nil, "getsockname failed" }, pack(tcp:getsockname()))
  end)

  it("closes once and keeps its class", function()
    local server = loopback.listener()
    assert.are.equal(1, server:close())
    assert.are.equal(1, server:close())
    assert.are.equal(-1, server:getfd())
    assert.are.equal("tcp{server}", server.class)
    assert.is_false(server:dirty())
    assert.are.equal(1, tostring(server):find("tcp{server}: ", 1, true))
    assert.are.same({ n = 2, nil, "closed" }, pack(server:accept()))
    assert.are.same({ n = 2, nil, "closed" }, pack(server:connect("127.0.0.1", 1)))
  end)

  it("stores a handle with setfd without closing the old one", function()
    local a, b = socket.tcp(), socket.tcp()
    local fd = a:getfd()
    b:close()
    assert.are.equal(0, pack(b:setfd(fd + 2 ^ 32)).n)
    assert.are.equal(fd, b:getfd())
    a:setfd(-1)
    assert.are.equal(-1, a:getfd())
    assert.are.equal(1, b:bind("127.0.0.1", 0))  -- b now owns the descriptor a had
    b:close()
  end)
end)

describe("setoption", function()
  it("applies the TCP options", function()
    local tcp = socket.tcp()
    for _, case in ipairs({
      { "keepalive", true }, { "keepalive", false }, { "reuseaddr", true },
      { "tcp-nodelay", true }, { "linger", { on = true, timeout = 0 } },
      { "linger", { on = false, timeout = "2.5" } }, { "linger", { on = true, timeout = 70000 } },
    }) do
      assert.are.equal(1, tcp:setoption(case[1], case[2]), case[1])
    end
    tcp:close()
    assert.are.same({ n = 2, nil, "setsockopt failed" }, pack(tcp:setoption("keepalive", true)))
  end)

  it("raises for unknown options and malformed values", function()
    local tcp = socket.tcp()
    local long = string.rep("n", 40)
    for _, case in ipairs({
      { "unsupported option `" .. long:sub(1, 35) .. "'", long, true },
      { "unsupported option `broadcast'", "broadcast", true },
      { "unsupported option `ip-add-membership'", "ip-add-membership", {} },
      { "unsupported option `keepalive'", "keepalive\0", true },
      { "string expected", {}, true },
      { "boolean expected, got number", "keepalive", 1 },
      { "boolean expected, got nil", "tcp-nodelay" },
      { "table expected, got boolean", "linger", true },
      { "number 'timeout' field expected", "linger", { on = true } },
      { "boolean 'on' field expected", "linger", { timeout = 1 } },
      { "boolean 'on' field expected", "linger", { on = 1, timeout = 1 } },
    }) do
      raises(case[1], tcp.setoption, tcp, case[2], case[3])
    end
    tcp:close()
  end)
end)

describe("a stopped platform", function()
  it("fails every socket call with its own message, and still closes", function()
    local output = loopback.run_child("", [[
      local socket = require("socket.core")
      local loopback = require("loopback")
      local client, server = loopback.pair()
      socket.__unload()
      print(socket.tcp())
      print(client:send("x"))
      print(server:receive())
      print(socket.dns.toip("localhost"))
      print(client:close(), client:getfd())
    ]])
    local stopped = "Successful WSAStartup not yet performed"
    assert.are.equal(table.concat({
      "nil\t" .. stopped,
      "nil\t" .. stopped .. "\t0",
      "nil\t" .. stopped .. "\t",
      "nil\t" .. stopped,
      "1\t-1",
    }, "\n") .. "\n", output)
  end)
end)

-- Every method that takes an address and a port, on a fresh object of the class it needs.
local address_methods = {
  { "tcp bind", function(a, p) return socket.tcp():bind(a, p) end },
  { "tcp connect", function(a, p) return socket.tcp():connect(a, p) end },
  { "udp setsockname", function(a, p) return socket.udp():setsockname(a, p) end },
  { "udp setpeername", function(a, p) return socket.udp():setpeername(a, p) end },
  { "udp sendto", function(a, p) return socket.udp():sendto("x", a, p) end },
}

describe("ports and addresses of bind, connect, setsockname, setpeername and sendto", function()
  -- A port beyond 16 bits used to wrap: 99999 listened on 34463, a port nobody asked for.
  it("fail with 'invalid port' outside 0..65535, before anything is resolved or sent", function()
    for _, method in ipairs(address_methods) do
      for _, port in ipairs({ 65536, 99999, -1, -65536, 1e300, math.huge, -math.huge, 0 / 0, "70000" }) do
        assert.are.same({ n = 2, nil, "invalid port" }, pack(method[2]("127.0.0.1", port)),
          method[1] .. " " .. tostring(port))
      end
      raises("number expected", method[2], "127.0.0.1", "http")
    end
  end)

  it("take the edges of the range", function()
    local tcp = socket.tcp()
    assert.are.equal(1, tcp:bind("127.0.0.1", 0))
    tcp:close()
    local server = socket.tcp()
    server:setoption("reuseaddr", true)
    local result, message = server:bind("127.0.0.1", 65535.5)
    assert.is_true(result == 1 or message == "address already in use", message)
    if result then assert.are.equal(65535, select(2, server:getsockname())) end
    server:close()
  end)

  it("leave an object whose port was refused as it was", function()
    local tcp = socket.tcp()
    assert.are.same({ n = 2, nil, "invalid port" }, pack(tcp:connect("127.0.0.1", 70000)))
    assert.are.equal("tcp{master}", tcp.class)
    assert.are.equal(1, tcp:bind("127.0.0.1", 0))
    tcp:close()
  end)

  it("name no host with an empty text or an IPv6 literal on an IPv4 object", function()
    local documented = { ["host not found"] = true, ["connection refused"] = true }
    for _, method in ipairs(address_methods) do
      for _, address in ipairs({ "", "::1", "[::1]", "fe80::1%lo", "::ffff:127.0.0.1" }) do
        local ok, result, message = pcall(method[2], address, 80)
        if method[1] == "udp sendto" then
          -- sendto takes dotted quads only, and says so for any other text
          assert.is_false(ok)
          assert.matches("bad argument #%d to '.-' %(invalid ip address%)", result)
        else
          assert.is_nil(result, method[1] .. " " .. address)
          assert.is_true(documented[message], method[1] .. " '" .. address .. "': " .. tostring(message))
        end
      end
    end
  end)
end)

-- TLS objects inside socket.loop tasks: handshakes, reads and writes give way to the other
-- tasks, on both ends of connections between tasks; blockedon tells which way a call waits.
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")
local files = require("files")
local tls = require("socket.tls")
local loop = require("socket.loop")
local peers = require("tls_peers")

local missing = peers.openssl_missing()
local describe_tls = missing and pending or describe

describe_tls("TLS inside socket.loop", function()
  local ca
  setup(function() ca = peers.ca() end)
  teardown(function() ca.remove() end)

  it("says which way a call that timed out waits", function()
    local listener = assert(socket.bind("127.0.0.1", 0))
    local _, port = listener:getsockname()
    local client = assert(socket.connect("127.0.0.1", port))
    listener:settimeout(5)
    local accepted = assert(listener:accept())
    local conn = assert(tls.wrap(client, { servername = "localhost", cafile = ca.ca }))
    conn:settimeout(0)
    -- the client hello goes out; then the client waits to read the server's answer
    assert.are.same({ nil, "timeout" }, { conn:handshake() })
    assert.are.equal("read", conn:blockedon())
    conn:close()
    accepted:close()
    listener:close()
  end)

  it("runs TLS servers and clients as tasks, byte for byte", function()
    local failures = {}
    loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
    local server = assert(loop.bind("127.0.0.1", 0, 256))
    local _, port = server:getsockname()
    local clients, done = 30, 0
    loop.spawn(function()
      for _ = 1, clients do
        local c = assert(server:accept())
        loop.spawn(function()
          local conn = assert(loop.tls(c, { mode = "server", certificate = ca.server,
            key = ca.server_key }))
          assert(conn:handshake())
          while true do
            local line = conn:receive()
            if not line then break end
            assert(conn:send(line .. "\n"))
          end
          conn:close()
        end)
      end
      server:close()
    end)
    for i = 1, clients do
      loop.spawn(function()
        local c = assert(loop.connect("127.0.0.1", port))
        c:settimeout(10)
        local conn = assert(loop.tls(c, { servername = "localhost", cafile = ca.ca }))
        assert(conn:handshake())
        assert.are.equal("TLSv1.3", conn:info().protocol)
        local line = string.rep(string.char(97 + i % 26), 200000 + i)
        loop.spawn(function() assert(conn:send(line .. "\n")) end)
        assert.are.equal(line, conn:receive())
        assert(conn:send("xyz\n"))
        assert.are.equal("xy", conn:receivesome(2))
        assert.are.equal("z\n", conn:receivesome())
        conn:close()
        done = done + 1
      end)
    end
    local ticks = 0
    loop.spawn(function()
      while done < clients and ticks < 4000 do
        loop.sleep(0.005)
        ticks = ticks + 1
      end
    end)
    local give_up = socket.gettime() + 60
    while loop.step(0.5) > 0 do assert(socket.gettime() < give_up, "the loop did not finish") end
    loop.handler(nil)
    assert.are.same({}, failures)
    assert.are.equal(clients, done)
    assert.is_true(ticks > 0)
  end)

  it("runs https requests of http.request in 50 tasks at once", function()
    local nginx = peers.nginx()
    finally(nginx.stop)
    local body = string.rep("0123456789abcdef", 20000)
    files.write(nginx.root .. "/page.bin", body)
    local failures, got = {}, {}
    loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
    for n = 1, 50 do
      loop.spawn(function()
        local parts = {}
        local one, code = http.request({ url = nginx.url("main", "/page.bin"),
          create = loop.create, tlsparams = { cafile = ca.ca }, sink = ltn12.sink.table(parts) })
        got[n] = { one, code, table.concat(parts) }
      end)
    end
    local give_up = socket.gettime() + 60
    while loop.step(0.5) > 0 do assert(socket.gettime() < give_up, "the loop did not finish") end
    loop.handler(nil)
    assert.are.same({}, failures)
    for n = 1, 50 do
      assert.are.same({ 1, 200 }, { got[n][1], got[n][2] })
      assert.is_true(got[n][3] == body, "body " .. n)
    end
  end)
end)

-- socket.tls: parameters, nginx over https (byte-exact files, SNI, client certificates, TLS 1.3),
-- the refusals (expired, wrong host, unknown CA, plain-text peer, a handshake that never
-- completes) with proof that no application data went out, truncation without close_notify,
-- and a TLS server of our own.
local socket = require("socket")
local tls = require("socket.tls")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local files = require("files")
local peers = require("tls_peers")

local ca = peers.ca()

-- A connected pair on loopback: our client (a tcp{client}) and the accepted end.
local function tcp_pair()
  local listener = assert(socket.bind("127.0.0.1", 0))
  local _, port = listener:getsockname()
  local client = assert(socket.connect("127.0.0.1", port))
  listener:settimeout(5)
  local accepted = assert(listener:accept())
  listener:close()
  return client, accepted, port
end

-- A GET over an open TLS object; the status line, the headers and the body by length.
local function get(conn, path, host)
  assert(conn:send("GET " .. path .. " HTTP/1.1\r\nhost: " .. (host or "localhost") ..
    "\r\nconnection: close\r\n\r\n"))
  local status = assert(conn:receive())
  local headers = {}
  while true do
    local line = assert(conn:receive())
    if line == "" then break end
    local name, value = line:match("^([^:]+):%s*(.*)$")
    headers[name:lower()] = value
  end
  local body = ""
  if headers["content-length"] then body = assert(conn:receive(tonumber(headers["content-length"]))) end
  return status, headers, body
end

describe("tls parameters", function()
  it("raise naming the key for unknown keys and wrong types, before connecting", function()
    local cases = {
      { { bogus = 1 }, "unknown TLS parameter 'bogus'" },
      { { verify = "yes" }, "TLS parameter 'verify' must be a boolean" },
      { { timeout = "5" }, "TLS parameter 'timeout' must be a number" },
      { { mode = "peer" }, "TLS parameter 'mode' must be \"client\" or \"server\"" },
      { { protocol = "tls1.0" }, "TLS parameter 'protocol' must be \"tls1.2\" or \"tls1.3\"" },
      { { alpn = "h2" }, "TLS parameter 'alpn' must be a list of strings" },
      { { alpn = { "" } }, "TLS parameter 'alpn' must be a list of protocol names" },
      { { cafile = 1 }, "TLS parameter 'cafile' must be a string" },
      { { resume = {} }, "TLS parameter 'resume' must be a TLS object" },
      { { [1] = true }, "TLS parameters are named by strings" },
    }
    -- A port nobody listens on: a connect attempt would fail with "connection refused" instead.
    local port = daemon.free_port()
    for _, case in ipairs(cases) do
      local ok, err = pcall(tls.connect, "localhost", port, case[1])
      assert.is_false(ok)
      assert.truthy(err:find("bad argument #3 to 'connect' (" .. case[2], 1, true), err)
      local client = tcp_pair()
      ok, err = pcall(tls.wrap, client, case[1])
      assert.truthy(err:find("bad argument #2 to 'wrap' (" .. case[2], 1, true), err)
      client:close()
    end
  end)

  it("wraps only connected TCP clients, and a verifying client needs a servername", function()
    local master = socket.tcp()
    assert.has_error(function() tls.wrap(master) end)
    master:close()
    local client, accepted = tcp_pair()
    local ok, err = pcall(tls.wrap, client)
    assert.is_false(ok)
    assert.truthy(err:find("needs a servername", 1, true), err)
    local conn = assert(tls.wrap(client, { servername = "localhost", cafile = ca.ca }))
    assert.are.equal("tls{connection}", conn.class)
    assert.are.equal(-1, client:getfd(), "the descriptor moved into the TLS object")
    conn:close()
    accepted:close()
  end)

  it("refuses to wrap a client with unread bytes in its window", function()
    local client, accepted = tcp_pair()
    accepted:send("220 ready\r\ninjected")
    assert.are.equal("220 ready", client:receive())
    local conn, err = tls.wrap(client, { verify = false })
    assert.is_nil(conn)
    assert.are.equal("unread data before the TLS handshake", err)
    assert.is_true(client:getfd() >= 0, "the client keeps its descriptor")
    client:close()
    accepted:close()
  end)

  it("report files that do not load", function()
    local client, accepted = tcp_pair()
    local conn, err = tls.wrap(client, { servername = "x", cafile = ca.dir .. "/missing.pem" })
    assert.is_nil(conn)
    assert.truthy(err:find("cannot load CA certificates", 1, true), err)
    conn, err = tls.wrap(client, { mode = "server" })
    assert.are.equal("a server needs a certificate and its key", err)
    client:close()
    accepted:close()
  end)
end)

describe("tls against nginx", function()
  local nginx
  setup(function() nginx = peers.nginx() end)
  teardown(function() if nginx then nginx.stop() end end)

  local function trusted(extra)
    local params = { cafile = ca.ca, timeout = 10 }
    for k, v in pairs(extra or {}) do params[k] = v end
    return params
  end

  it("downloads static files byte-exact", function()
    math.randomseed(7)
    local parts = {}
    for i = 1, 20000 do parts[i] = string.char(math.random(0, 255)):rep(math.random(1, 60)) end
    local blob = table.concat(parts)
    files.write(nginx.root .. "/blob.bin", blob)
    local conn = assert(tls.connect("localhost", nginx.port("main"), trusted()))
    local status, headers, body = get(conn, "/blob.bin")
    assert.are.equal("HTTP/1.1 200 OK", status)
    assert.are.equal(#blob, tonumber(headers["content-length"]))
    assert.is_true(body == blob, "the body is the file")
    -- nginx ends with close_notify: a read until closed ends cleanly.
    assert.are.same({ nil, "closed", "" }, { conn:receive("*a") })
    conn:close()
    -- The same file through an ltn12 pump from a socket source.
    conn = assert(tls.connect("localhost", nginx.port("main"), trusted()))
    assert(conn:send("GET /blob.bin HTTP/1.0\r\n\r\n"))
    local chunks = {}
    assert(ltn12.pump.all(socket.source("until-closed", conn), ltn12.sink.table(chunks)))
    local whole = table.concat(chunks)
    assert.is_true(whole:sub(-#blob) == blob)
    conn:close()
  end)

  it("verifies the chain and the name by default, against the system store too", function()
    local conn, err = tls.connect("localhost", nginx.port("main"), { timeout = 10 })
    assert.is_nil(conn)
    assert.are.equal("certificate verify failed: unable to get local issuer certificate", err)
    conn = assert(tls.connect("127.0.0.1", nginx.port("main"), trusted()))
    local cert = assert(conn:getpeercertificate())
    assert.are.equal("CN=localhost", cert.subject)
    assert.are.equal("CN=netwire test CA", cert.issuer)
    assert.are.same({ "localhost", "127.0.0.1", "::1" }, cert.altnames)
    assert.truthy(cert.notbefore:match("^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ$"))
    assert.truthy(cert.sha256:match("^" .. ("%x"):rep(64) .. "$"))
    local info = conn:info()
    assert.are.equal("TLSv1.3", info.protocol)
    conn:close()
  end)

  it("refuses expired, wrong-host and unknown-CA certificates", function()
    local cases = {
      { "expired", "localhost", "certificate verify failed: certificate has expired" },
      { "other", "localhost", "host name mismatch: localhost" },
      { "other", "127.0.0.1", "host name mismatch: 127.0.0.1" },
      { "rogue", "localhost", "certificate verify failed: unable to get local issuer certificate" },
    }
    for _, case in ipairs(cases) do
      local conn, err = tls.connect(case[2], nginx.port(case[1]), trusted())
      assert.is_nil(conn)
      assert.are.equal(case[3], err)
      -- verify = false is the explicit opt-out
      conn = assert(tls.connect(case[2], nginx.port(case[1]), { verify = false, timeout = 10 }))
      conn:close()
    end
  end)

  it("picks the certificate by SNI", function()
    local conn = assert(tls.connect("127.0.0.1", nginx.port("main"),
      trusted({ servername = "second.test" })))
    assert.are.equal("CN=second.test", conn:getpeercertificate().subject)
    conn:close()
  end)

  it("authenticates with a client certificate", function()
    local conn = assert(tls.connect("localhost", nginx.port("clientauth"), trusted()))
    local status = get(conn, "/")
    assert.are.equal("HTTP/1.1 400 Bad Request", status)
    conn:close()
    files.write(nginx.root .. "/index.html", "hello")
    conn = assert(tls.connect("localhost", nginx.port("clientauth"),
      trusted({ certificate = ca.client, key = ca.client_key })))
    local _, _, body = get(conn, "/index.html")
    assert.are.equal("hello", body)
    conn:close()
  end)

  it("speaks TLS 1.3 to a server that allows nothing else, and keeps a protocol floor", function()
    local conn = assert(tls.connect("localhost", nginx.port("tls13"), trusted()))
    assert.are.equal("TLSv1.3", conn:info().protocol)
    conn:close()
    conn = assert(tls.connect("localhost", nginx.port("main"), trusted({ protocol = "tls1.3" })))
    assert.are.equal("TLSv1.3", conn:info().protocol)
    conn:close()
  end)

  it("negotiates ALPN and resumes sessions within a context", function()
    local params = trusted({ alpn = { "http/1.1" } })
    local conn = assert(tls.connect("localhost", nginx.port("main"), params))
    assert.are.equal("http/1.1", conn:getalpn())
    assert.is_false(conn:info().resumed)
    get(conn, "/")  -- the session tickets come after the handshake
    conn:close()
    conn = assert(tls.connect("localhost", nginx.port("main"), params))
    assert.is_true(conn:info().resumed)
    conn:close()
  end)

  it("is dirty while decrypted bytes wait, so select reports it at once", function()
    files.write(nginx.root .. "/small.txt", ("x"):rep(100))
    local conn = assert(tls.connect("localhost", nginx.port("main"), trusted()))
    assert.is_false(conn:dirty())
    assert(conn:send("GET /small.txt HTTP/1.0\r\n\r\n"))
    assert.truthy(conn:receive(1))
    assert.is_true(conn:dirty())
    local readable = socket.select({ conn }, nil, 0)
    assert.are.equal(conn, readable[1])
    assert.are.equal(3, #{ conn:getstats() })
    conn:close()
    assert.are.same({ nil, "closed", 0 }, { conn:send("x") })
  end)

  it("reports a plain-text server as not a TLS peer", function()
    local conn, err = tls.connect("localhost", nginx.port("plain"), trusted())
    assert.is_nil(conn)
    assert.are.equal("not a TLS peer", err)
  end)
end)

describe("tls refusals send no application data", function()
  it("fails closed on each refusal, whether connect or the first send runs the handshake", function()
    for _, cert in ipairs({ "expired", "other", "rogue" }) do
      local port, seen = peers.peer("record", cert)
      local conn, err = tls.connect("localhost", port, { cafile = ca.ca, timeout = 10 })
      assert.is_nil(conn)
      assert.truthy(err:find("verify failed", 1, true) or err:find("mismatch", 1, true), err)
      local saw = seen()
      assert.truthy(saw.handshake:find("^failed"), saw.handshake)
      assert.are.equal(0, saw.data)
      -- wrap, then send: the handshake runs first and the data never goes out
      port, seen = peers.peer("record", cert)
      local tcp = assert(socket.connect("127.0.0.1", port))
      conn = assert(tls.wrap(tcp, { servername = "localhost", cafile = ca.ca, timeout = 10 }))
      local sent, message, progress = conn:send("secret")
      assert.is_nil(sent)
      assert.are.equal(err, message)
      assert.are.equal(0, progress)
      -- it stays refused
      assert.are.same({ nil, err, "" }, { conn:receive() })
      conn:close()
      -- closed, it says so, whatever ended it before
      assert.are.same({ nil, "closed", "" }, { conn:receive() })
      assert.are.same({ nil, "closed" }, { conn:handshake() })
      saw = seen()
      assert.are.equal(0, saw.data)
    end
  end)

  it("times out a handshake that never completes, close to the limit", function()
    local listener = assert(socket.bind("127.0.0.1", 0))  -- never accepts, never answers
    local _, port = listener:getsockname()
    local started = socket.gettime()
    local conn, err = tls.connect("127.0.0.1", port, { verify = false, timeout = 0.5 })
    local took = socket.gettime() - started
    assert.is_nil(conn)
    assert.are.equal("timeout", err)
    assert.is_true(took >= 0.45 and took < 5, "took " .. took)
    listener:close()
  end)

  it("reports garbage instead of a ServerHello as not a TLS peer, after a ClientHello only", function()
    local client, accepted = tcp_pair()
    assert(accepted:send("220 smtp.example ESMTP ready\r\n"))
    local conn = assert(tls.wrap(client, { verify = false, timeout = 5 }))
    assert.are.same({ nil, "not a TLS peer" }, { conn:handshake() })
    conn:close()
    accepted:settimeout(5)
    -- our close with the greeting unread may reset the connection: what came before counts
    local all, _, partial = accepted:receive("*a")
    local seen = all or partial
    assert.are.equal("\22", seen:sub(1, 1), "a handshake record")
    assert.is_nil(seen:find("\23\3\3", 1, true), "no application record")
    accepted:close()
  end)
end)

describe("tls endings", function()
  local head = "HTTP/1.0 200 OK\r\ncontent-length: 100\r\n\r\n"

  it("reports a close without close_notify as closed, never as the end", function()
    local port, seen = peers.peer("truncate", "server", head .. ("b"):rep(40))
    local conn = assert(tls.connect("localhost", port, { cafile = ca.ca, timeout = 10 }))
    assert(conn:send("GET / HTTP/1.0\r\n\r\n"))
    assert.are.equal("HTTP/1.0 200 OK", conn:receive())
    assert.are.equal("content-length: 100", conn:receive())
    assert.are.equal("", conn:receive())
    assert.are.same({ nil, "closed", ("b"):rep(40) }, { conn:receive(100) })
    conn:close()
    seen()
    port, seen = peers.peer("truncate", "server", head .. ("b"):rep(40))
    conn = assert(tls.connect("localhost", port, { cafile = ca.ca, timeout = 10 }))
    assert(conn:send("GET / HTTP/1.0\r\n\r\n"))
    assert.are.same({ nil, "closed", head .. ("b"):rep(40) }, { conn:receive("*a") })
    conn:close()
    seen()
  end)

  it("ends a read until closed cleanly at close_notify", function()
    local port, seen = peers.peer("clean", "server", head)
    local conn = assert(tls.connect("localhost", port, { cafile = ca.ca, timeout = 10 }))
    assert(conn:send("GET / HTTP/1.0\r\n\r\n"))
    assert.are.same({ head }, { conn:receive("*a") })
    conn:close()
    seen()
  end)
end)

describe("tls renegotiation", function()
  it("is refused: the client answers a server's request with an alert, and goes on", function()
    if not daemon.has_python_module("OpenSSL") then return pending("needs python3-openssl") end
    local port, seen = peers.peer("renegotiate", "server", "after\n")
    local conn = assert(tls.connect("localhost", port, { cafile = ca.ca, timeout = 10 }))
    assert.are.equal("TLSv1.2", conn:info().protocol)
    assert(conn:send("hello\n"))
    assert.are.equal("after", conn:receive())
    assert(conn:send("again\n"))
    local line, err = conn:receive()
    assert.is_nil(line)
    assert.is_string(err)
    conn:close()
    assert.are.equal("renegotiation refused", seen().renegotiation)
  end)
end)

describe("tls servers", function()
  it("accepts, handshakes and echoes for an openssl client", function()
    local listener = assert(socket.bind("127.0.0.1", 0))
    local _, port = listener:getsockname()
    local out = os.tmpname()
    os.execute(string.format("(echo hello | env -u LD_PRELOAD timeout 10 openssl s_client " ..
      "-connect 127.0.0.1:%d -CAfile %s -verify_return_error -servername localhost -quiet " ..
      ">%s 2>/dev/null &)", port, daemon.shell_quote(ca.ca), daemon.shell_quote(out)))
    listener:settimeout(10)
    local client = assert(listener:accept())
    local conn = assert(tls.wrap(client, { mode = "server", certificate = ca.server,
      key = ca.server_key, timeout = 10 }))
    assert(conn:handshake())
    assert.are.equal("hello", conn:receive())
    assert(conn:send("echo: hello\n"))
    conn:close()
    listener:close()
    local deadline = socket.gettime() + 10
    while files.read(out) == "" and socket.gettime() < deadline do socket.sleep(0.05) end
    assert.are.equal("echo: hello\n", files.read(out))
    os.remove(out)
  end)
end)

describe("tls over IPv6", function()
  -- A connected pair on ::1: our tcp6 client and the accepted end.
  local function tcp6_pair()
    local listener = assert(socket.bind("::1", 0))
    local _, port = listener:getsockname()
    local client = assert(socket.tcp6())
    assert(client:connect("::1", port))
    listener:settimeout(5)
    local accepted = assert(listener:accept())
    listener:close()
    return client, accepted
  end

  -- Both ends' handshakes in this one process: each call goes as far as it can without waiting.
  local function handshake_both(client, server)
    client:settimeout(0)
    server:settimeout(0)
    local deadline = socket.gettime() + 10
    local done_client, done_server, err
    repeat
      if not done_client then
        done_client, err = client:handshake()
        if not done_client and err ~= "timeout" then return nil, err end
      end
      if not done_server then
        done_server, err = server:handshake()
        if not done_server and err ~= "timeout" then return nil, "server: " .. err end
      end
      if not (done_client and done_server) then socket.select({ client, server }, nil, 0.05) end
    until (done_client and done_server) or socket.gettime() > deadline
    return done_client and done_server, "handshakes did not finish"
  end

  it("checks an address with a zone as the address, and sends no SNI for it", function()
    -- What goes out first: the ClientHello, read raw by the accepted end.
    local client, accepted = tcp6_pair()
    local conn = assert(tls.wrap(client, { verify = false, servername = "::1%lo" }))
    conn:settimeout(0)
    conn:handshake()
    accepted:settimeout(5)
    local hello = assert(accepted:receivesome(65536))
    assert.is_nil(hello:find("::1", 1, true), "the address went out as SNI")
    conn:close()
    accepted:close()

    client, accepted = tcp6_pair()
    conn = assert(tls.wrap(client, { servername = "::1%lo", cafile = ca.ca }))
    local server = assert(tls.wrap(accepted, { mode = "server", certificate = ca.server,
      key = ca.server_key }))
    assert(handshake_both(conn, server))
    conn:close()
    server:close()
  end)

  it("takes the IPv6 options of the descriptor it wraps", function()
    local client, accepted = tcp6_pair()
    local conn = assert(tls.wrap(client, { verify = false }))
    assert(conn:setoption("ipv6-unicast-hops", 5))
    assert(conn:setoption("tcp-nodelay", true))
    conn:close()
    accepted:close()
  end)
end)

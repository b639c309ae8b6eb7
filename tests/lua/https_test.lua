-- socket.http over TLS: https URLs against nginx (byte-exact bodies, verification failures,
-- tlsparams), CONNECT tunnels through a proxy, and redirects from https to http, which drop
-- credentials as a cross-origin redirect does.
local http = require("socket.http")
local ltn12 = require("ltn12")
local files = require("files")
local peers = require("tls_peers")

local ca = peers.ca()
local trusted = { cafile = ca.ca }

describe("https", function()
  local nginx
  setup(function()
    -- The plain-text port answers with the request it got.
    nginx = peers.nginx(function(ports)
      return "    location = /again { return 302 /blob.bin; }\n" ..
        "    location = /away { return 302 http://127.0.0.1:" .. ports.plain .. "/landed; }"
    end, "    location = /landed { default_type text/plain; return 200 " ..
      "'$request\\nauthorization: $http_authorization\\ncookie: $http_cookie\\n" ..
      "x-keep: $http_x_keep\\n'; }")
    math.randomseed(11)
    local parts = {}
    for i = 1, 5000 do parts[i] = string.char(math.random(0, 255)):rep(math.random(1, 90)) end
    files.write(nginx.root .. "/blob.bin", table.concat(parts))
  end)
  teardown(function() if nginx then nginx.stop() end end)

  it("downloads byte-exact, by the simple and the generic form, with redirects", function()
    local blob = files.read(nginx.root .. "/blob.bin")
    local chunks = {}
    local ok, code, headers = http.request({ url = nginx.url("main", "/blob.bin"),
      sink = ltn12.sink.table(chunks), tlsparams = trusted })
    assert.are.same({ 1, 200 }, { ok, code })
    assert.are.equal(#blob, tonumber(headers["content-length"]))
    assert.is_true(table.concat(chunks) == blob)
    chunks = {}
    ok, code = http.request({ url = nginx.url("main", "/again"), sink = ltn12.sink.table(chunks),
      tlsparams = trusted })
    assert.are.same({ 1, 200 }, { ok, code })
    assert.is_true(table.concat(chunks) == blob, "a redirect within https keeps tlsparams")
  end)

  it("keeps TLS connections in a session, apart for other TLS parameters", function()
    local blob = files.read(nginx.root .. "/blob.bin")
    local session = http.session()
    for _, path in ipairs({ "/blob.bin", "/again", "/blob.bin" }) do
      local chunks = {}
      local ok, code = session:request({ url = nginx.url("main", path),
        sink = ltn12.sink.table(chunks), tlsparams = trusted })
      assert.are.same({ 1, 200 }, { ok, code })
      assert.is_true(table.concat(chunks) == blob)
      assert.are.equal(1, session:idlecount())
    end
    -- equal parameters in another table share the connection; others get one of their own
    local ok, code = session:request({ url = nginx.url("main", "/blob.bin"),
      tlsparams = { cafile = ca.ca } })
    assert.are.same({ 1, 200, 1 }, { ok, code, session:idlecount() })
    ok, code = session:request({ url = nginx.url("main", "/blob.bin"),
      tlsparams = { cafile = ca.ca, verify = true } })
    assert.are.same({ 1, 200, 2 }, { ok, code, session:idlecount() })
    local body, err = session:request(nginx.url("main", "/blob.bin"))
    assert.are.same({ nil, "certificate verify failed: unable to get local issuer certificate" },
      { body, err })
    session:close()
  end)

  it("verifies by default and fails closed", function()
    local body, err = http.request(nginx.url("main", "/blob.bin"))
    assert.is_nil(body)
    assert.are.equal("certificate verify failed: unable to get local issuer certificate", err)
    body, err = http.request({ url = nginx.url("expired", "/"), tlsparams = trusted })
    assert.are.equal("certificate verify failed: certificate has expired", err)
    body, err = http.request({ url = nginx.url("other", "/"), tlsparams = trusted })
    assert.are.equal("host name mismatch: localhost", err)
    -- an address is checked against the certificate's addresses
    local ok, code = http.request({ url = nginx.url("main", "/", "127.0.0.1"), tlsparams = trusted })
    assert.are.same({ 1, 403 }, { ok, code })
    assert.has_error(function()
      http.request({ url = nginx.url("main", "/"), tlsparams = { cafile = ca.ca, verfiy = false } })
    end, nil)
    assert.has_error(function() http.request({ url = nginx.url("main", "/"), tlsparams = "x" }) end)
  end)

  it("goes through a proxy in a CONNECT tunnel", function()
    local port, seen = peers.connect_proxy()
    local chunks = {}
    local ok, code = http.request({ url = nginx.url("main", "/blob.bin"),
      proxy = "http://127.0.0.1:" .. port, sink = ltn12.sink.table(chunks), tlsparams = trusted })
    assert.are.same({ 1, 200 }, { ok, code })
    assert.is_true(table.concat(chunks) == files.read(nginx.root .. "/blob.bin"))
    local head = seen()
    assert.truthy(head:find("^CONNECT localhost:" .. nginx.port("main") .. " HTTP/1%.1\r\n"), head)
    port, seen = peers.connect_proxy(true)
    local body, err = http.request({ url = nginx.url("main", "/"),
      proxy = "http://127.0.0.1:" .. port, tlsparams = trusted })
    assert.is_nil(body)
    assert.are.equal("proxy refused the tunnel: HTTP/1.1 403 Forbidden", err)
    seen()
  end)

  it("drops credentials and cookies on a redirect from https to http", function()
    local chunks = {}
    local ok, code = http.request({ url = nginx.url("main", "/away"), tlsparams = trusted,
      sink = ltn12.sink.table(chunks),
      headers = { authorization = "Bearer secret", cookie = "id=1", ["x-keep"] = "k" } })
    assert.are.same({ 1, 200 }, { ok, code })
    assert.are.equal("GET /landed HTTP/1.1\nauthorization: \ncookie: \nx-keep: k\n",
      table.concat(chunks))
  end)
end)

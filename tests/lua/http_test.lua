-- The HTTP client against scripted peers (tests/support/http_peer.py): what goes on the wire,
-- and responses a real server will not send on demand. Real servers are in
-- http_servers_test.lua.
local unpack = table.unpack or unpack
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")
local web = require("web")

-- The request line, the header table and the body of a raw request.
local function parse_request(raw)
  local head, body = raw:match("^(.-)\r\n\r\n(.*)$")
  local line, rest = head:match("^([^\r\n]*)\r\n?(.*)$")
  local headers, order = {}, {}
  for name, value in rest:gmatch("([^:\r\n]+): ([^\r\n]*)") do
    headers[name] = value
    order[#order + 1] = name
  end
  return { line = line, headers = headers, names = order, body = body }
end

-- Runs http.request with args (in which "{port}" is replaced by the peer's port) against a
-- peer that sends each reply on a connection of its own; returns the request's results (as a
-- list with n) and the parsed requests the peer read.
local function exchange(replies, ...)
  local port, requests = web.peer("respond", unpack(replies))
  local args = { ... }
  local function fill(value)
    if type(value) == "string" then return (value:gsub("{port}", port)) end
    if type(value) ~= "table" then return value end
    local t = {}
    for k, v in pairs(value) do t[k] = fill(v) end
    return t
  end
  for i = 1, select("#", ...) do args[i] = fill(args[i]) end
  local results = { n = 0 }
  local function keep(...) results = { n = select("#", ...), ... } end
  keep(http.request(unpack(args, 1, select("#", ...))))
  local seen = {}
  for i, raw in ipairs(requests()) do seen[i] = parse_request(raw) end
  return results, seen, port
end

local ok_reply = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"

-- Swaps http.open for a recorder that takes note of where the request would connect, then
-- raises, so nothing is sent; returns the results and the list of (host, port) seen.
local function would_open(reqt)
  local saved, opened = http.open, {}
  http.open = function(host, port)
    opened[#opened + 1] = { host, port }
    socket.try(nil, "recorded")
  end
  local ok, err = http.request(reqt)
  http.open = saved
  return ok, err, opened
end

describe("http requests on the wire", function()
  it("sends a simple GET with the default headers and a host naming the port", function()
    local r, seen, port = exchange({ ok_reply }, "http://127.0.0.1:{port}/a%20b/c?x=1#frag")
    assert.are.same({ "hello", 200 }, { r[1], r[2] })
    assert.are.equal("5", r[3]["content-length"])
    assert.are.equal("HTTP/1.1 200 OK", r[4])
    local req = seen[1]
    assert.are.equal("GET /a%20b/c?x=1 HTTP/1.1", req.line)
    assert.are.same({
      ["user-agent"] = "Tidewire 2.0.2", host = "127.0.0.1:" .. port,
      connection = "close, TE", te = "trailers",
    }, req.headers)
    assert.are.equal("", req.body)
  end)

  it("sends the path as the URL builder normalises and escapes it", function()
    local url = require("socket.url")
    local paths = { "/plain/page.html", "/A-Z_a.z~!*'():@&=+$,/", "/a%41b%2f", "//double//slash",
      "/with space/", "/", "/dir/", "/caf\195\169", "/a/./b/../c" }
    local replies = {}
    for i = 1, #paths do replies[i] = ok_reply end
    local port, requests = web.peer("respond", unpack(replies))
    for _, path in ipairs(paths) do
      assert(http.request({ url = "http://127.0.0.1:" .. port .. path .. "?q=1" }))
    end
    for i, raw in ipairs(requests()) do
      local expected = url.build({ path = paths[i], query = "q=1" })
      assert.are.equal("GET " .. expected .. " HTTP/1.1", parse_request(raw).line, paths[i])
    end
  end)

  it("sends a simple POST with its length and form type, unframed", function()
    local r, seen = exchange({ ok_reply }, "http://127.0.0.1:{port}/x", "a=1")
    assert.are.equal("hello", r[1])
    local req = seen[1]
    assert.are.equal("POST /x HTTP/1.1", req.line)
    assert.are.equal("3", req.headers["content-length"])
    assert.are.equal("application/x-www-form-urlencoded", req.headers["content-type"])
    assert.is_nil(req.headers["transfer-encoding"])
    assert.are.equal("a=1", req.body)
  end)

  it("sends a body of unknown length chunked; an empty chunk sends nothing", function()
    local pieces = { "ab", "", "0123456789abcdefg" }
    local t = {}
    local r, seen = exchange({ ok_reply }, {
      url = "http://127.0.0.1:{port}/up", method = "PUT", sink = ltn12.sink.table(t),
      source = function()
        return table.remove(pieces, 1)
      end,
      headers = { ["X-Extra"] = "yes", ["User-Agent"] = "mine" },
    })
    assert.are.same({ 1, 200 }, { r[1], r[2] })
    assert.are.equal("hello", table.concat(t))
    local req = seen[1]
    assert.are.equal("PUT /up HTTP/1.1", req.line)
    assert.are.equal("2\r\nab\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n", req.body)
    assert.are.equal("chunked", req.headers["transfer-encoding"])
    assert.are.equal("yes", req.headers["x-extra"])
    assert.are.equal("mine", req.headers["user-agent"])
  end)

  it("sends no last chunk when the body's source fails, and resets the connection", function()
    local calls = 0
    local function failing()
      calls = calls + 1
      if calls == 1 then return "abc" end
      return nil, "disk on fire"
    end
    local port, requests = web.peer("respond", ok_reply)
    assert.are.same({ nil, "disk on fire" },
      { http.request({ url = "http://127.0.0.1:" .. port .. "/up", method = "PUT", source = failing }) })
    -- The reset may discard what the peer had not read yet; the last chunk must not be there.
    local raw = requests()[1] or ""
    assert.is_nil(raw:find("\r\n0\r\n\r\n", 1, true), raw)
  end)

  it("adds Basic authorization from user information; a caller's header replaces it", function()
    local _, seen = exchange({ ok_reply }, "http://user:pass@127.0.0.1:{port}/")
    assert.are.equal("Basic dXNlcjpwYXNz", seen[1].headers.authorization)
    _, seen = exchange({ ok_reply }, {
      url = "http://user:pass@127.0.0.1:{port}/", headers = { Authorization = "Bearer t" } })
    assert.are.equal("Bearer t", seen[1].headers.authorization)
  end)

  it("connects where URL, port and proxy say", function()
    local saved = http.PROXY
    finally(function() http.PROXY = saved end)
    local cases = {
      { "http://host:/", { "host", 80 } },
      { "http://host:8080/p", { "host", "8080" } },
      { { url = "http://host/p", proxy = "http://proxyhost" }, { "proxyhost", 3128 } },
      { { url = "http://host/p", proxy = "http://proxyhost:8888" }, { "proxyhost", "8888" } },
      { { host = "h", path = "/", port = 81 }, { "h", 81 } },
    }
    for _, c in ipairs(cases) do
      local _, err, opened = would_open(c[1])
      assert.are.equal("recorded", err)
      assert.are.same({ c[2] }, opened)
    end
    http.PROXY = "http://module-proxy:1"
    local _, _, opened = would_open("https://host/")
    assert.are.same({ { "module-proxy", "1" } }, opened)
  end)

  it("sends the absolute URI to a proxy, with a host naming the origin", function()
    local port, requests = web.peer("respond", ok_reply)
    local body, code = http.request({ url = "http://origin.example:8080/p?q#f",
      proxy = "http://127.0.0.1:" .. port, sink = ltn12.sink.null() })
    assert.are.same({ 1, 200 }, { body, code })
    local req = parse_request(requests()[1])
    assert.are.equal("GET http://origin.example:8080/p?q HTTP/1.1", req.line)
    assert.are.equal("origin.example:8080", req.headers.host)
    port, requests = web.peer("respond", ok_reply)
    assert(http.request({ url = "http://origin.example/p", proxy = "http://127.0.0.1:" .. port }))
    req = parse_request(requests()[1])
    assert.are.equal("GET http://origin.example:80/p HTTP/1.1", req.line)
    assert.are.equal("origin.example", req.headers.host)
  end)

  it("refuses a scheme other than http and https without a proxy, before connecting", function()
    for _, u in ipairs({ "ftp://host/x", { url = "FTP://host/" }, "gopher://host/" }) do
      local ok, err, opened = would_open(u)
      assert.is_nil(ok)
      assert.matches("unsupported scheme", err)
      assert.are.same({}, opened)
    end
    local _, _, opened = would_open({ url = "HTTP://host/" })
    assert.are.same({ { "host", 80 } }, opened)
    _, _, opened = would_open({ url = "HTTPS://host/" })
    assert.are.same({ { "host", 443 } }, opened)
    _, _, opened = would_open("https://host:8443/")
    assert.are.same({ { "host", "8443" } }, opened)
  end)

  it("refuses CR or LF in method, URI or headers before anything is sent", function()
    local cases = {
      { url = "http://host/", method = "GET / HTTP/1.1\r\nX: y\r\n\r\nGET" },
      { url = "http://host/p?a\r\nX-Injected: 1" },
      { url = "http://host/", uri = "/x\nfoo" },
      { url = "http://host/", headers = { ["x-a"] = "v\r\nX-Injected: 1" } },
      { url = "http://host/", headers = { ["x-a\nb"] = "v" } },
      { url = "http://ho\r\nst/" },
    }
    for _, reqt in ipairs(cases) do
      local ok, err, opened = would_open(reqt)
      assert.is_nil(ok)
      assert.matches("line break", err)
      assert.are.same({}, opened)
    end
  end)

  it("reports requests without a host or path", function()
    local cases = {
      { "http:///x", "invalid host ''" },
      { {}, "invalid host 'nil'" },
      { { url = "" }, "invalid url" },
      { "", "invalid url" },
      { { host = "h" }, "invalid path 'nil'" },
    }
    for _, c in ipairs(cases) do
      local ok, err, opened = would_open(c[1])
      assert.are.same({ nil, c[2], {} }, { ok, err, opened })
    end
  end)
end)

describe("http responses", function()
  it("reads bodies by length, chunked with extensions and trailers, and until closed", function()
    local cases = {
      { "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", "abc" },
      { "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n" ..
        "6\r\n world\r\n0\r\nx-trailer: t\r\n\r\n", "hello world" },
      { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ncontent-length: 99\r\n\r\n" ..
        "3  \r\nabc\r\n0\r\n\r\n", "abc" },
      { "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end" },
      { "HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\nnot cut short", "not cut short" },
      { "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\nidentity", "identity" },
    }
    for _, c in ipairs(cases) do
      local r = exchange({ c[1] }, "http://127.0.0.1:{port}/")
      assert.are.same({ c[2], 200 }, { r[1], r[2] }, c[1])
    end
  end)

  it("hands a body by length to the sink in blocks of BLOCKSIZE, up to a failure", function()
    local data = string.rep("abcdefghij", 2000)
    for _, blocksize in ipairs({ 2048, 1000, 9000, 65536 }) do
      local saved = socket.BLOCKSIZE
      socket.BLOCKSIZE = blocksize
      local pieces, failure = {}, nil
      local function sink(chunk, err)
        if chunk then pieces[#pieces + 1] = chunk else failure = err end
        return 1
      end
      local r = exchange({ "HTTP/1.1 200 OK\r\ncontent-length: 20000\r\n\r\n" .. data },
        { url = "http://127.0.0.1:{port}/", sink = sink })
      assert.are.same({ 1, 200 }, { r[1], r[2] })
      local sizes, expected = {}, {}
      for i, piece in ipairs(pieces) do sizes[i] = #piece end
      for left = 20000, 1, -blocksize do expected[#expected + 1] = math.min(left, blocksize) end
      assert.are.same(expected, sizes)
      assert.are.equal(data, table.concat(pieces))
      -- Cut short: the blocks that arrived whole, then the failure; the rest is dropped.
      pieces = {}
      r = exchange({ "HTTP/1.1 200 OK\r\ncontent-length: 30000\r\n\r\n" .. data },
        { url = "http://127.0.0.1:{port}/", sink = sink })
      socket.BLOCKSIZE = saved
      assert.are.same({ nil, "closed" }, { r[1], r[2] })
      assert.are.equal("closed", failure)
      assert.are.equal(math.floor(20000 / blocksize) * blocksize, #table.concat(pieces))
    end
  end)

  it("hands a large chunk to the sink in pieces of at most BLOCKSIZE", function()
    local data = string.rep("0123456789", 1000)
    local pieces = {}
    local r = exchange({ "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" ..
      string.format("%x", #data) .. "\r\n" .. data .. "\r\n0\r\n\r\n" },
      { url = "http://127.0.0.1:{port}/", sink = ltn12.sink.table(pieces) })
    assert.are.same({ 1, 200 }, { r[1], r[2] })
    assert.are.equal(data, table.concat(pieces))
    for _, piece in ipairs(pieces) do assert.is_true(#piece <= socket.BLOCKSIZE) end
  end)

  it("fails on chunk sizes that do not describe the data", function()
    local sizes = { "zz", "-5", "0x5", "", "+5", "5 5", "3\r\nhello" }
    for _, size in ipairs(sizes) do
      local r = exchange({ "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" .. size ..
        "\r\nhello\r\n0\r\n\r\n" }, "http://127.0.0.1:{port}/")
      assert.are.same({ nil, "invalid chunk size" }, { r[1], r[2] }, size)
    end
  end)

  it("joins repeated headers and appends continuation lines", function()
    local r = exchange({ "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Long: first\r\n" ..
      " second\r\n\tthird\r\nset-cookie: b=2\r\nSET-COOKIE: c=3\r\nEmpty:\r\n" ..
      "content-length: 0\r\n\r\n" }, "http://127.0.0.1:{port}/")
    assert.are.equal(200, r[2])
    assert.are.same({ ["set-cookie"] = "a=1, b=2, c=3", ["x-long"] = "first second\tthird",
      empty = "", ["content-length"] = "0" }, r[3])
  end)

  it("takes a response without status line as the whole body", function()
    local r = exchange({ "hello world" }, "http://127.0.0.1:{port}/")
    assert.are.same({ n = 4, "hello world", 200 }, r)
  end)

  it("skips 100 responses before the real status", function()
    local r = exchange({ "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nx: y\r\n\r\n" ..
      ok_reply }, "http://127.0.0.1:{port}/")
    assert.are.same({ "hello", 200, "HTTP/1.1 200 OK" }, { r[1], r[2], r[4] })
    assert.is_nil(r[3].x)
  end)

  it("skips every interim response but 101, up to MAXINTERIM of them", function()
    local saved = http.MAXINTERIM
    finally(function() http.MAXINTERIM = saved end)
    http.MAXINTERIM = 5
    local interim = {
      early = "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n",
      processing = "HTTP/1.1 102 Processing\r\n\r\n",
      continue = "HTTP/1.1 100 Continue\r\n\r\n",
      unknown = "HTTP/1.1 199 Whatever\r\nx: y\r\n\r\n",
    }
    local cases = {
      { interim.early .. ok_reply, "hello", 200 },
      { interim.processing .. ok_reply, "hello", 200 },
      { interim.processing .. interim.early .. interim.continue .. interim.unknown ..
        interim.early .. ok_reply, "hello", 200 },
      { "HTTP/1.1 101 Switching Protocols\r\nupgrade: other\r\n\r\nnot http", "", 101 },
    }
    for _, c in ipairs(cases) do
      local t = {}
      local r = exchange({ c[1] }, { url = "http://127.0.0.1:{port}/", sink = ltn12.sink.table(t) })
      assert.are.same({ 1, c[3] }, { r[1], r[2] }, c[1])
      assert.are.equal(c[2], table.concat(t), c[1])
      assert.is_nil(r[3].link, c[1])
      assert.is_nil(r[3].x, c[1])
    end
    -- One more than the bound, out of a stream that would go on for as long as the server likes.
    local r = exchange({ string.rep(interim.continue, 6) .. string.rep(interim.processing, 200) ..
      ok_reply }, "http://127.0.0.1:{port}/")
    assert.are.same({ n = 2, nil, "too many interim responses" }, r)
  end)

  it("reads no body for HEAD, 204 and 304", function()
    local cases = {
      { "HEAD", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 200 },
      { "GET", "HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\nhello", 204 },
      { "GET", "HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\n\r\nhello", 304 },
    }
    for _, c in ipairs(cases) do
      local t = {}
      local r = exchange({ c[2] }, { url = "http://127.0.0.1:{port}/", method = c[1],
        sink = ltn12.sink.table(t) })
      assert.are.same({ 1, c[3] }, { r[1], r[2] })
      assert.are.same({}, t)
    end
  end)

  it("reports malformed status lines and headers", function()
    local cases = {
      { "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 abc OK" },
      { "HTTP/1.1 200 OK\r\nbad line\r\n\r\n", "malformed reponse headers" },
      { "HTT", "closed" },
      { "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nshort", "closed" },
      { "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", "closed" },
      { "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel", "closed" },
    }
    for _, c in ipairs(cases) do
      local r = exchange({ c[1] }, "http://127.0.0.1:{port}/")
      assert.are.same({ n = 2, nil, c[2] }, r, c[1])
    end
  end)

  it("bounds the header block by MAXHEADERS and a chunk-size line by MAXLINE", function()
    local saved_headers, saved_line = http.MAXHEADERS, socket.MAXLINE
    finally(function() http.MAXHEADERS, socket.MAXLINE = saved_headers, saved_line end)
    http.MAXHEADERS = 1000
    local r = exchange({ "HTTP/1.1 200 OK\r\n" .. string.rep("x-many: header line\r\n", 500) },
      "http://127.0.0.1:{port}/")
    assert.are.same({ n = 2, nil, "headers too long" }, r)
    r = exchange({ "HTTP/1.1 200 OK\r\nx-long: start\r\n" .. string.rep(" more\r\n", 500) },
      "http://127.0.0.1:{port}/")
    assert.are.same({ n = 2, nil, "headers too long" }, r)
    r = exchange({ "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n" ..
      string.rep("x-trailer: t\r\n", 500) }, "http://127.0.0.1:{port}/")
    assert.are.same({ n = 2, nil, "headers too long" }, r)
    socket.MAXLINE = 100
    r = exchange({ "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" ..
      string.rep("0", 300) .. "5\r\nhello\r\n0\r\n\r\n" }, "http://127.0.0.1:{port}/")
    assert.are.same({ n = 2, nil, "line too long" }, r)
  end)

  it("times out on a server that never answers", function()
    local saved = http.TIMEOUT
    finally(function() http.TIMEOUT = saved end)
    http.TIMEOUT = 0.2
    local port, requests = web.peer("silent")
    local started = socket.gettime()
    assert.are.same({ nil, "timeout" }, { http.request("http://127.0.0.1:" .. port .. "/") })
    assert.is_true(socket.gettime() - started < 3)
    assert.are.equal(1, #requests())
  end)
end)

describe("http deadlines", function()
  -- Every line on its own comes well within the block timeout; together they take seconds.
  local trickled = "{slow}HTTP/1.1 200 OK\r\n" .. string.rep("x: 1\r\n", 4) ..
    "content-length: 5\r\n\r\nhello"

  -- Runs the request against a peer with these replies; returns the results and the time.
  local function timed(replies, reqt)
    local port, requests = web.peer("respond", unpack(replies))
    reqt.url = reqt.url:gsub("{port}", port)
    local started = socket.gettime()
    local results = { http.request(reqt) }
    local elapsed = socket.gettime() - started
    requests()
    return results, elapsed
  end

  it("ends a request to a server that trickles at the deadline with a timeout", function()
    local r, elapsed = timed({ trickled }, { url = "http://127.0.0.1:{port}/", deadline = 1 })
    assert.are.same({ nil, "timeout" }, r)
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "took " .. elapsed .. " s")
  end)

  it("counts the redirects of a request within its deadline", function()
    local r, elapsed = timed({ "HTTP/1.1 302 Found\r\nlocation: /next\r\n\r\n", trickled },
      { url = "http://127.0.0.1:{port}/", deadline = 1 })
    assert.are.same({ nil, "timeout" }, r)
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "took " .. elapsed .. " s")
  end)

  it("lets a request that ends in time through", function()
    local t = {}
    local r = exchange({ ok_reply }, { url = "http://127.0.0.1:{port}/", deadline = 5,
      sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200 }, { r[1], r[2] })
    assert.are.equal("hello", table.concat(t))
  end)
end)

describe("http redirects", function()
  local function found(location, code)
    return "HTTP/1.1 " .. (code or 302) .. " Found\r\nlocation: " .. location ..
      "\r\ncontent-length: 0\r\n\r\n"
  end

  it("follows 301 and 302 to GETs and reports the last location", function()
    local r, seen = exchange({ found("/next", 301), found("../c"), ok_reply },
      "http://127.0.0.1:{port}/a/b")
    assert.are.same({ "hello", 200 }, { r[1], r[2] })
    assert.are.equal("../c", r[3].location)
    assert.are.same({ "GET /a/b HTTP/1.1", "GET /next HTTP/1.1", "GET /c HTTP/1.1" },
      { seen[1].line, seen[2].line, seen[3].line })
  end)

  it("sends a redirected HEAD as HEAD again, reading no body", function()
    local head_reply = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"
    local t = {}
    local r, seen = exchange({ found("/next"), head_reply },
      { url = "http://127.0.0.1:{port}/", method = "HEAD", sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200 }, { r[1], r[2] })
    assert.are.equal("5", r[3]["content-length"])
    assert.are.same({ "HEAD / HTTP/1.1", "HEAD /next HTTP/1.1" }, { seen[1].line, seen[2].line })
    assert.are.equal("", table.concat(t))
  end)

  it("returns the sixth redirect of a chain", function()
    local replies = {}
    for i = 1, 6 do replies[i] = found("/r" .. i) end
    local r, seen = exchange(replies, "http://127.0.0.1:{port}/")
    assert.are.same({ "", 302 }, { r[1], r[2] })
    assert.are.equal("/r6", r[3].location)
    assert.are.equal(6, #seen)
  end)

  it("leaves POSTs, bodies, 303s and redirect = false to the caller", function()
    local cases = {
      { { url = "http://127.0.0.1:{port}/", method = "POST" }, 302 },
      { { url = "http://127.0.0.1:{port}/", method = "PUT", source = ltn12.source.string("x"),
          headers = { ["content-length"] = 1 } }, 302 },
      { { url = "http://127.0.0.1:{port}/", redirect = false }, 302 },
      { { url = "http://127.0.0.1:{port}/" }, 303 },
      { { url = "http://127.0.0.1:{port}/" }, 307 },
    }
    for _, c in ipairs(cases) do
      local r, seen = exchange({ found("/next", c[2]) }, c[1])
      assert.are.same({ 1, c[2] }, { r[1], r[2] })
      assert.are.equal(1, #seen)
    end
  end)

  it("sends credentials only to the host and port they were given for", function()
    local r, seen = exchange({ found("/same"), found("http://localhost:{port}/other"), ok_reply },
      { url = "http://user:pass@127.0.0.1:{port}/", headers = { Cookie = "id=1", ["X-Keep"] = "k" } })
    assert.are.same({ 1, 200 }, { r[1], r[2] })
    assert.are.equal("Basic dXNlcjpwYXNz", seen[1].headers.authorization)
    assert.are.equal("Basic dXNlcjpwYXNz", seen[2].headers.authorization)
    assert.are.equal("id=1", seen[2].headers.cookie)
    assert.is_nil(seen[3].headers.authorization)
    assert.is_nil(seen[3].headers.cookie)
    assert.are.equal("k", seen[3].headers["x-keep"])
    assert.matches("^localhost:", seen[3].headers.host)
    r, seen = exchange({ found("http://localhost:{port}/") , ok_reply },
      { url = "http://127.0.0.1:{port}/", headers = { authorization = "Bearer t" } })
    assert.are.equal(200, r[2])
    assert.are.equal("Bearer t", seen[1].headers.authorization)
    assert.is_nil(seen[2].headers.authorization)
  end)

  it("refuses a redirect to another scheme without a proxy", function()
    local r, seen = exchange({ found("ftp://127.0.0.1/") }, "http://127.0.0.1:{port}/")
    assert.are.same({ nil, "unsupported scheme 'ftp' without a proxy" }, { r[1], r[2] })
    assert.are.equal(1, #seen)
  end)
end)

describe("http objects and factories", function()
  it("refuses line breaks in the steps' request line and headers, sending nothing", function()
    local port, requests = web.peer("respond", ok_reply, ok_reply)
    local h = http.open("127.0.0.1", port)
    local steps = socket.protect(function(step, ...) return h[step](h, ...) end)
    local ok, err = steps("sendrequestline", "GET", "/x\r\nHost: evil")
    assert.are.same({ nil, "invalid request: line break in method or uri" }, { ok, err })
    h:close()
    h = http.open("127.0.0.1", port)
    ok, err = steps("sendheaders", { good = "1", ["x-bad"] = "a\nb" })
    assert.are.same({ nil, "invalid request: line break in header 'x-bad'" }, { ok, err })
    h:close()
    assert.are.same({ "", "" }, requests())
  end)

  it("registers the chunked factories, whose adapters answer for their socket", function()
    local fake = {}
    function fake:getfd() return 9 end
    function fake:dirty() return true end
    local sent = {}
    function fake:send(data) sent[#sent + 1] = data; return #data end
    local sink = socket.sink("http-chunked", fake)
    assert.are.equal(9, sink:getfd())
    assert.is_true(sink:dirty())
    assert.are.equal(1, sink(""))
    assert(sink("abc"))
    assert(sink(nil))
    assert.are.same({ "3\r\nabc\r\n", "0\r\n\r\n" }, sent)
    local source = socket.source("http-chunked", fake, {})
    assert.are.equal(9, source:getfd())
  end)

  it("exposes the connection steps through open", function()
    local port, requests = web.peer("respond", "HTTP/1.1 200 OK\r\nx: 1\r\n\r\nbody")
    local h = http.open("127.0.0.1", port)
    assert(h:sendrequestline(nil, "/step"))
    assert.are.equal(1, h:sendheaders({ host = "here" }))
    assert.are.same({ 200, "HTTP/1.1 200 OK" }, { h:receivestatusline() })
    local headers = h:receiveheaders()
    assert.are.same({ x = "1" }, headers)
    local t = {}
    h:receivebody(headers, ltn12.sink.table(t))
    assert.are.equal("body", table.concat(t))
    assert.are.equal(1, h:close())
    assert.are.equal("GET /step HTTP/1.1\r\nhost: here\r\n\r\n", requests()[1])
  end)
end)

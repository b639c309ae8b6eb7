-- HTTP sessions: which connections are kept and reused, what happens when a server closes a
-- kept one at each point of an exchange (scripted peers of http_peer.py, mode "keep"), and the
-- same against nginx closing connections under the client, httpbin's redirects and tasks of
-- socket.loop.
local unpack = table.unpack or unpack
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")
local web = require("web")
local daemon = require("daemon")
local files = require("files")

local function reply(body, extra)
  return "HTTP/1.1 200 OK\r\ncontent-length: " .. #body .. "\r\n" .. (extra or "") .. "\r\n" ..
    body
end

-- The request lines a peer read, in order.
local function lines_of(requests)
  local lines = {}
  for i, raw in ipairs(requests) do lines[i] = raw:match("^([^\r\n]*)") end
  table.sort(lines)
  return lines
end

-- Runs `steps(session, base_url, port)` against a peer playing `conns` (one string per connection,
-- replies separated by "{then}"); returns the request lines the peer read.
local function against_peer(conns, steps, options)
  local port, requests = web.peer("keep", unpack(conns))
  local session = http.session(options)
  steps(session, "http://127.0.0.1:" .. port, port)
  session:close()
  return lines_of(requests())
end

-- The first two results of a call.
local function two(a, b) return { a, b } end

-- Lets a peer's close arrive before the next request looks at the connection.
local function settle() socket.sleep(0.2) end

describe("http sessions against scripted peers", function()
  it("sends requests one after another on one connection, asking to keep it", function()
    local port, requests = web.peer("keep", reply("one") .. "{then}" .. reply("two") ..
      "{then}" .. reply("three"))
    local session = http.session()
    local url = "http://127.0.0.1:" .. port
    assert.are.same({ "one", 200 }, two(session:request(url .. "/1")))
    assert.are.equal(1, session:idlecount())
    local t = {}
    local ok, code, headers, status = session:request({ url = url .. "/2",
      sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200, "two", "3", "HTTP/1.1 200 OK" },
      { ok, code, table.concat(t), headers["content-length"], status })
    assert.are.same({ "three", 200 }, two(session:request(url .. "/3", "x=1")))
    session:close()
    local seen = requests()
    assert.are.equal(3, #seen)
    for _, raw in ipairs(seen) do assert.truthy(raw:find("\r\nconnection: keep%-alive, TE\r\n")) end
    assert.truthy(seen[3]:find("^POST /3 HTTP/1.1\r\n"))
    assert.are.same({ nil, "session closed" }, two(session:request(url .. "/4")))
  end)

  -- Each case: the first response, and whether the connection may carry the second request.
  local cases = {
    { "HTTP/1.1", reply("a"), true },
    { "HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\ncontent-length: 1\r\nconnection: keep-alive\r\n\r\na",
      true },
    { "a chunked body", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
      true },
    { "a 204 without body", "HTTP/1.1 204 No Content\r\n\r\n", true },
    { "HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\ncontent-length: 1\r\n\r\na", false },
    { "connection: close", reply("a", "Connection: Close\r\n"), false },
    -- The server ends such a body by closing: nothing follows it.
    { "a body that runs until the close", "HTTP/1.1 200 OK\r\n\r\na", false, "" },
  }
  for _, case in ipairs(cases) do
    it("reuses the connection after " .. case[1] .. " only when it may", function()
      local seen = against_peer({ case[2] .. (case[4] or "{then}" .. reply("again")),
        reply("fresh") },
        function(session, url)
          local first, code = session:request(url .. "/first")
          assert.are.equal(code == 204 and "" or "a", first)
          assert.are.equal(case[3] and "again" or "fresh", (session:request(url .. "/second")))
        end)
      assert.are.same({ "GET /first HTTP/1.1", "GET /second HTTP/1.1" }, seen)
    end)
  end

  -- A session prepares a request once per URL: a request that differs from the one before in
  -- what goes out (method, headers, even the same headers table changed, decode, the module's
  -- settings) must still go out as asked.
  it("sends each request of a repeated URL as it is asked for now", function()
    local replies = {}
    for i = 1, 8 do replies[i] = reply("r" .. i) end
    local port, requests = web.peer("keep", table.concat(replies, "{then}"))
    local session = http.session()
    local url = "http://127.0.0.1:" .. port .. "/same"
    local saved_agent = http.USERAGENT
    local headers = { ["X-Tag"] = "one" }
    local steps = {
      function() return session:request(url) end,
      function() return session:request(url) end,
      function() http.USERAGENT = "other/2"; return session:request(url) end,
      function() return session:request({ url = url, headers = headers }) end,
      function() headers["X-Tag"] = "two"; return session:request({ url = url, headers = headers }) end,
      function() headers["X-More"] = "3"; return session:request({ url = url, headers = headers }) end,
      function() return session:request({ url = url, method = "DELETE" }) end,
      function() return session:request({ url = url, decode = true }) end,
    }
    local ok, err = pcall(function()
      for i, step in ipairs(steps) do assert.are.equal(200, select(2, step()), "step " .. i) end
    end)
    http.USERAGENT = saved_agent
    session:close()
    assert(ok, err)
    local seen = requests()
    assert.are.equal(8, #seen)
    local function has(i, text) return seen[i]:find(text, 1, true) ~= nil end
    assert.is_true(has(1, "user-agent: " .. saved_agent .. "\r\n") and has(2, saved_agent))
    assert.are.equal(seen[1], seen[2])
    assert.is_true(has(3, "user-agent: other/2\r\n"))
    assert.is_true(has(4, "x-tag: one\r\n") and has(5, "x-tag: two\r\n") and not has(5, "x-more"))
    assert.is_true(has(6, "x-tag: two\r\n") and has(6, "x-more: 3\r\n"))
    assert.is_true(has(7, "DELETE /same HTTP/1.1\r\n") and not has(7, "x-tag"))
    assert.is_true(has(8, "GET /same HTTP/1.1\r\n") and has(8, "accept-encoding: gzip, deflate\r\n"))
    assert.is_false(has(7, "accept-encoding"))
  end)

  it("keeps no connection when the request says connection: close", function()
    local seen = against_peer({ reply("a") .. "{then}" .. reply("again"), reply("fresh") },
      function(session, url)
        session:request({ url = url .. "/first", headers = { Connection = "close" } })
        assert.are.equal(0, session:idlecount())
        assert.are.equal("fresh", (session:request(url .. "/second")))
      end)
    assert.are.equal(2, #seen)
  end)

  it("closes a connection whose body was not read to its end", function()
    local seen = against_peer({ reply("abcdef") .. "{then}" .. reply("again"), reply("fresh") },
      function(session, url)
        local ok, err = session:request({ url = url .. "/first",
          sink = function(chunk) if chunk then return nil, "enough" end return 1 end })
        assert.are.same({ nil, "enough" }, { ok, err })
        assert.are.equal(0, session:idlecount())
        assert.are.equal("fresh", (session:request(url .. "/second")))
      end)
    assert.are.equal(2, #seen)
  end)

  it("replaces a kept connection the server closed: even a POST goes out once", function()
    local seen = against_peer({ reply("a"), reply("posted") }, function(session, url)
      assert.are.equal("a", (session:request(url .. "/first")))
      settle()
      assert.are.same({ "posted", 200 }, two(session:request(url .. "/form", "x=1")))
    end)
    assert.are.same({ "GET /first HTTP/1.1", "POST /form HTTP/1.1" }, seen)
  end)

  it("sends an idempotent request again, once, when a kept connection dies unanswered", function()
    local seen = against_peer({ reply("a") .. "{then}{drop}", reply("again") },
      function(session, url)
        assert.are.equal("a", (session:request(url .. "/first")))
        assert.are.same({ "again", 200 }, two(session:request(url .. "/second")))
      end)
    assert.are.same({ "GET /first HTTP/1.1", "GET /second HTTP/1.1", "GET /second HTTP/1.1" },
      seen)
    -- The second connection dies unanswered too: no third try.
    seen = against_peer({ reply("a") .. "{then}{drop}", "{drop}" }, function(session, url)
      session:request(url .. "/first")
      assert.are.same({ nil, "closed" }, two(session:request(url .. "/second")))
    end)
    assert.are.equal(3, #seen)
  end)

  it("never sends a POST, or a request with a body to stream, twice", function()
    local requests = {
      "http://127.0.0.1:{port}/form",
      { url = "http://127.0.0.1:{port}/put", method = "PUT", source = ltn12.source.string("body"),
        headers = { ["content-length"] = 4 } },
    }
    for _, request in ipairs(requests) do
      local seen = against_peer({ reply("a") .. "{then}{drop}" }, function(session, url, port)
        assert.are.equal("a", (session:request(url .. "/first")))
        if type(request) == "string" then
          assert.are.same({ nil, "closed" }, two(session:request(request:gsub("{port}", port), "x=1")))
        else
          request.url = request.url:gsub("{port}", port)
          assert.are.same({ nil, "closed" }, two(session:request(request)))
        end
      end)
      assert.are.equal(2, #seen)
    end
  end)

  -- A server closing a kept connection after part of its response: the request failed (bytes
  -- of it came) and is not sent again.
  local cuts = {
    { "in the status line", "HTTP/1.1 2" },
    { "in the headers", "HTTP/1.1 200 OK\r\ncontent-le" },
    { "after the headers", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n" },
    { "in the body", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc" },
    { "in a chunked body", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab" },
  }
  for _, cut in ipairs(cuts) do
    it("fails a request whose kept connection closes " .. cut[1] .. ", without a retry",
      function()
        local seen = against_peer({ reply("a") .. "{then}" .. cut[2] }, function(session, url)
          session:request(url .. "/first")
          local t = {}
          local ok, err = session:request({ url = url .. "/second", sink = ltn12.sink.table(t) })
          assert.are.same({ nil, "closed" }, { ok, err })
          assert.are.equal(0, session:idlecount())
        end)
        assert.are.same({ "GET /first HTTP/1.1", "GET /second HTTP/1.1" }, seen)
      end)
  end

  it("closes connections idle longer than idletimeout, and keeps at most maxidletotal", function()
    local seen = against_peer({ reply("a") .. "{then}" .. reply("kept"), reply("fresh") },
      function(session, url)
        session:request(url .. "/first")
        socket.sleep(0.3)
        assert.are.equal("fresh", (session:request(url .. "/second")))
      end, { idletimeout = 0.1 })
    assert.are.equal(2, #seen)
    against_peer({ reply("a"), reply("b") }, function(session, _, port)
      session:request("http://127.0.0.1:" .. port .. "/one")
      session:request("http://localhost:" .. port .. "/two")
      assert.are.equal(1, session:idlecount())
    end, { maxidletotal = 1 })
    against_peer({ reply("a") }, function(session, url)
      session:request(url .. "/one")
      assert.are.equal(0, session:idlecount())
    end, { maxidle = 0 })
  end)

  it("follows a redirect on the kept connection, credentials only to their origin", function()
    local port, requests = web.peer("keep",
      "HTTP/1.1 302 Found\r\nlocation: /there\r\ncontent-length: 4\r\n\r\nmove{then}" ..
      "HTTP/1.1 302 Found\r\nlocation: http://localhost:{port}/away\r\ncontent-length: 0\r\n\r\n",
      reply("away"))
    local session = http.session({ headers = { Authorization = "Basic dTpw", ["X-Tool"] = "t" } })
    local body, code, headers = session:request("http://127.0.0.1:" .. port .. "/here")
    assert.are.same({ "away", 200, "http://localhost:" .. port .. "/away" },
      { body, code, headers.location })
    session:close()
    local seen = requests()
    assert.are.equal(3, #seen)
    table.sort(seen, function(a, b) return a:match("^GET (%S+)") > b:match("^GET (%S+)") end)
    assert.truthy(seen[1]:find("^GET /there ") and seen[1]:find("\r\nauthorization: Basic dTpw\r\n"))
    assert.truthy(seen[3]:find("^GET /away ") and seen[3]:find("\r\nx%-tool: t\r\n"))
    assert.falsy(seen[3]:find("authorization"))
  end)

  it("checks its arguments as http.request does", function()
    local session = http.session()
    assert.has_error(function() session:request(42) end,
      "bad argument #1 to 'request' (string or table expected, got number)")
    assert.has_error(function() session:request({ url = "http://x/", sink = 1 }) end,
      "bad argument #1 to 'request' (field 'sink': function expected, got number)")
    assert.has_error(function() http.session({ maxidle = "8" }) end,
      "bad argument #1 to 'session' (field 'maxidle': number expected, got string)")
    assert.has_error(function() http.session(3) end,
      "bad argument #1 to 'session' (table expected, got number)")
  end)
end)

-- A session takes a short way for a URL of the simple form that it has seen before, on a kept
-- connection. Whatever the server answers, that way must give what the generic steps give
-- for a URL not seen before: the same results, the same requests at the server, the same
-- connection kept or closed. Each case: the connections the peer plays; the first request
-- (/x) gets "a", the second and third (/x again, or /y) get what follows.
describe("a repeated URL of the simple form", function()
  local after = reply("after")
  local cases = {
    { "a plain response", { reply("a") .. "{then}" .. reply("two") .. "{then}" .. after } },
    { "no content", { reply("a") .. "{then}HTTP/1.1 204 No Content\r\n\r\n{then}" .. after } },
    { "a chunked body", { reply("a") .. "{then}HTTP/1.1 200 OK\r\ntransfer-encoding: chunked" ..
      "\r\n\r\n3\r\nabc\r\n0\r\n\r\n{then}" .. after } },
    { "a body until the close", { reply("a") .. "{then}HTTP/1.1 200 OK\r\n\r\nrest", after } },
    { "a redirect", { reply("a") .. "{then}HTTP/1.1 302 Found\r\nlocation: /z\r\n" ..
      "content-length: 0\r\n\r\n{then}" .. reply("moved") .. "{then}" .. after } },
    { "an interim response", { reply("a") .. "{then}HTTP/1.1 100 Continue\r\n\r\n" ..
      reply("ok") .. "{then}" .. after } },
    { "HTTP/1.0 without keep-alive", { reply("a") .. "{then}HTTP/1.0 200 OK\r\n" ..
      "content-length: 2\r\n\r\nok", after } },
    { "connection: close", { reply("a") .. "{then}" .. reply("c", "Connection: close\r\n"), after } },
    { "no status line", { reply("a") .. "{then}hello world", after } },
    { "a status line without a code", { reply("a") .. "{then}HTTP/1.1 abc\r\n\r\n", after } },
    { "a malformed header", { reply("a") .. "{then}HTTP/1.1 200 OK\r\nbad line\r\n\r\n", after } },
    { "a connection that dies unanswered", { reply("a") .. "{then}{drop}",
      reply("again") .. "{then}" .. after } },
    { "two connections that die unanswered", { reply("a") .. "{then}{drop}", "{drop}", after } },
    { "a close in the status line", { reply("a") .. "{then}HTTP/1.1 2", after } },
    { "a close in the headers", { reply("a") .. "{then}HTTP/1.1 200 OK\r\ncontent-le", after } },
    { "a close in the body", { reply("a") .. "{then}HTTP/1.1 200 OK\r\ncontent-length: 9" ..
      "\r\n\r\nabc", after } },
    { "a connection closed before the request", { reply("a"), reply("fresh") .. "{then}" .. after },
      true },
  }
  -- What a session gives for /x and then twice for `path`, the idle count after, and the
  -- request lines the peer saw (/y read as /x).
  local function outcome(port, path, pause)
    local session = http.session()
    local base = "http://127.0.0.1:" .. port
    local got = { { session:request(base .. "/x") } }
    if pause then settle() end
    got[2] = { session:request(base .. path) }
    got[3] = { session:request(base .. path) }
    got[4] = session:idlecount()
    session:close()
    return got
  end
  local function seen_by(requests)
    local seen = lines_of(requests())
    for i, line in ipairs(seen) do seen[i] = line:gsub("^GET /y ", "GET /x ") end
    table.sort(seen)
    return seen
  end
  -- Every case runs first, each against two peers of its own; their lists are read after
  -- the last: a peer ends a second after its last connection, and these seconds then pass
  -- once, not once a case.
  local results = {}
  setup(function()
    for i, case in ipairs(cases) do
      local generic_port, generic_requests = web.peer("keep", unpack(case[2]))
      local short_port, short_requests = web.peer("keep", unpack(case[2]))
      results[i] = { outcome(generic_port, "/y", case[3]), outcome(short_port, "/x", case[3]),
        generic_requests, short_requests }
    end
    for _, result in ipairs(results) do
      result[3], result[4] = seen_by(result[3]), seen_by(result[4])
    end
  end)
  for i, case in ipairs(cases) do
    it("gives what the generic steps give after " .. case[1], function()
      local result = results[i]
      assert.are.same(result[1], result[2])
      assert.are.same(result[3], result[4])
    end)
  end

  it("takes the short way: no request table is made for the repeated URL", function()
    local port, requests = web.peer("keep", reply("a") .. "{then}" .. reply("b"))
    local session = http.session()
    local url = "http://127.0.0.1:" .. port .. "/x"
    assert.are.equal("a", (session:request(url)))
    local made = 0
    local table_sink = ltn12.sink.table
    debug.sethook(function()
      if debug.getinfo(2, "f").func == table_sink then made = made + 1 end
    end, "c")
    local body = session:request(url)
    debug.sethook()
    session:close()
    requests()
    assert.are.equal("b", body)
    assert.are.equal(0, made)
  end)
end)


local against = daemon.against(describe, pending)

against("http sessions against nginx", web.nginx_missing(), function()
  local server, log
  setup(function()
    log = os.tmpname()
    server = web.nginx([[
  keepalive_requests 3;
  location = /post { access_log ]] .. log .. [[; return 200 "posted\n"; }
]])
    for i = 1, 4 do files.write(server.root .. "/f" .. i .. ".txt", ("file %d\n"):format(i)) end
  end)
  teardown(function()
    server.stop()
    os.remove(log)
  end)

  it("loses no request and sends no POST twice while nginx closes connections under it",
    function()
      local session = http.session()
      local posts = 0
      for i = 1, 40 do
        if i % 3 == 0 then
          posts = posts + 1
          assert.are.same({ "posted\n", 200 }, two(session:request(server.url("/post"), "n=" .. i)))
        else
          local n = i % 4 + 1
          assert.are.same({ ("file %d\n"):format(n), 200 },
            two(session:request(server.url("/f" .. n .. ".txt"))))
        end
      end
      session:close()
      local logged = 0
      for _ in files.read(log):gmatch("\n") do logged = logged + 1 end
      assert.are.equal(posts, logged)
    end)

  it("keeps connections per origin for tasks of socket.loop", function()
    local loop = require("socket.loop")
    local session = http.session({ create = loop.create, maxidle = 2 })
    local results = {}
    for task = 1, 4 do
      loop.spawn(function()
        for i = 1, 5 do
          local body = session:request(server.url("/f" .. (i % 4 + 1) .. ".txt"))
          results[#results + 1] = body == ("file %d\n"):format(i % 4 + 1) or tostring(body)
        end
        return task
      end)
    end
    loop.run()
    assert.are.equal(20, #results)
    for _, result in ipairs(results) do assert.are.equal(true, result) end
    assert.is_true(session:idlecount() <= 2)
    session:close()
  end)
end)

against("http sessions against httpbin", web.httpbin_missing(), function()
  local server
  setup(function() server = web.httpbin() end)
  teardown(function() server.stop() end)

  it("follows redirects within the session", function()
    local session = http.session()
    local body, code = session:request(server.url("/redirect/3"))
    assert.are.equal(200, code)
    assert.truthy(body:find('"url"'), body)
    body, code = session:request(server.url("/relative-redirect/2"))
    assert.are.equal(200, code)
    session:close()
  end)

  it("follows a HEAD's redirect with a HEAD, on a connection that stays in step", function()
    local session = http.session()
    local t = {}
    local one, code, headers = session:request({ url = server.url("/redirect-to?url=/get"),
      method = "HEAD", sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200, "/get" }, { one, code, headers.location })
    assert.are.equal("", table.concat(t))
    local body
    body, code = session:request(server.url("/get"))
    assert.are.equal(200, code)
    assert.truthy(body:find('"url"'), body)
    session:close()
  end)
end)

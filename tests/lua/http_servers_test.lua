-- The HTTP client against real servers started on loopback: nginx with a generated
-- configuration, and httpbin's application under Debian's Python. Each is skipped, with the
-- reason, only when its package is missing.
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")
local web = require("web")
local daemon = require("daemon")
local files = require("files")

local q = daemon.shell_quote

local function md5_of_file(path)
  local pipe = assert(io.popen("md5sum < " .. q(path)))
  local sum = pipe:read("*l"):match("^(%x+)")
  pipe:close()
  return sum
end

-- A sink that hands the data to md5sum as it comes, and a function giving the sum once done.
local function md5_sink()
  local out = os.tmpname()
  local snk = ltn12.sink.file(assert(io.popen("md5sum > " .. q(out), "w")))
  return snk, function()
    local sum = files.read(out):match("^(%x+)")
    os.remove(out)
    return sum
  end
end

local against = daemon.against(describe, pending)

against("http against nginx", web.nginx_missing(), function()
  local server
  setup(function()
    server = web.nginx([[
  location = /old { return 301 /new.html; }
  location /upload/ { dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }
]])
    files.write(server.root .. "/index.html", "<p>hello from nginx</p>\n")
    files.write(server.root .. "/new.html", "moved here\n")
    os.execute("head -c 25000000 /dev/urandom > " .. q(server.root .. "/large.bin"))
  end)
  teardown(function() server.stop() end)

  it("serves a static file, HEAD of it and a 404", function()
    local body, code, headers, status = http.request(server.url("/index.html"))
    assert.are.same({ "<p>hello from nginx</p>\n", 200, "HTTP/1.1 200 OK" },
      { body, code, status })
    assert.are.equal("text/html", headers["content-type"])
    assert.are.equal("24", headers["content-length"])
    local t = {}
    local one
    one, code, headers = http.request({ url = server.url("/index.html"), method = "HEAD",
      sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200, "24", {} }, { one, code, headers["content-length"], t })
    body, code = http.request(server.url("/missing"))
    assert.are.equal(404, code)
    assert.matches("404 Not Found", body)
  end)

  it("follows a 301 to another path", function()
    local body, code, headers = http.request(server.url("/old"))
    assert.are.same({ "moved here\n", 200 }, { body, code })
    assert.matches("/new.html$", headers.location)
    body, code, headers = http.request({ url = server.url("/old"), redirect = false })
    assert.are.same({ 1, 301 }, { body, code })
    assert.matches("/new.html$", headers.location)
  end)

  it("streams a large file to a sink, whole and unchanged", function()
    for _, blocksize in ipairs({ socket.BLOCKSIZE, 65536 }) do
      local saved = socket.BLOCKSIZE
      socket.BLOCKSIZE = blocksize
      local snk, sum = md5_sink()
      local ok, code, headers = http.request({ url = server.url("/large.bin"), sink = snk })
      socket.BLOCKSIZE = saved
      assert.are.same({ 1, 200, "25000000" }, { ok, code, headers["content-length"] })
      assert.are.equal(md5_of_file(server.root .. "/large.bin"), sum())
    end
  end)

  it("uploads a body of unknown length, chunked", function()
    local path = server.root .. "/large.bin"
    local ok, code = http.request({ url = server.url("/upload/copy.bin"), method = "PUT",
      source = ltn12.source.file(assert(io.open(path, "rb"))) })
    assert.are.same({ 1, 201 }, { ok, code })
    assert.are.equal(md5_of_file(path), md5_of_file(server.root .. "/upload/copy.bin"))
    local pieces = { "first ", "", "second" }
    ok, code = http.request({ url = server.url("/upload/small.txt"), method = "PUT",
      source = function() return table.remove(pieces, 1) end })
    assert.are.same({ 1, 201 }, { ok, code })
    assert.are.equal("first second", files.read(server.root .. "/upload/small.txt"))
  end)
end)

against("http against httpbin", web.httpbin_missing(), function()
  local server
  setup(function() server = web.httpbin() end)
  teardown(function() server.stop() end)

  it("follows redirect chains up to five times", function()
    local body, code = http.request(server.url("/redirect/5"))
    assert.are.equal(200, code)
    assert.matches('"url":%s*"http://127.0.0.1:%d+/get"', body)
    body, code = http.request(server.url("/absolute-redirect/2"))
    assert.are.equal(200, code)
    local headers
    body, code, headers = http.request(server.url("/redirect/6"))
    assert.are.equal(302, code)
    assert.are.equal("/get", headers.location)
  end)

  it("reports status codes", function()
    for _, code in ipairs({ 201, 204, 404, 418, 500, 503 }) do
      local _, got = http.request(server.url("/status/" .. code))
      assert.are.equal(code, got)
    end
  end)

  it("authorizes with user information, and is refused with the wrong one", function()
    local body, code = http.request((server.url("/basic-auth/user/secret")
      :gsub("//", "//user:secret@")))
    assert.are.equal(200, code)
    assert.matches('"authenticated":%s*true', body)
    code = select(2, http.request((server.url("/basic-auth/user/secret"):gsub("//", "//user:wrong@"))))
    assert.are.equal(401, code)
  end)

  it("reads chunked responses", function()
    local body, code, headers = http.request(server.url("/stream/4"))
    assert.are.equal(200, code)
    assert.are.equal("chunked", headers["transfer-encoding"])
    local lines = 0
    for _ in body:gmatch('"id":%s*%d') do lines = lines + 1 end
    assert.are.equal(4, lines)
    body = http.request(server.url("/stream-bytes/20000?chunk_size=999&seed=1"))
    assert.are.equal(20000, #body)
  end)

  it("posts forms and bodies and gets them and its headers echoed", function()
    local body, code = http.request(server.url("/post"), "a=1&b=two")
    assert.are.equal(200, code)
    assert.matches('"a":%s*"1"', body)
    assert.matches('"b":%s*"two"', body)
    local t = {}
    local ok
    ok, code = http.request({ url = server.url("/anything/x"), method = "PUT",
      source = ltn12.source.string("streamed body"), sink = ltn12.sink.table(t),
      headers = { ["X-Custom-Header"] = "custom value", ["Content-Length"] = 13 } })
    body = table.concat(t)
    assert.are.same({ 1, 200 }, { ok, code })
    assert.matches('"method":%s*"PUT"', body)
    assert.matches('"data":%s*"streamed body"', body)
    assert.matches('"X%-Custom%-Header":%s*"custom value"', body)
    assert.matches('"Host":%s*"127.0.0.1:' .. server.port .. '"', body)
  end)

  it("drops credentials when a redirect leaves for another host", function()
    local target = "http://localhost:" .. server.port .. "/headers"
    local start = (server.url("/redirect-to?url=" .. target):gsub("//", "//user:secret@", 1))
    local body, code = http.request({ url = start,
      sink = ltn12.sink.table({}) })
    assert.are.equal(1, body)
    assert.are.equal(200, code)
    local t = {}
    code = select(2, http.request({ url = start, sink = ltn12.sink.table(t),
      headers = { Authorization = "Basic dXNlcjpzZWNyZXQ=" } }))
    assert.are.equal(200, code)
    body = table.concat(t)
    assert.matches('"Host":%s*"localhost:' .. server.port .. '"', body)
    assert.not_matches("Authorization", body)
  end)

  it("goes through a proxy with the absolute URI", function()
    local port, requests = web.peer("proxy", server.port)
    local body, code = http.request({ url = server.url("/headers"),
      proxy = "http://127.0.0.1:" .. port, sink = ltn12.sink.table({}) })
    assert.are.same({ 1, 200 }, { body, code })
    local seen = requests()[1]
    assert.matches("^GET http://127.0.0.1:" .. server.port .. "/headers HTTP/1.1\r\n", seen)
    assert.matches("\r\nhost: 127.0.0.1:" .. server.port .. "\r\n", seen)
  end)
end)

-- The FTP client against a scripted server (tests/support/ftp_peer.py, for replies a real
-- server will not give on demand) and against a real pyftpdlib server on loopback.
local socket = require("socket")
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local files = require("files")

local source_dir = os.getenv("NETWIRE_SOURCE_DIR")
local quote = daemon.shell_quote

-- Servers run without the sanitizer runtime that a sanitizer build preloads into the tests:
-- it is not theirs, and Debian's Python crashes under it.
local WITHOUT_PRELOAD = { "env", "-u", "LD_PRELOAD" }

-- Starts the scripted server with the given settings; returns its port and a function that
-- waits for the session to end and returns the lines it logged (commands, then uploads).
local function scripted(settings)
  local words = { table.concat(WITHOUT_PRELOAD, " "), quote(daemon.python),
    quote(source_dir .. "/tests/support/ftp_peer.py") }
  for name, value in pairs(settings or {}) do words[#words + 1] = quote(name .. "=" .. value) end
  local pipe = assert(io.popen(table.concat(words, " ")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "scripted server did not start")
  return port, function()
    local lines = {}
    for line in pipe:read("*a"):gmatch("[^\n]+") do lines[#lines + 1] = line end
    pipe:close()
    return lines
  end
end

local function with_short_timeout()
  local saved = ftp.TIMEOUT
  ftp.TIMEOUT = 5
  finally(function() ftp.TIMEOUT = saved end)
end

-- An upload source of `count` chunks of `size` bytes, made without holding them all.
local function repeated_source(size, count)
  local chunk = string.rep("u", size)
  return function()
    if count == 0 then return nil end
    count = count - 1
    return chunk
  end
end

describe("ftp against a scripted server", function()
  it("downloads with the URL's path as argument and its type, logging in anonymously", function()
    with_short_timeout()
    local port, finish = scripted({ data = "file content" })
    local body, err = ftp.get("ftp://127.0.0.1:" .. port .. "/dir/f%20g;type=i")
    assert.are.same({ "file content", nil }, { body, err })
    assert.are.same(
      { "user ftp", "pass " .. ftp.PASSWORD, "type i", "pasv", "retr dir/f g", "quit" },
      finish())
  end)

  it("sends no pass after 230 and retr without argument for a URL without path", function()
    with_short_timeout()
    local port, finish = scripted({ login = "230", data = "x" })
    assert.are.equal("x", ftp.get("ftp://127.0.0.1:" .. port))
    assert.are.same({ "user ftp", "pasv", "retr", "quit" }, finish())
  end)

  it("reads its settings when it uses them", function()
    with_short_timeout()
    local saved = { PORT = ftp.PORT, USER = ftp.USER, PASSWORD = ftp.PASSWORD }
    finally(function() for k, v in pairs(saved) do ftp[k] = v end end)
    local port, finish = scripted({ data = "x" })
    ftp.PORT, ftp.USER, ftp.PASSWORD = port, "someone", "someone@example.org"
    assert.are.equal("x", ftp.get("ftp://127.0.0.1/f"))
    assert.are.same({ "user someone", "pass someone@example.org", "pasv", "retr f", "quit" },
      finish())
  end)

  it("fails a login answered 332 with that reply", function()
    with_short_timeout()
    local port, finish = scripted({ login = "332" })
    assert.are.same({ nil, "332 need account for login" },
      { ftp.get("ftp://127.0.0.1:" .. port .. "/f") })
    assert.are.same({ "user ftp" }, finish())
  end)

  -- After a 226 at once, a client that waited for a second reply would wait for ever: the
  -- server says nothing more until it hears "quit".
  it("reads a final reply after 150 and none after 226 at once", function()
    with_short_timeout()
    for _, transfer in ipairs({ "150", "226" }) do
      local port, finish = scripted({ transfer = transfer, data = "payload" })
      assert.are.equal("payload", ftp.get("ftp://127.0.0.1:" .. port .. "/f"), transfer)
      finish()
      port, finish = scripted({ transfer = transfer })
      local sent, err = ftp.put("ftp://127.0.0.1:" .. port .. "/up", "12345")
      assert.are.same({ 5, nil }, { sent, err }, transfer)
      local log = finish()
      assert.are.equal("stor up", log[4])
      assert.matches("^stored 5 ", log[#log])
    end
  end)

  it("fails a transfer whose final reply is an error with that reply", function()
    with_short_timeout()
    local port, finish = scripted({ data = "partial", final = "451 aborted: local error" })
    assert.are.same({ nil, "451 aborted: local error" },
      { ftp.get("ftp://127.0.0.1:" .. port .. "/f") })
    finish()
    port, finish = scripted({ final = "552 exceeded storage allocation" })
    assert.are.same({ nil, "552 exceeded storage allocation" },
      { ftp.put("ftp://127.0.0.1:" .. port .. "/f", "data") })
    finish()
  end)

  -- 64 MiB cannot fit in the connection's buffers, and the server reads nothing more until it
  -- has refused, so the refusal arrives while the upload runs.
  it("ends an upload with the reply the server sends while it runs", function()
    with_short_timeout()
    -- A file source goes from its file to the connection natively, polling as the sink does:
    -- /dev/zero never ends, so only the refusal can.
    local sources = {
      chunks = function() return repeated_source(65536, 1024) end,
      file = function() return ltn12.source.file(assert(io.open("/dev/zero", "rb"))) end,
    }
    for kind, make_source in pairs(sources) do
      for _, drop in ipairs({ "0", "1" }) do
        local case = kind .. ", drop " .. drop
        local settings = { refuse = "452" }
        if drop == "1" then settings.drop = "1" end
        local port, finish = scripted(settings)
        local sent, err = ftp.put({ host = "127.0.0.1", port = port, path = "big",
          source = make_source() })
        assert.are.same({ nil, "452 refused: insufficient storage" }, { sent, err }, case)
        local log = finish()
        local stored = tonumber(log[#log]:match("^stored (%d+)"))
        assert.is_true(stored < 64 * 1048576, case)
      end
    end
  end)

  it("resets the data connection when the upload's source fails", function()
    with_short_timeout()
    local port, finish = scripted()
    local calls = 0
    local function failing()
      calls = calls + 1
      if calls == 1 then return string.rep("a", 100000) end
      return nil, "disk on fire"
    end
    assert.are.same({ nil, "disk on fire" },
      { ftp.put({ host = "127.0.0.1", port = port, path = "f", source = failing }) })
    local log = finish()
    assert.matches("^error: .*reset", log[#log])
    -- A file that cannot be read, read natively.
    port, finish = scripted()
    local sent, err = ftp.put({ host = "127.0.0.1", port = port, path = "f",
      source = ltn12.source.file(assert(io.open("/", "rb"))) })
    assert.is_nil(sent)
    assert.matches("directory", err)
    log = finish()
    assert.matches("^error: .*reset", log[#log])
  end)

  it("succeeds once the transfer's final reply came, however the goodbye breaks off", function()
    with_short_timeout()
    local goodbyes = { "gone" }
    for n = 0, #"221 bye\r\n" - 1 do goodbyes[#goodbyes + 1] = tostring(n) end
    for _, transfer in ipairs({ "150", "226" }) do
      for _, goodbye in ipairs(goodbyes) do
        local case = transfer .. ", goodbye " .. goodbye
        local port, finish = scripted({ transfer = transfer, goodbye = goodbye, data = "payload" })
        assert.are.same({ "payload", nil }, { ftp.get("ftp://127.0.0.1:" .. port .. "/f") }, case)
        finish()
        port, finish = scripted({ transfer = transfer, goodbye = goodbye })
        assert.are.same({ 5, nil }, { ftp.put("ftp://127.0.0.1:" .. port .. "/up", "12345") }, case)
        local log = finish()
        assert.matches("^stored 5 ", log[#log], case)
      end
    end
  end)

  it("ends a transfer from a server that trickles at the deadline with a timeout", function()
    with_short_timeout()
    local function timed(settings, request)
      local port, finish = scripted(settings)
      request.host, request.port, request.deadline = "127.0.0.1", port, 1
      local started = socket.gettime()
      local results = { (request.source and ftp.put or ftp.get)(request) }
      local elapsed = socket.gettime() - started
      finish()
      return results, elapsed
    end
    -- The data of a download, then the final reply of an upload, one byte every 0.1 s.
    local r, elapsed = timed({ slow = "1", data = string.rep("d", 50) },
      { path = "f", sink = ltn12.sink.null() })
    assert.are.same({ nil, "timeout" }, r)
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "download took " .. elapsed .. " s")
    r, elapsed = timed({ slow = "1", final = "226-stored\r\n226-checking\r\n226-still\r\n226 done" },
      { path = "f", source = ltn12.source.string("12345") })
    assert.are.same({ nil, "timeout" }, r)
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "upload took " .. elapsed .. " s")
    -- An object of its own in active mode: the connection the server opens keeps the deadline.
    local port, finish = scripted({ slow = "1", data = string.rep("d", 50) })
    local started = socket.gettime()
    local f = ftp.open("127.0.0.1", port, nil, 1)
    local transfer = socket.protect(function()
      f:greet()
      f:login()
      f:port()
      return f:receive({ path = "f", sink = ltn12.sink.null() })
    end)
    assert.are.same({ nil, "timeout" }, { transfer() })
    elapsed = socket.gettime() - started
    assert.is_true(elapsed >= 0.99 and elapsed < 1.1, "active download took " .. elapsed .. " s")
    finish()
  end)

  it("connects to the control connection's peer whatever host the PASV reply names", function()
    with_short_timeout()
    -- Nothing listens on 127.0.0.2: following the reply would be refused.
    local port, finish = scripted({ pasv_host = "127.0.0.2", data = "from the server" })
    local f = ftp.open("127.0.0.1", port)
    f:greet()
    f:login()
    local ip, data_port = f:pasv()
    assert.are.equal("127.0.0.2", ip)
    assert.is_number(data_port)
    local chunks = {}
    assert.are.equal(1, f:receive({ path = "/f", sink = ltn12.sink.table(chunks) }))
    assert.are.equal("from the server", table.concat(chunks))
    f:quit()
    f:close()
    finish()
  end)

  it("reads the passive address from the reply", function()
    with_short_timeout()
    local cases = {
      { "227 Entering Passive Mode (10,0,0,7,4,1)", "10.0.0.7", 1025 },
      { "227 1,2,3,4,5,6", "227.1.2.3", 1029 },
      { "227 no address here", nil, "227 no address here" },
      { "227 Entering Passive Mode (300,0,0,1,4,1)", nil,
        "227 Entering Passive Mode (300,0,0,1,4,1)" },
      { "500 not understood", nil, "500 not understood" },
    }
    for _, case in ipairs(cases) do
      local port, finish = scripted({ pasv_reply = case[1] })
      local f = ftp.open("127.0.0.1", port)
      local ok, a, b = pcall(socket.protect(function()
        f:greet()
        f:login()
        return f:pasv()
      end))
      assert.is_true(ok, a)
      assert.are.same({ case[2], case[3] }, { a, b }, case[1])
      f:close()
      finish()
    end
  end)

  it("announces its listener in active mode and takes data from the server only", function()
    with_short_timeout()
    local port, finish = scripted({ data = "active data" })
    local f = ftp.open("127.0.0.1", port)
    f:greet()
    f:login()
    assert.are.equal(1, f:port())
    local host, listening = f.server:getsockname()
    -- Another host reaches the listening socket first: it must not feed the download.
    local intruder = assert(socket.tcp())
    assert(intruder:bind("127.0.0.2", 0))
    assert(intruder:connect(host, listening))
    assert(intruder:send("intruder data"))
    local chunks = {}
    f:receive({ path = "f", sink = ltn12.sink.table(chunks) })
    assert.are.equal("active data", table.concat(chunks))
    intruder:settimeout(1)
    local line, err = intruder:receive()
    assert.are.same({ nil, "closed" }, { line, err })
    intruder:close()
    -- Announcing an address of one's own makes no listening socket (the earlier one stays).
    local listener = f.server
    f:port("192.168.1.2", 5001)
    assert.are.equal(listener, f.server)
    f:quit()
    f:close()
    local log = finish()
    local announced = string.format("port %s,%d,%d", host:gsub("%.", ","),
      math.floor(listening / 256), listening % 256)
    assert.are.same({ "user ftp", "pass " .. ftp.PASSWORD, announced, "retr f",
      "port 192,168,1,2,19,137", "quit" }, log)
  end)

  it("needs pasv or port before a transfer", function()
    with_short_timeout()
    local port, finish = scripted()
    local f = ftp.open("127.0.0.1", port)
    local result = { socket.protect(function()
      f:greet()
      f:login()
      f:port("192.168.1.2", 5001)
      return f:receive({ path = "f", sink = ltn12.sink.null() })
    end)() }
    assert.are.same({ nil, "need port or pasv first" }, result)
    assert.are.equal(-1, f.tp:getcontrol():getfd())
    finish()
  end)

  it("sends a command and tests its reply", function()
    with_short_timeout()
    local port, finish = scripted()
    assert.are.equal(1, ftp.command({ host = "127.0.0.1", port = port, command = "dele",
      argument = "f", check = "2.." }))
    assert.are.same({ "user ftp", "pass " .. ftp.PASSWORD, "dele f", "quit" }, finish())
    port, finish = scripted()
    assert.are.same({ nil, "250 ok" }, { ftp.command({ url = "ftp://u:p@127.0.0.1:" .. port,
      command = "mkd", argument = "d", check = "5.." }) })
    assert.are.same({ "user u", "pass p", "mkd d" }, finish())
  end)
end)

describe("ftp requests refused before connecting", function()
  it("fails malformed requests with a message", function()
    local connected = false
    local function create() connected = true return socket.tcp() end
    local cases = {
      { "get", "ftp://127.0.0.1/f;type=x", "invalid type 'x'" },
      { "get", "http://127.0.0.1/f", "wrong scheme 'http'" },
      { "get", "ftp:///f", "missing hostname" },
      { "get", "ftp://127.0.0.1/f;mode=s", "invalid params 'mode=s'" },
      { "get", "", "invalid url" },
      { "get", "ftp://127.0.0.1:x1/f", "invalid port 'x1'" },
      { "get", { url = "", sink = ltn12.sink.null() }, "invalid url" },
      { "get", { path = "f", sink = ltn12.sink.null() }, "missing hostname" },
      { "get", { host = "127.0.0.1", path = "f", create = create }, "missing sink" },
      { "put", { host = "127.0.0.1", path = "f", create = create }, "missing source" },
      { "command", { host = "127.0.0.1", create = create }, "missing command" },
    }
    for _, case in ipairs(cases) do
      assert.are.same({ nil, case[3] }, { ftp[case[1]](case[2]) }, case[3])
    end
    assert.is_nil(ftp.put("ftp://127.0.0.1/f"))
    assert.is_false(connected)
  end)

  it("connects through the module's open, looked up at each call", function()
    local saved = ftp.open
    finally(function() ftp.open = saved end)
    local seen
    ftp.open = function(...)
      seen = { ... }
      socket.try(nil, "not today")
    end
    local create = function() end
    assert.are.same({ nil, "not today" }, { ftp.get({ url = "ftp://10.1.2.3:2121/f",
      create = create, sink = ltn12.sink.null() }) })
    assert.are.same({ "10.1.2.3", 2121, create }, seen)
    assert.are.same({ nil, "not today" }, { ftp.command({ host = "h", command = "noop" }) })
    assert.are.same({ "h" }, seen)
  end)

  it("refuses a line break in anything that becomes part of a command line", function()
    local connected = false
    local function create() connected = true return socket.tcp() end
    local base = { host = "127.0.0.1", create = create, sink = ltn12.sink.null(),
      source = ltn12.source.string("x") }
    local function request(fields)
      local t = {}
      for k, v in pairs(base) do t[k] = v end
      for k, v in pairs(fields) do t[k] = v end
      return t
    end
    local cases = {
      { "get", request({ url = "ftp://127.0.0.1/f%0d%0adele%20g" }) },
      { "get", request({ path = "f\nDELE g" }) },
      { "put", request({ argument = "f\r\nDELE g" }) },
      { "put", request({ user = "me\r\nDELE g" }) },
      { "get", request({ password = "pw\rDELE g" }) },
      { "get", request({ type = "i\r\nDELE g" }) },
      { "put", request({ command = "stor f\r\ndele" }) },
      { "command", request({ command = "dele", argument = "f\r\nRMD /" }) },
      { "command", request({ command = "noop\nRMD /" }) },
    }
    for i, case in ipairs(cases) do
      local ok, err = ftp[case[1]](case[2])
      assert.is_nil(ok, i)
      assert.matches("line break", err, i)
    end
    local saved = ftp.USER
    ftp.USER = "anon\r\nDELE g"
    local ok, err = ftp.get(request({ path = "f" }))
    ftp.USER = saved
    assert.is_nil(ok)
    assert.matches("line break in user", err)
    assert.is_false(connected)
  end)
end)

-- A pyftpdlib server with one user whose home is a fresh temporary folder.
local function real_server()
  local home = os.tmpname()
  os.remove(home)
  assert(os.execute("mkdir -p " .. quote(home .. "/sub")))
  local port
  local server = daemon.start_on_free_ports(1, function(first)
    port = first
    local passive = daemon.free_port(21)
    local argv = { daemon.python, source_dir .. "/tests/support/ftp_server.py", port, home,
      "tester", "s3cret", passive, passive + 20 }
    for i = #WITHOUT_PRELOAD, 1, -1 do table.insert(argv, 1, WITHOUT_PRELOAD[i]) end
    return daemon.start(argv, port, { seconds = 120 })
  end)
  return {
    port = port,
    home = home,
    url = "ftp://tester:s3cret@127.0.0.1:" .. port,
    stop = function()
      server.stop()
      os.execute("rm -rf " .. quote(home))
    end,
  }
end

local function sha256(path)
  local pipe = assert(io.popen("sha256sum " .. quote(path)))
  local sum = pipe:read("*l"):match("^(%x+)")
  pipe:close()
  return sum
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local have_pyftpdlib = daemon.has_python_module("pyftpdlib")
local real = have_pyftpdlib and describe or pending

real("ftp against pyftpdlib", function()
  local server, payload, payload_sum, saved_timeout
  local scratch = os.tmpname()

  setup(function()
    saved_timeout = ftp.TIMEOUT
    ftp.TIMEOUT = 10
    server = real_server()
    local random = assert(io.open("/dev/urandom", "rb"))
    payload = random:read(3 * 1048576 + 12345)
    random:close()
    write_file(scratch, payload)
    payload_sum = sha256(scratch)
  end)

  teardown(function()
    ftp.TIMEOUT = saved_timeout
    if server then server.stop() end
    os.remove(scratch)
  end)

  it("uploads and downloads a few MiB in passive mode", function()
    local sent, err = ftp.put(server.url .. "/sub/passive.bin;type=i", payload)
    assert.are.same({ #payload, nil }, { sent, err })
    assert.are.equal(payload_sum, sha256(server.home .. "/sub/passive.bin"))
    local got = assert(ftp.get(server.url .. "/sub/passive.bin;type=i"))
    write_file(scratch .. ".down", got)
    assert.are.equal(payload_sum, sha256(scratch .. ".down"))
    os.remove(scratch .. ".down")
    -- The table forms, streaming from and into files.
    assert.are.equal(#payload, ftp.put({ url = server.url .. "/streamed.bin", type = "i",
      source = ltn12.source.file(io.open(scratch, "rb")) }))
    assert.are.equal(1, ftp.get({ url = server.url .. "/streamed.bin", type = "i",
      sink = ltn12.sink.file(io.open(scratch .. ".down", "wb")) }))
    assert.are.equal(payload_sum, sha256(scratch .. ".down"))
    os.remove(scratch .. ".down")
    assert.are.equal(0, ftp.put(server.url .. "/empty", ""))
    assert.are.equal("", files.read(server.home .. "/empty"))
    assert.are.equal("", ftp.get(server.url .. "/empty"))
  end)

  it("uploads and downloads a few MiB in active mode", function()
    local f = ftp.open("127.0.0.1", server.port)
    f:greet()
    f:login("tester", "s3cret")
    f:type("i")
    f:cwd("sub")
    f:port()
    assert.are.equal(#payload, f:send({ path = "active.bin",
      source = ltn12.source.file(io.open(scratch, "rb")) }))
    assert.are.equal(payload_sum, sha256(server.home .. "/sub/active.bin"))
    f:port()
    assert.are.equal(1, f:receive({ path = "active.bin",
      sink = ltn12.sink.file(io.open(scratch .. ".down", "wb")) }))
    assert.are.equal(payload_sum, sha256(scratch .. ".down"))
    os.remove(scratch .. ".down")
    f:quit()
    f:close()
  end)

  it("reports a missing file and a wrong password with the server's reply", function()
    local body, err = ftp.get(server.url .. "/no-such-file")
    assert.is_nil(body)
    assert.matches("^550 ", err)
    body, err = ftp.get("ftp://tester:wrong@127.0.0.1:" .. server.port .. "/sub/passive.bin")
    assert.is_nil(body)
    assert.matches("^530 ", err)
  end)

  it("lists a directory", function()
    write_file(server.home .. "/sub/listed.txt", "x")
    local names = {}
    assert.are.equal(1, ftp.get({ url = server.url .. "/sub", command = "nlst",
      sink = ltn12.sink.table(names) }))
    local listing = table.concat(names)
    assert.matches("listed%.txt\r\n", listing)
    local long = {}
    assert(ftp.get({ url = server.url, command = "list", argument = "sub",
      sink = ltn12.sink.table(long) }))
    assert.matches("%-rw.- listed%.txt\r\n", table.concat(long))
  end)

  it("runs a command", function()
    write_file(server.home .. "/doomed.txt", "x")
    assert.are.equal(1, ftp.command({ url = server.url, command = "dele", argument = "doomed.txt",
      check = "2.." }))
    assert.is_nil(io.open(server.home .. "/doomed.txt"))
  end)
end)

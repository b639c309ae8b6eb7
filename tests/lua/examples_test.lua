-- The programs in examples/ run as their first comment says, against servers started here.
local socket = require("socket")
local daemon = require("daemon")

local source = os.getenv("NETWIRE_SOURCE_DIR")
local interp = os.getenv("NETWIRE_LUA")
local examples = source .. "/examples/"

local function connect(port)
  local c = assert(socket.connect("127.0.0.1", port))
  c:settimeout(5)
  return c
end

describe("echo-server.lua", function()
  local server, port

  setup(function()
    server = daemon.serve(function(free)
      return { interp, examples .. "echo-server.lua", "127.0.0.1", free }
    end, { seconds = 60, ours = true })
    port = server.port
  end)

  teardown(function() server.stop() end)

  it("echoes byte for byte to many clients at once", function()
    local clients, sent = {}, {}
    for i = 1, 50 do
      clients[i] = connect(port)
      sent[i] = string.rep(string.char(i) .. "\0\r\n", 5000) .. i
      assert(clients[i]:send(sent[i]))
    end
    for i, c in ipairs(clients) do
      assert.are.equal(sent[i], (c:receive(#sent[i])))
      c:close()
    end
  end)

  it("serves others while one client sends without reading", function()
    local hog = connect(port)
    hog:settimeout(0)
    local chunk, pushed = string.rep("x", 65536), 0
    local deadline = socket.gettime() + 1
    while socket.gettime() < deadline do
      local n, _, last = hog:send(chunk)
      pushed = pushed + (n or last)
      if not n then socket.sleep(0.01) end
    end
    assert.is_true(pushed > 0)
    local other = connect(port)
    assert(other:send("ping\n"))
    assert.are.equal("ping", (other:receive("*l")))
    other:close()
    hog:close()
  end)

  it("sends back what is queued after the client stops sending", function()
    local c = connect(port)
    local data = string.rep("0123456789", 10000)
    assert(c:send(data))
    c:shutdown("send")
    assert.are.equal(data, (c:receive("*a")))
    c:close()
  end)
end)

-- Runs an example to the end; returns whether it succeeded, its stdout and its stderr.
local function run_example(name, args, environment)
  local out, err = os.tmpname(), os.tmpname()
  local words = { "env" }
  for key, value in pairs(environment or {}) do
    words[#words + 1] = daemon.shell_quote(key .. "=" .. value)
  end
  words[#words + 1] = daemon.shell_quote(interp)
  words[#words + 1] = daemon.shell_quote(examples .. name)
  for _, a in ipairs(args) do words[#words + 1] = daemon.shell_quote(a) end
  local status = os.execute(("timeout 60 %s >%s 2>%s </dev/null"):format(table.concat(words, " "),
                                                                   daemon.shell_quote(out),
                                                                   daemon.shell_quote(err)))
  local function slurp(path)
    local f = assert(io.open(path, "rb"))
    local text = f:read("*a")
    f:close()
    os.remove(path)
    return text
  end
  return status == 0 or status == true, slurp(out), slurp(err)
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

describe("download.lua", function()
  local web = require("web")
  local missing = web.nginx_missing()
  if missing then
    pending(missing)
    return
  end
  local server

  setup(function() server = web.nginx() end)
  teardown(function() server.stop() end)

  it("streams the body to the file and logs a line per tenth off a terminal", function()
    local pieces = {}
    for i = 1, 3 * 1024 do pieces[i] = string.rep(string.char(i % 251), 1023) .. "\n" end
    local body = table.concat(pieces)
    local f = assert(io.open(server.root .. "/big.bin", "wb"))
    f:write(body)
    f:close()
    local target = os.tmpname()
    local ok, _, err = run_example("download.lua", { server.url("/big.bin"), target })
    assert.is_true(ok, err)
    assert.is_true(read_file(target) == body, "the file differs from the body")
    os.remove(target)
    local lines = {}
    for line in err:gmatch("[^\n]+") do lines[#lines + 1] = line end
    assert.are.equal(10, #lines, err)
    assert.matches("3%.0 MiB of 3%.0 MiB %(100%%%)", lines[#lines])
    assert.matches("%(%s*10%%%)", lines[1])
  end)

  it("fails with the status, no progress line and no file when the server refuses", function()
    local target = os.tmpname()
    local ok, _, err = run_example("download.lua", { server.url("/missing"), target })
    assert.is_false(ok)
    assert.are.equal("download.lua: HTTP/1.1 404 Not Found\n", err)
    assert.is_nil(read_file(target))
  end)

  -- On a terminal (a pseudo-terminal of `script`), every redraw fits the width, so none wraps
  -- onto a new line; the width comes from COLUMNS, else from the terminal itself.
  local function on_terminal(setup, url, target)
    local command = ("%s timeout 60 %s %s %s %s"):format(setup, daemon.shell_quote(interp),
      daemon.shell_quote(examples .. "download.lua"), daemon.shell_quote(url),
      daemon.shell_quote(target))
    local pipe = assert(io.popen(("script -qec %s /dev/null </dev/null"):format(
      daemon.shell_quote(command))))
    local screen = pipe:read("*a")
    pipe:close()
    return (screen:gsub("\r\n", "\n"))
  end

  -- What stays on the screen: "\r" goes back to the line's start, ESC [ K clears it from there.
  local function visible(screen)
    local lines = {}
    for line in (screen .. "\n"):gmatch("([^\n]*)\n") do
      local shown = ""
      for piece in (line .. "\r"):gmatch("([^\r]*)\r") do
        local cleared = piece:match("^\27%[K(.*)$")
        shown = cleared or (piece .. shown:sub(#piece + 1))
      end
      lines[#lines + 1] = shown
    end
    return table.concat(lines, "\n")
  end

  it("keeps the progress line within a narrow terminal's width, and clears it for a 404", function()
    local f = assert(io.open(server.root .. "/narrow.bin", "wb"))
    f:write(string.rep("x", 3 * 1024 * 1024))
    f:close()
    for _, case in ipairs({ { "COLUMNS=24", 23 }, { "stty cols 31;", 30 } }) do
      local target = os.tmpname()
      local screen = on_terminal(case[1], server.url("/narrow.bin"), target)
      assert.are.equal(3 * 1024 * 1024, #(read_file(target) or ""), screen)
      os.remove(target)
      local drawn = 0
      for line in screen:gsub("\27%[K", ""):gmatch("[^\r\n]+") do
        drawn = drawn + 1
        assert.is_true(#line <= case[2], case[1] .. ": '" .. line .. "'")
      end
      assert.is_true(drawn >= 1, screen)
      assert.matches("^3%.0 MiB of 3%.0 MiB", visible(screen))
    end
    local target = os.tmpname()
    local screen = on_terminal("COLUMNS=24", server.url("/missing"), target)
    assert.is_nil(screen:find("/s", 1, true), screen)  -- the error page drew nothing
    assert.are.equal("download.lua: HTTP/1.1 404 Not Found\n", visible(screen))
    assert.is_nil(read_file(target))
  end)
end)

describe("sendmail.lua", function()
  if not daemon.has_python_module("aiosmtpd") then
    pending("aiosmtpd not installed (Debian package python3-aiosmtpd)")
    return
  end

  it("sends the file as a Base64 attachment a mail parser reads back byte for byte", function()
    local store = os.tmpname()
    os.remove(store)
    os.execute("mkdir " .. daemon.shell_quote(store))
    local server = daemon.serve(function(free)
      return { daemon.python, source .. "/tests/support/smtp_server.py", tostring(free), "--store",
               store, "--auth", "ann:secret" }
    end, { seconds = 60 })
    local port = server.port
    local attachment = os.tmpname()
    local f = assert(io.open(attachment, "wb"))
    local bytes = {}
    for i = 0, 70000 do bytes[#bytes + 1] = string.char((i * 7 + i % 13) % 256) end
    local content = table.concat(bytes)
    f:write(content)
    f:close()
    local ok, out, err = run_example("sendmail.lua",
      { "ann@example.test", "bob@example.test", "The data", attachment, "127.0.0.1",
        tostring(port) }, { SMTP_USER = "ann", SMTP_PASSWORD = "secret" })
    server.stop()
    local extracted = os.tmpname()
    local python = "import email, sys\n" ..
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n" ..
      "parts = [p for p in m.walk() if p.get_filename()]\n" ..
      "open(sys.argv[2], 'wb').write(parts[0].get_payload(decode=True))\n"
    local parsed = os.execute(("%s -c %s %s %s"):format(daemon.python, daemon.shell_quote(python),
      daemon.shell_quote(store .. "/1.eml"), daemon.shell_quote(extracted)))
    local envelope = read_file(store .. "/1.env")
    local got = read_file(extracted)
    os.execute("rm -rf " .. daemon.shell_quote(store))
    os.remove(attachment)
    os.remove(extracted)
    assert.is_true(ok, err)
    assert.matches("^sent ", out)
    assert.is_true(parsed == 0 or parsed == true, "the stored message does not parse")
    assert.matches("to <?bob@example%.test>?", envelope)
    assert.matches("auth ", envelope)
    assert.is_true(got == content, "the attachment differs")
  end)

  it("fails with the server's reply when the login is refused", function()
    local server = daemon.serve(function(free)
      return { daemon.python, source .. "/tests/support/smtp_server.py", tostring(free), "--auth",
               "ann:secret" }
    end, { seconds = 60 })
    local port = server.port
    local ok, _, err = run_example("sendmail.lua",
      { "ann@example.test", "bob@example.test", "x", examples .. "sendmail.lua", "127.0.0.1",
        tostring(port) }, { SMTP_USER = "ann", SMTP_PASSWORD = "wrong" })
    server.stop()
    assert.is_false(ok)
    assert.matches("sendmail%.lua: 535", err)
  end)
end)

describe("ftp-mirror.lua", function()
  if not daemon.has_python_module("pyftpdlib") then
    pending("pyftpdlib not installed (Debian package python3-pyftpdlib)")
    return
  end

  local function write(path, text)
    local f = assert(io.open(path, "wb"))
    f:write(text)
    f:close()
  end

  it("fetches new and changed files, skips unchanged ones and directories", function()
    local home, into = os.tmpname(), os.tmpname()
    os.remove(home)
    os.remove(into)
    os.execute("mkdir -p " .. daemon.shell_quote(home .. "/pub/nested") .. " " ..
               daemon.shell_quote(into))
    local big = string.rep("0123456789abcdef", 65536) -- 1 MiB
    write(home .. "/pub/big.bin", big)
    write(home .. "/pub/small.txt", "small\r\n")
    write(home .. "/pub/same.txt", "unchanged")
    write(into .. "/same.txt", "unchanged")
    write(into .. "/small.txt", "stale") -- same name, other size: fetched again
    local server = daemon.serve(function(free)
      local passive = daemon.free_port(21)
      return { daemon.python, source .. "/tests/support/ftp_server.py", tostring(free), home,
               "mirror", "pw", tostring(passive), tostring(passive + 20) }
    end, { seconds = 60 })
    local port = server.port
    local address = ("ftp://mirror:pw@127.0.0.1:%d/pub"):format(port)
    local ok, out, err = run_example("ftp-mirror.lua", { address, into })
    local again_ok, again = run_example("ftp-mirror.lua", { address, into })
    local refused_ok, _, refused = run_example("ftp-mirror.lua",
      { ("ftp://mirror:wrong@127.0.0.1:%d/pub"):format(port), into })
    -- a folder that does not exist yet is made, parents and all
    local fresh = into .. "/new folder/it's"
    local fresh_ok, fresh_out, fresh_err = run_example("ftp-mirror.lua", { address, fresh })
    local fresh_big = read_file(fresh .. "/big.bin")
    server.stop()
    local got_big, got_small = read_file(into .. "/big.bin"), read_file(into .. "/small.txt")
    os.execute("rm -rf " .. daemon.shell_quote(home) .. " " .. daemon.shell_quote(into))
    assert.is_true(ok, err)
    assert.matches("2 fetched, 1 unchanged", out)
    assert.matches("skip nested", out)
    assert.is_true(got_big == big, "big.bin differs")
    assert.are.equal("small\r\n", got_small)
    assert.is_true(again_ok)
    assert.matches("0 fetched, 3 unchanged", again)
    assert.is_false(refused_ok)
    assert.matches("ftp%-mirror%.lua: 530", refused)
    assert.is_true(fresh_ok, fresh_err)
    assert.matches("3 fetched, 0 unchanged", fresh_out)
    assert.is_true(fresh_big == big, "big.bin in the new folder differs")
  end)
end)

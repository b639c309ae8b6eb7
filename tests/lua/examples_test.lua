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
    port = daemon.free_port()
    server = daemon.start({ interp, examples .. "echo-server.lua", "127.0.0.1", port }, port,
                          { seconds = 60 })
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
local function run_example(name, args)
  local out, err = os.tmpname(), os.tmpname()
  local words = { daemon.shell_quote(interp), daemon.shell_quote(examples .. name) }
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

  it("fails with the status and leaves no file when the server refuses", function()
    local target = os.tmpname()
    local ok, _, err = run_example("download.lua", { server.url("/missing"), target })
    assert.is_false(ok)
    assert.matches("404", err)
    assert.is_nil(read_file(target))
  end)
end)

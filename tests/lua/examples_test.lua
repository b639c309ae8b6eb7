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

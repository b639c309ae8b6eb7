-- socket.ftp with tls = true (explicit FTPS) against pyftpdlib's TLS_FTPHandler, which demands
-- TLS on the control and the data connections: uploads and downloads byte-exact in both
-- modes, and a certificate that does not verify failing before the login.
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local files = require("files")
local peers = require("tls_peers")

local source_dir = os.getenv("NETWIRE_SOURCE_DIR")
local ca = peers.ca()
local quote = daemon.shell_quote

local function ftps_server(cert)
  local home = os.tmpname()
  os.remove(home)
  assert(os.execute("mkdir -p " .. quote(home)))
  local port
  local server = daemon.start_on_free_ports(1, function(first)
    port = first
    local passive = daemon.free_port(21)
    local argv = { "env", "-u", "LD_PRELOAD", daemon.python,
      source_dir .. "/tests/support/ftp_server.py", "--tls", ca[cert], ca[cert .. "_key"],
      tostring(port), home, "tester", "s3cret", tostring(passive), tostring(passive + 20) }
    return daemon.start(argv, port, { seconds = 120 })
  end)
  return {
    port = port,
    home = home,
    stop = function()
      server.stop()
      os.execute("rm -rf " .. quote(home))
    end,
  }
end

local function blob(seed, size)
  math.randomseed(seed)
  local parts = {}
  for i = 1, size do parts[i] = string.char(math.random(0, 255)) end
  return table.concat(parts)
end

local describe_real = (daemon.has_python_module("pyftpdlib") and
  daemon.has_python_module("OpenSSL")) and describe or pending

describe_real("ftp over TLS against pyftpdlib", function()
  local server
  setup(function() server = ftps_server("server") end)
  teardown(function() if server then server.stop() end end)

  local function request(fields)
    local t = { host = "localhost", port = server.port, user = "tester", password = "s3cret",
      type = "i", tls = true, tlsparams = { cafile = ca.ca } }
    for k, v in pairs(fields) do t[k] = v end
    return t
  end

  it("uploads and downloads byte-exact in passive mode", function()
    local data = blob(3, 300000)
    assert.are.equal(#data, ftp.put(request({ argument = "up.bin",
      source = ltn12.source.string(data) })))
    local stored = files.read(server.home .. "/up.bin")
    assert.are.equal(#data, #stored)
    assert.is_true(stored == data)
    local chunks = {}
    assert.are.equal(1, ftp.get(request({ argument = "up.bin", sink = ltn12.sink.table(chunks) })))
    assert.is_true(table.concat(chunks) == data)
  end)

  it("uploads and downloads byte-exact in active mode, by hand", function()
    local socket = require("socket")
    local data = blob(4, 70000)
    local run = socket.protect(function()
      local f = ftp.open("localhost", server.port, nil, nil, true, { cafile = ca.ca })
      f:greet()
      f:login("tester", "s3cret")
      f:type("i")
      f:port()
      f:send({ argument = "active.bin", source = ltn12.source.string(data) })
      local chunks = {}
      f:port()
      f:receive({ argument = "active.bin", sink = ltn12.sink.table(chunks) })
      f:quit()
      f:close()
      return table.concat(chunks)
    end)
    local back, err = run()
    assert.is_nil(err)
    assert.is_true(back == data)
    assert.is_true(files.read(server.home .. "/active.bin") == data)
  end)

  it("refuses a certificate that does not verify, before the login", function()
    local ok, err = ftp.get(request({ host = "127.0.0.1", argument = "up.bin",
      tlsparams = { cafile = ca.ca, servername = "elsewhere.test" },
      sink = ltn12.sink.null() }))
    assert.are.same({ nil, "host name mismatch: elsewhere.test" }, { ok, err })
    local chunks = {}
    ok, err = ftp.get(request({ argument = "up.bin", tlsparams = {}, sink = ltn12.sink.table(chunks) }))
    assert.are.same({ nil, "certificate verify failed: unable to get local issuer certificate" },
      { ok, err })
    assert.has_error(function() ftp.get(request({ tlsparams = "x", sink = ltn12.sink.null() })) end)
  end)
end)

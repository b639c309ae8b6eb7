-- SMTP servers for the client's tests, on 127.0.0.1: scripted peers (smtp_peer.py) for replies
-- a real server will not give on demand, and aiosmtpd (smtp_server.py) storing what it
-- receives.
local daemon = require("daemon")
local files = require("files")

local loadstring = loadstring or load
local source_dir = os.getenv("NETWIRE_SOURCE_DIR")

local M = {}

-- Starts a scripted server with the given replies; returns its port and a function that waits
-- for it to finish and returns what it received.
function M.scripted(...)
  local words = { daemon.python, source_dir .. "/tests/support/smtp_peer.py", ... }
  for i, word in ipairs(words) do words[i] = daemon.shell_quote(word) end
  local pipe = assert(io.popen(table.concat(words, " ")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "scripted server did not start")
  return port, function()
    local chunk = pipe:read("*a")
    pipe:close()
    return assert(loadstring(chunk))()
  end
end

-- aiosmtpd with the options given (see smtp_server.py), storing into a folder of its own,
-- which stop() removes. server.data(n) is the data of message n, server.envelope(n) its
-- envelope as the server wrote it (nil while there is none).
function M.aiosmtpd(options)
  local store = os.tmpname()
  os.remove(store)
  assert(os.execute("mkdir " .. daemon.shell_quote(store)) ~= nil)
  local server = daemon.start_on_free_ports(1, function(port)
    local argv = { daemon.python, source_dir .. "/tests/support/smtp_server.py", tostring(port),
                   "--store", store }
    for _, option in ipairs(options or {}) do argv[#argv + 1] = option end
    return daemon.start(argv, port, { seconds = 60 })
  end)
  local stop = server.stop
  function server.stop()
    stop()
    os.execute("rm -rf " .. daemon.shell_quote(store))
  end
  function server.envelope(n)
    local file = io.open(store .. "/" .. n .. ".env", "rb")
    if not file then return nil end
    local text = file:read("*a")
    file:close()
    return text
  end
  function server.data(n) return files.read(store .. "/" .. n .. ".eml") end
  return server
end

return M

-- Web servers for the HTTP client's tests, all on 127.0.0.1 and stopped by PID: nginx with a
-- generated configuration in a temporary folder, httpbin's WSGI application under Debian's
-- Python, and the scripted peers of http_peer.py.
local daemon = require("daemon")
local files = require("files")

local M = {}

M.nginx_program = "/usr/sbin/nginx"

local q = daemon.shell_quote

-- Why nginx cannot run here, or nil when it can.
function M.nginx_missing()
  if not daemon.has_program(M.nginx_program) then
    return "nginx not installed (Debian package nginx-light)"
  end
end

-- A temporary folder for nginx to run from: html/, the root it serves, and logs/.
function M.nginx_folder()
  local dir = files.temp_dir()
  os.execute("mkdir -p " .. q(dir .. "/html") .. " " .. q(dir .. "/logs"))
  return dir
end

-- Starts nginx from `dir` (see nginx_folder) with `lines` (its server blocks and any more
-- directives) in the http block of its configuration, taking `connections` at once; waits for
-- `port` as daemon.start does with `options`. Every path nginx writes (logs, pid, temporary
-- bodies) lies in the folder, which stop() removes, and so does a start that fails. The
-- server's root is the html folder.
function M.start_nginx_in(dir, lines, connections, port, options)
  local temps = {}
  for _, kind in ipairs({ "client_body", "proxy", "fastcgi", "uwsgi", "scgi" }) do
    temps[#temps + 1] = string.format("  %s_temp_path %s/tmp_%s;", kind, dir, kind)
  end
  files.write(dir .. "/nginx.conf", table.concat({
    "error_log " .. dir .. "/logs/error.log;",
    "pid " .. dir .. "/logs/nginx.pid;",
    "events { worker_connections " .. connections .. "; }",
    "http {",
    "  access_log off;",
    "  default_type application/octet-stream;",
    table.concat(temps, "\n"),
    lines,
    "}",
  }, "\n"))
  local ok, server = pcall(daemon.start, { M.nginx_program, "-e", dir .. "/logs/error.log", "-p",
    dir, "-c", dir .. "/nginx.conf", "-g", "daemon off; master_process off;" }, port, options)
  if not ok then
    os.execute("rm -rf " .. q(dir))
    error(server, 0)
  end
  server.root = dir .. "/html"
  local stop = server.stop
  function server.stop()
    stop()
    os.execute("rm -rf " .. q(dir))
  end
  return server
end

-- Starts nginx serving the folder server.root (empty at first) on a free port; `locations` is
-- configuration text added to the server block. `connections` is how many connections nginx
-- takes at once (default 64). `host` is the address it listens on (default 127.0.0.1; "::1"
-- for IPv6).
local function start_nginx(locations, connections, host, port)
  local dir = M.nginx_folder()
  -- An IPv6 address stands in brackets, in nginx's listen and in URLs.
  local authority = host and host:find(":", 1, true) and "[" .. host .. "]" or host or "127.0.0.1"
  authority = authority .. ":" .. port
  local server = M.start_nginx_in(dir, table.concat({
    "  server {",
    "    listen " .. authority .. ";",
    "    root " .. dir .. "/html;",
    locations or "",
    "  }",
  }, "\n"), connections or 64, port, { host = host })
  function server.url(path) return "http://" .. authority .. path end
  return server
end

function M.nginx(locations, connections, host)
  return daemon.start_on_free_ports(1, function(port)
    return start_nginx(locations, connections, host, port)
  end, host)
end

function M.httpbin_missing()
  if not daemon.has_python_module("httpbin") then
    return "httpbin not installed (Debian package python3-httpbin)"
  end
end

-- Starts httpbin's WSGI application in the HTTP/1.1 development server that comes with it
-- (which sends chunked bodies when a response has no length).
local function start_httpbin(port)
  local script = "import httpbin, sys\n" ..
    "from werkzeug.serving import run_simple\n" ..
    "run_simple('127.0.0.1', int(sys.argv[1]), httpbin.app, threaded=True)\n"
  local server = daemon.start({ daemon.python, "-c", script, tostring(port) }, port,
    { wait = 20 })
  function server.url(path) return "http://127.0.0.1:" .. port .. path end
  return server
end

function M.httpbin() return daemon.start_on_free_ports(1, start_httpbin) end

-- Starts a scripted peer (see http_peer.py) and returns its port and a function that waits
-- for it to finish and returns the list of requests it read.
function M.peer(mode, ...)
  local words = { daemon.python, os.getenv("NETWIRE_SOURCE_DIR") .. "/tests/support/http_peer.py",
    mode, ... }
  for i, word in ipairs(words) do words[i] = q(tostring(word)) end
  local pipe = assert(io.popen(table.concat(words, " ")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "peer did not start")
  local function requests()
    local out = pipe:read("*a")
    pipe:close()
    local list, at = {}, 1
    while true do
      local length, stop = out:match("^=== (%d+)\n()", at)
      if not length then break end
      list[#list + 1] = out:sub(stop, stop + tonumber(length) - 1)
      at = stop + tonumber(length)
    end
    return list
  end
  return port, requests
end

return M

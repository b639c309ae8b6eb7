-- Real servers (nginx, httpbin, aiosmtpd, pyftpdlib, ...) started by a test on 127.0.0.1 and
-- stopped by PID. Each runs under `timeout`, so it ends by itself even when a test dies before
-- stopping it.
-- socket.core is loaded when first needed: the tests of declparse use the other helpers here
-- where netwire is not built.
local socket = setmetatable({}, { __index = function(_, name) return require("socket.core")[name] end })

local M = {}

-- Debian's own interpreter: the python3 first on PATH may lack Debian's packages.
M.python = "/usr/bin/python3"

local function shell_quote(text) return "'" .. tostring(text):gsub("'", "'\\''") .. "'" end
M.shell_quote = shell_quote

-- A tcp object of the family of a host address ("::1" is IPv6).
local function tcp_for(host)
  if host and host:find(":", 1, true) then return assert(socket.tcp6()) end
  return assert(socket.tcp())
end

local function bindable(port, host)
  local probe = tcp_for(host)
  local ok = probe:bind(host or "127.0.0.1", port)
  probe:close()
  return ok ~= nil
end

-- free_port([count [, host]]): the first of `count` (default 1) consecutive ports nothing is
-- bound to now on 127.0.0.1 (or on `host`, "::1" for a server on IPv6), for a server started
-- right after. They lie below the system's range for ephemeral
-- ports (32768 and up): a port found free there may go to the next outgoing connection or
-- bind to port 0 of any process (other tests run at the same time) before the server binds it.
-- Where to start looking comes from the system's own random pick of an ephemeral port, so
-- that processes running at once start at different places.
-- Ports handed out before are never handed out again by the same process: a server given
-- several (nginx with one per role, an FTP server's control port and passive range) would
-- otherwise be able to get one twice, none being bound yet; nginx then merges the two listens
-- into one, and a plain-text port answers with another block's certificate.
local LOWEST, HIGHEST = 20000, 32767
local given = {}
function M.free_port(count, host)
  count = count or 1
  local probe = assert(socket.tcp())
  assert(probe:bind("127.0.0.1", 0))
  local _, start = probe:getsockname()
  probe:close()
  local span = HIGHEST - LOWEST + 2 - count
  for step = 0, 999 do
    local first = LOWEST + (start * 7919 + step * 104729) % span
    local free = true
    for port = first, first + count - 1 do
      if given[port] or not bindable(port, host) then
        free = false
        break
      end
    end
    if free then
      for port = first, first + count - 1 do given[port] = true end
      return first
    end
  end
  error("no " .. count .. " free ports found")
end

-- os.execute's success, as lua5.1 (0) and LuaJIT built with 5.2 extensions (true) report it.
local function succeeds(command)
  local status = os.execute(command)
  return status == 0 or status == true
end

-- against(title, missing, body), made from the test file's own describe and pending (busted
-- gives them to the file, not to the modules it loads): declares the tests of `body` (a
-- describe block) against a server, or, where `missing` says why the server cannot run here,
-- one pending test that says so.
function M.against(describe, pending)
  return function(title, missing, body)
    if missing then
      describe(title, function() pending(missing) end)
    else
      describe(title, body)
    end
  end
end

-- True when `path` names an executable file.
function M.has_program(path) return succeeds("test -x " .. shell_quote(path)) end

-- True when a Python module imports under Debian's interpreter: has_python_module("aiosmtpd").
function M.has_python_module(name)
  return succeeds(shell_quote(M.python) .. " -c " .. shell_quote("import " .. name) .. " 2>/dev/null")
end

-- Part of the message daemon.start raises when another process holds the server's port.
M.taken = "was taken by another process before the server bound it"

-- start_on_free_ports(count, start[, host]): calls start(first) with the first of `count`
-- free ports (see free_port) and returns what it returns; when another process took a port
-- in between (the server then fails to bind it), tries again on other ports.
function M.start_on_free_ports(count, start, host)
  for attempt = 1, 5 do
    local first = M.free_port(count, host)
    local ok, result = pcall(start, first)
    if ok then return result end
    if attempt == 5 or not tostring(result):find(M.taken, 1, true) then error(result, 2) end
  end
end

-- serve(argv_for, options): daemon.start on a free port, argv_for(port) giving the command;
-- started again on another port should another process take it first. The server's port is
-- server.port.
function M.serve(argv_for, options)
  return M.start_on_free_ports(1, function(port)
    return M.start(argv_for(port), port, options)
  end, options and options.host)
end

local function connects(port, host)
  local probe = tcp_for(host)
  probe:settimeout(0.2)
  local ok = probe:connect(host or "127.0.0.1", port)
  probe:close()
  return ok ~= nil
end

-- A process's state letter and parent's PID from /proc, or nil once it is gone.
local function process_state(pid)
  local file = io.open("/proc/" .. pid .. "/stat", "rb")
  if not file then return nil end
  local text = file:read("*a") or ""
  file:close()
  local state, parent = text:match("^%d+ %b() (%S+) (%d+)")
  return state, tonumber(parent)
end

local function running(pid)
  local state = process_state(pid)
  return state ~= nil and state ~= "Z" and state ~= "X"
end

-- The PIDs of the processes listening on each TCP port, as ss reports them (nothing where it
-- cannot tell): { [port] = { pid, ... } }.
local function listeners()
  local by_port = {}
  local pipe = io.popen("env -u LD_PRELOAD ss -Hltnp 2>/dev/null")
  if not pipe then return by_port end
  for line in pipe:lines() do
    local port = tonumber(line:match("^%S+%s+%S+%s+%S+%s+%S*:(%d+)%s"))
    if port then
      by_port[port] = by_port[port] or {}
      for pid in line:gmatch("pid=(%d+)") do table.insert(by_port[port], tonumber(pid)) end
    end
  end
  pipe:close()
  return by_port
end

-- The first of `ports` whose listener is neither `pid` nor a child of it (the server runs under
-- `timeout`), where ss tells whose it is. A port found free may be bound by another process
-- before the server binds it; the server then fails, and a test must not talk to the other one.
local function foreign_port(pid, ports)
  local by_port = listeners()
  for _, port in ipairs(ports) do
    local pids = by_port[port] or {}
    local ours = #pids == 0
    for _, listener in ipairs(pids) do
      if listener == pid or select(2, process_state(listener)) == pid then ours = true end
    end
    if not ours then return port end
  end
end

-- Starts argv (a list of words) in the background, its output in a log file, and waits until
-- 127.0.0.1:port accepts connections. options: seconds (lifetime, default 120), wait (start
-- limit, default 10), cwd, ours (the server runs our own modules), host (the address to wait
-- for in place of 127.0.0.1, "::1" for a server on IPv6), also (a list of more ports the
-- server listens on, each waited for too). Every port waited for must be the server's own
-- listener (see foreign_port). Returns a server with
-- stop() and log(); raises with the log when the server does not come up.
function M.start(argv, port, options)
  options = options or {}
  local words = {}
  for i, word in ipairs(argv) do words[i] = shell_quote(word) end
  local log = os.tmpname()
  -- The sanitizer runtime preloaded into the tests' interpreter is not the server's: some
  -- programs (Python's crypt module, for one) crash with it. A server that runs our own
  -- modules (options.ours) keeps it, as they need it.
  local command = string.format("%sexec %stimeout %d %s >%s 2>&1 </dev/null",
    options.cwd and ("cd " .. shell_quote(options.cwd) .. " && ") or "",
    options.ours and "" or "env -u LD_PRELOAD ",
    options.seconds or 120, table.concat(words, " "), shell_quote(log))
  local pipe = assert(io.popen("sh -c " .. shell_quote(command) .. " & echo $!"))
  local pid = tonumber(pipe:read("*l"))
  pipe:close()
  assert(pid, "server did not start")
  local server = { pid = pid, port = port }

  function server.log()
    local file = io.open(log, "rb")
    if not file then return "" end
    local text = file:read("*a")
    file:close()
    return text
  end

  -- Asks the server to end and waits as long as it takes, up to a second, before killing it.
  -- Its process is no child of ours (the shell that started it has ended) and may stay a
  -- zombie for good where nothing reaps orphans: gone or a zombie, it has ended.
  function server.stop()
    if server.pid then
      os.execute("kill " .. server.pid .. " 2>/dev/null")
      local limit = socket.gettime() + 1
      while running(server.pid) and socket.gettime() < limit do socket.sleep(0.01) end
      if running(server.pid) then os.execute("kill -9 " .. server.pid .. " 2>/dev/null") end
      server.pid = nil
      os.remove(log)
    end
  end

  local deadline = socket.gettime() + (options.wait or 10)
  local function give_up(why)
    local text = server.log()
    -- A server that could not bind its port says so in its log (nginx, Python).
    if text:lower():find("address already in use", 1, true) and not why:find(M.taken, 1, true) then
      why = why .. " (port " .. M.taken .. ")"
    end
    server.stop()
    error(why .. ":\n" .. text, 3)
  end
  local ports = { port }
  for _, other in ipairs(options.also or {}) do ports[#ports + 1] = other end
  local waiting = 1
  while true do
    while ports[waiting] and connects(ports[waiting], options.host) do waiting = waiting + 1 end
    if not ports[waiting] then
      local foreign = foreign_port(pid, ports)
      if foreign then give_up("port " .. foreign .. " " .. M.taken) end
      break
    end
    if not running(pid) then give_up("server on port " .. port .. " ended before it came up") end
    if socket.gettime() > deadline then give_up("server on port " .. port .. " did not come up") end
    socket.sleep(0.05)
  end
  return server
end

return M

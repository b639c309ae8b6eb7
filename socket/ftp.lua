-- socket.ftp: an FTP client. A control connection (socket.tp) carries the login, the transfer
-- type and the transfer commands; each transfer opens a data connection of its own, either to
-- the server (passive mode, "pasv") or from it to a socket we listen on (active mode, "port").
-- put, get and command run a whole exchange on a connection of their own, given an "ftp" URL
-- or a request table, and return nil and a message on any failure. With tls = true the session
-- is explicit FTPS: AUTH TLS before the login, PBSZ 0 and PROT P, and every data connection
-- under TLS too, resuming the control connection's session.
local error, getmetatable, ipairs, pairs, select, setmetatable, tonumber, tostring, type = error,
  getmetatable, ipairs, pairs, select, setmetatable, tonumber, tostring, type
local math_floor, math_max, math_min = math.floor, math.max, math.min
local string_find, string_format, string_gsub, string_match =
  string.find, string.format, string.gsub, string.match
local table_concat = table.concat
local socket = require("socket")
-- socket.core required on its own holds the entry "socket" without the layer loaded here
if not socket.sourcet then package.loaded.socket = nil; socket = require("socket") end
local url = require("socket.url")
local deadlines = require("socket.deadline")
local expiry, check_deadline = deadlines.expiry, deadlines.check
local tp = require("socket.tp")
local ltn12 = require("ltn12")

-- Settings, read at each use so that a caller can change them.
local ftp = {
  TIMEOUT = 60, -- seconds: control connection, data connections, listening socket
  PORT = 21,
  USER = "ftp",
  PASSWORD = "anonymous@example.org", -- anonymous FTP asks for an e-mail address
  BLOCKSIZE = 65536, -- bytes: what a data connection moves at a time
}

-- How long a failed upload waits for the server to say why on the control connection. A server
-- that refuses the data (a full disk, a quota) closes the data connection and replies with the
-- reason; that reply tells the caller more than the socket's "closed".
local REASON_WAIT = 1

local methods = {}
local metatable = { __index = methods }

-- Opens the control connection; raises (as a protected caller expects) when it fails. With
-- `deadline` (seconds from now), the control connection, every data connection and the
-- listening socket end each wait by then and fail past it with "timeout": `expires` holds
-- the time.
--
-- With `tls` true, greet secures the session (see methods:secure); `tlsparams` are socket.tls's
-- parameters, the server's name being the name its certificate must carry unless they give
-- another.
function ftp.open(server, port, create, deadline, tls, tlsparams)
  check_deadline(deadline)
  if tlsparams ~= nil and type(tlsparams) ~= "table" then
    error("bad argument #6 to 'open' (table expected, got " .. type(tlsparams) .. ")", 2)
  end
  local expires = expiry(deadline)
  local control = socket.try(tp.connect(server, port or ftp.PORT, ftp.TIMEOUT, create,
    expires and math_max(expires - socket.gettime(), 0)))
  local params
  if tls then
    params = {}
    for key, value in pairs(tlsparams or {}) do params[key] = value end
    if params.servername == nil then params.servername = server end
  end
  local f = setmetatable({ tp = control, expires = expires, tlsparams = params }, metatable)
  -- Every failure inside a method closes the whole object on its way out.
  f.try = socket.newtry(function() f:close() end)
  return f
end

local function is_preliminary(code) return string_find(code, "1..") ~= nil end

-- A socket of the session, bound by its deadline when it has one.
local function bound(self, sock)
  if self.expires then return socket.bounded(sock, self.expires) end
  return sock
end

-- REASON_WAIT, cut to what is left before the session's deadline.
local function reason_wait(self)
  if not self.expires then return REASON_WAIT end
  return math_max(math_min(REASON_WAIT, self.expires - socket.gettime()), 0)
end

function methods:greet()
  local code = self.try(self.tp:check({ "1..", "2.." }))
  if is_preliminary(code) then self.try(self.tp:check("2..")) end
  if self.tlsparams then self:secure() end
  return 1
end

-- Explicit FTPS: AUTH TLS and the handshake on the control connection, before the login; then
-- PBSZ 0 and PROT P, which put the data connections under TLS as well.
function methods:secure()
  self.try(self.tp:command("auth", "TLS"))
  self.try(self.tp:check(234))
  self.try(self.tp:starttls(self.tlsparams))
  self.try(self.tp:command("pbsz", "0"))
  self.try(self.tp:check("2.."))
  self.try(self.tp:command("prot", "P"))
  self.try(self.tp:check("2.."))
  return 1
end

-- TLS over the data connection just made, resuming the control connection's session (servers
-- may insist that both belong to one client).
local function secure_data(self)
  local tls = require("socket.tls")
  local params = { resume = self.tp.raw }
  for key, value in pairs(self.tlsparams) do params[key] = value end
  local conn = self.try(tls.wrap(self.data_raw, params))
  self.data_raw, self.data = conn, bound(self, conn)
  if self.expires then conn:settimeout(math_max(self.expires - socket.gettime(), 0), "t") end
  self.try(conn:handshake())
end

function methods:login(user, password)
  self.try(self.tp:command("user", user or ftp.USER))
  local code = self.try(self.tp:check({ "2..", 331 }))
  if code == 331 then
    self.try(self.tp:command("pass", password or ftp.PASSWORD))
    self.try(self.tp:check("2.."))
  end
  return 1
end

function methods:type(kind)
  self.try(self.tp:command("type", kind))
  self.try(self.tp:check(200))
  return 1
end

function methods:cwd(dir)
  self.try(self.tp:command("cwd", dir))
  self.try(self.tp:check(250))
  return 1
end

local PASV_NUMBERS = "(%d+)%D(%d+)%D(%d+)%D(%d+)%D(%d+)%D(%d+)"

-- The six numbers of a PASV reply, or nothing when the reply has none or one is not a byte.
local function pasv_numbers(reply)
  local numbers = { string_match(reply, PASV_NUMBERS) }
  if not numbers[1] then return nil end
  for i = 1, 6 do
    local n = tonumber(numbers[i])
    if n > 255 then return nil end
    numbers[i] = n
  end
  return numbers
end

-- Whether the control connection runs over IPv6, where PASV and PORT cannot name addresses
-- and their extended forms EPSV and EPRT take over.
local function over_ipv6(self)
  local _, _, family = self.tp:getcontrol():getpeername()
  return family == "inet6"
end

-- The port of an EPSV reply: "(|||port|)", any printable delimiter in place of "|".
local function epsv_port(reply)
  local d, port = string_match(reply, "%(([!-~])%1%1(%d+)%1%)")
  port = d and tonumber(port)
  if port and port > 0 and port < 65536 then return port end
  return nil
end

-- Returns the address and port the server announced. The data connection itself goes to the
-- control connection's peer (see pasvconnect), whatever address the reply names.
function methods:pasv()
  if over_ipv6(self) then
    self.try(self.tp:command("epsv"))
    local _, reply = self.try(self.tp:check("2.."))
    local port = self.try(epsv_port(reply), reply)
    self.pasvt = { ip = (self.try(self.tp:getcontrol():getpeername())), port = port }
  else
    self.try(self.tp:command("pasv"))
    local _, reply = self.try(self.tp:check("2.."))
    local n = self.try(pasv_numbers(reply), reply)
    self.pasvt = {
      ip = string_format("%d.%d.%d.%d", n[1], n[2], n[3], n[4]),
      port = n[5] * 256 + n[6],
    }
  end
  if self.server then
    self.server:close()
    self.server = nil
  end
  return self.pasvt.ip, self.pasvt.port
end

-- Announces where the server is to connect for the next transfer. Without an address, a socket
-- listening on the control connection's local address (on a port the system picks) is made for
-- it; with one, the address and port are announced as given.
function methods:port(ip, port)
  self.pasvt = nil
  if not ip then
    ip = self.try(self.tp:getcontrol():getsockname())
    if self.server then self.server:close() end
    self.server = bound(self, self.try(socket.bind(ip, 0)))
    ip, port = self.try(self.server:getsockname())
    self.try(self.server:settimeout(ftp.TIMEOUT))
  end
  if string_find(ip, ":", 1, true) then
    self.try(self.tp:command("eprt", string_format("|2|%s|%d|", ip, port)))
  else
    local low = port % 256
    local high = (port - low) / 256
    local argument = string_gsub(string_format("%s,%d,%d", ip, high, low), "%.", ",")
    self.try(self.tp:command("port", argument))
  end
  self.try(self.tp:check("2.."))
  return 1
end

-- The data connection goes to the host we hold the control connection with, at the announced
-- port: a PASV reply must not be able to point the client at a third host.
function methods:pasvconnect()
  local host, _, family = self.try(self.tp:getcontrol():getpeername())
  self.data_raw = self.try(family == "inet6" and socket.tcp6() or socket.tcp())
  self.data = bound(self, self.data_raw)
  self.try(self.data:settimeout(ftp.TIMEOUT))
  self.try(self.data:connect(host, self.pasvt.port))
end

-- Takes the server's data connection. Connections from any host other than the control
-- connection's peer are closed unheard: whoever reaches the listening socket first must not be
-- able to take an upload or feed a download.
function methods:portconnect()
  local expected = self.try(self.tp:getcontrol():getpeername())
  self.try(self.server:settimeout(ftp.TIMEOUT))
  local deadline = socket.gettime() + ftp.TIMEOUT
  while true do
    local data = self.try(self.server:accept())
    if data:getpeername() == expected then
      self.data_raw, self.data = data, bound(self, data)
      break
    end
    data:close()
    self.try(socket.gettime() < deadline, "timeout")
  end
  self.try(self.data:settimeout(ftp.TIMEOUT))
end

-- The argument of the transfer command: the given one, else the URL path relative to the
-- login directory (one leading "/" or "\" dropped, then unescaped). nil means none.
local function transfer_argument(t)
  local argument = t.argument
  if not argument then
    argument = (url.unescape((string_gsub(t.path or "", "^[/\\]", ""))))
  end
  if argument == "" then return nil end
  return argument
end

-- Sends the transfer command (t.command, else `command`) with the data connection in place
-- as each mode needs it: passive mode connects before the command, active mode accepts the
-- server's connection once the command was answered. Returns the answer's code.
local function start_transfer(self, t, command, accepted)
  self.try(self.pasvt or self.server, "need port or pasv first")
  local passive = self.pasvt ~= nil
  if passive then self:pasvconnect() end
  self.try(self.tp:command(t.command or command, transfer_argument(t)))
  local code = self.try(self.tp:check(accepted))
  if not passive then self:portconnect() end
  if self.tlsparams then secure_data(self) end
  return code
end

-- The sink of an upload. Chunks are gathered into blocks of at least ftp.BLOCKSIZE bytes, each
-- sent with one send: a source of small chunks would otherwise cost a system call per chunk.
-- Before each block goes out the control connection is polled, and a reply found there is
-- handed to on_reply, so that a refusal the server sends meanwhile ends the upload before more
-- data is sent. At the end of the data the rest goes out and the connection is closed, which
-- tells the server that the file is complete. When the source failed instead, the connection
-- is reset: a plain close would have the server take what it got for the whole file.
-- failed() tells whether a send failed.
--
-- Under TLS (secure) the end of the data is close_notify, and the connection closes only once
-- the server has closed its side: data the server sent and we never read (TLS 1.3's session
-- tickets, which may come late) would otherwise reach a closed socket, whose reset can make
-- the server's system drop the end of the upload.
local function finish_secure(data)
  data:shutdown("send")
  data:receive("*a")
end

local function upload_sink(data, control, on_reply, secure)
  local watched, pending, count, size, failed = { control }, {}, 0, 0, false
  -- A plain TCP connection sends the gathered chunks as they are (sendv), without joining
  -- them into one string first; a TLS one gets the joined block.
  local gathers = not secure and data.sendv ~= nil
  local function flush()
    if socket.select(watched, nil, 0)[control] then on_reply() end
    local ok, err
    if gathers and count > 1 then
      ok, err = data:sendv(pending, count)
    else
      local block = pending[1]
      if count > 1 then block = table_concat(pending, "", 1, count) end
      ok, err = data:send(block)
    end
    count, size = 0, 0 -- the table is filled again from the start; what it held stays unread
    if not ok then failed = true end
    return ok, err
  end
  local function sink(chunk, source_err)
    if chunk == nil and source_err then
      data:setoption("linger", { on = true, timeout = 0 })
      data:close()
      return 1
    end
    if chunk == nil then
      if count > 0 then
        local ok, err = flush()
        if not ok then return nil, err end
      end
      if secure then finish_secure(data) end
      data:close()
      return 1
    end
    if chunk == "" then return 1 end
    count, size = count + 1, size + #chunk
    pending[count] = chunk
    if size >= ftp.BLOCKSIZE then return flush() end
    return 1
  end
  -- A file source of ltn12 on a plain TCP connection, pumped with the default step: each block
  -- the sink would gather goes from the file to the connection in one native call
  -- (ltn12.pump.socket), the control connection polled before each as flush polls it. Returns
  -- true and what pump.all would return; false when the source, the step or the connection is
  -- not one for it, before or after some blocks went out (the sink goes on from there, as it
  -- would from the start).
  local function pump_file(src, step)
    if secure or type(ftp.BLOCKSIZE) ~= "number" then return false end
    while true do
      if socket.select(watched, nil, 0)[control] then on_reply() end
      local moved, err = ltn12.pump.socket(src, data, ftp.BLOCKSIZE, step)
      if moved == nil and err == nil then return false end
      if moved == 0 then return true, sink(nil) end
      if moved == false then
        sink(nil, err)
        return true, nil, err
      end
      if moved == nil then
        failed = true
        return true, nil, err
      end
    end
  end
  return sink, function() return failed end, pump_file
end

-- Uploads sendt.source over a data connection; returns the bytes sent. A reply that arrives
-- during the upload must be a success; a refusal ends the upload with the server's reply.
function methods:send(sendt)
  local code = start_transfer(self, sendt, "stor", { "2..", "1.." })
  local control = self.tp
  local sink, failed, pump_file = upload_sink(self.data, control, function()
    code = self.try(control:check("2.."))
  end, self.tlsparams ~= nil)
  local step = sendt.step or ltn12.pump.step
  local done, ok, err = pump_file(sendt.source, step)
  if not done then ok, err = ltn12.pump.all(sendt.source, sink, step) end
  if not ok then
    -- A server that refuses the data closes the data connection and says why on the
    -- control connection; its reply tells more than the socket's "closed".
    if failed() and socket.select({ control }, nil, reason_wait(self))[control] then
      local accepted, reply = control:check("2..")
      if not accepted and reply then err = reply end
    end
    self.try(nil, err)
  end
  if is_preliminary(code) then self.try(control:check("2..")) end
  self.data:close()
  local _, sent = self.data:getstats()
  self.data = nil
  return sent
end

-- The data of a download, until the server closes the connection, in chunks of ftp.BLOCKSIZE
-- bytes (read at each call); like socket's "until-closed" source, whose blocks are sized for
-- messages rather than files. The last chunk is what came before the close, possibly "".
-- Under TLS the end counts only with close_notify: a connection cut without it may be an
-- attacker's, and the file would end short.
local function download_source(data, secure)
  local done = false
  return function()
    if done then return nil end
    local chunk, err, partial = data:receive(ftp.BLOCKSIZE)
    if chunk then return chunk end
    if err ~= "closed" then return nil, err end
    if secure and not data:closenotified() then return nil, "closed" end
    data:close()
    done = true
    return partial
  end
end

-- Downloads into recvt.sink over a data connection until the server closes it; returns 1.
function methods:receive(recvt)
  local code = start_transfer(self, recvt, "retr", { "1..", "2.." })
  self.try(ltn12.pump.all(download_source(self.data, self.tlsparams ~= nil), recvt.sink,
    recvt.step or ltn12.pump.step))
  if is_preliminary(code) then self.try(self.tp:check("2..")) end
  self.data:close()
  self.data = nil
  return 1
end

function methods:quit()
  self.try(self.tp:command("quit"))
  self.try(self.tp:check("2.."))
  return 1
end

function methods:close()
  if self.data then
    self.data:close()
    self.data = nil
  end
  if self.server then
    self.server:close()
    self.server = nil
  end
  return self.tp:close()
end

-----------------------------------------------------------------------------
-- Requests
-----------------------------------------------------------------------------

-- A request table's url, parsed, with the table's own fields laid over it.
local function request_from(t)
  if not t.url then return t end
  local parsed = socket.try(url.parse(t.url))
  for k, v in pairs(t) do parsed[k] = v end
  return parsed
end

-- A port from a URL is text: digits, or empty for the default.
local function request_port(port)
  if port == nil or port == "" then return nil end
  local n = tonumber(port)
  socket.try(n and n >= 1 and n <= 65535 and n == math_floor(n),
    "invalid port '" .. tostring(port) .. "'")
  return n
end

-- Text that ends up in a command line must not hold a line break of its own: it would end the
-- line early and let the rest reach the server as a command of its own. Checked before the
-- request connects, so that nothing at all is sent.
local function refuse_line_breaks(fields)
  for name, value in pairs(fields) do
    if type(value) == "string" and string_find(value, "[\r\n]") then
      socket.try(nil, "invalid " .. name .. ": line break in " .. name)
    end
  end
end

-- Checks a request and opens, greets and logs in; returns the logged-in object. The deadline
-- counts from here.
local function start(t, check_fields)
  local expires = expiry(t.deadline)
  socket.try(t.host, "missing hostname")
  local port = request_port(t.port)
  check_fields.user = t.user or ftp.USER
  check_fields.password = t.password or ftp.PASSWORD
  refuse_line_breaks(check_fields)
  local f = ftp.open(t.host, port, t.create, expires and math_max(expires - socket.gettime(), 0),
    t.tls, t.tlsparams)
  f:greet()
  f:login(t.user, t.password)
  return f
end

-- An upload (method "send", needing a source) or a download ("receive", needing a sink) in
-- passive mode; returns what the method returned and what closing returned.
local function transfer_request(t, method, needs)
  t = request_from(t)
  socket.try(t[needs], "missing " .. needs)
  local f = start(t, { type = t.type, argument = transfer_argument(t), command = t.command })
  if t.type then f:type(t.type) end
  f:pasv()
  local result = f[method](f, t)
  -- The transfer's final reply was a success: a goodbye that fails (a reply cut off, a
  -- connection gone, the deadline run out) must not make the caller believe otherwise and
  -- transfer again.
  if f.tp:command("quit") then f.tp:check("2..") end
  return result, f:close()
end

local function put_request(putt)
  return (transfer_request(putt, "send", "source"))
end

local function get_request(gett)
  local _, closed = transfer_request(gett, "receive", "sink")
  return closed
end

local function command_request(cmdt)
  cmdt = request_from(cmdt)
  socket.try(cmdt.host, "missing hostname")
  socket.try(cmdt.command, "missing command")
  local f = start(cmdt, { command = cmdt.command, argument = cmdt.argument })
  f.try(f.tp:command(cmdt.command, cmdt.argument))
  if cmdt.check then f.try(f.tp:check(cmdt.check)) end
  f:quit()
  return f:close()
end

local default = { path = "/", scheme = "ftp" }

-- The request of a string form: the URL with its defaults, checked; ";type=a" or ";type=i"
-- gives the transfer type.
local function parse(u)
  local t = socket.try(url.parse(u, default))
  socket.try(t.scheme == "ftp", "wrong scheme '" .. t.scheme .. "'")
  socket.try(t.host, "missing hostname")
  if t.params then
    local kind = string_match(t.params, "^type=(.)$")
    socket.try(kind, "invalid params '" .. t.params .. "'")
    socket.try(kind == "a" or kind == "i", "invalid type '" .. kind .. "'")
    t.type = kind
  end
  return t
end

local protected_put = socket.protect(function(putt, body)
  if type(putt) ~= "string" then return put_request(putt) end
  local t = parse(putt)
  socket.try(type(body) == "string", "missing body")
  t.source = ltn12.source.string(body)
  return put_request(t)
end)

local protected_get = socket.protect(function(gett)
  if type(gett) ~= "string" then return get_request(gett) end
  local t = parse(gett)
  local chunks = {}
  t.sink = ltn12.sink.table(chunks)
  get_request(t)
  return table_concat(chunks)
end)

local protected_command = socket.protect(function(cmdt)
  return command_request(cmdt)
end)

-- Misuse is raised at the caller, in the interpreter's own words, before anything is tried: a
-- request that is neither a URL nor a table (a table only for command), or a field of the
-- table that cannot be called. What the server or the URL refuses comes back as nil and a
-- message.
local function is_callable(value)
  if type(value) == "function" then return true end
  local mt = getmetatable(value)
  return type(mt) == "table" and mt.__call ~= nil
end

local function check_request(name, count, request, url_too)
  local kind = type(request)
  if kind == "table" then
    if request.url ~= nil and type(request.url) ~= "string" then
      error(string_format("bad argument #1 to '%s' (field 'url': string expected, got %s)", name,
        type(request.url)), 3)
    end
    for _, field in ipairs({ "source", "sink", "step", "create" }) do
      local value = request[field]
      if value ~= nil and not is_callable(value) then
        error(string_format("bad argument #1 to '%s' (field '%s': function expected, got %s)",
          name, field, type(value)), 3)
      end
    end
    if request.tlsparams ~= nil and type(request.tlsparams) ~= "table" then
      error(string_format("bad argument #1 to '%s' (field 'tlsparams': table expected, got %s)",
        name, type(request.tlsparams)), 3)
    end
    if request.deadline ~= nil and type(request.deadline) ~= "number" then
      error(string_format("bad argument #1 to '%s' (field 'deadline': number expected, got %s)",
        name, type(request.deadline)), 3)
    end
  elseif not (url_too and kind == "string") then
    error(string_format("bad argument #1 to '%s' (%s expected, got %s)", name,
      url_too and "string or table" or "table", count == 0 and "no value" or kind), 3)
  end
end

function ftp.put(...)
  check_request("put", select("#", ...), (...), true)
  return protected_put(...)
end

function ftp.get(...)
  check_request("get", select("#", ...), (...), true)
  return protected_get(...)
end

function ftp.command(...)
  check_request("command", select("#", ...), (...), false)
  return protected_command(...)
end

package.loaded["socket.ftp"] = ftp
return ftp

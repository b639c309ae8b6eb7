-- socket.smtp: sends mail over SMTP (EHLO, STARTTLS or TLS from the first byte, AUTH LOGIN or
-- PLAIN, MAIL, RCPT, DATA, QUIT) and
-- composes MIME messages (headers, string or streamed bodies, multipart bodies nested to any
-- depth) as sources of the stream library.
local error, ipairs, pairs, getmetatable, select, setmetatable, tostring, type =
  error, ipairs, pairs, getmetatable, select, setmetatable, tostring, type
local coroutine_create, coroutine_resume, coroutine_status, coroutine_yield =
  coroutine.create, coroutine.resume, coroutine.status, coroutine.yield
local string_find, string_format, string_lower = string.find, string.format, string.lower
local table_concat = table.concat
local math_max, math_random = math.max, math.random
local os_date, os_getenv = os.date, os.getenv
local socket = require("socket")
-- socket.core required on its own holds the entry "socket" without the layer loaded here
if not socket.sourcet then package.loaded.socket = nil; socket = require("socket") end
local tp = require("socket.tp")
local ltn12 = require("ltn12")
local mime = require("mime")

local LOCALHOST = "localhost"

local smtp = {
  TIMEOUT = 60,
  SERVER = LOCALHOST,
  PORT = 25,
  TLSPORT = 465,  -- the port of TLS from the first byte (tls = "implicit")
  DOMAIN = os_getenv("SERVER_NAME") or LOCALHOST,
  ZONE = "-0000",
}

-----------------------------------------------------------------------------
-- What callers put on a command line
-----------------------------------------------------------------------------
-- A CR or LF in an address or the greeting's domain would end the command line early and let
-- the rest be read as commands of its own; a NUL in a credential would shift the fields of
-- PLAIN's "\0user\0password". Both are refused before anything is sent.
local function line_break_in(value)
  return string_find(value, "[\r\n]") ~= nil
end

local function text_problem(value, what)
  if type(value) ~= "string" then return "missing or invalid " .. what end
  if line_break_in(value) then return "line break in " .. what end
  return nil
end

local function credential_problem(value, what)
  local problem = text_problem(value, what)
  if problem then return problem end
  if string_find(value, "\0", 1, true) then return "zero byte in " .. what end
  return nil
end

-----------------------------------------------------------------------------
-- The client object
-----------------------------------------------------------------------------
local methods = {}
local metatable = { __index = methods }

local function ehlo(self, domain)
  self.try(self.tp:command("EHLO", domain or smtp.DOMAIN))
  local _, extensions = self.try(self.tp:check("2.."))
  return extensions
end

-- Reads the greeting, then sends EHLO; returns the EHLO reply text (the extension list). On a
-- connection opened with tls = "starttls", STARTTLS follows, and EHLO again inside TLS, whose
-- extension list is the one returned: nothing the server said before TLS counts.
function methods:greet(domain)
  self.try(self.tp:check("2.."))
  local extensions = ehlo(self, domain)
  if self.tls == "starttls" then
    self:starttls(extensions)
    extensions = ehlo(self, domain)
  end
  return extensions
end

-- STARTTLS, when the extension list offers it; without it the mail fails here, before
-- anything else is sent (a client that asked for TLS never goes on in plain text).
function methods:starttls(extensions)
  if not string_find(extensions or "", "[%- ]STARTTLS") then self.try(nil, "STARTTLS not offered") end
  self.try(self.tp:command("STARTTLS"))
  self.try(self.tp:check("2.."))
  self.try(self.tp:starttls(self.tlsparams))
  return 1
end

function methods:mail(from)
  self.try(self.tp:command("MAIL", "FROM:" .. from))
  return self.try(self.tp:check("2.."))
end

function methods:rcpt(to)
  self.try(self.tp:command("RCPT", "TO:" .. to))
  return self.try(self.tp:check("2.."))
end

-- The message goes out in writes of up to this many bytes.
local DATA_WRITE = 65536

-- Puts src's next chunks into pieces[1 .. n] until they hold `limit` bytes or the data ends,
-- the end-of-data line then the last piece. Returns n, whether the data ended and whether
-- every piece is a string; or nil and the message when src failed.
local function take_pieces(src, pieces, limit)
  local n, size, strings = 0, 0, true
  repeat
    local chunk, err = src()
    local ended = chunk == nil
    if ended then
      if err ~= nil then return nil, err end
      chunk = "\r\n.\r\n"
    end
    n = n + 1
    pieces[n] = chunk
    size = size + #chunk
    if type(chunk) ~= "string" then strings = false end
    if ended then return n, true, strings end
  until size >= limit
  return n, false, strings
end

-- A source of src's data gathered into pieces of at least `limit` bytes (but the last), the
-- end-of-data line appended to the last one: a composed message comes in many small pieces
-- (header blocks, delimiters), and each would otherwise be a write, and a segment, of its
-- own. When src fails, the end-of-data line is never produced.
local function gathered(src, limit)
  local ended = false
  return function()
    if ended then return nil end
    local pieces = {}
    local n, last = take_pieces(src, pieces, limit)
    if not n then return nil, last end
    ended = last
    if n == 1 then return pieces[1] end
    return table_concat(pieces, "", 1, n)
  end
end

-- Sources, sinks and steps may be functions or tables callable through __call.
local function is_callable(value)
  if type(value) == "function" then return true end
  local mt = getmetatable(value)
  return type(mt) == "table" and mt.__call ~= nil
end

-- The pieces `gathered` would join, sent as they are with one sendv each gathering (c has
-- sendv: a TCP connection); what they would have been joined into goes out byte for byte.
-- Returns what pumping `gathered` into c would: 1, or nil and the source's or the connection's
-- message. A piece that is not a string goes the way of `gathered`, so that it fails alike.
local function send_gathered(c, src, limit)
  local pieces = {}
  local ended = false
  while not ended do
    local n, last, strings = take_pieces(src, pieces, limit)
    if not n then return nil, last end
    ended = last
    local ok, err
    if n == 1 then
      ok, err = c:send(pieces[1])
    elseif strings then
      ok, err = c:sendv(pieces, n)
    else
      ok, err = c:send(table_concat(pieces, "", 1, n))
    end
    if not ok then return nil, err end
  end
  return 1
end

-- The default step, as ltn12 had it when this module loaded: with it, pumping is only moving
-- the chunks, which send_gathered does without a pump.
local default_step = ltn12.pump.step

-- Streams the message after DATA and ends it with the end-of-data line. That line goes out
-- only once the whole source did: a source that fails closes the connection instead, and the
-- server drops the partial message rather than taking it for a complete one.
function methods:data(src, step)
  self.try(self.tp:command("DATA"))
  self.try(self.tp:check("3.."))
  local c = self.tp:getcontrol()
  if (step or ltn12.pump.step) == default_step and c.sendv and is_callable(src) then
    self.try(send_gathered(c, src, DATA_WRITE))
  else
    self.try(self.tp:source(gathered(src, DATA_WRITE), step))
  end
  return self.try(self.tp:check("2.."))
end

function methods:quit()
  self.try(self.tp:command("QUIT"))
  return self.try(self.tp:check("2.."))
end

function methods:close()
  return self.tp:close()
end

-- Raises through the object's try (closing it) before AUTH when a credential is unusable.
local function check_credentials(self, user, password)
  local problem = credential_problem(user, "user name") or credential_problem(password, "password")
  if problem then self.try(nil, problem) end
end

function methods:login(user, password)
  check_credentials(self, user, password)
  self.try(self.tp:command("AUTH", "LOGIN"))
  self.try(self.tp:check("3.."))
  self.try(self.tp:command(mime.b64(user)))
  self.try(self.tp:check("3.."))
  self.try(self.tp:command(mime.b64(password)))
  return self.try(self.tp:check("2.."))
end

function methods:plain(user, password)
  check_credentials(self, user, password)
  self.try(self.tp:command("AUTH", "PLAIN " .. mime.b64("\0" .. user .. "\0" .. password)))
  return self.try(self.tp:check("2.."))
end

-- Authenticates when both credentials are given, with LOGIN when the server's extension list
-- offers it, else with PLAIN; returns 1 when there is nothing to do.
function methods:auth(user, password, ext)
  if not user or not password then return 1 end
  ext = ext or ""
  if string_find(ext, "AUTH[^\n]+LOGIN") then return self:login(user, password) end
  if string_find(ext, "AUTH[^\n]+PLAIN") then return self:plain(user, password) end
  self.try(nil, "authentication not supported")
end

-- MAIL, RCPT for every recipient (the first refusal ends the mail), then DATA with the
-- dot-stuffed message.
function methods:send(mailt)
  self:mail(mailt.from)
  local rcpt = mailt.rcpt
  if type(rcpt) == "table" then
    for _, to in ipairs(rcpt) do self:rcpt(to) end
  else
    self:rcpt(rcpt)
  end
  self:data(ltn12.source.chain(mailt.source, mime.stuff()), mailt.step)
end

local tls_modes = { starttls = true, implicit = true }

-- The TLS parameters of a session with `server`: the caller's, with the server's name as the
-- name its certificate must carry unless they give another.
local function tls_params_for(server, given)
  local params = {}
  for key, value in pairs(given or {}) do params[key] = value end
  if params.servername == nil then params.servername = server end
  return params
end

-- Misuse of tls and tlsparams is raised at the caller, before connecting.
local function check_tls(name, argument, tls, tlsparams)
  if tls ~= nil and not tls_modes[tls] then
    error(string_format("bad argument #%s to '%s' (tls must be \"starttls\" or \"implicit\")",
      argument, name), 3)
  end
  if tlsparams ~= nil and type(tlsparams) ~= "table" then
    error(string_format("bad argument #%s to '%s' (tlsparams: table expected, got %s)",
      argument, name, type(tlsparams)), 3)
  end
end

-- Connects to server:port (SERVER and PORT when absent) with the module's TIMEOUT; with
-- `deadline` (seconds from now; negative: none), the whole session must end by then (see
-- tp.connect). `tls` is nil, "starttls" (greet upgrades the connection) or "implicit" (TLS
-- from the first byte, on TLSPORT when no port is given); `tlsparams` are socket.tls's
-- parameters. A failure raises the connection's message through socket.try.
function smtp.open(server, port, create, deadline, tls, tlsparams)
  if deadline ~= nil and type(deadline) ~= "number" then
    error("bad argument #4 to 'open' (number expected, got " .. type(deadline) .. ")", 2)
  end
  check_tls("open", "5", tls, tlsparams)
  server = server or smtp.SERVER
  port = port or (tls == "implicit" and smtp.TLSPORT or smtp.PORT)
  local control = socket.try(tp.connect(server, port, smtp.TIMEOUT, create, deadline))
  -- Every exchange is a command and its reply, so holding small writes back buys nothing;
  -- the message itself goes out in steps of the stream buffer, and under Nagle's rule each
  -- step after the first would wait for the server's delayed acknowledgement.
  local c = control:getcontrol()
  if c.setoption then c:setoption("tcp-nodelay", true) end
  local s = setmetatable({ tp = control, tls = tls, tlsparams = tls and
    tls_params_for(server, tlsparams) }, metatable)
  s.try = socket.newtry(function() s:close() end)
  if tls == "implicit" then s.try(control:starttls(s.tlsparams)) end
  return s
end

-----------------------------------------------------------------------------
-- Sending a whole mail
-----------------------------------------------------------------------------
-- Everything of the mail table that reaches a command line, checked before connecting.
local function envelope_problem(mailt)
  local problem = text_problem(mailt.from, "sender")
  if problem then return problem end
  local rcpt = mailt.rcpt
  if type(rcpt) == "table" then
    for _, to in ipairs(rcpt) do
      problem = text_problem(to, "recipient")
      if problem then return problem end
    end
  else
    problem = text_problem(rcpt, "recipient")
    if problem then return problem end
  end
  problem = text_problem(mailt.domain or smtp.DOMAIN, "domain")
  if problem then return problem end
  if mailt.user and mailt.password then
    problem = credential_problem(mailt.user, "user name")
      or credential_problem(mailt.password, "password")
    if problem then return problem end
  end
  if not is_callable(mailt.source) then return "missing message source" end
  return nil
end

-- A source that gives `first` (already taken from src), then the rest of src. When src had
-- already ended, it is not asked again.
local function primed(first, src)
  local ended = first == nil
  return function()
    if first ~= nil then
      local chunk = first
      first = nil
      return chunk
    end
    if ended then return nil end
    return src()
  end
end

-- The message's first piece is taken before connecting, so a message that cannot be composed
-- (a header with a line break, a body that fails at once) fails before anything is sent. The
-- deadline counts from the call.
local function send_mail(mailt)
  local deadline = mailt.deadline
  local expires = deadline and deadline >= 0 and socket.gettime() + deadline
  local problem = envelope_problem(mailt)
  if problem then return nil, problem end
  local first, err = mailt.source()
  if first == nil and err ~= nil then return nil, err end
  local s = smtp.open(mailt.server, mailt.port, mailt.create,
    expires and math_max(expires - socket.gettime(), 0) or nil, mailt.tls, mailt.tlsparams)
  local extensions = s:greet(mailt.domain)
  s:auth(mailt.user, mailt.password, extensions)
  s:send({ from = mailt.from, rcpt = mailt.rcpt, source = primed(first, mailt.source),
    step = mailt.step })
  -- The server has taken the mail: a goodbye that fails (a reply cut off, a connection gone,
  -- the deadline run out) must not make the caller believe otherwise and send it again.
  if s.tp:command("QUIT") then s.tp:check("2..") end
  return s:close()
end

local protected_send = socket.protect(send_mail)

-- Misuse is raised at the caller, in the interpreter's own words; a failure of the mail or the
-- server comes back as nil and a message.
local function check_table(name, count, value)
  if type(value) ~= "table" then
    local got = count == 0 and "no value" or type(value)
    error(string_format("bad argument #1 to '%s' (table expected, got %s)", name, got), 3)
  end
end

function smtp.send(...)
  check_table("send", select("#", ...), (...))
  check_tls("send", "1", (...).tls, (...).tlsparams)
  local deadline = (...).deadline
  if deadline ~= nil and type(deadline) ~= "number" then
    error("bad argument #1 to 'send' (field 'deadline': number expected, got " .. type(deadline)
      .. ")", 2)
  end
  return protected_send(...)
end

-----------------------------------------------------------------------------
-- The message composer
-----------------------------------------------------------------------------
-- Header names and values end up as lines of the message: a CR or LF in either would start a
-- header (or the body) of the caller's choosing.
local function header_problem(name, value)
  if type(name) ~= "string" then return "invalid header name" end
  if line_break_in(name) then return "line break in header name" end
  local kind = type(value)
  if kind ~= "string" and kind ~= "number" then return "invalid value of header " .. name end
  if line_break_in(tostring(value)) then return "line break in header " .. name end
  return nil
end

local function headers_problem(headers)
  if headers == nil then return nil end
  if type(headers) ~= "table" then return "invalid header table" end
  for name, value in pairs(headers) do
    local problem = header_problem(name, value)
    if problem then return problem end
  end
  return nil
end

-- The first problem in the headers of a message and of all its parts, or nil.
local function message_problem(mesgt)
  local problem = headers_problem(mesgt.headers)
  if problem then return problem end
  local body = mesgt.body
  if type(body) == "table" then
    for _, part in ipairs(body) do
      if type(part) ~= "table" then return "invalid message part" end
      problem = message_problem(part)
      if problem then return problem end
    end
  end
  return nil
end

local function lower_headers(headers)
  local lower = {}
  if headers then
    for name, value in pairs(headers) do lower[string_lower(name)] = value end
  end
  return lower
end

-- The composer runs in a coroutine; a failure ends it by raising its message in a table,
-- which the message source turns into nil and the message.
local function fail(message)
  error({ message }, 0)
end

-- One piece: a line per header, then the empty line.
local function send_headers(headers)
  local pieces, n = {}, 0
  for name, value in pairs(headers) do
    local problem = header_problem(name, value)
    if problem then fail(problem) end
    pieces[n + 1], pieces[n + 2], pieces[n + 3], pieces[n + 4] = name, ": ", value, "\r\n"
    n = n + 4
  end
  pieces[n + 1] = "\r\n"
  coroutine_yield(table_concat(pieces))
end

-- Boundaries count up from 1 while the module is loaded, so two made in the same second with
-- the same random number still differ.
local seqno = 0

local function newboundary()
  seqno = seqno + 1
  return string_format("%s%05d==%05d", os_date("%d%m%Y%H%M%S"), math_random(0, 99999), seqno)
end

local send_message

local function send_multipart(mesgt)
  local boundary = newboundary()
  local headers = lower_headers(mesgt.headers)
  headers["content-type"] = (headers["content-type"] or "multipart/mixed") .. '; boundary="'
    .. boundary .. '"'
  send_headers(headers)
  local body = mesgt.body
  if body.preamble then
    coroutine_yield(body.preamble)
    coroutine_yield("\r\n")
  end
  local delimiter = "\r\n--" .. boundary .. "\r\n"
  for _, part in ipairs(body) do
    coroutine_yield(delimiter)
    send_message(part)
  end
  coroutine_yield("\r\n--" .. boundary .. "--\r\n\r\n")
  if body.epilogue then
    coroutine_yield(body.epilogue)
    coroutine_yield("\r\n")
  end
end

local TEXT_PLAIN = 'text/plain; charset="iso-8859-1"'

local function send_source(mesgt)
  local headers = lower_headers(mesgt.headers)
  headers["content-type"] = headers["content-type"] or TEXT_PLAIN
  send_headers(headers)
  local src = mesgt.body
  while true do
    local chunk, err = src()
    if chunk == nil then
      if err ~= nil then fail(err) end
      return
    end
    coroutine_yield(chunk)
  end
end

local function send_string(mesgt)
  local headers = lower_headers(mesgt.headers)
  headers["content-type"] = headers["content-type"] or TEXT_PLAIN
  send_headers(headers)
  if mesgt.body ~= nil then coroutine_yield(mesgt.body) end
end

function send_message(mesgt)
  local kind = type(mesgt.body)
  if kind == "table" then
    send_multipart(mesgt)
  elseif kind == "function" then
    send_source(mesgt)
  else
    send_string(mesgt)
  end
end

-- English names whatever the C library's locale says.
local DAYS = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" }
local MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
  "Dec" }

-- The current time in UTC; the zone text is appended as given.
local function date(zone)
  local now = os_date("!*t")
  return string_format("%s, %02d %s %04d %02d:%02d:%02d ", DAYS[now.wday], now.day,
    MONTHS[now.month], now.year, now.hour, now.min, now.sec) .. zone
end

local function adjust_headers(mesgt)
  local lower = lower_headers(mesgt.headers)
  lower["date"] = lower["date"] or date(mesgt.zone or smtp.ZONE)
  lower["x-mailer"] = lower["x-mailer"] or socket._VERSION
  lower["mime-version"] = "1.0"
  return lower
end

-- Returns a single-use source of the message text. The headers of the whole message are
-- checked first: a line break in any of them makes the first call return nil and the
-- message, before any text is produced.
function smtp.message(...)
  check_table("message", select("#", ...), (...))
  local mesgt = ...
  mesgt.headers = adjust_headers(mesgt)
  local problem = message_problem(mesgt)
  local composer = coroutine_create(function()
    if problem then fail(problem) end
    send_message(mesgt)
  end)
  local finished = false
  return function()
    if finished then return nil, "message source exhausted" end
    local ok, piece = coroutine_resume(composer)
    if not ok then
      finished = true
      if type(piece) == "table" then return nil, piece[1] end
      return nil, piece
    end
    if coroutine_status(composer) == "dead" then
      finished = true
      return nil
    end
    return piece
  end
end

package.loaded["socket.smtp"] = smtp
return smtp

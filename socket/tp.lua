-- socket.tp: the command-and-reply exchange of line-based protocols (SMTP, FTP): command lines
-- out, numeric replies of one or several lines in, and data streamed over the same connection.
local ipairs, setmetatable, tonumber, tostring, type = ipairs, setmetatable, tonumber, tostring,
  type
local string_find, string_match = string.find, string.match
local table_concat = table.concat
local math_max = math.max
local socket = require("socket")
-- socket.core required on its own holds the entry "socket" without the layer loaded here
if not socket.sourcet then package.loaded.socket = nil; socket = require("socket") end
local ltn12 = require("ltn12")

-- MAXREPLY bounds the bytes of one reply's text. Each continuation line restarts the block
-- timeout, so without a bound a server that keeps sending "250-" lines would hold the client
-- and grow its memory without end. Real replies (greetings, EHLO, FEAT, HELP) stay within a few
-- kilobytes; a caller expecting a huge one (a STAT listing) can raise the field.
local tp = { TIMEOUT = 60, MAXREPLY = 1048576 }

-- Reads one reply: the three-digit code of its first line and all its lines joined with "\n".
-- A reply whose first line ends its code with "-" runs until a line with the same code and a
-- space; every line up to there, whatever it looks like, is part of the text.
local function get_reply(c)
  local line, err = c:receive()
  if not line then return nil, err end
  local code, separator = string_match(line, "^(%d%d%d)(.?)")
  if not code then return nil, "invalid server reply" end
  local limit, size = tp.MAXREPLY, #line
  if size > limit then return nil, "reply too long" end
  if separator ~= "-" then return code, line end
  local lines, n = { line }, 1
  repeat
    line, err = c:receive()
    if not line then return nil, err end
    size = size + 1 + #line
    if size > limit then return nil, "reply too long" end
    n = n + 1
    lines[n] = line
    local current
    current, separator = string_match(line, "^(%d%d%d)(.?)")
  until current == code and separator == " "
  return code, table_concat(lines, "\n")
end

local function code_matches(code, pattern)
  return string_find(code, pattern) ~= nil
end

local methods = {}
local metatable = { __index = methods }

-- Reads a reply and tests its code against ok: a pattern (string or number), a list of them,
-- or a function given the code as a number and the text (whose results are returned).
-- Returns the code as a number and the text, nil and the text, or nil and the read error.
function methods:check(ok)
  local code, reply = get_reply(self.c)
  if not code then return nil, reply end
  if type(ok) == "function" then return ok(tonumber(code), reply) end
  if type(ok) == "table" then
    for _, pattern in ipairs(ok) do
      if code_matches(code, pattern) then return tonumber(code), reply end
    end
    return nil, reply
  end
  if code_matches(code, ok) then return tonumber(code), reply end
  return nil, reply
end

-- A line break inside a command or its argument would end the line early and let the rest
-- be read by the server as a command of its own.
local function has_line_break(value)
  return value ~= nil and string_find(tostring(value), "[\r\n]") ~= nil
end

-- Sends "cmd arg\r\n" (or "cmd\r\n" without an argument) in one send. A command or argument
-- holding CR or LF is refused with nil and a message, and nothing is sent.
function methods:command(cmd, arg)
  if not arg then arg = nil end
  if has_line_break(cmd) or has_line_break(arg) then
    return nil, "invalid command: line break in command or argument"
  end
  if arg then return self.c:send(cmd .. " " .. arg .. "\r\n") end
  return self.c:send(cmd .. "\r\n")
end

-- Receives once with pattern pat (a line when absent) and hands data and error to snk.
function methods:sink(snk, pat)
  local chunk, err = self.c:receive(pat)
  return snk(chunk, err)
end

function methods:send(data)
  return self.c:send(data)
end

function methods:receive(pat)
  return self.c:receive(pat)
end

function methods:getfd()
  return self.c:getfd()
end

function methods:dirty()
  return self.c:dirty()
end

function methods:getcontrol()
  return self.c
end

-- Pumps a source into the control connection, which stays open; returns the pump's results.
function methods:source(src, step)
  local snk = socket.sink("keep-open", self.c)
  local ok, err = ltn12.pump.all(src, snk, step or ltn12.pump.step)
  return ok, err
end

function methods:close()
  self.c:close()
  return 1
end

-- Puts TLS over the connection, once the server has agreed to it (STARTTLS, AUTH TLS), or at
-- once for a protocol that starts in TLS: the TLS object of socket.tls takes the socket's
-- place, under the same timeout and deadline, and the handshake runs. Returns 1, or nil and a
-- message; the parameters are those of tls.wrap (a bad one raises).
function methods:starttls(params)
  local tls = require("socket.tls")
  local conn, err = tls.wrap(self.raw or self.c, params)
  if not conn then return nil, err end
  self.raw, self.c = conn, conn
  if self.expires then
    self.c = socket.bounded(conn, self.expires)
    conn:settimeout(math_max(self.expires - socket.gettime(), 0), "t")
  end
  local ok
  ok, err = conn:handshake()
  if not ok then return nil, err end
  return 1
end

-- Opens a control connection with the given block timeout (tp.TIMEOUT when absent), through
-- create when given, else to any address of the host, of either family (socket.connect). With
-- `deadline` (seconds from now; negative: none), every wait of the connection ends by then,
-- and past it every operation fails with "timeout" (see socket.bounded). Returns the object,
-- or nil and a message; a failed connect closes its socket.
function tp.connect(host, port, timeout, create, deadline)
  if deadline ~= nil and type(deadline) ~= "number" then
    error("bad argument #5 to 'connect' (number expected, got " .. type(deadline) .. ")", 2)
  end
  timeout = timeout or tp.TIMEOUT
  local expires = deadline and deadline >= 0 and socket.gettime() + deadline or nil
  if not create then
    -- The attempts end with the block timeout or the deadline, whichever comes first.
    local limit = timeout
    if expires and (limit < 0 or deadline < limit) then limit = deadline end
    local raw, err = socket.connect(host, port, nil, nil, limit)
    if not raw then return nil, err end
    local c = expires and socket.bounded(raw, expires) or raw
    c:settimeout(timeout)
    -- The socket itself and the deadline are kept for starttls.
    return setmetatable({ c = c, raw = raw, expires = expires }, metatable)
  end
  local raw, err = create()
  if not raw then return nil, err end
  local c = expires and socket.bounded(raw, expires) or raw
  c:settimeout(timeout)
  local ok
  ok, err = c:connect(host, port)
  if not ok then
    c:close()
    return nil, err
  end
  -- The socket itself and the deadline are kept for starttls.
  return setmetatable({ c = c, raw = raw, expires = expires }, metatable)
end

package.loaded["socket.tp"] = tp
return tp

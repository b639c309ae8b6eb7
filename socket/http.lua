-- socket.http: an HTTP/1.1 client. http.request makes one request per connection; a session
-- (http.session) keeps connections per origin for the next requests. A request sends a request
-- line, a header block and an optional body (framed by length or chunked), reads the status
-- line, the headers and the body (by length, chunked or until the server closes), takes
-- responses without a status line, follows redirects, adds Basic authorization from the URL's
-- user information and can go through a proxy. https URLs go through socket.tls (through a
-- proxy, in a tunnel that CONNECT opens).
--
-- Every failure inside request() is raised through a try function and comes back as nil and a
-- message; the connection is closed by then.
local error, getmetatable, ipairs, pairs, select, setmetatable, tonumber, tostring, type = error,
  getmetatable, ipairs, pairs, select, setmetatable, tonumber, tostring, type
local string_byte, string_find, string_format, string_gsub, string_lower, string_match,
  string_sub = string.byte, string.find, string.format, string.gsub, string.lower, string.match,
  string.sub
local math_max, math_min = math.max, math.min
local table_concat = table.concat
local socket = require("socket")
-- socket.core required on its own holds the entry "socket" without the layer loaded here
if not socket.sourcet then package.loaded.socket = nil; socket = require("socket") end
local url = require("socket.url")
local deadlines = require("socket.deadline")
local expiry, check_deadline = deadlines.expiry, deadlines.check
local ltn12 = require("ltn12")
local mime = require("mime")

-- MAXHEADERS bounds the bytes of one header block (the response headers, the headers of a 100
-- response, a chunked body's trailers). Each line restarts the block timeout, so without a
-- bound a server that never sends the empty line would hold the client and grow its memory
-- without end; socket.MAXLINE already bounds each line. MAXINTERIM bounds the interim
-- responses (1xx) skipped before the final one, which a server could send without end.
local http = {
  TIMEOUT = 60,
  PORT = 80,
  TLSPORT = 443,
  USERAGENT = socket._VERSION,
  MAXHEADERS = 1048576,
  MAXINTERIM = 100,
  MAXIDLE = 8,
  MAXIDLETOTAL = 64,
  IDLETIMEOUT = 30,
}

-- The components a request URL starts from. The port is the scheme's (default_port).
local default = { host = "", path = "/", scheme = "http" }

local function is_https(scheme)
  return type(scheme) == "string" and string_lower(scheme) == "https"
end

local function default_port(scheme)
  return is_https(scheme) and http.TLSPORT or http.PORT
end

-- Raises a failure that request() returns as nil and the message.
local function fail(message)
  socket.try(nil, message)
end

-----------------------------------------------------------------------------
-- Header blocks
-----------------------------------------------------------------------------
-- The bytes that "%s" matches: a line starting with one continues the header before it.
local is_space = {}
for byte = 0, 255 do is_space[byte] = string_find(string.char(byte), "^%s") ~= nil end

-- Reads header lines up to the empty line into headers (a new table when absent): names in
-- lower case, continuation lines appended to the value they continue, repeated names joined by
-- ", ". Returns the table, or nil and a message. A header is stored once the line after it
-- shows it complete; continuations and repeats are collected and joined once, as joining at
-- each line would copy the value so far every time. The block's bytes, line ends counted,
-- are bounded by MAXHEADERS.
local function receiveheaders(sock, headers)
  -- A TCP or TLS object of the core reads the block in one call, with the same outcome.
  local bound = http.MAXHEADERS
  if type(sock) == "userdata" and sock.receiveheaders and type(bound) == "number" then
    return sock:receiveheaders(headers, bound)
  end
  headers = headers or {}
  local limit, size = http.MAXHEADERS, 0
  local name, value, continued, repeated
  while true do
    local line, err = sock:receive()
    if err then return nil, err end
    size = size + #line + 2
    if size > limit then return nil, "headers too long" end
    if name and is_space[string_byte(line, 1) or 0] then
      continued = continued or { value }
      continued[#continued + 1] = line
    else
      if name then
        if continued then value = table_concat(continued) end
        local old = headers[name]
        if old == nil then
          headers[name] = value
        else
          repeated = repeated or {}
          local values = repeated[name]
          if not values then
            values = { old }
            repeated[name] = values
          end
          values[#values + 1] = value
        end
      end
      if line == "" then break end
      name, value = string_match(line, "^([^:]*):%s*(.*)")
      if not name then return nil, "malformed reponse headers" end
      name, continued = string_lower(name), nil
    end
  end
  if repeated then
    for key, values in pairs(repeated) do headers[key] = table_concat(values, ", ") end
  end
  return headers
end

-----------------------------------------------------------------------------
-- Chunked bodies
-----------------------------------------------------------------------------
-- A callable table that select() accepts: getfd and dirty answer for the socket.
local function adapter(sock, work)
  return setmetatable({
    getfd = function() return sock:getfd() end,
    dirty = function() return sock:dirty() end,
  }, { __call = work })
end

-- The size of a chunk-size line: hexadecimal digits, optionally followed by white space and
-- extensions after ";". Anything else (a sign, "0x", no digits, a size no double holds
-- exactly) is nil.
local function chunk_size(line)
  local digits = string_match(string_gsub(line, ";.*", ""), "^(%x+)%s*$")
  local size = digits and tonumber(digits, 16)
  if size and size < 9007199254740992 then return size end
  return nil
end

-- A source of a chunked body. A chunk is handed on in pieces of at most socket.BLOCKSIZE
-- bytes, so a server announcing a huge chunk cannot make the client hold it whole. The data
-- of a chunk must be followed by its line end; what follows the last chunk is read as
-- trailers into headers (discarded when absent).
socket.sourcet["http-chunked"] = function(sock, headers)
  local remaining = 0
  local done = false
  return adapter(sock, function()
    if done then return nil end
    if remaining == 0 then
      local line, err = sock:receive()
      if err then return nil, err end
      local size = chunk_size(line)
      if not size then return nil, "invalid chunk size" end
      if size == 0 then
        local _, trailer_err = receiveheaders(sock, headers)
        if trailer_err then return nil, trailer_err end
        done = true
        return nil
      end
      remaining = size
    end
    local chunk, err = sock:receive(math_min(remaining, socket.BLOCKSIZE))
    if err then return nil, err end
    remaining = remaining - #chunk
    if remaining == 0 then
      -- Anything but the line end here means the size did not describe the data.
      local line_end, end_err = sock:receive()
      if end_err then return nil, end_err end
      if line_end ~= "" then return nil, "invalid chunk size" end
    end
    return chunk
  end)
end

-- A sink that sends each chunk framed by its size, and the last chunk at the end. An empty
-- chunk sends nothing: framed, it would read as the end of the body. When the source failed
-- the body must not look complete: no last chunk goes out, the connection is set to be reset
-- when it closes (so the server learns at once that the body broke off), and the sink fails
-- with the source's message.
socket.sinkt["http-chunked"] = function(sock)
  -- A TCP connection sends size line, chunk and CRLF as they are (sendv), without joining them.
  local framed = type(sock) == "userdata" and sock.sendv ~= nil and { "", "", "\r\n" }
  return adapter(sock, function(_, chunk, source_err)
    if not chunk then
      if source_err then
        if sock.setoption then sock:setoption("linger", { on = true, timeout = 0 }) end
        return nil, source_err
      end
      return sock:send("0\r\n\r\n")
    end
    local size = #chunk
    if size == 0 then return 1 end
    if framed then
      framed[1], framed[2] = string_format("%X\r\n", size), chunk
      return sock:sendv(framed, 3)
    end
    return sock:send(string_format("%X\r\n", size) .. chunk .. "\r\n")
  end)
end

-----------------------------------------------------------------------------
-- Connection objects
-----------------------------------------------------------------------------
local methods = {}
local metatable = { __index = methods }

-- A CR or LF in a request line or header would end it early and let the rest be read as
-- lines of their own (header injection, request splitting).
local function has_line_break(value)
  return (string_find(value, "\r", 1, true) or string_find(value, "\n", 1, true)) ~= nil
end

-- The request line, or nil and a message.
local function request_line(method, uri)
  method = method or "GET"
  if has_line_break(method) or has_line_break(uri) then
    return nil, "invalid request: line break in method or uri"
  end
  return method .. " " .. uri .. " HTTP/1.1\r\n"
end

-- The header block: a line of name, ": " and value for each entry, in the table's order, and
-- the empty line; or nil and a message. Joined as it goes: a handful of short lines.
local function header_block(headers)
  local block = ""
  for name, value in pairs(headers) do
    if has_line_break(name) or (type(value) == "string" and has_line_break(value)) then
      return nil, "invalid request: line break in header '" ..
        string_gsub(tostring(name), "[\r\n]", " ") .. "'"
    end
    block = block .. name .. ": " .. value .. "\r\n"
  end
  return block .. "\r\n"
end

-- Request line and header block in one string, or nil and a message.
local function request_head(method, uri, headers)
  local line, err = request_line(method, uri)
  if not line then return nil, err end
  local block
  block, err = header_block(headers)
  if not block then return nil, err end
  return line .. block
end

function methods:sendrequestline(method, uri)
  return self.try(self.c:send(self.try(request_line(method, uri))))
end

function methods:sendheaders(headers)
  self.try(self.c:send(self.try(header_block(headers))))
  return 1
end

-- A body goes out as it is when the headers give its length, else chunked.
function methods:sendbody(headers, source, step)
  source = source or ltn12.source.empty()
  step = step or ltn12.pump.step
  local mode = headers["content-length"] and "keep-open" or "http-chunked"
  return self.try(ltn12.pump.all(source, socket.sink(mode, self.c), step))
end

-- Returns the status code and line; or nil and the five bytes read when the response does not
-- start with a status line.
function methods:receivestatusline()
  local c = self.c
  local status = self.try(c:receive(5))
  if status ~= "HTTP/" then return nil, status end
  status = self.try(c:receive("*l", status))
  local code = string_match(status, "HTTP/%d*%.%d* (%d%d%d)")
  return self.try(tonumber(code), status)
end

function methods:receiveheaders()
  return self.try(receiveheaders(self.c))
end

-- The lengths of the short "content-length" values seen (false: none), which recur on every
-- response of a URL: each is read once.
local lengths, nlengths = {}, 0

-- The length of a body from its "content-length" value: decimal digits only, so that a sign or
-- another base cannot make a body end early or late.
local function body_length(value)
  local known = lengths[value]
  if known ~= nil then return known or nil end
  local digits = type(value) == "string" and string_match(value, "^%s*(%d+)%s*$")
  local length = digits and tonumber(digits)
  if type(value) == "string" and #value <= 24 then
    if nlengths >= 256 then lengths, nlengths = {}, 0 end
    lengths[value], nlengths = length or false, nlengths + 1
  end
  return length
end

-- The ready-made pieces that pump_length stands in for.
local by_length_source = socket.sourcet["by-length"]
local default_step = ltn12.pump.step

-- Blocks smaller than the stream window would each take a system call per window's worth of
-- data; for them pump_length reads what has already arrived, up to READ_AHEAD bytes, in one
-- call and cuts the blocks from that.
local WINDOW, READ_AHEAD = 8192, 65536

-- Moves length bytes of the connection into sink exactly as ltn12.pump.all would with a
-- "by-length" source and the default step: the sink sees the same blocks of
-- min(BLOCKSIZE, remaining) bytes, the same failure, and is never kept waiting longer than
-- for one block. It saves the two calls per block of the pump and, with a known block
-- timeout, the system call per window: a large body is hundreds of thousands of blocks.
local function pump_length(h, length, sink)
  local c, timeout = h.c, h.timeout
  local buffer, at, unread = "", 1, length
  while true do
    local chunk, err
    local available = #buffer - at + 1
    local left = available + unread
    if left > 0 then
      local size = math_min(socket.BLOCKSIZE, left)
      if available < size then
        local rest = available > 0 and string_sub(buffer, at) or ""
        local data, partial
        if timeout and size < WINDOW and unread > size then
          -- Take what is there without waiting; then wait, if need be, for the block only.
          c:settimeout(0)
          data, err, partial = c:receive(#rest + math_min(unread, READ_AHEAD), rest)
          c:settimeout(timeout)
          data = data or partial
          if #data < size and (not err or err == "timeout") then
            rest = data
            unread = unread - (#data - available)
            available = #data
            data, err = c:receive(size, rest)
          end
        else
          data, err = c:receive(size, rest)
        end
        if err and #(data or "") < size then
          buffer, at = "", 1
        else
          err = nil
          unread = unread - (#data - available)
          buffer, at = data, 1
        end
      end
      if not err then
        chunk = at == 1 and #buffer == size and buffer or string_sub(buffer, at, at + size - 1)
        at = at + size
      end
    end
    local ok, sink_err = sink(chunk, err)
    if chunk == nil or not ok then
      err = err or sink_err
      if err then return nil, err end
      return 1
    end
  end
end

function methods:receivebody(headers, sink, step)
  sink = sink or ltn12.sink.null()
  step = step or ltn12.pump.step
  local coding = headers["transfer-encoding"]
  local length = body_length(headers["content-length"])
  local mode = "default"
  if coding and coding ~= "identity" then
    mode = "http-chunked"
    length = nil
  elseif length then
    if step == default_step and ltn12.pump.step == default_step and
        socket.sourcet["by-length"] == by_length_source then
      return self.try(pump_length(self, length, sink))
    end
    mode = "by-length"
  end
  return self.try(ltn12.pump.all(socket.source(mode, self.c, length), sink, step))
end

-- A response without a status line is all body, starting with the bytes already read.
function methods:receive09body(status, sink, step)
  local source = ltn12.source.rewind(socket.source("until-closed", self.c))
  source(status)
  return self.try(ltn12.pump.all(source, sink or ltn12.sink.null(), step or ltn12.pump.step))
end

function methods:close()
  return self.c:close()
end

-- Through a proxy: asks it for a tunnel to host:port (CONNECT) and reads its answer; any
-- status but 2xx fails with the proxy's status line.
function methods:tunnel(host, port)
  local authority = string_find(host, ":", 1, true) and ("[" .. host .. "]:" .. port) or
    (host .. ":" .. port)
  if has_line_break(authority) then fail("invalid host '" .. host .. "'") end
  self.try(self.c:send("CONNECT " .. authority .. " HTTP/1.1\r\nhost: " .. authority ..
    "\r\nuser-agent: " .. http.USERAGENT .. "\r\n\r\n"))
  local code, status = self:receivestatusline()
  if not code then fail("proxy refused the tunnel") end
  self:receiveheaders()
  if code < 200 or code > 299 then self.try(nil, "proxy refused the tunnel: " .. status) end
  return 1
end

-- Runs TLS over the connection, the server's name checked as host (unless params name
-- another), and makes the TLS object the connection's.
function methods:starttls(host, params)
  local tls = require("socket.tls")
  local given = params or {}
  local wanted = {}
  for key, value in pairs(given) do wanted[key] = value end
  if wanted.servername == nil then wanted.servername = host end
  local conn = self.try(tls.wrap(self.raw or self.c, wanted))
  self.raw, self.c = conn, conn
  if self.expires then
    self.c = socket.bounded(conn, self.expires)
    conn:settimeout(math.max(self.expires - socket.gettime(), 0), "t")
  end
  self.try(conn:handshake())
  return 1
end

-- Connects to host and port (http.PORT when absent) with the block timeout http.TIMEOUT.
-- With `deadline` (seconds from now), every wait of the connection ends by then, and past it
-- every operation fails with "timeout". Raises on failure; the object's try closes the
-- connection first. Without `create` every address of the host is tried, of either family
-- (socket.connect).
function http.open(host, port, create, deadline)
  check_deadline(deadline)
  local expires = expiry(deadline)
  port = port or http.PORT
  local raw
  if create then
    raw = socket.try(create())
  else
    -- The attempts end with the block timeout or the deadline, whichever comes first.
    local limit = http.TIMEOUT
    if expires and (limit < 0 or deadline < limit) then limit = deadline end
    raw = socket.try(socket.connect(host, port, nil, nil, limit))
  end
  local c = expires and socket.bounded(raw, expires) or raw
  -- The timeout is kept so that the body reader can poll without waiting and then restore it;
  -- the socket itself and the deadline, so that starttls can put TLS over it.
  local h = setmetatable({ c = c, raw = raw, expires = expires, try = false,
    timeout = http.TIMEOUT }, metatable)
  h.try = socket.newtry(function() h:close() end)
  h.try(c:settimeout(h.timeout))
  if create then h.try(c:connect(host, port)) end
  return h
end

-----------------------------------------------------------------------------
-- Requests
-----------------------------------------------------------------------------
-- True for a path that the URL builder would give back unchanged: nothing to unescape or
-- escape, no empty segment to drop. Such a path skips the builder's split and join (as long
-- as the builder is the stock one).
local stock_build, stock_parse_path, stock_build_path = url.build, url.parse_path,
  url.build_path
local function is_plain_path(path)
  return type(path) == "string" and url.build == stock_build and
    url.parse_path == stock_parse_path and url.build_path == stock_build_path and
    not string_find(path, "[^A-Za-z0-9_%-%.!~%*'%(%):@&=%+%$,/]") and
    not string_find(path, "//", 1, true)
end

-- The request-URI: the path with its params and query, or the absolute URI through a proxy.
-- The fragment belongs to the client and is never sent.
local function adjusturi(reqt, proxy)
  if not proxy then
    local path, params, query = reqt.path, reqt.params, reqt.query
    if not path then fail("invalid path 'nil'") end
    if is_plain_path(path) then
      if params then path = path .. ";" .. params end
      if query then path = path .. "?" .. query end
      return path
    end
    return url.build({ path = path, params = params, query = query })
  end
  return url.build({
    scheme = reqt.scheme, authority = reqt.authority, host = reqt.host, port = reqt.port,
    userinfo = reqt.userinfo, user = reqt.user, password = reqt.password, path = reqt.path,
    params = reqt.params, query = reqt.query,
  })
end

-- The peer to connect to: the proxy (port 3128 unless it names one), else the origin.
local function adjustproxy(reqt, proxy)
  if proxy then
    local parsed = url.parse(proxy) or {}
    return parsed.host, parsed.port or 3128
  end
  return reqt.host, reqt.port
end

-- The origin server's authority as the "host" header names it: the port only when not the
-- scheme's default, an IPv6 address in brackets.
local function host_field(reqt)
  local host = reqt.host
  if string_find(host, ":", 1, true) then host = "[" .. host .. "]" end
  if tonumber(reqt.port) == default_port(reqt.scheme) then return host end
  return host .. ":" .. tostring(reqt.port)
end

-- A session's requests ask to keep the connection; http.request's ask to close it.
local function adjustheaders(reqt, keep)
  local headers = {
    ["user-agent"] = http.USERAGENT,
    ["host"] = host_field(reqt),
    ["connection"] = keep and "keep-alive, TE" or "close, TE",
    ["te"] = "trailers",
  }
  if reqt.decode then headers["accept-encoding"] = "gzip, deflate" end
  if reqt.user and reqt.password then
    headers["authorization"] = "Basic " .. mime.b64(reqt.user .. ":" .. reqt.password)
  end
  local given = reqt.headers
  if given then
    for name, value in pairs(given) do headers[string_lower(name)] = value end
  end
  -- A body of unknown length goes out chunked, and the server must be told so: without the
  -- header it would take the chunks for the next request.
  if reqt.source and not headers["content-length"] and not headers["transfer-encoding"] then
    headers["transfer-encoding"] = "chunked"
  end
  return headers
end

-- Scheme, host and port of a target, for telling whether a redirect leaves it.
local function origin_of(reqt)
  local port = reqt.port
  if port == nil or port == "" then port = default_port(reqt.scheme) end
  return string_lower(tostring(reqt.scheme or "http")) .. "://" ..
    string_lower(tostring(reqt.host)) .. ":" .. tostring(tonumber(port) or port)
end

-- A new table of the parsed URL, overridden by every field of reqt, with the request-URI, the
-- peer and the header set worked out. Raises for a request that cannot be made.
local function adjustrequest(reqt, keep)
  local nreqt = reqt.url and socket.try(url.parse(reqt.url, default)) or {}
  for name, value in pairs(reqt) do nreqt[name] = value end
  if nreqt.port == nil or nreqt.port == "" then nreqt.port = default_port(nreqt.scheme) end
  if not (nreqt.host and nreqt.host ~= "") then
    fail("invalid host '" .. tostring(nreqt.host) .. "'")
  end
  local proxy = reqt.proxy or http.PROXY
  local scheme = nreqt.scheme
  nreqt.secure = is_https(scheme)
  if not proxy and scheme and string_lower(scheme) ~= "http" and not nreqt.secure then
    fail("unsupported scheme '" .. scheme .. "' without a proxy")
  end
  -- The target before a proxy takes its place, for telling whether a redirect leaves it.
  nreqt.origin_host, nreqt.origin_port = nreqt.host, nreqt.port
  -- https through a proxy goes in a tunnel to the origin, which takes the path form.
  nreqt.tunnel = nreqt.secure and proxy
  nreqt.uri = reqt.uri or adjusturi(nreqt, not nreqt.secure and proxy)
  nreqt.proxy = proxy
  nreqt.headers = adjustheaders(nreqt, keep)
  nreqt.host, nreqt.port = adjustproxy(nreqt, proxy)
  -- Built here, so that a request that would be refused is refused before it connects.
  nreqt.head = socket.try(request_head(nreqt.method, nreqt.uri, nreqt.headers))
  return nreqt
end

local function shouldredirect(reqt, code, headers)
  local location = headers.location
  if not location or string_gsub(location, "%s", "") == "" then return false end
  if reqt.redirect == false then return false end
  if code ~= 301 and code ~= 302 then return false end
  local method = reqt.method
  if method and method ~= "GET" and method ~= "HEAD" then return false end
  return not reqt.nredirects or reqt.nredirects < 5
end

local function shouldreceivebody(reqt, code)
  if reqt.method == "HEAD" then return false end
  if code == 204 or code == 304 then return false end
  if code >= 100 and code < 200 then return false end
  return true
end

-- Headers that carry the caller's credentials go only to the target they were given for.
local credentials = { authorization = true, cookie = true }

local function headers_for(target, nreqt, headers)
  if not headers then return nil end
  local parsed = url.parse(target, default)
  local origin = origin_of({ scheme = nreqt.scheme, host = nreqt.origin_host,
    port = nreqt.origin_port })
  if parsed and parsed.host and origin_of(parsed) == origin then
    return headers
  end
  local kept = {}
  for name, value in pairs(headers) do
    if not credentials[string_lower(name)] then kept[name] = value end
  end
  return kept
end

local trequest

-- The redirect is part of the same exchange: it runs to the same deadline, `expires`, and in a
-- session through the same pool. It keeps the method (only GET and HEAD are followed): a HEAD
-- asked for headers only, and its follow-up must not fetch the body.
local function tredirect(reqt, nreqt, location, expires, pool)
  local target = url.absolute(reqt.url, location)
  local result, code, headers, status = trequest({
    url = target,
    method = reqt.method,
    source = reqt.source,
    sink = reqt.sink,
    headers = headers_for(target, nreqt, reqt.headers),
    proxy = reqt.proxy,
    nredirects = (reqt.nredirects or 0) + 1,
    create = reqt.create,
    tlsparams = reqt.tlsparams,
    decode = reqt.decode,
    maxbody = reqt.maxbody,
  }, expires, pool)
  headers = headers or {}
  headers.location = headers.location or location
  return result, code, headers, status
end

-- Opens the connection of a request: to the origin or the proxy, through a tunnel and TLS for
-- https.
local function connect(nreqt, expires)
  local h = http.open(nreqt.host, nreqt.port, nreqt.create,
    expires and math_max(expires - socket.gettime(), 0))
  if nreqt.secure then
    if nreqt.tunnel then h:tunnel(nreqt.origin_host, nreqt.origin_port) end
    h:starttls(nreqt.origin_host, nreqt.tlsparams)
  end
  return h
end

-- A sink that passes at most `limit` bytes on to `sink`; one more fails it with a message
-- (and ends `sink` with that message, so that a file sink closes its file).
local function limited_sink(sink, limit)
  local total = 0
  return function(chunk, err)
    if chunk then
      total = total + #chunk
      if total > limit then
        local message = string_format("body larger than maxbody (%d bytes)", limit)
        sink(nil, message)
        return nil, message
      end
    end
    return sink(chunk, err)
  end
end

-- The sink the response body goes to: bounded by maxbody when given, and with decode, behind
-- a decoder for each content-coding (the last applied undone first). A body in a coding not
-- known here comes as it is, as the headers say.
local function body_sink(nreqt, headers)
  local sink = nreqt.sink or ltn12.sink.null()
  if nreqt.maxbody then sink = limited_sink(sink, nreqt.maxbody) end
  local coding = nreqt.decode and headers and headers["content-encoding"]
  if type(coding) ~= "string" then return sink end
  local zlib = require("ltn12.zlib")
  local formats = {}
  for token in string.gmatch(coding, "[^,%s]+") do
    if string_lower(token) ~= "identity" then
      local format = zlib.format_of(token)
      if not format then return sink end
      formats[#formats + 1] = format
    end
  end
  for i = 1, #formats do sink = zlib.decoder(sink, formats[i]) end
  return sink
end

-- The response once its headers are read: a redirect followed, else the body received; `pool`
-- (a session's) takes the connection back when it may carry another request, else the
-- connection is closed.
local function finish(h, reqt, nreqt, expires, pool, code, status, headers)
  if not nreqt.source and shouldredirect(nreqt, code, headers) then
    if pool then pool:settle(h, nreqt, code, headers, status, true) else h:close() end
    return tredirect(reqt, nreqt, headers.location, expires, pool)
  end
  if shouldreceivebody(nreqt, code) then
    h:receivebody(headers, body_sink(nreqt, headers), nreqt.step)
  end
  if pool then pool:settle(h, nreqt, code, headers, status) else h:close() end
  return 1, code, headers, status
end

-- The response from its status line (code nil: none, status the bytes read instead) on.
local function respond(h, reqt, nreqt, expires, pool, code, status)
  -- Interim responses (1xx but 101, which hands the connection over) come before the final
  -- one and carry no body; their headers are read and dropped.
  local interim = 0
  while code and code >= 100 and code < 200 and code ~= 101 do
    interim = interim + 1
    if interim > http.MAXINTERIM then h.try(nil, "too many interim responses") end
    h:receiveheaders()
    code, status = h:receivestatusline()
  end
  if not code then
    h:receive09body(status, nreqt.maxbody and body_sink(nreqt) or nreqt.sink, nreqt.step)
    h:close()
    return 1, 200
  end
  return finish(h, reqt, nreqt, expires, pool, code, status, h:receiveheaders())
end

-- Sends the request over h and reads the response.
local function exchange(h, reqt, nreqt, expires, pool)
  if getmetatable(h) == metatable then
    -- Request line and headers in one send: one system call and one segment, not two.
    h.try(h.c:send(nreqt.head))
  else
    h:sendrequestline(nreqt.method, nreqt.uri)
    h:sendheaders(nreqt.headers)
  end
  if nreqt.source then h:sendbody(nreqt.headers, nreqt.source, nreqt.step) end
  return respond(h, reqt, nreqt, expires, pool, h:receivestatusline())
end

-- Runs a request to the time `expires` (from reqt.deadline when absent; nil: none), on a new
-- connection or, with a session's pool, on one the pool keeps.
trequest = function(reqt, expires, pool)
  expires = expires or expiry(reqt.deadline)
  if pool then return pool:run(exchange, reqt, pool:prepare(reqt), expires, connect) end
  local nreqt = adjustrequest(reqt, false)
  return exchange(connect(nreqt, expires), reqt, nreqt, expires)
end

local function srequest(u, body, pool, extra)
  local t = {}
  local reqt = { url = u, sink = ltn12.sink.table(t) }
  if body then
    reqt.source = ltn12.source.string(body)
    reqt.headers = {
      ["content-length"] = #body,
      ["content-type"] = "application/x-www-form-urlencoded",
    }
    reqt.method = "POST"
  end
  if extra then reqt = extra(reqt) end
  local _, code, headers, status = trequest(reqt, nil, pool)
  -- A body that came as one block is that block: joining would only copy it.
  local whole = t[2] == nil and t[1] or table_concat(t)
  return whole, code, headers, status
end

local protected_request = socket.protect(function(reqt, body)
  if type(reqt) == "string" then return srequest(reqt, body) end
  return trequest(reqt)
end)

-- Misuse is raised at the caller, in the interpreter's own words, before anything is tried;
-- inside the protected request it would end far from its cause, or as a failed connection.
-- `level` is that of the function the caller called, as error() counts from check_request.
local function bad_argument(level, n, expected, got)
  error(string_format("bad argument #%d to 'request' (%s expected, got %s)", n, expected, got),
    level + 2)
end

local function is_callable(value)
  if type(value) == "function" then return true end
  local mt = getmetatable(value)
  return type(mt) == "table" and mt.__call ~= nil
end

local function is_number(v) return type(v) == "number" end
local function is_string(v) return type(v) == "string" end
local function is_table(v) return type(v) == "table" end
local function is_boolean(v) return type(v) == "boolean" end

-- The fields of a request table that must have a given type when present.
local field_checks = {
  { "url", "string", is_string },
  { "proxy", "string", is_string },
  { "headers", "table", is_table },
  { "source", "function", is_callable },
  { "sink", "function", is_callable },
  { "step", "function", is_callable },
  { "create", "function", is_callable },
  { "deadline", "number", is_number },
  { "tlsparams", "table", is_table },
  { "maxbody", "number", is_number },
  { "decode", "boolean", is_boolean },
}

local function check_request(level, ...)
  local reqt, body = ...
  if type(reqt) == "string" then
    if body ~= nil and type(body) ~= "string" then bad_argument(level, 2, "string", type(body)) end
  elseif type(reqt) == "table" then
    for _, check in ipairs(field_checks) do
      local value = reqt[check[1]]
      if value ~= nil and not check[3](value) then
        bad_argument(level, 1, "field '" .. check[1] .. "': " .. check[2], type(value))
      end
    end
  else
    bad_argument(level, 1, "string or table", select("#", ...) == 0 and "no value" or type(reqt))
  end
end

function http.request(...)
  check_request(2, ...)
  return protected_request(...)
end

-----------------------------------------------------------------------------
-- Sessions: connections kept per origin
-----------------------------------------------------------------------------
-- Requests a kept connection may be sent again for when it turns out to have been closed by
-- the server before any byte of the response came: sending them twice does no harm.
local idempotent = { GET = true, HEAD = true, PUT = true, DELETE = true, OPTIONS = true,
  TRACE = true }

-- The tokens of a comma-separated list (a connection header), lower-cased, as a set. The few
-- short values that come on every response are split once.
local token_sets, ntoken_sets = {}, 0
local function tokens_of(value)
  local set = token_sets[value]
  if set then return set end
  set = {}
  for item in string.gmatch(string_lower(value), "[^,%s]+") do set[item] = true end
  if #value <= 64 then
    if ntoken_sets >= 64 then token_sets, ntoken_sets = {}, 0 end
    token_sets[value], ntoken_sets = set, ntoken_sets + 1
  end
  return set
end

-- True when the comma-separated list `value` (a connection header) holds `token`.
local function has_token(value, token)
  if type(value) ~= "string" then return false end
  return tokens_of(value)[token] == true
end

-- The key of the TLS parameters: equal tables of strings, numbers and booleans give equal keys,
-- anything else is told apart by identity.
local function params_key(params, depth)
  if type(params) ~= "table" or depth > 4 then return tostring(params) end
  local names = {}
  for name in pairs(params) do names[#names + 1] = name end
  table.sort(names, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for i, name in ipairs(names) do
    local value = params[name]
    parts[i] = tostring(name) .. "=" .. (type(value) == "table" and
      "{" .. params_key(value, depth + 1) .. "}" or type(value) .. ":" .. tostring(value))
  end
  return table_concat(parts, ",")
end

-- Whether the connection that carried the response may carry another request: the body was
-- read to its end (the caller knows that), neither side said "connection: close", and the
-- server speaks HTTP/1.1 (or 1.0 with keep-alive); a body that runs until the server closes
-- leaves nothing to reuse.
local function reusable(nreqt, code, headers, status)
  if code == 101 then return false end
  if has_token(nreqt.headers.connection, "close") or has_token(headers.connection, "close") then
    return false
  end
  local major, minor = 1, 1
  if string_sub(status, 1, 9) ~= "HTTP/1.1 " then
    major, minor = string_match(status, "^HTTP/(%d+)%.(%d+)")
    major, minor = tonumber(major), tonumber(minor)
  end
  if major ~= 1 then return false end
  if minor == 0 and not has_token(headers.connection, "keep-alive") then return false end
  if shouldreceivebody(nreqt, code) then
    local coding = headers["transfer-encoding"]
    if not ((coding and coding ~= "identity") or body_length(headers["content-length"])) then
      return false
    end
  end
  return true
end

-- The most bytes of a redirect's body read to keep its connection; a longer one is closed.
local DRAIN = 65536

local session = {}
local session_metatable = { __index = session }

-- Closes a kept connection and forgets it.
local function discard(conn)
  conn.raw:close()
end

-- Closes every kept connection idle since before `now - idletimeout`.
local function sweep(self, now)
  local limit = now - self.idletimeout
  for key, list in pairs(self.idle) do
    local kept = {}
    for _, conn in ipairs(list) do
      if conn.since <= limit then
        discard(conn)
        self.count = self.count - 1
      else
        kept[#kept + 1] = conn
      end
    end
    self.idle[key] = kept[1] and kept or nil
  end
  self.nextsweep = now + math_min(self.idletimeout, 1)
end

-- Closes the connection idle the longest, among all or (with key) those of one origin.
local function evict(self, key)
  local best_key, best_index, best_since
  for k, list in pairs(self.idle) do
    if key == nil or k == key then
      local conn = list[1]
      if conn and (best_since == nil or conn.since < best_since) then
        best_key, best_index, best_since = k, 1, conn.since
      end
    end
  end
  if not best_key then return end
  local list = self.idle[best_key]
  discard(table.remove(list, best_index))
  if not list[1] then self.idle[best_key] = nil end
  self.count = self.count - 1
end

-- True when a kept connection has nothing waiting and has not been closed by the server: a
-- read that must not wait finds no data and no end. Anything that arrived unasked (a server's
-- "408 Request Timeout", say) makes it unusable too.
-- A TCP object of the core looks (quiet) without touching its timeouts; any other object reads
-- with a timeout of 0, after which its timeouts must be set again.
local function still_open(conn)
  local raw = conn.raw
  if conn.settled then return raw:quiet() end
  if raw.dirty and raw:dirty() then return false end
  raw:settimeout(0)
  local _, err = raw:receive(1)
  return err == "timeout"
end

-- The connection key of a request: scheme, origin, peer (a proxy), TLS parameters and the
-- function that made the TCP object.
local function connection_key(self, nreqt)
  local create = nreqt.create or socket.tcp
  local id = self.creators[create]
  if not id then
    self.ncreators = self.ncreators + 1
    id = self.ncreators
    self.creators[create] = id
  end
  return table_concat({ nreqt.secure and "https" or "http", string_lower(tostring(
    nreqt.origin_host)), tostring(nreqt.origin_port), tostring(nreqt.host), tostring(nreqt.port),
    nreqt.secure and params_key(nreqt.tlsparams, 0) or "", tostring(id) }, "|")
end

-- Prepared requests. A session's requests mostly repeat: the same URL, method and headers.
-- What adjustrequest makes of them (the parsed URL, the header set, the request head, the
-- connection key) is kept per URL and used again while the request table holds only fields
-- that do not change it, with the same values where they do (method, headers, decode, whether
-- there is a body source) and while the settings it read are the same. The kept part is
-- never changed; each request gets a table of its own fields that reads the rest from it.
local per_request = { url = true, sink = true, source = true, step = true, method = true,
  headers = true, create = true, decode = true, maxbody = true, deadline = true,
  redirect = true, nredirects = true }
local MAXPREPARED = 64

-- The settings adjustrequest reads beyond the request table.
local function settings_now()
  return { http.USERAGENT, http.PROXY, http.PORT, http.TLSPORT, url.parse, url.build,
    url.parse_path, url.build_path, mime.b64 }
end

local function same_settings(settings)
  return settings[1] == http.USERAGENT and settings[2] == http.PROXY and
    settings[3] == http.PORT and settings[4] == http.TLSPORT and settings[5] == url.parse and
    settings[6] == url.build and settings[7] == url.parse_path and
    settings[8] == url.build_path and settings[9] == mime.b64
end

-- A copy of a request's headers that a later request's can be compared with, and their
-- number; nil when they cannot be compared (a value neither a string nor a number, or two
-- names that differ only in letter case, whose outcome depends on the order of traversal).
local function header_snapshot(given)
  local copy, lowered, count = {}, {}, 0
  for name, value in pairs(given) do
    local kind = type(value)
    if type(name) ~= "string" or (kind ~= "string" and kind ~= "number") then return nil end
    local low = string_lower(name)
    if lowered[low] then return nil end
    lowered[low] = true
    copy[name] = value
    count = count + 1
  end
  return copy, count
end

local function same_headers(entry, given)
  local copy = entry.given
  if given == nil then return copy == nil end
  if copy == nil then return false end
  local count = 0
  for name, value in pairs(given) do
    if copy[name] ~= value then return false end
    count = count + 1
  end
  return count == entry.ngiven
end

-- The adjusted request of reqt: made from the one kept for its URL when that fits, else by
-- adjustrequest (and kept when it can be). Its `key` is the connection key.
function session:prepare(reqt)
  local u = reqt.url
  local entry = self.prepared[u]
  if entry and entry.method == reqt.method and entry.decode == reqt.decode and
      entry.sourced == (reqt.source ~= nil) and same_headers(entry, reqt.headers) and
      same_settings(entry.settings) then
    local nreqt = setmetatable({}, entry.meta)
    local fits = true
    for name, value in pairs(reqt) do
      if not per_request[name] then
        fits = false
        break
      end
      nreqt[name] = value
    end
    if fits then
      nreqt.headers = entry.headers
      local create = reqt.create or socket.tcp
      if create ~= entry.create then
        entry.create, entry.key = create, connection_key(self, nreqt)
      end
      nreqt.key = entry.key
      return nreqt
    end
  end
  local settings = type(u) == "string" and settings_now()
  local nreqt = adjustrequest(reqt, true)
  nreqt.key = connection_key(self, nreqt)
  if not settings then return nreqt end
  local given, ngiven
  if reqt.headers then
    given, ngiven = header_snapshot(reqt.headers)
    if not given then return nreqt end
  end
  local kept = {}
  for name, value in pairs(nreqt) do kept[name] = value end
  for name in pairs(reqt) do
    if not per_request[name] then return nreqt end
    kept[name] = nil
  end
  -- The header set stays in the kept part too, for the simple form's short way (quick_get).
  kept.headers, kept.key = nreqt.headers, nil
  if self.nprepared >= MAXPREPARED then self.prepared, self.nprepared = {}, 0 end
  self.prepared[u] = { method = reqt.method, decode = reqt.decode, sourced = reqt.source ~= nil,
    given = given, ngiven = ngiven, settings = settings, meta = { __index = kept }, kept = kept,
    headers = nreqt.headers, create = reqt.create or socket.tcp, key = nreqt.key }
  self.nprepared = self.nprepared + 1
  return nreqt
end

-- A connection object over a kept connection, bounded by `expires` as http.open would.
local function resume(conn, expires)
  local raw = conn.raw
  -- A settled connection still has no total limit and the block timeout it was kept with.
  if not (conn.settled and conn.timeout == http.TIMEOUT) then
    raw:settimeout(-1, "t")
    raw:settimeout(http.TIMEOUT)
  end
  local h = setmetatable({ c = expires and socket.bounded(raw, expires) or raw, raw = raw,
    expires = expires, try = false, timeout = http.TIMEOUT }, metatable)
  return h
end

-- Takes a kept connection for key, replacing those seen closed; nil when there is none.
local function take(self, key, expires, now)
  local list = self.idle[key]
  local limit = now - self.idletimeout
  while list and list[1] do
    local conn = table.remove(list)
    self.count = self.count - 1
    if not list[1] then self.idle[key] = nil end
    if conn.since > limit and still_open(conn) then return resume(conn, expires) end
    discard(conn)
  end
  return nil
end

-- The bytes a connection has received so far, or nil when its object cannot tell.
local function received(h)
  local raw = h.raw or h.c
  if not raw.getstats then return nil end
  return (raw:getstats())
end

-- Runs one request: on a kept connection for its key when there is one, else a new one.
-- A kept connection that fails before any byte of the response arrived was closed by the
-- server meanwhile: a request that may be sent twice (idempotent, no body to send again) goes
-- once more on a new connection; any other comes back with its failure.
function session:run(exchange_fn, reqt, nreqt, expires, connect_fn)
  if self.closed then fail("session closed") end
  local now = socket.gettime()
  if now >= self.nextsweep then sweep(self, now) end
  local key = nreqt.key
  local h = take(self, key, expires, now)
  if h then
    local method = nreqt.method or "GET"
    local retry = (idempotent[method] or idempotent[string.upper(method)]) and not nreqt.source
    local failed_at
    h.try = socket.newtry(function()
      failed_at = received(h)
      h:close()
    end)
    if not retry then return exchange_fn(h, reqt, nreqt, expires, self) end
    local before = received(h)
    local r1, r2, r3, r4 = self.attempt(exchange_fn, h, reqt, nreqt, expires, self)
    if r1 ~= nil then return r1, r2, r3, r4 end
    if not (before and failed_at == before and r2 ~= "timeout") then fail(r2) end
  end
  return exchange_fn(connect_fn(nreqt, expires), reqt, nreqt, expires, self)
end

-- After a response: the connection goes back to the pool when it may carry another request,
-- else it is closed. For a redirect (`redirect` true) the body is read first when it is short.
function session:settle(h, nreqt, code, headers, status, redirect)
  local keep = not self.closed and reusable(nreqt, code, headers, status)
  if keep and redirect and shouldreceivebody(nreqt, code) then
    local length = body_length(headers["content-length"])
    keep = length and length <= DRAIN and self.drain(h, headers) ~= nil
  end
  if not keep then
    h:close()
    return
  end
  local raw = h.raw or h.c
  if self.maxidle < 1 or self.maxidletotal < 1 then
    raw:close()
    return
  end
  -- Settled: a TCP object of the core (it can look without reading) whose request had no
  -- deadline, so that it has no total limit and the block timeout the request began with.
  self:keep(h.key or nreqt.key, raw, h.timeout,
    h.expires == nil and h.c == raw and type(raw) == "userdata" and raw.quiet ~= nil)
end

-- Keeps raw, idle from now, for key: the origin's and then the session's idle connection kept
-- longest closed first when their number is at its bound.
function session:keep(key, raw, timeout, settled)
  local list = self.idle[key]
  if list and #list >= self.maxidle then evict(self, key) end
  if self.count >= self.maxidletotal then evict(self) end
  list = self.idle[key]
  if not list then
    list = {}
    self.idle[key] = list
  end
  list[#list + 1] = { raw = raw, since = socket.gettime(), timeout = timeout, settled = settled }
  self.count = self.count + 1
end

-- The request table as the session sends it: the session's default headers under the
-- request's own (names in any letter case), and its create, decode and maxbody unless the
-- request gives them.
local function with_defaults(self, reqt)
  local t = {}
  for name, value in pairs(reqt) do t[name] = value end
  local defaults = self.headers
  if defaults then
    local headers = {}
    for name, value in pairs(defaults) do headers[string_lower(name)] = value end
    if reqt.headers then
      for name, value in pairs(reqt.headers) do headers[string_lower(name)] = value end
    end
    t.headers = headers
  end
  if t.create == nil then t.create = self.create end
  if t.decode == nil then t.decode = self.decode end
  if t.maxbody == nil then t.maxbody = self.maxbody end
  return t
end

-- The simple form of a session's request, as srequest makes it: with the session's defaults.
local function simple_request(self, u, body)
  return srequest(u, body, self, function(t) return with_defaults(self, t) end)
end

-- The simple form's GET of url, run from what its request table would hold (with the
-- session's defaults) and what respond or finish get, on the kept connection h: for the short
-- way below when the response is not a plain one.
local function simple_rest(self, u, h, stage, ...)
  local t = {}
  local reqt = with_defaults(self, { url = u, sink = ltn12.sink.table(t) })
  local _, code, headers, status = stage(h, reqt, self:prepare(reqt), nil, self, ...)
  local whole = t[2] == nil and t[1] or table_concat(t)
  return whole, code, headers, status
end

-- A kept connection failed with err: it is closed, and when nothing of the response had
-- come (`answered` false) and it did not time out, the request goes again on a new connection,
-- as session:run does for an idempotent request; else err is the request's failure.
local function simple_lost(self, u, raw, answered, err)
  raw:close()
  if answered or err == "timeout" then fail(err) end
  local t = {}
  local reqt = with_defaults(self, { url = u, sink = ltn12.sink.table(t) })
  local nreqt = self:prepare(reqt)
  local _, code, headers, status = exchange(connect(nreqt, nil), reqt, nreqt, nil, self)
  local whole = t[2] == nil and t[1] or table_concat(t)
  return whole, code, headers, status
end

-- Hands the simple form's GET over to the generic steps on the kept connection raw, at
-- `stage` (respond or finish) with what it is given.
local function simple_handover(self, u, raw, key, stage, ...)
  local h = setmetatable({ c = raw, raw = raw, expires = nil, try = false,
    timeout = http.TIMEOUT, key = key }, metatable)
  h.try = socket.newtry(function() h:close() end)
  return simple_rest(self, u, h, stage, ...)
end

-- A status code from its three digits, as tonumber reads them.
local status_codes = {}
for code = 0, 999 do status_codes[string_format("%03d", code)] = code end

local stock_sink_table = ltn12.sink.table

-- The commonest request of a session, session:request(url), made the short way: the URL's
-- prepared request on the kept connection used last, when both need nothing the generic steps
-- would do differently (no default headers, maxbody or decoding, TCP objects of the core; a
-- settled connection, no sweep due; the stock sink, step and source), and the response is a
-- plain one (a final status, no redirect, a body of known length). It gives what the generic
-- steps give: the same bytes out, the same results, the same failures, the same connection
-- kept or closed. Nothing in it can wait but the core's own calls, so that it may run in a
-- plain protected call inside any coroutine. Returns nothing, having done nothing, when the
-- request does not qualify; where the response is not plain it hands over to the generic
-- steps at that point.
local function quick_get(self, u)
  if self.closed or self.headers ~= nil or self.maxbody ~= nil or self.decode or
      self.create ~= nil then
    return
  end
  local entry = self.prepared[u]
  if not entry or entry.method ~= nil or entry.decode ~= self.decode or entry.sourced or
      entry.given ~= nil or entry.create ~= socket.tcp or not same_settings(entry.settings) or
      ltn12.sink.table ~= stock_sink_table or ltn12.pump.step ~= default_step or
      socket.sourcet["by-length"] ~= by_length_source then
    return
  end
  local now = socket.gettime()
  if now >= self.nextsweep then return end
  local key = entry.key
  local list = self.idle[key]
  local conn = list and list[#list]
  if not (conn and conn.settled and conn.timeout == http.TIMEOUT and
      conn.since > now - self.idletimeout) then
    return
  end
  local raw = conn.raw
  if not raw:quiet() then return end
  list[#list] = nil
  self.count = self.count - 1
  if not list[1] then self.idle[key] = nil end
  local kept = entry.kept
  local done, err = raw:send(kept.head)
  if not done then return simple_lost(self, u, raw, false, err) end
  -- The status line, as receivestatusline reads it.
  local status, partial
  status, err, partial = raw:receive(5)
  if not status then return simple_lost(self, u, raw, partial ~= "", err) end
  if status ~= "HTTP/" then return simple_handover(self, u, raw, key, respond, nil, status) end
  status, err = raw:receive("*l", status)
  if not status then return simple_lost(self, u, raw, true, err) end
  local code = status_codes[string_match(status, "HTTP/%d*%.%d* (%d%d%d)")]
  if not code then return simple_lost(self, u, raw, true, status) end
  if code < 200 and code >= 100 and code ~= 101 then
    return simple_handover(self, u, raw, key, respond, code, status)
  end
  local headers
  local bound = http.MAXHEADERS
  if type(bound) ~= "number" then
    return simple_handover(self, u, raw, key, respond, code, status)
  end
  headers, err = raw:receiveheaders(nil, bound)
  if not headers then return simple_lost(self, u, raw, true, err) end
  local body = ""
  if shouldredirect(kept, code, headers) then
    return simple_handover(self, u, raw, key, finish, code, status, headers)
  elseif shouldreceivebody(kept, code) then
    local coding = headers["transfer-encoding"]
    local length = body_length(headers["content-length"])
    if (coding and coding ~= "identity") or not length then
      return simple_handover(self, u, raw, key, finish, code, status, headers)
    end
    if length > 0 then
      body, err = raw:receive(length)
      if not body then return simple_lost(self, u, raw, true, err) end
    end
  end
  -- As settle: kept when it may carry another request, else closed.
  if self.closed or not reusable(kept, code, headers, status) or self.maxidle < 1 or
      self.maxidletotal < 1 then
    raw:close()
  else
    self:keep(key, raw, http.TIMEOUT, true)
  end
  return body, code, headers, status
end

-- The outcome of a protected call, as socket.protect gives it.
local function protected_outcome(ok, ...)
  if ok then return ... end
  local err = ...
  if type(err) == "table" then return nil, err[1] end
  error(err, 0)
end

local protected_session_request = socket.protect(function(self, reqt, body)
  if type(reqt) == "string" then return simple_request(self, reqt, body) end
  return trequest(with_defaults(self, reqt), nil, self)
end)

-- session:request(url [, body]) or session:request(reqt): as http.request.
function session:request(...)
  if getmetatable(self) ~= session_metatable then
    error("bad argument #1 to 'request' (session expected, got " .. type(self) .. ")", 2)
  end
  check_request(2, ...)
  local u, body = ...
  if body == nil and type(u) == "string" then
    local ok, whole, code, headers, status = pcall(quick_get, self, u)
    if not ok or whole ~= nil then return protected_outcome(ok, whole, code, headers, status) end
  end
  return protected_session_request(self, ...)
end

-- Closes every kept connection; requests made after it fail with "session closed".
function session:close()
  for _, list in pairs(self.idle) do
    for _, conn in ipairs(list) do discard(conn) end
  end
  self.idle, self.count, self.closed = {}, 0, true
  return 1
end

-- The number of connections kept idle.
function session:idlecount()
  return self.count
end

local option_checks = {
  { "maxidle", "number", is_number },
  { "maxidletotal", "number", is_number },
  { "idletimeout", "number", is_number },
  { "headers", "table", is_table },
  { "create", "function", is_callable },
  { "maxbody", "number", is_number },
  { "decode", "boolean", is_boolean },
}

-- http.session([options]): a session keeping connections per origin.
function http.session(options)
  if options ~= nil and type(options) ~= "table" then
    error("bad argument #1 to 'session' (table expected, got " .. type(options) .. ")", 2)
  end
  options = options or {}
  for _, check in ipairs(option_checks) do
    local value = options[check[1]]
    if value ~= nil and not check[3](value) then
      error(string_format("bad argument #1 to 'session' (field '%s': %s expected, got %s)",
        check[1], check[2], type(value)), 2)
    end
  end
  local self = setmetatable({
    maxidle = options.maxidle or http.MAXIDLE,
    maxidletotal = options.maxidletotal or http.MAXIDLETOTAL,
    idletimeout = options.idletimeout or http.IDLETIMEOUT,
    headers = options.headers,
    create = options.create,
    decode = options.decode,
    maxbody = options.maxbody,
    idle = {}, count = 0, nextsweep = 0, closed = false, prepared = {}, nprepared = 0,
    creators = setmetatable({}, { __mode = "k" }), ncreators = 0,
  }, session_metatable)
  -- Protected calls of the session's own: a first try on a kept connection, whose failure may
  -- be followed by a second, and the reading of a redirect's body.
  self.attempt = socket.protect(function(fn, ...) return fn(...) end)
  self.drain = socket.protect(function(h, headers)
    h:receivebody(headers, ltn12.sink.null())
    return 1
  end)
  return self
end

package.loaded["socket.http"] = http
return http

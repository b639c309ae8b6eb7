-- socket: the module applications load. It is socket.core plus one-call client and server
-- set-up, a ready-made try function, and adapters that present a socket object as a sink or a
-- source of the stream library. Both modules share one table, which is also the global socket:
-- the core registers into the loaded entry "socket", and everything below goes into that table.
local base = _G
local math = require("math")
local string = require("string")
local socket = require("socket.core")
socket._NAME, socket._M, socket._PACKAGE = "socket", socket, ""

-----------------------------------------------------------------------------
-- Client and server set-up
-----------------------------------------------------------------------------
-- On failure the new object is dropped, not closed: the collector closes its socket.
local function connect_ipv4(address, port, laddress, lport, timeout)
  local sock, err = socket.tcp()
  if not sock then return nil, err end
  if laddress then
    -- Without a local port, any free one will do.
    local bound, bind_err = sock:bind(laddress, lport or 0)
    if not bound then return nil, bind_err end
  end
  if timeout then sock:settimeout(timeout) end
  local connected, connect_err = sock:connect(address, port)
  if not connected then return nil, connect_err end
  sock:settimeout(-1)
  return sock
end

local function is_text(address)
  return base.type(address) == "string" or base.type(address) == "number"
end

-- Connects to every address of the name in the resolver's order (A and AAAA), through
-- socket.dial: the next attempt starts after 250 ms without an answer, the first to complete
-- is returned and the others are closed, all within `timeout` seconds (none when absent).
-- Names are resolved by socket.dns.getaddrinfo, looked up at each call (so a program can put a
-- resolver of its own there). "*", and anything that is not an address text, takes the IPv4
-- path it always took, and fails there as it always did.
function socket.connect(address, port, laddress, lport, timeout)
  if not is_text(address) or address == "*" then
    return connect_ipv4(address, port, laddress, lport, timeout)
  end
  local addresses, err = socket.dns.getaddrinfo(address)
  if not addresses then return nil, err end
  return socket.dial(addresses, port, timeout, laddress, lport)
end

local function listen_on(sock, host, port, backlog)
  sock:setoption("reuseaddr", true)
  local res, err = sock:bind(host, port)
  if not res then return nil, err end
  res, err = sock:listen(backlog)
  if not res then return nil, err end
  return sock
end

-- "*" listens on both families: one IPv6 socket that takes IPv4 connections too
-- (ipv6-v6only off), or an IPv4 socket where the system has no IPv6. A dotted quad listens on
-- IPv4, an IPv6 literal on IPv6, and a name on its first address that can be bound, in the
-- resolver's order.
function socket.bind(host, port, backlog)
  if not is_text(host) then
    local sock, err = socket.tcp()
    if not sock then return nil, err end
    return listen_on(sock, host, port, backlog)
  end
  if host == "*" then
    local sock = socket.tcp6()
    if sock and sock:setoption("ipv6-v6only", false) then
      return listen_on(sock, host, port, backlog)
    end
    if sock then sock:close() end
    local err
    sock, err = socket.tcp()
    if not sock then return nil, err end
    return listen_on(sock, host, port, backlog)
  end
  local addresses, err = socket.dns.getaddrinfo(host)
  if not addresses then return nil, err end
  for _, entry in base.ipairs(addresses) do
    local sock
    if entry.family == "inet6" then sock, err = socket.tcp6() else sock, err = socket.tcp() end
    if sock then
      local listening
      listening, err = listen_on(sock, entry.addr, port, backlog)
      if listening then return listening end
      sock:close()
    end
  end
  return nil, err
end

socket.try = socket.newtry()

-----------------------------------------------------------------------------
-- Deadlines
-----------------------------------------------------------------------------
-- The index of the byte before the first one that send(data, i) would send.
local function sent_before(data, i)
  i = base.tonumber(i) or 1
  if i < 0 then i = string.len(data) + i + 1 end
  if i < 1 then return 0 end
  return i - 1
end

-- What each call that socket.bounded holds to the deadline gives once it has passed: what a
-- timed-out call gives (receive's partial result is its prefix; send's and sendv's count of
-- bytes sent is what they would have started after).
local past_deadline = {
  connect = function() return nil, "timeout" end,
  accept = function() return nil, "timeout" end,
  receive = function(_, prefix) return nil, "timeout", prefix or "" end,
  receivesome = function() return nil, "timeout" end,
  send = function(data, i) return nil, "timeout", sent_before(data, i) end,
  sendv = function() return nil, "timeout", 0 end,
}

-- An object that stands for `sock` and ends every connect, accept, receive, receivesome, send
-- and sendv by the absolute time `expires` (as socket.gettime() counts). Each of them gets
-- what is left as the object's total limit ("t"), so every wait inside it is cut to the
-- deadline on top of the block limit; past the deadline they fail at once as a timed-out call
-- does, even when data is at hand, so that a peer that keeps the connection busy cannot keep
-- the exchange going. Every other method and field is the object's own, looked up at each
-- call: the object's class, and with it its methods, changes as it connects.
function socket.bounded(sock, expires)
  if base.type(expires) ~= "number" then
    base.error("bad argument #2 to 'bounded' (number expected, got " .. base.type(expires) ..
      ")", 2)
  end
  local gettime = socket.gettime
  -- What is left, set as the total limit; nil once the deadline has passed.
  local function clip()
    local left = expires - gettime()
    if left <= 0 then return nil end
    sock:settimeout(left, "t")
    return true
  end
  return base.setmetatable({}, {
    __index = function(self, name)
      local value = sock[name]
      if base.type(value) ~= "function" then return value end
      local failure = past_deadline[name]
      local forward
      if failure then
        forward = function(_, ...)
          if not clip() then return failure(...) end
          return sock[name](sock, ...)
        end
      else
        forward = function(_, ...) return sock[name](sock, ...) end
      end
      self[name] = forward
      return forward
    end,
  })
end

-- protect's pcall is made from Lua, so that a coroutine (a task of socket.loop) may wait inside
-- a protected call such as http.request. LuaJIT and Lua 5.2 and later yield through pcall; the
-- stock 5.1 interpreter cannot, so there the protected function runs in a coroutine of its own
-- whose yields are passed on to the caller's coroutine and whose error is the caught one.
do
  local pcall, select, type, error = base.pcall, base.select, base.type, base.error
  local coroutine = require("coroutine")
  local create, resume, status, yield = coroutine.create, coroutine.resume, coroutine.status,
    coroutine.yield
  local yieldable_pcall = pcall
  if base._VERSION == "Lua 5.1" and not base.jit then
    local running = coroutine.running
    local function pass_on(co, ok, ...)
      if not ok then return false, ... end
      if status(co) == "dead" then return true, ... end
      return pass_on(co, resume(co, yield(...)))
    end
    yieldable_pcall = function(f, ...)
      -- Outside every coroutine nothing can yield: a coroutine of its own would only cost.
      if type(f) ~= "function" or running() == nil then return pcall(f, ...) end
      local co = create(f)
      return pass_on(co, resume(co, ...))
    end
  end
  local function outcome(ok, ...)
    if ok then return ... end
    local err = ...
    if type(err) == "table" then return nil, err[1] end
    error(err, 0)
  end
  local core_protect = socket.protect
  function socket.protect(...)
    -- the core's message for a missing argument
    if select("#", ...) == 0 then return core_protect() end
    local f = ...
    return function(...) return outcome(yieldable_pcall(f, ...)) end
  end
end

-- A function that picks a constructor from `table` by name (looked up at each call, so later
-- entries are found); without a name it uses "default".
function socket.choose(table)
  return function(name, opt1, opt2)
    if base.type(name) ~= "string" then
      name, opt1, opt2 = "default", name, opt1
    end
    local f = table[name]
    if not f then base.error("unknown key (" .. base.tostring(name) .. ")", 3) end
    return f(opt1, opt2)
  end
end

-----------------------------------------------------------------------------
-- Sink and source adapters
-----------------------------------------------------------------------------
socket.sourcet = {}
socket.sinkt = {}
local sourcet, sinkt = socket.sourcet, socket.sinkt

socket.BLOCKSIZE = 2048

-- An adapter is a table that select() accepts (getfd and dirty answer for the object) and that
-- does its work when called.
local function adapter(sock, work)
  return base.setmetatable({
    getfd = function() return sock:getfd() end,
    dirty = function() return sock:dirty() end,
  }, { __call = work })
end

sinkt["close-when-done"] = function(sock)
  return adapter(sock, function(_, chunk)
    if not chunk then
      sock:close()
      return 1
    end
    return sock:send(chunk)
  end)
end

sinkt["keep-open"] = function(sock)
  return adapter(sock, function(_, chunk)
    if not chunk then return 1 end
    return sock:send(chunk)
  end)
end

sinkt["default"] = sinkt["keep-open"]

socket.sink = socket.choose(sinkt)

-- The block size is read from the module table at every call, so changing it affects sources
-- that already exist.
sourcet["by-length"] = function(sock, length)
  return adapter(sock, function()
    if length <= 0 then return nil end
    local chunk, err = sock:receive(math.min(socket.BLOCKSIZE, length))
    if err then return nil, err end
    length = length - string.len(chunk)
    return chunk
  end)
end

sourcet["until-closed"] = function(sock)
  local done
  return adapter(sock, function()
    if done then return nil end
    local chunk, err, partial = sock:receive(socket.BLOCKSIZE)
    if not err then return chunk end
    if err == "closed" then
      sock:close()
      done = 1
      return partial
    end
    return nil, err
  end)
end

sourcet["default"] = sourcet["until-closed"]

socket.source = socket.choose(sourcet)

return socket

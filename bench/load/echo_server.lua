-- A select-based echo server: one socket.select loop over the listener and every connection,
-- each connection's unsent echo queued until the connection is writable again. Serves
-- COUNT connections, then exits once all of them are closed (or after LIMIT seconds idle).
-- Prints its port first, then "peak_kib=... base_kib=... connections=... bytes=...".
--   echo_server.lua COUNT [LIMIT]
local socket = require("socket")

local count = assert(tonumber(arg[1]), "usage: echo_server.lua COUNT [LIMIT]")
local limit = tonumber(arg[2]) or 60

local function status_kib(field)
  local file = assert(io.open("/proc/self/status"))
  local text = file:read("*a")
  file:close()
  return tonumber(text:match(field .. ":%s*(%d+) kB"))
end

local server = assert(socket.bind("127.0.0.1", 0, 4096))
server:settimeout(0)
io.stdout:write(select(2, server:getsockname()), "\n")
io.stdout:flush()
collectgarbage()
local base = status_kib("VmRSS")

-- The watched sets as lists with each value's position, so removal is a swap with the last.
local function set() return { list = {}, at = {} } end
local function add(s, v)
  if s.at[v] then return end
  local n = #s.list + 1
  s.list[n], s.at[v] = v, n
end
local function remove(s, v)
  local i = s.at[v]
  if not i then return end
  local n = #s.list
  local last = s.list[n]
  s.list[i], s.at[last] = last, i
  s.list[n], s.at[v] = nil, nil
end

local readers, writers = set(), set()
local pending = {} -- connection -> bytes still to echo
local accepted, open, moved = 0, 0, 0
add(readers, server)

local function drop(conn)
  remove(readers, conn)
  remove(writers, conn)
  pending[conn] = nil
  conn:close()
  open = open - 1
end

local function flush(conn)
  local data = pending[conn]
  local last, err, done = conn:send(data)
  last = last or done
  moved = moved + last
  if last == #data then
    pending[conn] = nil
    remove(writers, conn)
  elseif err == "closed" then
    drop(conn)
  else
    pending[conn] = data:sub(last + 1)
    add(writers, conn)
  end
end

while accepted < count or open > 0 do
  local readable, writable, err = socket.select(readers.list, writers.list, limit)
  if err == "timeout" then break end
  for _, conn in ipairs(readable) do
    if conn == server then
      repeat
        local client = server:accept()
        if client then
          client:settimeout(0)
          add(readers, client)
          accepted, open = accepted + 1, open + 1
        end
      until not client
    elseif readers.at[conn] then
      local data, rerr, partial = conn:receive(8192)
      data = data or partial
      if #data > 0 then
        pending[conn] = (pending[conn] or "") .. data
        flush(conn)
      end
      if rerr == "closed" and readers.at[conn] then drop(conn) end
    end
  end
  for _, conn in ipairs(writable) do
    if pending[conn] then flush(conn) end
  end
end

print(string.format("peak_kib=%d base_kib=%d connections=%d bytes=%d", status_kib("VmHWM"), base,
                    accepted, moved))

-- The echo server on socket.loop: one task per connection, reading what has arrived and
-- sending it back. The same protocol as echo_server.lua.
--   echo_loop.lua COUNT [LIMIT]
local loop = require("socket.loop")

local count = assert(tonumber(arg[1]), "usage: echo_loop.lua COUNT [LIMIT]")
local limit = tonumber(arg[2]) or 60

local function status_kib(field)
  local file = assert(io.open("/proc/self/status"))
  local text = file:read("*a")
  file:close()
  return tonumber(text:match(field .. ":%s*(%d+) kB"))
end

local server = assert(loop.bind("127.0.0.1", 0, 4096))
io.stdout:write(select(2, server:getsockname()), "\n")
io.stdout:flush()
collectgarbage()
local base = status_kib("VmRSS")
local accepted, moved = 0, 0

server:settimeout(limit)
loop.spawn(function()
  while accepted < count do
    local conn = server:accept()
    if not conn then break end
    accepted = accepted + 1
    conn:settimeout(limit)
    loop.spawn(function()
      while true do
        local data = conn:receivesome(8192)
        if not data then break end
        local last = conn:send(data)
        if not last then break end
        moved = moved + last
      end
      conn:close()
    end)
  end
  server:close()
end)
loop.run()

print(string.format("peak_kib=%d base_kib=%d connections=%d bytes=%d", status_kib("VmHWM"), base,
                    accepted, moved))

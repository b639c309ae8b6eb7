-- The cqueues peer of the many-connections run: one coroutine per connection in a cqueues
-- controller, reading what has arrived and writing it back unbuffered. Serves COUNT
-- connections, exits once all of them are closed. Prints its port first.
--   echo_cqueues.lua COUNT [LIMIT]
local cqueues = require("cqueues")
local socket = require("cqueues.socket")
local count = assert(tonumber(arg[1]))
local limit = tonumber(arg[2]) or 60
local server = socket.listen({ host = "127.0.0.1", port = 0, backlog = 4096 })
server:listen()
local _, _, port = server:localname()
print(port)
io.stdout:flush()
local cq = cqueues.new()
local closed = 0
cq:wrap(function()
  for _ = 1, count do
    local con = server:accept(limit)
    if not con then break end
    cq:wrap(function()
      con:setmode("bn", "bn")
      while true do
        local data = con:read(-8192)
        if not data then break end
        con:write(data)
      end
      con:close()
      closed = closed + 1
    end)
  end
  server:close()
end)
local deadline = cqueues.monotime() + limit
while not cq:empty() and cqueues.monotime() < deadline do
  assert(cq:step(1))
end

-- The luv peer of the many-connections run: libuv's callbacks, one read callback per
-- connection that writes back what it got. Serves COUNT connections, exits once all of them are
-- closed. Prints its port first.
--   echo_luv.lua COUNT [LIMIT]
local uv = require("luv")
local count = assert(tonumber(arg[1]))
local limit = tonumber(arg[2]) or 60
local server = uv.new_tcp()
assert(server:bind("127.0.0.1", 0))
local closed = 0
local idle = uv.new_timer()
assert(server:listen(4096, function(err)
  assert(not err, err)
  local client = uv.new_tcp()
  server:accept(client)
  client:read_start(function(_, data)
    if data then
      client:write(data)
    else
      client:close()
      closed = closed + 1
      if closed == count then
        server:close()
        idle:close()
      end
    end
  end)
end))
print(server:getsockname().port)
io.stdout:flush()
idle:start(limit * 1000, 0, function() uv.stop() end)
uv.run()

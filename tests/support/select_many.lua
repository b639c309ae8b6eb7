-- Run in a child with a raised open-files limit: select over more than 2000 UDP sockets, with
-- ready ones at both ends of the descriptor range. Prints "ok" or the first failure.
local socket = require("socket.core")

local COUNT = 2100
local list, ports = {}, {}
for i = 1, COUNT do
  local u = assert(socket.udp())
  assert(u:setsockname("127.0.0.1", 0))
  list[i], ports[i] = u, select(2, u:getsockname())
end
local sender = assert(socket.udp())

local function check()
  assert(list[COUNT]:getfd() > 2000, "descriptors beyond 2000")
  for _, i in ipairs({ COUNT, 1, 1500 }) do sender:sendto("x", "127.0.0.1", ports[i]) end
  socket.sleep(0.05)
  local r, w, err = socket.select(list, nil, 2)
  assert(not err, err)
  assert(#r == 3 and r[1] == list[1] and r[2] == list[1500] and r[3] == list[COUNT],
         "readable: " .. #r)
  assert(r[list[COUNT]] == 3)
  r, w = socket.select(nil, list, 2)
  assert(#w == COUNT and w[COUNT] == list[COUNT] and w[list[1]] == 1, "writable: " .. #w)
  r, w = socket.select(list, list, 2)
  assert(#r == 3 and #w == COUNT, "both ways")
end

local ok, err = pcall(check)
for _, u in ipairs(list) do u:close() end
sender:close()
print(ok and "ok" or tostring(err))

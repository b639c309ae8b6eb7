-- echo-server.lua: sends back whatever each client sends, to many clients at once, from one
-- thread, with socket.select.
--
--   lua5.1 examples/echo-server.lua [HOST [PORT]]     (default 127.0.0.1, port 7000; 0 picks one)
--
-- It prints "listening on HOST:PORT" once it accepts connections, and runs until killed. Try it
-- with `nc 127.0.0.1 7000` from a few terminals.
--
-- No call here ever blocks on one client: the listener and every connection have a zero
-- timeout, reads take whatever has arrived, and what a client has not yet read back waits in
-- its own queue, so a slow reader holds up nobody else.
local socket = require("socket")

local host, port = arg[1] or "127.0.0.1", tonumber(arg[2] or 7000)
local server = assert(socket.bind(host, port))
server:settimeout(0)
print(("listening on %s:%d"):format(server:getsockname()))
io.stdout:flush()

local BLOCK = 8192
local HIGH_WATER = 64 * 1024 -- stop reading from a client that has this much still to get back
local pending = {}           -- connection -> bytes not yet sent back
local closing = {}           -- connections whose client has stopped sending

local function forget(conn)
  conn:close()
  pending[conn], closing[conn] = nil, nil
end

local function accept_all()
  while true do
    local conn = server:accept()
    if not conn then return end
    conn:settimeout(0)
    conn:setoption("tcp-nodelay", true)
    pending[conn] = ""
  end
end

-- Reads what has arrived (up to a block) and queues it to go back.
local function read_from(conn)
  local data, err, partial = conn:receive(BLOCK)
  data = data or partial
  if #data > 0 then pending[conn] = pending[conn] .. data end
  if err == "closed" then
    -- the client is done sending: it still gets what is queued, then it goes
    if #pending[conn] == 0 then forget(conn) else closing[conn] = true end
  end
end

-- Sends what the socket takes now; keeps the rest queued.
local function write_to(conn)
  local queued = pending[conn]
  local sent, err, last = conn:send(queued)
  pending[conn] = queued:sub((sent or last) + 1)
  if (err and err ~= "timeout") or (closing[conn] and #pending[conn] == 0) then forget(conn) end
end

while true do
  local readers, writers = { server }, {}
  for conn, queued in pairs(pending) do
    if not closing[conn] and #queued < HIGH_WATER then readers[#readers + 1] = conn end
    if #queued > 0 then writers[#writers + 1] = conn end
  end
  local readable, writable = socket.select(readers, writers)
  for _, conn in ipairs(writable) do
    if pending[conn] then write_to(conn) end
  end
  for _, conn in ipairs(readable) do
    if conn == server then
      accept_all()
    elseif pending[conn] then
      read_from(conn)
    end
  end
end

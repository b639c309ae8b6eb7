-- The Lua client of the TCP benchmarks, on our library:
--   client.lua MODE PORT AMOUNT   (modes as in client.c)
-- Prints "seconds count peak_rss_kib"; the count is what it checked.
local socket = require("socket")

local mode, port, amount = arg[1], tonumber(arg[2]), tonumber(arg[3])

local function peak_rss_kib()
  local status = io.open("/proc/self/status")
  local kib = status:read("*a"):match("VmHWM:%s*(%d+)")
  status:close()
  return tonumber(kib)
end

local function bulk_receive(c)
  local total = 0
  while true do
    local chunk, err, partial = c:receive(65536)
    if not chunk then
      total = total + #partial
      assert(err == "closed", err)
      return total
    end
    total = total + #chunk
  end
end

local function bulk_send(c)
  local block = string.rep("s", 65536)
  local left = amount
  while left > 0 do
    local size = math.min(left, #block)
    assert(c:send(block, 1, size))
    left = left - size
  end
  c:shutdown("send")
  return tonumber((assert(c:receive())))
end

local function count_lines(c)
  local lines = 0
  while true do
    local line, err = c:receive()
    if not line then
      assert(err == "closed", err)
      return lines
    end
    lines = lines + 1
  end
end

-- The same with the pattern given, which should cost no more than its default.
local function count_lines_pattern(c)
  local lines = 0
  while true do
    local line, err = c:receive("*l")
    if not line then
      assert(err == "closed", err)
      return lines
    end
    lines = lines + 1
  end
end

local function ping_pong(c)
  c:setoption("tcp-nodelay", true)
  local ping = "0123456789abcde\n"
  for done = 0, amount - 1 do
    assert(c:send(ping))
    local reply = c:receive()
    if reply ~= "0123456789abcde" then return done end
  end
  return amount
end

local function receive_everything(c)
  return #assert(c:receive("*a"))
end

local run = { recv = bulk_receive, send = bulk_send, lines = count_lines,
              ["lines-pattern"] = count_lines_pattern,
              pingpong = ping_pong, all = receive_everything }
-- BENCH_HOST: "::1" runs the workload over IPv6.
local c = assert(socket.connect(os.getenv("BENCH_HOST") or "127.0.0.1", port))
c:settimeout(60)
local start = socket.gettime()
local count = run[mode](c)
local elapsed = socket.gettime() - start
c:close()
io.write(string.format("%.6f %d %d\n", elapsed, count, peak_rss_kib()))
os.exit(count == amount and 0 or 1)

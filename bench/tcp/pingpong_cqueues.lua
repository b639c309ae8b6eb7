-- The ping-pong workload of client.lua on cqueues, the peer for the per-round-trip cost:
--   pingpong_cqueues.lua pingpong PORT ROUNDS    prints "seconds count peak_rss_kib"
-- One coroutine on a cqueues controller, unbuffered writes, TCP_NODELAY, lines read with "*l".
local cqueues = require("cqueues")
local socket = require("cqueues.socket")

local _, port, amount = arg[1], tonumber(arg[2]), tonumber(arg[3])
local done = 0
local started, finished
local cq = cqueues.new()
cq:wrap(function()
  -- BENCH_HOST: "::1" runs it over IPv6, as the other clients do.
  local c = assert(socket.connect({ host = os.getenv("BENCH_HOST") or "127.0.0.1", port = port,
                                    nodelay = true }))
  c:setmode("bn", "bn")
  local ping = "0123456789abcde\n"
  started = cqueues.monotime()
  for _ = 1, amount do
    assert(c:write(ping))
    if c:read("*l") ~= "0123456789abcde" then break end
    done = done + 1
  end
  finished = cqueues.monotime()
  c:close()
end)
assert(cq:loop())
local status = io.open("/proc/self/status")
local kib = status:read("*a"):match("VmHWM:%s*(%d+)")
status:close()
io.write(string.format("%.6f %d %d\n", finished - started, done, tonumber(kib)))
os.exit(done == amount and 0 or 1)

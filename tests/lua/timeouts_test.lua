-- NaN as a time: one rule everywhere, a limit of 0. Each wait below would otherwise last until
-- the peer's late data arrives, so a wait without end shows as a wrong result, not a hang.
local socket = require("socket.core")
local loopback = require("loopback")
local pack = require("calls").pack

local NAN = 0 / 0

-- A connected pair whose far end sends a byte only after `delay` seconds.
local function late_pair(delay)
  local server, port = loopback.listener()
  local _, finish = loopback.peer("connect-late", port, delay, "x")
  server:settimeout(5)
  local conn = assert(server:accept())
  server:close()
  return conn, finish
end

describe("a NaN time", function()
  it("is a limit of 0 in settimeout, in either mode, for TCP and UDP objects", function()
    local conn, finish = late_pair(1)
    for _, mode in ipairs({ "b", "t" }) do
      conn:settimeout(NAN, mode)
      assert.are.same({ n = 3, nil, "timeout", "" }, pack(conn:receive(1)), mode)
      conn:settimeout(-1, mode)
    end
    local udp = assert(socket.udp())
    assert(udp:setsockname("127.0.0.1", 0))
    udp:settimeout(NAN)
    assert.are.same({ n = 2, nil, "timeout" }, pack(udp:receive()))
    udp:close()
    conn:close()
    finish()
  end)

  it("makes select poll once", function()
    local conn, finish = late_pair(1)
    local r, w, message = socket.select({ conn }, nil, NAN)
    assert.are.same({ {}, {}, "timeout" }, { r, w, message })
    assert.are.same({ {}, {}, "timeout" }, { socket.select(nil, nil, NAN) })
    conn:close()
    finish()
  end)

  it("makes sleep return at once", function()
    local started = socket.gettime()
    socket.sleep(NAN)
    assert.is_true(socket.gettime() - started < 5)
  end)
end)

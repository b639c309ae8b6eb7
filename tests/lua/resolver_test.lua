-- socket.resolver: lookups that never wait, read as socket.dns reads them.
local socket = require("socket")

-- Processes r until the lookups are answered (a few seconds at most); returns id -> answer.
local function answers(r)
  local got = {}
  for _ = 1, 100 do
    r:process()
    for id, value, info in r:results() do got[id] = { value, info } end
    if r:pending() == 0 then return got end
    socket.select({ r }, nil, math.min(r:timeout() or 0.05, 0.05))
  end
  return got
end

describe("socket.resolver", function()
  it("answers as socket.dns.toip and tohostname do", function()
    local r = assert(socket.resolver())
    local a = assert(r:toip("localhost"))
    local b = assert(r:tohostname("localhost"))
    local c = assert(r:tohostname("127.0.0.1"))
    assert.are.same({ nil, "host not found" }, { r:toip("") })
    assert.are.same({ nil, "host not found" }, { r:toip("local\0host") })
    local got = answers(r)
    assert.are.same({ socket.dns.toip("localhost") }, got[a])
    assert.are.same({ socket.dns.tohostname("localhost") }, got[b])
    assert.are.same({ socket.dns.tohostname("127.0.0.1") }, got[c])
    assert.is_false(r:dirty())
    assert.is_true(r:getfd() >= 0)
    r:close()
    assert.are.equal(-1, r:getfd())
    local ok, err = pcall(r.toip, r, "localhost")
    assert.is_false(ok)
    assert.matches("closed resolver", err)
  end)

  it("refuses options it cannot use", function()
    assert.are.same({ nil, "invalid servers" }, { socket.resolver({ servers = "not an address" }) })
    assert.has_error(function() socket.resolver({ servers = 53 }) end)
    assert.has_error(function() socket.resolver("127.0.0.1") end)
    local r = assert(socket.resolver({ servers = "127.0.0.1:5353" }))
    r:close()
  end)
end)

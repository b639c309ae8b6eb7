-- The core module's table and base functions, timeouts and error protection.
local unpack = table.unpack or unpack

-- The highest integer key: table.maxn, which 5.3 dropped.
local function maxn(t)
  local n = 0
  for k in pairs(t) do
    if type(k) == "number" and k > n then n = k end
  end
  return n
end
local socket = require("socket.core")
local pack = require("calls").pack

describe("socket.core module table", function()
  it("is the loaded 'socket' entry and the global socket", function()
    assert.are.equal("Tidewire 2.0.2", socket._VERSION)
    assert.are.equal(socket, package.loaded.socket)
    assert.are.equal(socket, _G.socket)
  end)

  it("is the same table when required as socket", function()
    assert.are.equal(socket, require("socket"))
  end)

  it("holds the base, timeout and protection functions", function()
    for _, name in ipairs({ "skip", "__unload", "gettime", "sleep", "newtry", "protect" }) do
      assert.are.equal("function", type(socket[name]), name)
    end
  end)
end)

describe("skip", function()
  it("drops the first d arguments after the count", function()
    local cases = {
      { { 0 }, {} },
      { { 0, nil, 2 }, { nil, 2 } },
      { { 3, "a", "b" }, {} },
      { { 2, 4, 9, "x", "y" }, { "x", "y" } },
      { { 1, "a", "b", "c" }, { "b", "c" } },
      { { "1", "a", "b" }, { "b" } },
      { { 1.9, "a", "b" }, { "b" } },
      -- counts beyond any integer width must not wrap around to a small one
      { { 2 ^ 32, "a", "b" }, {} },
      { { 2 ^ 32 + 1, "a", "b" }, {} },
      { { 1e300, "a", "b" }, {} },
    }
    for _, case in ipairs(cases) do
      local args, want = case[1], case[2]
      local got = pack(socket.skip(unpack(args, 1, maxn(args))))
      local n = maxn(args) - 1 - math.floor(args[1])
      assert.are.equal(math.max(n, 0), got.n)
      for i = 1, got.n do assert.are.equal(want[i], got[i]) end
    end
  end)

  it("never returns more than the arguments after a negative count", function()
    for _, d in ipairs({ -1, -5, -2 ^ 31, -2 ^ 32, -1e300 }) do
      assert.are.equal(2, select("#", socket.skip(d, "a", "b")), d)
    end
  end)

  it("raises an argument error for a count that is not a number", function()
    local ok, err = pcall(socket.skip, "x", 1)
    assert.is_false(ok)
    assert.matches("bad argument #1 to '.-' %(number expected, got string%)", err)
  end)
end)

describe("gettime and sleep", function()
  it("reads the wall clock in seconds", function()
    local t = socket.gettime()
    assert.is_true(math.abs(t - os.time()) < 2)
    assert.are_not.equal(math.floor(t), t + 0.5) -- a number with a fraction part allowed
  end)

  it("sleeps whole milliseconds", function()
    local t0 = socket.gettime()
    socket.sleep(0.05)
    local slept = socket.gettime() - t0
    assert.is_true(slept >= 0.049, "slept " .. slept)
    -- Less than a millisecond is no sleep at all; the bound leaves room for a loaded machine.
    t0 = socket.gettime()
    socket.sleep(0.0004)
    assert.is_true(socket.gettime() - t0 < 0.5)
  end)

  it("returns at once for negative, huge and non-finite times", function()
    local t0 = socket.gettime()
    for _, v in ipairs({ -1, 1 / 0, -1 / 0, 0 / 0, 1e12 }) do socket.sleep(v) end
    assert.is_true(socket.gettime() - t0 < 5)
  end)

  it("raises an argument error for a non-number", function()
    assert.has_error(function() socket.sleep("soon") end)
    assert.has_error(function() socket.sleep() end)
  end)
end)

describe("newtry", function()
  it("passes truthy results through unchanged", function()
    local try = socket.newtry()
    local r = pack(try(1, 2, 3))
    assert.are.same({ n = 3, 1, 2, 3 }, r)
    assert.are.equal(0, try(0))
    assert.are.equal(true, try(true))
    r = pack(try("a", nil, nil))
    assert.are.equal(3, r.n)
  end)

  it("raises a plain table holding the message on nil or false", function()
    local try = socket.newtry()
    for _, first in ipairs({ false }) do
      local ok, err = pcall(try, first, "x")
      assert.is_false(ok)
      assert.are.same({ "x" }, err)
      assert.is_nil(getmetatable(err))
    end
    local ok, err = pcall(try, nil, "closed", "ignored")
    assert.is_false(ok)
    assert.are.same({ "closed" }, err)
    ok, err = pcall(try)
    assert.are.same({}, err)
    ok, err = pcall(try, nil)
    assert.are.same({}, err)
  end)

  it("runs the finalizer once, with no arguments, before raising", function()
    local calls, seen = 0, nil
    local try = socket.newtry(function(...)
      calls = calls + 1
      seen = select("#", ...)
    end)
    pcall(try, nil, "boom")
    assert.are.equal(1, calls)
    assert.are.equal(0, seen)
    try(1)
    assert.are.equal(1, calls)
  end)

  it("swallows a failing finalizer's error", function()
    local try = socket.newtry(function() error("finalizer broke") end)
    local ok, err = pcall(try, nil, "real")
    assert.are.same({ "real" }, err)
    -- Without a message of its own, the finalizer's error is what gets wrapped.
    ok, err = pcall(try, nil)
    assert.is_false(ok)
    assert.matches("finalizer broke", err[1])
    ok, err = pcall(socket.newtry(42), nil, "still")
    assert.are.same({ "still" }, err)
  end)
end)

describe("protect", function()
  it("returns all results of a call that completes", function()
    local f = socket.protect(function(a, b) return a + b, "two", nil end)
    local r = { n = 0 }
    r = { f(1, 2) }
    assert.are.same({ 3, "two" }, r)
    assert.are.equal(3, select("#", f(1, 2)))
  end)

  it("turns a wrapped error into nil and the message", function()
    local try = socket.newtry()
    local f = socket.protect(function() try(nil, "closed") end)
    local a, b = f()
    assert.is_nil(a)
    assert.are.equal("closed", b)
    assert.are.equal(2, select("#", f()))
    f = socket.protect(function() try(nil) end)
    assert.are.equal(2, select("#", f()))
  end)

  it("treats any table raised as wrapped", function()
    local f = socket.protect(function() error({ "a", "b" }) end)
    local a, b = f()
    assert.is_nil(a)
    assert.are.equal("a", b)
  end)

  it("re-raises other errors unchanged", function()
    local f = socket.protect(function() local t = nil; return t.x end)
    local ok, err = pcall(f)
    assert.is_false(ok)
    assert.matches("core_test.lua:%d+: attempt to index", err)
    f = socket.protect(function() error(42, 0) end)
    ok, err = pcall(f)
    assert.are.equal(42, err)
  end)

  it("lets the innermost protected function convert", function()
    local try = socket.newtry()
    local inner = socket.protect(function() try(nil, "inner") end)
    local outer = socket.protect(function()
      local a, b = inner()
      return "outer saw", a, b
    end)
    local r = { outer() }
    assert.are.same({ "outer saw", nil, "inner" }, { r[1], r[2], r[3] })
  end)
end)

-- The socket module's own functions over stand-in objects: try, choose, the sink and source
-- adapters and BLOCKSIZE. The socket-backed paths (connect, bind, real peers) are in
-- socket_test.lua.
local socket = require("socket")
local pack = require("calls").pack

-- An object with the methods the adapters use. `replies` are the results of successive
-- receive calls; every call is recorded.
local function fake(replies)
  local obj = { asked = {}, sent = {}, closed = 0, replies = replies or {} }
  function obj:receive(pattern)
    self.asked[#self.asked + 1] = pattern
    local r = table.remove(self.replies, 1) or { nil, "closed", "" }
    return r[1], r[2], r[3]
  end
  function obj:send(data) self.sent[#self.sent + 1] = data; return #data, nil, nil end
  function obj:close() self.closed = self.closed + 1; return 1 end
  function obj:getfd() return 7 end
  function obj:dirty() return true end
  return obj
end

describe("the socket module table", function()
  it("is socket.core, the loaded entry and the global, with module fields", function()
    assert.are.equal(socket, require("socket.core"))
    assert.are.equal(socket, package.loaded.socket)
    assert.are.equal(socket, _G.socket)
    assert.are.equal("socket", socket._NAME)
    assert.are.equal(socket, socket._M)
    assert.are.equal("", socket._PACKAGE)
    assert.are.equal("Tidewire 2.0.2", socket._VERSION)
    for _, name in ipairs({ "connect", "bind", "try", "choose", "sink", "source" }) do
      assert.are.equal("function", type(socket[name]), name)
    end
    assert.are.equal(2048, socket.BLOCKSIZE)
    assert.are.equal(socket.sinkt["keep-open"], socket.sinkt.default)
    assert.are.equal(socket.sourcet["until-closed"], socket.sourcet.default)
  end)
end)

describe("socket.try", function()
  it("passes results through and raises the message wrapped", function()
    assert.are.same({ n = 3, 1, nil, 3 }, pack(socket.try(1, nil, 3)))
    local ok, err = pcall(socket.try, nil, "closed")
    assert.is_false(ok)
    assert.are.same({ "closed" }, err)
    local a, b = socket.protect(function() return socket.try(false, "x") end)()
    assert.is_nil(a)
    assert.are.equal("x", b)
  end)
end)

describe("socket.choose", function()
  it("calls the named entry with the options, or default without a name", function()
    local t = {}
    t.default = function(...) return "default", ... end
    t.named = function(...) return "named", ... end
    local c = socket.choose(t)
    assert.are.same({ n = 3, "named", 1, 2 }, pack(c("named", 1, 2)))
    assert.are.same({ n = 3, "default", 1, 2 }, pack(c(1, 2)))
    assert.are.same({ n = 3, "default", nil, nil }, pack(c()))
    t.later = function() return "found at call time" end
    assert.are.equal("found at call time", c("later"))
  end)

  it("raises unknown key at the caller's caller", function()
    local c = socket.choose({})
    local function caller() c("bogus") end -- the chooser is called here
    local here
    local ok, err = pcall(function()
      here = debug.getinfo(1, "l").currentline; caller() -- level 3 is this line
    end)
    assert.is_false(ok)
    assert.matches("^[^:]*socket_helpers_test.lua:%d+: unknown key %(bogus%)$", err)
    assert.are.equal(here, tonumber(err:match(":(%d+):")))
    ok, err = pcall(socket.sink, "bogus", fake())
    assert.matches("unknown key %(bogus%)", err)
  end)
end)

describe("sinks", function()
  it("expose getfd and dirty of the object and nothing else", function()
    for _, mode in ipairs({ "close-when-done", "keep-open" }) do
      local s = socket.sink(mode, fake())
      local keys = {}
      for k in pairs(s) do keys[#keys + 1] = k end
      table.sort(keys)
      assert.are.same({ "dirty", "getfd" }, keys)
      assert.are.equal(7, s.getfd("ignored"))
      assert.is_true(s:dirty())
      local mt = getmetatable(s)
      assert.are.equal("function", type(mt.__call))
      assert.are.equal(1, (function() local n = 0 for _ in pairs(mt) do n = n + 1 end return n end)())
    end
  end)

  it("send chunks and differ only at the end of the data", function()
    local cases = { { "close-when-done", 1 }, { "keep-open", 0 }, { nil, 0 } }
    for _, case in ipairs(cases) do
      local obj = fake()
      local s = case[1] and socket.sink(case[1], obj) or socket.sink(obj)
      assert.are.same({ n = 3, 5, nil, nil }, pack(s("hello")))
      assert.are.same({ "hello" }, obj.sent)
      assert.are.same({ n = 1, 1 }, pack(s(nil, "ignored")))
      assert.are.equal(case[2], obj.closed, tostring(case[1]))
    end
  end)

  it("return what a failing send returns", function()
    local obj = fake()
    function obj:send() return nil, "closed", 0 end
    assert.are.same({ n = 3, nil, "closed", 0 }, pack(socket.sink("keep-open", obj)("x")))
  end)
end)

describe("sources", function()
  it("by-length asks for blocks of BLOCKSIZE until the length is read", function()
    local obj = fake({ { string.rep("a", 2048) }, { string.rep("b", 2048) }, { string.rep("c", 904) } })
    local src = socket.source("by-length", obj, 5000)
    local total = 0
    for chunk in src do total = total + #chunk end
    assert.are.equal(5000, total)
    assert.are.same({ 2048, 2048, 904 }, obj.asked)
    assert.is_nil(src())
    assert.are.same({ 2048, 2048, 904 }, obj.asked)
    obj = fake()
    assert.is_nil(socket.source("by-length", obj, 0)())
    assert.are.same({}, obj.asked)
  end)

  it("by-length reports an error and drops the partial data", function()
    local obj = fake({ { "abc" }, { nil, "timeout", "de" }, { "xy" } })
    local src = socket.source("by-length", obj, 7)
    assert.are.equal("abc", src())
    assert.are.same({ n = 2, nil, "timeout" }, pack(src()))
    assert.are.equal("xy", src())
    assert.are.same({ 7, 4, 4 }, obj.asked)
  end)

  it("until-closed returns the data, the closing partial, then nil", function()
    local obj = fake({ { "12" }, { nil, "timeout", "3" }, { nil, "closed", "xyz" } })
    local src = socket.source(obj) -- the default
    assert.are.equal("12", src())
    assert.are.same({ n = 2, nil, "timeout" }, pack(src()))
    assert.are.equal(0, obj.closed)
    assert.are.equal("xyz", src())
    assert.are.equal(1, obj.closed)
    assert.is_nil(src())
    assert.are.equal(3, #obj.asked)
  end)

  it("read BLOCKSIZE at every call", function()
    local obj = fake({ { "a" }, { "b" } })
    local src = socket.source("until-closed", obj)
    src()
    local saved = socket.BLOCKSIZE
    socket.BLOCKSIZE = 10
    src()
    socket.BLOCKSIZE = saved
    assert.are.same({ 2048, 10 }, obj.asked)
  end)
end)

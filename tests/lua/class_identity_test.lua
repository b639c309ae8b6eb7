-- Methods take only objects of their own classes. Everything Lua code can write is forged here:
-- group markers and __metatable fields in the metatables of other classes' objects, of io
-- handles and of newproxy objects. Each forged value must be refused exactly as a plain
-- userdata is, by every method of the class, the finalizer included (which refuses by doing
-- nothing), and by select.
local socket = require("socket")
local core = require("socket.core")
local loopback = require("loopback")

local raw_metatable = debug.getmetatable

-- One live object of every class.
local function objects()
  local master = assert(core.tcp())
  local server = loopback.listener()
  local client, accepted = loopback.pair()
  local unconnected = assert(core.udp())
  local connected = assert(core.udp())
  assert(connected:setpeername("127.0.0.1", 9))
  return {
    tcp = { master = master, server = server, client = client, accepted = accepted },
    udp = { unconnected = unconnected, connected = connected },
  }
end

local close_all = loopback.close_all

-- Writes fields into metatables and puts back what was there, whatever happens in between.
local function with_fields(changes, body)
  local saved = {}
  for i, change in ipairs(changes) do
    saved[i] = rawget(change[1], change[2])
    rawset(change[1], change[2], change[3])
  end
  local ok, err = pcall(body)
  for i = #changes, 1, -1 do rawset(changes[i][1], changes[i][2], saved[i]) end
  assert(ok, err)
end

-- The error a method raises for `value`, or nil when it accepts it.
local function refusal(method, value)
  local ok, err = pcall(method, value)
  if not ok then return err end
end

-- Every method of the class (the finalizer too), by name.
local function methods_of(object)
  local meta = raw_metatable(object)
  local list = { __gc = meta.__gc }
  for name, fn in pairs(meta.__index) do
    if type(fn) == "function" then list[name] = fn end
  end
  return list
end

-- newproxy (5.1 and LuaJIT) makes a userdata from plain Lua; later versions have none, and an
-- io handle (a userdata whose metatable belongs to another kind of object) stands in for it.
local newproxy = newproxy or function() return io.tmpfile() end

describe("objects of other kinds passed as socket objects", function()
  it("are refused by every method of every class, as a plain userdata is", function()
    local set = objects()
    local file = io.tmpfile()
    local proxy = newproxy(true)
    for family, own in pairs(set) do
      local group = family .. "{any}"
      local some_member = raw_metatable(own.client or own.connected)
      -- Everything foreign to the family: the other family's objects, a proxy, an io handle.
      local forged = { proxy, file }
      for other, objects_of_other in pairs(set) do
        if other ~= family then
          for _, object in pairs(objects_of_other) do forged[#forged + 1] = object end
        end
      end
      local changes = {}
      for _, value in ipairs(forged) do
        local meta = raw_metatable(value)
        changes[#changes + 1] = { meta, group, true }
        changes[#changes + 1] = { meta, "__metatable", some_member }
      end
      with_fields(changes, function()
        for class_name, object in pairs(own) do
          for name, method in pairs(methods_of(object)) do
            local usual = refusal(method, newproxy())
            if name == "__gc" then
              -- The finalizer refuses by doing nothing: it must not raise where a collection
              -- runs, which a table given the metatable sets off from Lua 5.2 on.
              assert.is_nil(usual, class_name .. ":" .. name)
            else
              assert.is_string(usual, class_name .. ":" .. name)
              assert.matches("^bad argument #1 .*expected", usual)
            end
            for _, value in ipairs(forged) do
              assert.are.equal(usual, refusal(method, value),
                               class_name .. ":" .. name .. " on " .. tostring(value))
            end
          end
        end
      end)
    end
    -- The real objects were never touched: they still work.
    assert(set.tcp.client:send("intact\n"))
    assert.are.equal("intact", set.tcp.accepted:receive())
    close_all(set)
    file:close()
  end)

  it("are refused by select through the class's own getfd", function()
    local master = assert(core.tcp())
    local proxy = newproxy(true)
    local meta = raw_metatable(proxy)
    local index, marker = meta.__index, meta["tcp{any}"]
    meta.__index, meta["tcp{any}"] = raw_metatable(master).__index, true
    local ok, err = pcall(socket.select, { proxy }, nil, 0)
    meta.__index, meta["tcp{any}"] = index, marker
    assert.is_false(ok)
    assert.matches("tcp{any} expected", err)
    master:close()
  end)

  it("never decide membership: a class without its marker still works", function()
    local u = assert(core.udp())
    with_fields({ { raw_metatable(u), "udp{any}", nil } }, function()
      assert.are.equal(1, u:settimeout(1))
      assert.is_number(u:getfd())
    end)
    u:close()
  end)
end)

-- Peers that fail in the middle of a transfer, and a process out of descriptors. Byte counts
-- are checked by the peer itself: it reports how many bytes came and whether they were the
-- pattern sent (byte i is i % 251).
local loopback = require("loopback")
local pack = require("calls").pack

local function pattern(size)
  local cycle = {}
  for i = 0, 250 do cycle[#cycle + 1] = string.char(i) end
  cycle = table.concat(cycle)
  return (string.rep(cycle, math.ceil(size / 251))):sub(1, size)
end

local BIG = pattern(32 * 1024 * 1024) -- far more than the kernel buffers of a loopback path

local connect_peer = loopback.connect_peer

describe("a peer that fails mid-transfer", function()
  it("resets while a receive waits for more: closed, with every byte that came first", function()
    local tcp, finish = connect_peer("reset", "first part")
    assert.are.same({ n = 3, nil, "closed", "first part" }, pack(tcp:receive(1000000)))
    tcp:close()
    finish()
  end)

  it("resets while a send is under way: closed, with the bytes the system took", function()
    local tcp, finish = connect_peer("reset-reading", 100000)
    local last, message, done = tcp:send(BIG)
    assert.is_nil(last)
    assert.are.equal("closed", message)
    assert.is_true(done >= 100000 and done < #BIG, tostring(done))
    tcp:close()
    finish()
  end)

  it("half-closes: its data and end first, then it still takes everything sent", function()
    local tcp, finish = connect_peer("half-close", "line\nrest")
    assert.are.equal("line", tcp:receive())
    assert.are.equal("rest", tcp:receive("*a"))
    local data = pattern(1024 * 1024)
    assert.are.equal(#data, tcp:send(data))
    tcp:close()
    assert.are.equal(#data .. " True\n", finish())
  end)

  it("stops reading: the send times out and reports exactly the bytes that went out", function()
    local tcp, finish = connect_peer("stall", 1.5)
    tcp:settimeout(0.3)
    local last, message, done = tcp:send(BIG)
    assert.is_nil(last)
    assert.are.equal("timeout", message)
    assert.is_true(done > 0 and done < #BIG, tostring(done))
    tcp:close()
    assert.are.equal(done .. " True\n", finish())
  end)
end)

describe("a process out of descriptors", function()
  it("gets nil and 'Too many open files' from every constructor, and leaks none", function()
    local output = loopback.run_child("ulimit -n 32 || exit 3;", [[
      local socket = require("socket")
      local loopback = require("loopback")
local pack = require("calls").pack
      local EMFILE = "Too many open files"
      local server, port = loopback.listener()
      local waiting = assert(socket.tcp())
      assert(waiting:connect("127.0.0.1", port))
      local held = {}
      local function exhaust()
        while true do
          local s, message = socket.tcp()
          if not s then
            assert(message == EMFILE, message)
            return #held
          end
          held[#held + 1] = s
        end
      end
      local function release()
        for i = #held, 1, -1 do held[i]:close(); held[i] = nil end
        collectgarbage()
      end
      local first = exhaust()
      for name, make in pairs({
        udp = socket.udp,
        connect = function() return socket.connect("127.0.0.1", port) end,
        bind = function() return socket.bind("127.0.0.1", 0) end,
      }) do
        local s, message = make()
        assert(s == nil and message == EMFILE, name .. ": " .. tostring(message))
      end
      server:settimeout(1)
      local s, message = server:accept()
      assert(s == nil and message == EMFILE, "accept: " .. tostring(message))
      -- With one descriptor free the waiting connection is taken after all.
      held[#held]:close(); held[#held] = nil
      local accepted = assert(server:accept())
      accepted:close()
      release()
      -- As many as before: no failure above kept a descriptor.
      local second = exhaust()
      release()
      print("ok", first, second)
    ]])
    local first, second = output:match("^ok\t(%d+)\t(%d+)")
    assert(first, output)
    assert.are.equal(first, second)
    assert.is_true(tonumber(first) > 20)
  end)
end)

-- The stream methods of tcp{client} objects over loopback: receive patterns and what stays
-- buffered between them, partial results on time-outs and closes, large bodies, ranged sends,
-- and the statistics.
local unpack = table.unpack or unpack
local socket = require("socket")
local loopback = require("loopback")
local pack = require("calls").pack

describe("receive", function()
  it("hands out lines, counts and the rest, keeping unread bytes for the next call", function()
    local client, conn = loopback.pair()
    assert.are.equal(20, client:send("abc\r\ndef\nxy\rz\r\n12345"))
    local steps = {
      { { "*l" }, { "abc", nil, nil } },
      { {}, { "def", nil, nil } },
      { { "*l" }, { "xyz", nil, nil } },
      { { 2 }, { "12", nil, nil } },
      { { 4, "ab" }, { "ab34", nil, nil } },
      { { "1" }, { "5", nil, nil } },
    }
    for _, step in ipairs(steps) do
      assert.are.same(step[2], { conn:receive(unpack(step[1])) })
    end
    assert.is_false(conn:dirty())
    if jit then
      -- Lines already in the window are taken by compiled code under LuaJIT; the results
      -- above went through it as well as through the native method.
      assert.are.equal("Lua", debug.getinfo(conn.receive, "S").what)
    end
    client:send("tail")
    client:close()
    assert.are.same({ "tail", nil, nil }, { conn:receive("*a") })
    assert.are.same({ n = 3, nil, "closed", "" }, pack(conn:receive("*a")))
    assert.are.same({ n = 3, nil, "closed", "pre" }, pack(conn:receive("*a", "pre")))
    assert.are.same({ n = 3, nil, "closed", "" }, pack(conn:receive()))
    conn:close()
  end)

  it("returns what arrived before the peer closed as the partial result", function()
    local cases = {
      { "par", { "*l" }, { nil, "closed", "par" } },
      { "par", { "*l", ">" }, { nil, "closed", ">par" } },
      { "abcd", { 10 }, { nil, "closed", "abcd" } },
      { "xyz", { "*a" }, { "xyz", nil, nil } },
    }
    for _, case in ipairs(cases) do
      local client, conn = loopback.pair()
      client:send(case[1])
      client:close()
      assert.are.same(case[3], { conn:receive(unpack(case[2])) })
      conn:close()
    end
  end)

  it("times out with the partial result and resumes where it stopped", function()
    local client, conn = loopback.pair()
    conn:settimeout(0)
    assert.are.same({ n = 3, nil, "timeout", "" }, pack(conn:receive(0)))
    assert.are.same({ n = 3, nil, "timeout", "" }, pack(conn:receive()))
    client:send("ab")
    conn:settimeout(2)
    assert.are.same({ "", nil, nil }, { conn:receive(0) }) -- waits for data, takes none
    assert.is_true(conn:dirty())
    conn:settimeout(0.05)
    assert.are.same({ nil, "timeout", "ab" }, { conn:receive(5) })
    assert.are.same({ nil, "timeout", "" }, { conn:receive("*a") })
    client:send("cd\nef")
    conn:settimeout(2)
    assert.are.same({ "cd", nil, nil }, { conn:receive() })
    conn:settimeout(0.05)
    assert.are.same({ nil, "timeout", "<ef" }, { conn:receive("*l", "<") })
    client:close()
    conn:close()
  end)

  it("reads large bodies exactly with every pattern", function()
    -- The child sends 3 MiB of numbered lines, then a marker and closes.
    local lines = 60000
    local conn, finish = loopback.child_peer(string.format([[
      local parts = {}
      for i = 1, %d do parts[#parts + 1] = string.format("%%08d%%s\r\n", i, string.rep("x", 42)) end
      local body = table.concat(parts)
      assert(c:send(body))
      assert(c:send(body))
      assert(c:send(body))
      c:close()
    ]], lines))
    for i = 1, lines do
      local line = conn:receive()
      if line ~= string.format("%08d%s", i, string.rep("x", 42)) then
        error("line " .. i .. " is " .. tostring(line))
      end
    end
    local body = string.rep("x", 52 * lines)
    local got, total = {}, 0
    while total < #body do
      local chunk = assert(conn:receive(math.min(65536, #body - total)))
      got[#got + 1] = chunk
      total = total + #chunk
    end
    assert.are.equal(52 * lines, total)
    local rest = assert(conn:receive("*a"))
    assert.are.equal(52 * lines, #rest)
    assert.are.equal(table.concat(got), rest)
    assert.are.equal(string.format("%08d%s\r\n", lines, string.rep("x", 42)), rest:sub(-52))
    assert.are.equal(3 * 52 * lines, (conn:getstats()))
    assert.are.equal("", finish())
    conn:close()
  end)

  it("fails a line longer than MAXLINE as it was when the object was made", function()
    assert.are.equal(1048576, socket.MAXLINE)
    local saved = socket.MAXLINE
    finally(function() socket.MAXLINE = saved end)
    local old_client, old_conn = loopback.pair()
    socket.MAXLINE = 3
    local short_client, short_conn = loopback.pair()
    socket.MAXLINE = 10000
    local client, conn = loopback.pair()
    socket.MAXLINE = 1
    local long = string.rep("x", 10001)
    for _, c in ipairs({ client, old_client }) do
      assert(c:send("short\n" .. long:sub(2) .. "\n" .. long .. "\n"))
    end
    assert(short_client:send("abc\nabcd\n"))
    -- Lines that lie whole in the window, as well as lines that span refills.
    assert.are.same({ "abc", nil, nil }, { short_conn:receive() })
    assert.are.same({ nil, "line too long", "abc" }, { short_conn:receive() })
    assert.are.same({ "d", nil, nil }, { short_conn:receive() })
    assert.are.same({ "short", nil, nil }, { conn:receive() })
    assert.are.same({ long:sub(2), nil, nil }, { conn:receive() })
    assert.are.same({ nil, "line too long", "<" .. long:sub(2) }, { conn:receive("*l", "<") })
    assert.are.same({ "x", nil, nil }, { conn:receive() })
    assert.are.same({ "short", nil, nil }, { old_conn:receive() })
    assert.are.equal(long:sub(2), old_conn:receive())
    assert.are.equal(long, old_conn:receive())
    for _, c in ipairs({ client, conn, old_client, old_conn, short_client, short_conn }) do
      c:close()
    end
  end)

  it("raises for misuse before reading, naming the call as the native method does", function()
    local client, conn = loopback.pair()
    client:send("kept\n")
    local pattern = "bad argument #1 to 'receive' (invalid receive pattern)"
    local impostor = setmetatable({}, getmetatable(conn))
    local cases = {
      { function() local r = conn:receive("line") return r end, pattern },
      { function() local r = conn:receive("*x") return r end, pattern },
      { function() local r = conn:receive("") return r end, pattern },
      { function() local r = conn:receive("*") return r end, pattern },
      { function() local r = conn:receive(true) return r end,
        "bad argument #1 to 'receive' (string expected, got boolean)" },
      { function() local r = conn:receive("*l", {}) return r end,
        "bad argument #2 to 'receive' (string expected, got table)" },
      { function() local r = conn.receive(impostor) return r end,
        "bad argument #1 to 'receive' (tcp{client} expected, got table)" },
      { function() local r = conn.receive() return r end,
        "bad argument #1 to 'receive' (tcp{client} expected, got no value)" },
    }
    for _, case in ipairs(cases) do
      local ok, err = pcall(case[1])
      assert.is_false(ok)
      assert.are.equal(case[2], (err:gsub("^[^:]*stream_test.lua:%d+: ", "")))
    end
    assert.are.equal("kept", conn:receive("*line"))
    client:close()
    conn:close()
  end)
end)

describe("send", function()
  it("sends the byte range and returns the index of the last byte sent", function()
    local client, conn = loopback.pair()
    local cases = {
      { { "hello", 2, 4 }, { 4, nil, nil }, "ell" },
      { { "abcdef", -3 }, { 6, nil, nil }, "def" },
      { { "abc", 1, 10 }, { 3, nil, nil }, "abc" },
      { { "" }, { 0, nil, nil }, "" },
      { { "abc", 5 }, { 4, nil, nil }, "" },
      { { 42.5 }, { 4, nil, nil }, "42.5" },
    }
    for _, case in ipairs(cases) do
      assert.are.same(case[2], { client:send(unpack(case[1])) })
      client:send("|")
    end
    assert.are.equal("ell|def|abc|||42.5|", conn:receive(19))
    assert.are.equal(19, select(2, client:getstats()))
    client:close()
    conn:close()
  end)

  -- Large results are built apart from the window (from Lua 5.2 on in the block that becomes
  -- their string): the bytes must come out whole with a prefix, when the string exists
  -- already, and as a partial result.
  it("returns large results whole: with a prefix, equal to a string held, and partial", function()
    local body = string.rep("0123456789abcdef", 2 ^ 17) -- 2 MiB
    local held = "<" .. body -- the result of the first receive, already a string
    local conn, finish = loopback.child_peer(string.format([[
      local body = string.rep("0123456789abcdef", 2 ^ 17)
      assert(c:send(body))
      assert(c:receive(1)) -- the reader says when it took the first body
      assert(c:send(body .. body))
      c:close()
    ]]))
    local got = assert(conn:receive(#body + 1, "<"))
    assert.are.equal(held, got)
    conn:send("!")
    local again = assert(conn:receive("*a", "["))
    assert.are.equal(2 * #body + 1, #again)
    assert.are.equal("[" .. body .. body, again)
    assert.are.equal("", finish())
    conn:close()

    local client, server = loopback.pair()
    assert(client:send(body))
    server:settimeout(0.2)
    local result, err, partial = server:receive(#body + 10, ">")
    assert.is_nil(result)
    assert.are.equal("timeout", err)
    assert.are.equal(">" .. body, partial)
    client:close()
    server:close()
  end)

  -- Under lua5.1 and LuaJIT the collector steps before the string of a result is made, and its
  -- finalizers may ask for blocks of the result's size: none of them may get the result's
  -- block. Each round drives the collector until it finalizes, slows it to one finalizer a
  -- step (a step multiplier of 1) and puts it in debt with one large string, so that every
  -- allocation check, the one before the result's string too, runs a step and a finalizer;
  -- those that run during the receive make a string of the result's size.
  it("keeps large results whole while finalizers make strings of their size", function()
    local size = 2 ^ 20 + 3
    local body = string.rep("0123456789abcdef", math.floor(size / 16) + 1):sub(1, size)
    local receiving, during, made = false, 0, {}
    local function finalizer()
      made[#made + 1] = true
      if receiving then
        during = during + 1
        made[#made] = string.rep("f", size - 8) .. string.format("%08d", #made)
      end
    end
    local function garbage(n)
      for _ = 1, n do
        if newproxy then
          getmetatable(newproxy(true)).__gc = finalizer
        else
          setmetatable({}, { __gc = finalizer })
        end
      end
    end
    local pause = collectgarbage("setpause", 100)
    local stepmul = collectgarbage("setstepmul", 200)
    finally(function()
      collectgarbage("setpause", pause)
      collectgarbage("setstepmul", stepmul)
    end)
    local kept = {} -- small tables kept a while, so that no compiler can leave them unmade
    finally(function() assert.is_table(kept[1]) end)
    for _ = 1, 8 do
      local client, server = loopback.pair()
      assert(client:send(body))
      client:close()
      garbage(200)
      collectgarbage("setstepmul", 200)
      local before = #made
      for i = 1, 1000000 do
        kept[i % 64] = { i }
        if #made > before then break end
      end
      collectgarbage("setstepmul", 1)
      kept.debt = string.rep("d", 2 ^ 20)
      receiving = true
      local got = server:receive("*a")
      receiving = false
      kept.debt = nil
      server:close()
      assert.are.equal(size, #got)
      assert.is_true(got == body, "the result changed")
      for i = 1, #made do made[i] = nil end
    end
    collectgarbage("setstepmul", stepmul)
    collectgarbage()
    -- (Later versions make the string before the step: there the check shows nothing.)
    if _VERSION == "Lua 5.1" then
      assert.is_true(during > 0, "no finalizer ran while a result became a string")
    end
  end)

  -- Under LuaJIT a step also asks for a block of its own: at the end of a cycle that ran a cdata
  -- finalizer it rehashes the FFI's table of finalizers, whose new hash part, for 40 000 of
  -- them, is 65 536 nodes of 24 bytes, the block of a string of the length below. Each round
  -- slows the collector to one finalizer a step once it finalizes and leaves it `left`
  -- finalizers short of the end (one of them may still be held by a register), so that in one
  -- of the rounds the receive's first allocation runs the last finalizer and the check before
  -- the result's string the rehash.
  it("keeps a large result whole when the collector rehashes the cdata finalizers", function()
    if not jit then return end
    local ffi = require("ffi")
    local size = 24 * 2 ^ 16 - (ffi.abi("gc64") and 24 or 20) - 2 -- the string header, its zero
    local body = string.rep("0123456789abcdef", math.floor(size / 16) + 1):sub(1, size)
    local pause = collectgarbage("setpause", 100)
    local stepmul = collectgarbage("setstepmul", 200)
    local kept = {}
    finally(function()
      for i = 1, #kept do kept[i] = nil end
      collectgarbage("setpause", pause)
      collectgarbage("setstepmul", stepmul)
      collectgarbage()
    end)
    local function none() end
    for i = 1, 40000 do kept[i] = ffi.gc(ffi.new("char[1]"), none) end
    local fired = 0
    local function finalizer()
      fired = fired + 1
      if fired == 1 then collectgarbage("setstepmul", 1) end
    end
    local dying = 100
    local function finalize_until(left)
      for _ = 1, dying do ffi.gc(ffi.new("char[1]"), finalizer) end
      while fired == 0 do kept.last = {} end
      kept.debt = string.rep("d", 2 ^ 20) -- now every allocation check runs a step
      while fired < dying - left do kept.last = {} end
    end
    jit.off(finalize_until) -- a compiled loop runs no finalizers
    for left = 1, 3 do
      collectgarbage()
      collectgarbage("setstepmul", 200)
      fired = 0
      local client, server = loopback.pair()
      assert(client:send(body))
      client:close()
      finalize_until(left)
      local ok, got = pcall(server.receive, server, size)
      kept.debt = nil
      server:close()
      assert.is_true(ok, got)
      assert.are.equal(size, #got)
      assert.is_true(got == body, "the result changed")
    end
  end)

  -- Under LuaJIT the string table grows at the insertion that fills it, and while one of its
  -- chains takes the second hash (many strings alike at the bytes the first one reads) the
  -- growth hashes the strings again from their bytes, the new one too, whose last word the
  -- interpreter has cleared by then: made in place, a result whose last word holds some of its
  -- bytes kept a hash of other bytes, and an equal string made later was another string.
  it("keeps a large result equal to its equals while the string table grows at it", function()
    if not jit then return end
    local size = 2 ^ 20 + 3
    local head, tail = string.rep("x", 1000), string.rep("x", size - 1008)
    local function alike(tag) return head .. string.format("%08d", tag) .. tail end
    collectgarbage("stop")
    local kept = {}
    finally(function()
      for i = 1, #kept do kept[i] = nil end
      collectgarbage("restart")
      collectgarbage()
    end)
    for i = 1, 80 do kept[i] = alike(i) end -- one chain of the first hash: it takes the second
    local client, server = loopback.pair()
    for _, piece in ipairs({ head, "00099999", tail }) do assert(client:send(piece)) end
    -- The next growth of the table: one comes at the string that makes the count jump by the
    -- old table's size, the next as many strings later.
    local small = require("table.new")(2 ^ 20, 0)
    local n, bytes, jump = 0, collectgarbage("count") * 1024, nil
    repeat
      n = n + 1
      small[n] = ("u%07d"):format(n)
      local now = collectgarbage("count") * 1024
      if now - bytes > 1024 then jump = now - bytes end
      bytes = now
    until jump or n == 2 ^ 19
    assert(jump, "the string table never grew")
    local slots = 2 ^ math.floor(math.log(jump / (require("ffi").abi("gc64") and 8 or 4), 2))
    for _ = 1, slots - 1 do
      n = n + 1
      small[n] = ("u%07d"):format(n)
    end
    local got = server:receive(size)
    client:close()
    server:close()
    local expected = alike(99999)
    assert.are.equal(size, #got)
    assert.is_true(got == expected, "a string of the same bytes is another string")
  end)

  it("reports how far it got when the peer stops reading", function()
    local client, conn = loopback.pair()
    local data = string.rep("0123456789", 2 ^ 21) -- 20 MiB, more than the socket buffers hold
    client:settimeout(0.2)
    local last, err, index = client:send(data, 11)
    assert.is_nil(last)
    assert.are.equal("timeout", err)
    assert.is_true(index > 10 and index < #data, "index " .. index)
    -- Exactly the bytes up to that index reached the peer, and no more follow.
    local got = assert(conn:receive(index - 10))
    assert.are.equal(data:sub(11, index), got)
    conn:settimeout(0.05)
    assert.are.same({ nil, "timeout", "" }, { conn:receive(1) })
    client:close()
    conn:close()
  end)
end)

describe("getstats and setstats", function()
  it("count bytes handed out and sent, and move the age", function()
    local client, conn = loopback.pair()
    client:send("hello\r\nworld")
    assert.are.equal("hello", conn:receive())
    local received, sent, age = conn:getstats()
    assert.are.same({ 7, 0 }, { received, sent })
    assert.is_true(age >= 0 and age < 5)
    local client_received, client_sent = client:getstats()
    assert.are.same({ 0, 12 }, { client_received, client_sent })
    assert.are.equal(1, conn:setstats(nil, nil, 60))
    received, sent, age = conn:getstats()
    assert.are.same({ 7, 0 }, { received, sent })
    assert.is_true(age >= 60 and age < 65)
    assert.are.equal(1, conn:setstats(0, 0))
    assert.are.equal("world", conn:receive(5))
    received, sent = conn:getstats()
    assert.are.same({ 5, 0 }, { received, sent })
    client:close()
    conn:close()
  end)
end)

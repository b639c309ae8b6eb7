-- Sources, sinks, filters and pumps.
local ltn12 = require("ltn12")

-- Collects a source into a string (plus the error, if it failed) through the pump.
local function drain(src)
  local t = {}
  local ok, err = ltn12.pump.all(src, ltn12.sink.table(t))
  return table.concat(t), ok, err
end

-- A source yielding the given values one per call (nil entries need the explicit count n).
local function scripted(calls)
  local i = 0
  return function()
    i = i + 1
    local call = calls[i]
    if call then return call[1], call[2] end
  end
end

local function upper(chunk) return chunk and chunk:upper() end

describe("ltn12 sources", function()
  it("empty ends at once and string yields the whole string in BLOCKSIZE pieces", function()
    assert.is_nil(ltn12.source.empty()())
    local text = string.rep("0123456789", 500)
    local sizes, src = {}, ltn12.source.string(text)
    local all = {}
    for chunk in src do
      sizes[#sizes + 1] = #chunk
      all[#all + 1] = chunk
    end
    assert.are.same({ 2048, 2048, 904 }, sizes)
    assert.are.equal(text, table.concat(all))
    assert.is_nil(ltn12.source.string("")())
    assert.is_nil(ltn12.source.string(nil)())
  end)

  it("rewind returns stored chunks, last stored first, then continues", function()
    local src = ltn12.source.rewind(ltn12.source.string("tail"))
    src("b")
    src("a")
    assert.are.equal("a", src())
    assert.are.equal("b", src())
    assert.are.equal("tail", src())
    assert.is_nil(src())
  end)

  it("chain passes data through the filter, including its output for the end", function()
    local held = ""
    -- A filter that holds everything back until the end: the chained source must keep pulling.
    local function hold(chunk)
      if chunk == nil then return held .. "!" end
      held = held .. chunk
      return ""
    end
    local data = drain(ltn12.source.chain(ltn12.source.string(string.rep("x", 5000)), hold))
    assert.are.equal(string.rep("x", 5000) .. "!", data)
    assert.are.equal("ABC", drain(ltn12.source.chain(ltn12.source.string("abc"), upper)))
  end)

  it("chain and cat pass a source's error on", function()
    local failing = scripted({ { "a" }, { nil, "boom" } })
    local data, ok, err = drain(ltn12.source.chain(failing, upper))
    assert.are.same({ "A", nil, "boom" }, { data, ok, err })
    local cat = ltn12.source.cat(ltn12.source.string("ab"), ltn12.source.error("bad"))
    assert.are.equal("ab", cat())
    assert.are.same({ nil, "bad" }, { cat() })
  end)

  it("cat yields every source's data in order", function()
    local src = ltn12.source.cat(ltn12.source.string("ab"), ltn12.source.empty(),
      ltn12.source.string("cd"))
    assert.are.equal("abcd", (drain(src)))
    assert.are.equal("", (drain(ltn12.source.cat())))
  end)
end)

describe("ltn12 sinks", function()
  it("table collects chunks in order and leaves an empty array when there was none", function()
    local t = {}
    assert.are.equal(1, ltn12.pump.all(ltn12.source.string("hello"), ltn12.sink.table(t)))
    assert.are.same({ "hello" }, t)
    local none = {}
    ltn12.pump.all(ltn12.source.empty(), ltn12.sink.table(none))
    assert.are.same({}, none)
  end)

  it("null accepts everything", function()
    local snk = ltn12.sink.null()
    assert.truthy(snk("x"))
    assert.truthy(snk(nil))
  end)

  it("chain filters before the wrapped sink and flushes the filter's tail first", function()
    local t, tail_sent = {}, false
    local function tailing(chunk)
      if chunk == nil then
        tail_sent = true
        return "<end>"
      end
      return chunk:upper()
    end
    local snk = ltn12.sink.chain(tailing, ltn12.sink.table(t))
    assert.are.equal(1, ltn12.pump.all(ltn12.source.string("ab"), snk))
    assert.is_true(tail_sent)
    assert.are.equal("AB<end>", table.concat(t))
  end)

  it("file sink and file source round-trip through a file and close it", function()
    local name = os.tmpname()
    local payload = string.rep("line of text\n", 400)
    assert.are.equal(1, ltn12.pump.all(ltn12.source.string(payload),
      ltn12.sink.file(io.open(name, "wb"))))
    local data, ok = drain(ltn12.source.file(io.open(name, "rb")))
    os.remove(name)
    assert.are.equal(1, ok)
    assert.are.equal(payload, data)
  end)

  -- A file handle is read through its FILE*, any other object through its methods: both must
  -- give the same chunks, ends and errors, whatever BLOCKSIZE says at each call.
  describe("file source of an io handle and of a handle's methods", function()
    -- The same handle seen only through read and close, as an object of the caller's own.
    local function methods_of(handle)
      return {
        read = function(_, ...) return handle:read(...) end,
        close = function() return handle:close() end,
      }
    end

    local function pack(...) return { n = select("#", ...), ... } end

    -- Every result of every call until the end, BLOCKSIZE set from `sizes` before each call.
    local function calls_of(src, sizes)
      local results = {}
      for i = 1, 1000 do
        ltn12.BLOCKSIZE = sizes[(i - 1) % #sizes + 1]
        local packed
        local ok, err = pcall(function() packed = pack(src()) end)
        if not ok then
          results[#results + 1] = "raised: " .. tostring(err):gsub("^.-:%d+: ", "")
          break
        end
        results[#results + 1] = packed
        if packed[1] == nil then
          packed = { src() }  -- after the end, the end again
          results[#results + 1] = packed[1] == nil and "ended" or "more after the end"
          break
        end
      end
      return results
    end

    local name = os.tmpname()
    local file = assert(io.open(name, "wb"))
    local bytes = {}
    for i = 1, 70000 do bytes[i] = string.char(i % 251) end
    assert(file:write(table.concat(bytes)))
    file:close()

    after_each(function() ltn12.BLOCKSIZE = 2048 end)
    teardown(function() os.remove(name) end)

    local cases = {
      { "the default size", { 2048 } },
      { "sizes changed between calls", { 1, 65536, 3000, 8193, 7 } },
      { "a block larger than the file", { 1048576 } },
      { "sizes left to the handle's read", { 4096, 10.5, 4096, "*a" } },
    }
    for _, case in ipairs(cases) do
      it("gives the chunks of handle:read: " .. case[1], function()
        local handle, plain_handle = assert(io.open(name, "rb")), assert(io.open(name, "rb"))
        local fast = calls_of(ltn12.source.file(handle), case[2])
        local plain = calls_of(ltn12.source.file(methods_of(plain_handle)), case[2])
        assert.are.same(plain, fast)
        -- Closed at the end; left open where a read raised (5.3 and 5.4 refuse 10.5).
        assert.are.equal(io.type(plain_handle), io.type(handle))
        if io.type(handle) == "file" then handle:close() plain_handle:close() end
      end)
    end

    it("fails as the handle's read does on a handle closed meanwhile and on a read error", function()
      for _, open in ipairs({
        function() local f = assert(io.open(name, "rb")); return f, function() f:close() end end,
        function() return assert(io.open("/", "rb")), function() end end,
      }) do
        local handle, spoil = open()
        local fast_source = ltn12.source.file(handle)
        spoil()
        local plain_handle, plain_spoil = open()
        local plain_source = ltn12.source.file(methods_of(plain_handle))
        plain_spoil()
        assert.are.same(calls_of(plain_source, { 2048 }), calls_of(fast_source, { 2048 }))
      end
      local handle = assert(io.open("/", "rb"))
      local chunk, err = ltn12.source.file(handle)()
      assert.is_nil(chunk)
      assert.matches("directory", err)
      assert.are.equal("closed file", io.type(handle))
    end)
  end)

  it("file source and sink turn a failed open into its message", function()
    local _, ok, err = drain(ltn12.source.file(io.open("/nonexistent/dir/x", "rb")))
    assert.is_nil(ok)
    assert.matches("No such file", err)
    local snk = ltn12.sink.file(nil)
    assert.are.same({ nil, "unable to open file" }, { snk("x") })
  end)
end)

describe("ltn12 filters", function()
  it("chain runs stages in order and flushes each stage's tail through the next", function()
    local function doubler(chunk)
      if chunk == nil then return "|" end
      return chunk .. chunk
    end
    local f = ltn12.filter.chain(doubler, upper)
    assert.are.equal("ABAB", f("ab"))
    assert.are.equal("|", f(nil))
    -- The first stage's tail must pass through the second before the second flushes.
    local g = ltn12.filter.chain(doubler, doubler)
    assert.are.equal("|||", g(nil))
  end)

  it("cycle threads the context through a low-level function", function()
    local f = ltn12.filter.cycle(function(count, chunk, sep)
      if chunk == nil then return tostring(count), 0 end
      return chunk .. sep, count + #chunk
    end, 0, ",")
    assert.are.equal("ab,", f("ab"))
    assert.are.equal("c,", f("c"))
    assert.are.equal("3", f(nil))
  end)
end)

describe("ltn12 pumps", function()
  it("step moves one chunk and reports the end", function()
    local t = {}
    local src, snk = ltn12.source.string("ab"), ltn12.sink.table(t)
    assert.are.equal(1, ltn12.pump.step(src, snk))
    assert.are.same({ nil, nil }, { ltn12.pump.step(src, snk) })
    assert.are.same({ "ab" }, t)
  end)

  it("all reports the source's error, and hands it to the sink", function()
    local seen
    local function snk(chunk, err)
      if chunk == nil then seen = err end
      return 1
    end
    local ok, err = ltn12.pump.all(scripted({ { "a" }, { nil, "timeout" } }), snk)
    assert.are.same({ nil, "timeout", "timeout" }, { ok, err, seen })
  end)

  it("all reports the sink's error and stops pulling", function()
    local pulls = 0
    local function src()
      pulls = pulls + 1
      return "x"
    end
    local ok, err = ltn12.pump.all(src, function() return nil, "closed" end)
    assert.are.same({ nil, "closed", 1 }, { ok, err, pulls })
    -- A sink that refuses the end of the data (a file that fails to close) fails the pump.
    local function refuses_end(chunk)
      if chunk == nil then return nil, "disk full" end
      return 1
    end
    assert.are.same({ nil, "disk full" }, { ltn12.pump.all(ltn12.source.string("x"), refuses_end) })
  end)

  it("all uses a given step and stops when it fails", function()
    local steps = 0
    local function step(src, snk)
      steps = steps + 1
      return ltn12.pump.step(src, snk)
    end
    assert.are.equal(1, ltn12.pump.all(ltn12.source.string("abc"), ltn12.sink.null(), step))
    assert.are.equal(2, steps)
  end)
end)

-- pump.socket moves a file source's bytes to a TCP client in C: what reaches the peer, where
-- the source stands afterwards and every result must be those of the source's own calls.
describe("ltn12 pump.socket", function()
  local socket = require("socket")
  local name = os.tmpname()
  local bytes = {}
  for i = 1, 100000 do bytes[i] = string.char(i * 7 % 256) end
  local content = table.concat(bytes)
  local file = assert(io.open(name, "wb"))
  assert(file:write(content))
  file:close()

  local server = assert(socket.bind("127.0.0.1", 0))
  local _, port = server:getsockname()
  -- A connected client and the server's end of it.
  local function pair()
    local client = assert(socket.connect("127.0.0.1", port))
    local peer = assert(server:accept())
    client:settimeout(5)
    peer:settimeout(5)
    return client, peer
  end

  after_each(function() ltn12.BLOCKSIZE = 2048 end)
  teardown(function()
    server:close()
    os.remove(name)
  end)

  it("sends the file from where the handle stands, in whole blocks, and ends the source", function()
    local client, peer = pair()
    local handle = assert(io.open(name, "rb"))
    assert.are.equal(5, #handle:read(5))  -- bytes the handle's own buffer holds ahead count too
    local src = ltn12.source.file(handle)
    assert.are.equal(2048, #src())
    ltn12.BLOCKSIZE = 3000
    local counts = {}
    repeat
      local moved = assert(ltn12.pump.socket(src, client, 10000))
      counts[#counts + 1] = moved
    until moved == 0
    -- 12000 bytes a call (four blocks of 3000), the rest, then the end.
    local left = #content - 5 - 2048
    assert.are.same({ 12000, 12000, 12000, 12000, 12000, 12000, 12000, 12000, left - 96000, 0 },
      counts)
    assert.are.equal("closed file", io.type(handle))
    assert.is_nil(src())
    client:close()
    assert.are.equal(content:sub(5 + 2048 + 1), peer:receive("*a"))
    peer:close()
  end)

  it("declines what it cannot send without the source's calls, reading nothing", function()
    local client, peer = pair()
    local handle = assert(io.open(name, "rb"))
    local src = ltn12.source.file(handle)
    local declined = {
      { ltn12.source.string("abc"), client },
      { src, { send = function() end } },
      { src, client, function() end },
      { ltn12.source.file({ read = function() end, close = function() end }), client },
    }
    for i, case in ipairs(declined) do
      assert.are.equal(0, select("#", ltn12.pump.socket(case[1], case[2], 4096, case[3])), i)
    end
    ltn12.BLOCKSIZE = 0.5
    assert.are.equal(0, select("#", ltn12.pump.socket(src, client, 4096)))
    ltn12.BLOCKSIZE = 2048
    assert.are.equal(4096, ltn12.pump.socket(src, client, 4096, ltn12.pump.step))
    assert.are.equal(content:sub(1, 4096), peer:receive(4096))
    handle:close()  -- behind the source's back: its handle's methods take over, and raise
    assert.are.equal(0, select("#", ltn12.pump.socket(src, client, 4096)))
    client:close()
    peer:close()
  end)

  it("fails as the source fails on a read error, and as send fails on a closed peer", function()
    local client, peer = pair()
    local dir = assert(io.open("/", "rb"))
    local src = ltn12.source.file(dir)
    local moved, err = ltn12.pump.socket(src, client, 4096)
    assert.are.equal(false, moved)
    assert.matches("directory", err)
    assert.are.equal("closed file", io.type(dir))
    assert.is_nil(src())
    peer:close()
    src = ltn12.source.file(assert(io.open("/dev/zero", "rb")))
    local result
    for _ = 1, 10000 do
      result = { ltn12.pump.socket(src, client, 65536) }
      if result[1] ~= 65536 then break end
    end
    assert.is_nil(result[1])
    assert.is_true(result[2] == "closed" or result[2] == "Connection reset by peer", result[2])
    assert.is_number(result[3])
    client:close()
  end)
end)

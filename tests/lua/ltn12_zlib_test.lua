-- ltn12.zlib: filters in both directions checked against Python's zlib and the gzip command,
-- corrupt and truncated data, the bound on output, and the decoding sink's pieces; then HTTP
-- bodies decoded by their content-encoding (nginx's gzip, httpbin's /gzip and /deflate, a
-- corrupt and a truncated body, and a bomb of 1 GiB of zeros).
local ltn12 = require("ltn12")
local zlib = require("ltn12.zlib")
local http = require("socket.http")
local daemon = require("daemon")
local files = require("files")
local web = require("web")

local q = daemon.shell_quote

-- Runs a Python snippet with stdin from `input_path` and returns its stdout.
local function python(code, input_path)
  local out = os.tmpname()
  local cmd = q(daemon.python) .. " -c " .. q(code) .. " < " .. q(input_path) .. " > " .. q(out)
  assert(os.execute(cmd))
  local data = files.read(out)
  os.remove(out)
  return data
end

local wbits = { gzip = 31, zlib = 15, raw = -15 }

-- Data worth compressing, with some variety: text lines and a run of bytes 0-255.
local function sample(size)
  local parts, n = {}, 0
  local line = 0
  while n < size do
    line = line + 1
    local piece = ("line %d of the sample, %s\n"):format(line, ("x"):rep(line % 37))
    parts[#parts + 1] = piece
    n = n + #piece
  end
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  parts[#parts + 1] = table.concat(bytes)
  return table.concat(parts)
end

-- The data through a filter, fed in chunks of `size` bytes.
local function through(filter, data, size)
  local out = {}
  for i = 1, #data, size do
    local got = assert(filter(data:sub(i, i + size - 1)))
    out[#out + 1] = got
  end
  out[#out + 1] = assert(filter(nil))
  return table.concat(out)
end

local function temp_with(data)
  local path = os.tmpname()
  files.write(path, data)
  return path
end

describe("ltn12.zlib filters", function()
  local data = sample(300000)
  local input = temp_with(data)
  teardown(function() os.remove(input) end)

  it("compresses to gzip, zlib and raw deflate that Python's zlib reads back", function()
    for format, bits in pairs(wbits) do
      for _, size in ipairs({ 1000, 65536 }) do
        local packed = through(zlib.compress(format), data, size)
        assert.is_true(#packed < #data / 4)
        local path = temp_with(packed)
        local back = python("import sys, zlib\n" ..
          "sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), " .. bits .. "))", path)
        os.remove(path)
        assert.is_true(back == data, format .. " in chunks of " .. size)
      end
    end
  end)

  it("decompresses what gzip and Python's zlib make, in chunks of any size", function()
    local made = {
      gzip = python("import sys, gzip\nsys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))", input),
      zlib = python("import sys, zlib\nsys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", input),
      raw = python("import sys, zlib\nc = zlib.compressobj(6, zlib.DEFLATED, -15)\n" ..
        "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())", input),
    }
    local pipe = assert(io.popen("gzip -c < " .. q(input)))
    made.gzip_command = pipe:read("*a")
    pipe:close()
    local cases = {
      { "gzip", made.gzip }, { "gzip", made.gzip_command }, { "zlib", made.zlib },
      { "raw", made.raw }, { "deflate", made.zlib }, { "deflate", made.raw },
    }
    for _, case in ipairs(cases) do
      for _, size in ipairs({ 1, 7, 4096, 1000000 }) do
        if size > 1 or case[1] == "deflate" then
          assert.is_true(through(zlib.decompress(case[1]), case[2], size) == data,
            case[1] .. " in chunks of " .. size)
        end
      end
    end
    -- gzip members one after another are one stream
    local two = through(zlib.compress("gzip"), "first;", 10) .. through(zlib.compress("gzip"), "second", 10)
    assert.are.equal("first;second", through(zlib.decompress("gzip"), two, 5))
    assert.are.equal("", through(zlib.decompress("gzip"), through(zlib.compress("gzip"), "", 1), 1))
  end)

  it("fails on corrupt, truncated and trailing data, and on output over its bound", function()
    local packed = through(zlib.compress("gzip"), data, 65536)
    local function run(filter, bytes)
      local ok, err = filter(bytes)
      if ok == nil then return nil, err end
      return filter(nil)
    end
    local corrupt = packed:sub(1, 2000) .. string.char((packed:byte(2001) + 77) % 256) ..
      packed:sub(2002)
    local cases = {
      { "gzip", "not compressed at all", "corrupt compressed data: incorrect header check" },
      { "zlib", "\120\156\255\255\255", "corrupt compressed data: invalid block type" },
      { "gzip", packed:sub(1, #packed - 100), "truncated compressed data" },
      { "gzip", packed:sub(1, 5), "truncated compressed data" },
      { "zlib", through(zlib.compress("zlib"), "abc", 1) .. "junk",
        "corrupt compressed data: bytes after the end of the compressed stream" },
    }
    for _, case in ipairs(cases) do
      assert.are.same({ nil, case[3] }, { run(zlib.decompress(case[1]), case[2]) })
    end
    local ok, err = run(zlib.decompress("gzip"), corrupt)
    assert.are.equal(nil, ok)
    assert.truthy(err:find("^corrupt compressed data") or err == "truncated compressed data", err)
    -- the failure stays
    local filter = zlib.decompress("gzip")
    assert.are.same({ nil, "corrupt compressed data: incorrect header check" }, { filter("bad!") })
    assert.are.same({ nil, "corrupt compressed data: incorrect header check" }, { filter(nil) })
    assert.are.same({ nil, "decompressed data larger than 100000 bytes" },
      { run(zlib.decompress("gzip", 100000), packed) })
    -- through ltn12's own chains, the failure reaches the pump
    local t = {}
    assert.are.same({ nil, "truncated compressed data" }, { ltn12.pump.all(
      ltn12.source.string(packed:sub(1, 3000)), ltn12.sink.chain(zlib.decompress(), ltn12.sink.table(t))) })
    assert.are.same({ nil, "truncated compressed data" }, { ltn12.pump.all(
      ltn12.source.chain(ltn12.source.string(packed:sub(1, 3000)), zlib.decompress()), ltn12.sink.table(t)) })
  end)

  it("decodes into a sink in pieces of at most PIECE bytes", function()
    local zeros = through(zlib.compress("gzip", 9), ("\0"):rep(5000000), 65536)
    local largest, total, ended = 0, 0, false
    local snk = zlib.decoder(function(chunk)
      if chunk then
        largest = math.max(largest, #chunk)
        total = total + #chunk
      else
        ended = true
      end
      return 1
    end, "gzip")
    assert.is_truthy(snk(zeros))
    assert.is_truthy(snk(nil))
    assert.are.same({ zlib.PIECE, 5000000, true }, { largest, total, ended })
    local got_err
    snk = zlib.decoder(function(chunk, err) got_err = chunk == nil and err; return 1 end, "gzip")
    assert.is_truthy(snk(zeros:sub(1, 100)))
    assert.are.same({ nil, "truncated compressed data" }, { snk(nil) })
    assert.are.equal("truncated compressed data", got_err)
  end)

  it("checks its arguments", function()
    assert.has_error(function() zlib.compress("deflate") end,
      "bad argument #1 to 'compress' (invalid format 'deflate')")
    assert.has_error(function() zlib.compress("gzip", 12) end,
      "bad argument #2 to 'compress' (level must be 0 to 9)")
    assert.has_error(function() zlib.decompress(5) end,
      "bad argument #1 to 'decompress' (string expected, got number)")
    assert.has_error(function() zlib.decoder(nil) end,
      "bad argument #1 to 'decoder' (function expected, got nil)")
  end)
end)

local against = daemon.against(describe, pending)

against("decoded HTTP bodies from nginx", web.nginx_missing(), function()
  local server, text
  setup(function()
    server = web.nginx([[
  types { text/plain txt; }
  gzip on; gzip_types text/plain; gzip_min_length 0;
  location /enc/ { add_header Content-Encoding gzip; default_type application/octet-stream; }
]])
    text = sample(3000000)
    files.write(server.root .. "/big.txt", text)
    os.execute("mkdir -p " .. q(server.root .. "/enc"))
    local packed = through(zlib.compress("gzip"), text, 65536)
    files.write(server.root .. "/enc/truncated", packed:sub(1, #packed - 10))
    files.write(server.root .. "/enc/corrupt", "this is not gzip")
    -- 1 GiB of zeros, compressed as it is made: 16384 blocks of 64 KiB, never held whole.
    local bomb = assert(io.open(server.root .. "/enc/bomb", "wb"))
    local filter, block = zlib.compress("gzip", 9), ("\0"):rep(65536)
    for _ = 1, 16384 do bomb:write(filter(block)) end
    bomb:write(filter(nil))
    bomb:close()
  end)
  teardown(function() server.stop() end)

  it("decodes nginx's gzip byte for byte, in a session and through http.request", function()
    local session = http.session({ decode = true })
    for _ = 1, 2 do
      local body, code, headers = session:request(server.url("/big.txt"))
      assert.are.same({ 200, "gzip" }, { code, headers["content-encoding"] })
      assert.is_true(body == text)
    end
    assert.are.equal(1, session:idlecount())
    session:close()
    local t = {}
    local ok, code, headers = http.request({ url = server.url("/big.txt"), decode = true,
      sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200, "gzip" }, { ok, code, headers["content-encoding"] })
    assert.is_true(table.concat(t) == text)
    -- without decode nothing is asked for, and nginx sends the text as it is
    local plain, _, plain_headers = http.request(server.url("/big.txt"))
    assert.are.same({ true, nil }, { plain == text, plain_headers["content-encoding"] })
  end)

  it("fails on a corrupt or truncated body, and keeps no such connection", function()
    local session = http.session({ decode = true })
    assert.are.same({ nil, "corrupt compressed data: incorrect header check" },
      { session:request(server.url("/enc/corrupt")) })
    assert.are.same({ nil, "truncated compressed data" },
      { session:request(server.url("/enc/truncated")) })
    assert.are.equal(0, session:idlecount())
    session:close()
  end)

  it("stops a decompression bomb at maxbody, and decodes it whole in constant memory", function()
    local session = http.session({ decode = true, maxbody = 16 * 1048576 })
    assert.are.same({ nil, "body larger than maxbody (16777216 bytes)" },
      { session:request(server.url("/enc/bomb")) })
    session:close()
    -- The process's resident memory, in KiB.
    local function rss()
      return tonumber(files.read("/proc/self/status"):match("VmRSS:%s*(%d+)"))
    end
    collectgarbage()
    local total, base, peak = 0, rss(), 0
    local ok, code = http.request({ url = server.url("/enc/bomb"), decode = true,
      sink = function(chunk)
        if chunk then
          total = total + #chunk
          if total % 67108864 == 0 then peak = math.max(peak, rss()) end
        end
        return 1
      end })
    assert.are.same({ 1, 200, 1073741824 }, { ok, code, total })
    assert.is_true(peak - base < 16384, "memory grew by " .. (peak - base) .. " KiB")
  end)
end)

against("decoded HTTP bodies from httpbin", web.httpbin_missing(), function()
  local server
  setup(function() server = web.httpbin() end)
  teardown(function() server.stop() end)

  it("decodes /gzip and /deflate", function()
    local session = http.session()
    for _, path in ipairs({ "/gzip", "/deflate" }) do
      local body, code, headers = session:request({ url = server.url(path), decode = true,
        sink = nil })
      assert.are.equal(1, body)
      assert.are.equal(200, code)
      assert.are.equal(path:sub(2), headers["content-encoding"])
    end
    local t = {}
    local ok, code = session:request({ url = server.url("/gzip"), decode = true,
      sink = ltn12.sink.table(t) })
    assert.are.same({ 1, 200 }, { ok, code })
    assert.truthy(table.concat(t):find('"gzipped":%s*true'))
    t = {}
    session:request({ url = server.url("/deflate"), decode = true, sink = ltn12.sink.table(t) })
    assert.truthy(table.concat(t):find('"deflated":%s*true'))
    session:close()
  end)
end)

-- Properties of socket.http's response reading for one fuzz input (the C++ harness calls the
-- returned function). Nothing here may raise unless a property fails.
--
-- The input: a byte choosing socket.BLOCKSIZE, a byte choosing http.MAXHEADERS, two bytes
-- seeding two ways to cut the rest into segments, then the server's bytes. The request runs
-- once per segmentation over a fake socket; both runs must give the same result, the same
-- blocks to the sink, and no block larger than socket.BLOCKSIZE (but for the five bytes that
-- begin a response without a status line, which go on as one block).
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")

local string_byte, string_find, string_gsub, string_sub = string.byte, string.find,
  string.gsub, string.sub
local math_floor, math_max, math_min = math.floor, math.max, math.min

local DEFAULT_BLOCKSIZE, DEFAULT_MAXHEADERS = socket.BLOCKSIZE, http.MAXHEADERS

local function fail(what, input, got, want)
  error(string.format("%s\n input %q\n got   %q\n want  %q", what, input, tostring(got),
    tostring(want)), 0)
end

-- Segment lengths from a small linear congruential generator: mostly short, now and then long.
local function segmenter(seed)
  local state = seed
  return function()
    state = (state * 1103515245 + 12345) % 2147483648
    local pick = math_floor(state / 65536)
    if pick % 8 == 0 then return 1 + pick % 4096 end
    return 1 + pick % 16
  end
end

-- A connection that delivers data in segments. A blocking receive waits for what it needs (the
-- data is all there to be had, and the segment it ends in arrives with it); with a zero
-- timeout only the segments arrived so far can be read, and the rest is "timeout". The peer
-- closes after the last byte.
local function fake_socket(data, seed)
  local next_length = segmenter(seed)
  local pos, arrived, timeout, open = 0, 0, nil, true
  local fake = {}

  local function arrive_to(at)
    while arrived < at do arrived = arrived + next_length() end
    if arrived > #data then arrived = #data end
  end

  -- The end of what this call may read, and the error when it runs out there.
  local function window()
    if timeout == 0 then
      if arrived < #data then return arrived, "timeout" end
    end
    return #data, "closed"
  end

  local function strip(text) return (string_gsub(text, "\r", "")) end

  function fake:receive(pattern, prefix)
    pattern, prefix = pattern or "*l", prefix or ""
    if not open then return nil, "closed", prefix end
    local limit, err = window()
    local result, partial
    if pattern == "*l" then
      local newline = string_find(data, "\n", pos + 1, true)
      if newline and newline <= limit then
        result = prefix .. strip(string_sub(data, pos + 1, newline - 1))
        pos = newline
      else
        partial = prefix .. strip(string_sub(data, pos + 1, limit))
        pos = limit
      end
    elseif pattern == "*a" then
      if err == "closed" then
        result = prefix .. string_sub(data, pos + 1)
        pos = #data
      else
        partial = prefix .. string_sub(data, pos + 1, limit)
        pos = limit
      end
    elseif type(pattern) == "number" then
      local wanted = math_max(0, math_floor(pattern) - #prefix)
      local take = math_min(wanted, limit - pos)
      local bytes = prefix .. string_sub(data, pos + 1, pos + take)
      pos = pos + take
      if take == wanted then result = bytes else partial = bytes end
    else
      error("invalid receive pattern " .. tostring(pattern))
    end
    if timeout ~= 0 then arrive_to(pos) end
    -- Five bytes that do not start a status line begin a body without one, as one block.
    if pattern == 5 and prefix == "" and result and result ~= "HTTP/" then fake.unframed = result end
    if result then return result end
    return nil, err, partial
  end

  function fake:send(bytes, _, j)
    return j or #bytes
  end
  function fake:settimeout(t)
    timeout = t
    return 1
  end
  -- A redirect connects again: the next response is the rest of the stream.
  function fake:connect()
    open = true
    return 1
  end
  function fake:close()
    open = false
    return 1
  end
  function fake:getfd() return 3 end
  function fake:dirty() return false end
  return fake
end

local function serialize(value)
  if type(value) ~= "table" then return type(value) .. ":" .. tostring(value) end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, key in ipairs(keys) do parts[#parts + 1] = tostring(key) .. "=" .. serialize(value[key]) end
  return "{" .. table.concat(parts, "\n") .. "}"
end

-- One request over the data cut by seed: the returned values and the blocks the sink saw.
local function run(input, data, seed)
  local blocks = {}
  local fake = fake_socket(data, seed)
  local table_sink = ltn12.sink.table(blocks)
  local function sink(block, err)
    if block and #block > socket.BLOCKSIZE and block ~= fake.unframed then
      fail("block larger than BLOCKSIZE", input, #block, socket.BLOCKSIZE)
    end
    if block then fake.unframed = nil end
    return table_sink(block, err)
  end
  local ok, result, code, headers, status = pcall(http.request, {
    url = "http://127.0.0.1/",
    create = function() return fake end,
    sink = sink,
  })
  if not ok then fail("request raised", input, result, "") end
  if result == 1 then
    if type(code) ~= "number" then fail("code", input, code, "a number") end
    if headers ~= nil and type(headers) ~= "table" then fail("headers", input, headers, "") end
  elseif result ~= nil or type(code) ~= "string" then
    fail("result", input, result, "1, or nil and a message")
  end
  return serialize({ result, code, headers, status }), serialize(blocks)
end

local blocksizes = { 1, 2, 3, 7, 64, 1000 }
local maxheaders = { 16, 64, 200, 1000 }

return function(input)
  if #input < 4 then return end
  local choose_block, choose_headers, seed_a, seed_b = string_byte(input, 1, 4)
  socket.BLOCKSIZE = blocksizes[choose_block % 8 + 1] or DEFAULT_BLOCKSIZE
  http.MAXHEADERS = maxheaders[choose_headers % 8 + 1] or DEFAULT_MAXHEADERS
  local data = string_sub(input, 5)
  local result_a, blocks_a = run(input, data, seed_a)
  local result_b, blocks_b = run(input, data, seed_b + 256)
  socket.BLOCKSIZE, http.MAXHEADERS = DEFAULT_BLOCKSIZE, DEFAULT_MAXHEADERS
  if result_a ~= result_b then fail("result depends on segmentation", input, result_b, result_a) end
  if blocks_a ~= blocks_b then fail("blocks depend on segmentation", input, blocks_b, blocks_a) end
end

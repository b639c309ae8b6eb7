-- ltn12.zlib: gzip and deflate for ltn12, on zlib. Filters compress or decompress a stream
-- chunk by chunk; a decoding sink decompresses into another sink in pieces of at most PIECE
-- bytes, so memory stays bounded whatever the data expands to. Corrupt or truncated data
-- fails with a message, never as a short result.
local error, getmetatable, type = error, getmetatable, type
local string_format = string.format
local table_concat = table.concat
local core = require("ltn12.zlib.core")

local zlib = {
  _VERSION = "@NETWIRE_VERSION@",
  ZLIB_VERSION = core.ZLIB_VERSION,
  PIECE = 65536,
}

local formats = { gzip = true, zlib = true, raw = true, deflate = true }

local function check_format(n, name, format, compressing)
  if format == nil then return "gzip" end
  if type(format) ~= "string" then
    error(string_format("bad argument #%d to '%s' (string expected, got %s)", n, name,
      type(format)), 3)
  end
  if not formats[format] or (compressing and format == "deflate") then
    error(string_format("bad argument #%d to '%s' (invalid format '%s')", n, name, format), 3)
  end
  return format
end

local function check_limit(n, name, value)
  if value ~= nil and type(value) ~= "number" then
    error(string_format("bad argument #%d to '%s' (number expected, got %s)", n, name,
      type(value)), 3)
  end
end

-- Appends to parts what the stream has now; returns the count, or nil and the message. With
-- max, fails once the stream's output so far (`total` before this call) would pass it.
local function drain(stream, parts, n, total, max)
  while true do
    local out, err = stream:read(zlib.PIECE)
    if out == nil then
      if err then return nil, err end
      return n, total
    end
    if out == "" then return n, total end
    total = total + #out
    if max and total > max then
      return nil, string_format("decompressed data larger than %d bytes", max)
    end
    n = n + 1
    parts[n] = out
  end
end

-- A filter through a stream: each chunk gives what the stream can give for it, the final nil
-- what remains; a failure is returned as nil and the message, on that call and every later one.
local function stream_filter(stream, max)
  local total, failed, done = 0, nil, false
  return function(chunk)
    if failed then return nil, failed end
    if chunk == nil then
      if done then return nil end
      done = true
      stream:finish()
    elseif chunk == "" then
      return ""
    else
      stream:write(chunk)
    end
    local parts = {}
    local n, err = drain(stream, parts, 0, total, max)
    if not n then
      failed = err
      stream:close()
      return nil, err
    end
    total = err
    if chunk == nil then stream:close() end
    if n == 1 then return parts[1] end
    return table_concat(parts, "", 1, n)
  end
end

-- zlib.compress([format [, level]]): a filter compressing to gzip (default), zlib or raw
-- deflate, at level 0-9 (default zlib's, 6).
function zlib.compress(format, level)
  format = check_format(1, "compress", format, true)
  check_limit(2, "compress", level)
  if level ~= nil and (level < 0 or level > 9 or level % 1 ~= 0) then
    error("bad argument #2 to 'compress' (level must be 0 to 9)", 2)
  end
  return stream_filter(core.stream("compress", format, level))
end

-- zlib.decompress([format [, max]]): a filter decompressing gzip (default; members one after
-- another as well), zlib, raw deflate, or "deflate" (zlib or raw, as the data starts). With
-- max, more output than that fails.
function zlib.decompress(format, max)
  format = check_format(1, "decompress", format, false)
  check_limit(2, "decompress", max)
  return stream_filter(core.stream("decompress", format), max)
end

-- zlib.decoder(sink [, format]): a sink decompressing into `sink`, which gets pieces of at
-- most PIECE bytes. A failure (corrupt or truncated data, or `sink`'s own) ends `sink` with the
-- message and is returned. An input with no byte at all is an empty output.
function zlib.decoder(snk, format)
  local mt = getmetatable(snk)
  if type(snk) ~= "function" and not (type(mt) == "table" and mt.__call) then
    error(string_format("bad argument #1 to 'decoder' (function expected, got %s)", type(snk)), 2)
  end
  format = check_format(2, "decoder", format, false)
  local stream = core.stream("decompress", format)
  local seen = false
  local failed
  return function(chunk, err)
    if failed then return nil, failed end
    if chunk == nil then
      if err or not seen then
        stream:close()
        return snk(nil, err)
      end
      stream:finish()
    elseif chunk == "" then
      return 1
    else
      seen = true
      stream:write(chunk)
    end
    while true do
      local out, zerr = stream:read(zlib.PIECE)
      if out == nil then
        if zerr then
          failed = zerr
          stream:close()
          snk(nil, zerr)
          return nil, zerr
        end
        break
      end
      if out == "" then break end
      local ok, serr = snk(out)
      if not ok then
        failed = serr or "sink failed"
        stream:close()
        return nil, serr
      end
    end
    if chunk == nil then
      stream:close()
      return snk(nil)
    end
    return 1
  end
end

-- The decoding of an HTTP content-coding, or nil for one this module does not know.
local codings = { gzip = "gzip", ["x-gzip"] = "gzip", deflate = "deflate" }
function zlib.format_of(coding)
  if type(coding) ~= "string" then return nil end
  return codings[string.lower(coding)]
end

return zlib

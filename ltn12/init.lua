-- ltn12: sources, sinks, filters and pumps.
--
-- A source is called with no arguments and returns the next chunk (a string), nil at the end,
-- or nil and a message. A sink is called with a chunk (nil once at the end) and an optional
-- message, and returns a true value to go on or nil and a message. A filter maps a chunk to
-- its output and is called once with nil at the end to flush what it still holds. A step
-- moves one chunk from a source to a sink.
local native = ... -- the opener's helpers (ltn12/ltn12.cpp)
local error, getmetatable, select, type = error, getmetatable, select, type
local string_format, string_sub = string.format, string.sub

local ltn12 = {
  _VERSION = "@NETWIRE_VERSION@", -- versioned with the library it ships in (set as it is built)
  BLOCKSIZE = 2048,
  filter = {},
  source = {},
  sink = {},
  pump = {},
}
local filter, source, sink, pump = ltn12.filter, ltn12.source, ltn12.sink, ltn12.pump

-- Sources, sinks, filters and steps may be functions or tables callable through __call.
local function is_callable(value)
  if type(value) == "function" then return true end
  local mt = getmetatable(value)
  return type(mt) == "table" and mt.__call ~= nil
end

-- Misuse is raised where the stream is built, at the caller and in the interpreter's own
-- words, not later as "attempt to call a number value" in the middle of a transfer.
local function check_callable(n, name, value, optional)
  if is_callable(value) or (optional and value == nil) then return end
  error(string_format("bad argument #%d to '%s' (function expected, got %s)", n, name,
    type(value)), 3)
end

-- The same for every argument of a variable list.
local function check_callables(name, ...)
  for i = 1, select("#", ...) do
    local value = select(i, ...)
    if not is_callable(value) then
      error(string_format("bad argument #%d to '%s' (function expected, got %s)", i, name,
        type(value)), 3)
    end
  end
end

-------------------------------------------------------------------------------
-- Filters
-------------------------------------------------------------------------------

-- Turns a low-level function low(context, chunk, extra) -> output, new context into a filter
-- that carries the context from call to call.
function filter.cycle(low, context, extra)
  check_callable(1, "cycle", low)
  return function(chunk)
    local output
    output, context = low(context, chunk, extra)
    return output
  end
end

-- A filter that runs each chunk through every given filter in turn. At the end of the data
-- each stage is flushed in order and its tail is fed to the next stage before that one is
-- flushed, so nothing a stage still holds is lost.
function filter.chain(...)
  check_callables("chain", ...)
  local filters = { ... }
  local n = select("#", ...)
  return function(chunk)
    local data = chunk
    for i = 1, n do
      local f = filters[i]
      if chunk == nil then
        local head = (data ~= nil and data ~= "") and f(data) or ""
        data = head .. (f(nil) or "")
      else
        data = f(data) or ""
      end
    end
    return data
  end
end

-------------------------------------------------------------------------------
-- Sources
-------------------------------------------------------------------------------

local function ends() return nil end

-- A source that reports the end of the data at once.
function source.empty()
  return ends
end

-- A source that fails with the given message on every call.
function source.error(err)
  return function() return nil, err end
end

-- A source of the bytes of a string, ltn12.BLOCKSIZE bytes per call (read at each call).
function source.string(s)
  if s ~= nil and type(s) ~= "string" then
    error(string_format("bad argument #1 to 'string' (string expected, got %s)", type(s)), 2)
  end
  if not s or s == "" then return ends end
  local position = 1
  return function()
    if position > #s then return nil end
    local last = position + ltn12.BLOCKSIZE - 1
    local chunk = string_sub(s, position, last)
    position = last + 1
    return chunk
  end
end

-- A source reading an open file in ltn12.BLOCKSIZE pieces; the file is closed at its end.
-- Called as source.file(io.open(name, "rb")), a failed open becomes a source of its message.
-- Any object with read and close methods will do; a file of the io library is read through its
-- FILE* by the native source, which gives the same chunks without the interpreter assembling
-- each block from pieces, and falls back on this one for what it leaves to the methods.
local function file_methods_source(handle)
  return function()
    if not handle then return nil end
    local chunk, err = handle:read(ltn12.BLOCKSIZE)
    if chunk then return chunk end
    handle:close()
    handle = nil
    if err then return nil, err end
    return nil
  end
end

function source.file(handle, io_err)
  if not handle then return source.error(io_err or "unable to open file") end
  return native.file_source(handle, ltn12, file_methods_source(handle))
end

-- A source that can be given chunks back: src(chunk) stores the chunk, and the next calls
-- without an argument return the stored chunks (the last stored first) before the wrapped
-- source continues.
function source.rewind(src)
  check_callable(1, "rewind", src)
  local stack, depth = {}, 0
  return function(chunk)
    if chunk ~= nil then
      depth = depth + 1
      stack[depth] = chunk
      return
    end
    if depth > 0 then
      chunk = stack[depth]
      stack[depth] = nil
      depth = depth - 1
      return chunk
    end
    return src()
  end
end

-- A source of the wrapped source's data passed through the filter, ending with the filter's
-- output for the final nil. Empty outputs are not passed on: the source keeps pulling until
-- the filter has something to say, so "" is never mistaken for data by a caller.
function source.chain(src, f)
  check_callable(1, "chain", src)
  check_callable(2, "chain", f)
  local done = false
  return function()
    while not done do
      local chunk, err = src()
      if err then return nil, err end
      local output, ferr = f(chunk)
      if output == nil and ferr then
        done = true
        return nil, ferr
      elseif chunk == nil then
        done = true
      end
      if output ~= nil and output ~= "" then return output end
    end
    return nil
  end
end

-- A source of the data of every given source, one after the other. An error from any of them
-- is passed on and that source is asked again on the next call.
function source.cat(...)
  check_callables("cat", ...)
  local sources = { ... }
  local n, current = select("#", ...), 1
  return function()
    while current <= n do
      local chunk, err = sources[current]()
      if chunk ~= nil then return chunk end
      if err then return nil, err end
      current = current + 1
    end
    return nil
  end
end

-------------------------------------------------------------------------------
-- Sinks
-------------------------------------------------------------------------------

-- A sink appending every chunk to the array part of t; table.concat(t) is then all the data.
-- Only the sink is returned, so the call can stand last in pump.all's arguments without its
-- table being taken for the step.
function sink.table(t)
  if type(t) ~= "table" then
    error(string_format("bad argument #1 to 'table' (table expected, got %s)", type(t)), 2)
  end
  local n = #t
  local function store(chunk)
    if chunk ~= nil then
      n = n + 1
      t[n] = chunk
    end
    return 1
  end
  return store
end

local function discard() return 1 end

-- A sink that accepts and discards everything.
function sink.null()
  return discard
end

-- A sink that fails with the given message on every call.
function sink.error(err)
  return function() return nil, err end
end

-- A sink writing to an open file, which it closes at the end of the data (or when told of a
-- failure). Called as sink.file(io.open(name, "wb")), a failed open becomes a failing sink.
function sink.file(handle, io_err)
  if not handle then return sink.error(io_err or "unable to open file") end
  return function(chunk, err)
    if not handle then return nil, err or "file closed" end
    if chunk == nil then
      handle:close()
      handle = nil
      if err then return nil, err end
      return 1
    end
    local ok, werr = handle:write(chunk)
    if not ok then return nil, werr end
    return 1
  end
end

-- A sink that runs chunks through the filter before handing them to snk; at the end of the
-- data the filter's tail goes to snk before the final nil.
function sink.chain(f, snk)
  check_callable(1, "chain", f)
  check_callable(2, "chain", snk)
  return function(chunk, err)
    local output, ferr = f(chunk)
    -- A filter that failed (corrupt compressed data, say) ends the data with its message:
    -- taken for an empty output, its failure would pass as a short result.
    if output == nil and ferr then
      snk(nil, ferr)
      return nil, ferr
    end
    if chunk == nil then
      if output ~= nil and output ~= "" then
        local ok, serr = snk(output)
        if not ok then return nil, serr end
      end
      return snk(nil, err)
    end
    if output == nil or output == "" then return 1 end
    return snk(output, err)
  end
end

-------------------------------------------------------------------------------
-- Pumps
-------------------------------------------------------------------------------

-- Moves one chunk, with any error of the source, from src to snk. Returns 1 while there is
-- more to move; nil when the data ended (and snk accepted its end), or nil and the message of
-- whichever side failed.
local function default_step(src, snk)
  check_callable(1, "step", src)
  check_callable(2, "step", snk)
  local chunk, src_err = src()
  local ok, snk_err = snk(chunk, src_err)
  if chunk ~= nil and ok then return 1 end
  return nil, src_err or snk_err
end
pump.step = default_step

-- Moves the next bytes of a file source (source.file of an io file) straight from its file to a
-- connected TCP object, without making a string of them: at least `size` bytes in whole blocks
-- of BLOCKSIZE, those the source would have given over as many calls, in one read and one send.
-- Returns nothing when it cannot (another source, a source that reads through the handle's
-- methods now, another object than a TCP client, or a step other than the default one, which
-- must see each chunk): nothing was read, and the caller pumps as usual. Otherwise: the count
-- of bytes read and sent; 0 when the file has ended (the source closed it and ends); false and
-- the message when the read failed (the source closed the file and ends); nil, the message and
-- the bytes sent when the send failed.
local send_file = native.send_file
function pump.socket(src, sock, size, step)
  if step ~= nil and step ~= default_step then return end
  return send_file(src, sock, size)
end

-- Runs step (default pump.step) until the data ends or a side fails. Returns 1 when all the
-- data and its end reached the sink, else nil and the message.
function pump.all(src, snk, step)
  check_callable(1, "all", src)
  check_callable(2, "all", snk)
  check_callable(3, "all", step, true)
  step = step or pump.step
  if step == default_step then
    -- The default step's work, in place: src and snk were checked above, and a call and two
    -- checks per chunk are most of what a pump of small chunks costs.
    while true do
      local chunk, src_err = src()
      local ok, snk_err = snk(chunk, src_err)
      if chunk == nil or not ok then
        local err = src_err or snk_err
        if err then return nil, err end
        return 1
      end
    end
  end
  while true do
    local ok, err = step(src, snk)
    if not ok then
      if err then return nil, err end
      return 1
    end
  end
end

return ltn12

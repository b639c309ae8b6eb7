-- Lines under LuaJIT, for tcp{client} objects. socket.core runs this once as it opens, with the
-- client metatable and the address of the native function that takes a line from a client's
-- window (the C signature below); elsewhere it leaves the methods as they are.
--
-- The compiler cannot follow a call into the native receive, and for a short line that call
-- costs more than the line itself. So a line that already lies whole in a client's window is
-- taken by a compiled call instead; everything else (refills, waits, prefixes, other
-- patterns, errors, lines over MAXLINE) still goes to the native method, which gives the same
-- results. The arguments are passed on as they came, by a tail call, so that its errors name
-- the caller's call with the same argument numbers and types.
local client, take = ...
local ok, ffi = pcall(require, "ffi")
if not (ok and jit and debug) then return end
local receive = client.__index.receive
if debug.getinfo(receive, "S").what ~= "C" then return end -- wrapped already
take = ffi.cast("int (*)(void *, const char **, size_t *)", take)
local line, length = ffi.new("const char *[1]"), ffi.new("size_t[1]")
-- The object's own metatable, compared by identity: a __metatable field (which Lua code may
-- put in any writable metatable) or an __eq handler must not pass another block for a client.
local getmetatable, rawequal = debug.getmetatable, rawequal
local type, to_string = type, ffi.string
client.__index.receive = function(...)
  local self, pattern, prefix = ...
  -- The line stays valid until the window is next refilled: it is copied at once.
  if (pattern == nil or pattern == "*l") and prefix == nil and type(self) == "userdata"
      and rawequal(getmetatable(self), client) and take(self, line, length) ~= 0 then
    return to_string(line[0], length[0]), nil, nil
  end
  return receive(...)
end

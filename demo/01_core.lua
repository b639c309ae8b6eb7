-- The core module: one table shared by socket.core, socket and the global socket.
local socket = require("socket")
print("version:", socket._VERSION, "interpreter:", jit and jit.version or _VERSION)
print("same table:", socket == require("socket.core"), socket == package.loaded.socket)
print("now:", string.format("%.3f", socket.gettime()))

-- skip drops the first results, keeping what comes after them.
print("skip(1, 'a', 'b', 'c'):", socket.skip(1, "a", "b", "c"))

-- Protocol code raises through try functions and returns at a protected boundary.
local try = socket.newtry(function() print("finalizer: closing up") end)
local fetch = socket.protect(function(ok)
  try(ok, "timeout")
  return "got it"
end)
print("protected call, success:", fetch(true))
print("protected call, failure:", fetch(false))

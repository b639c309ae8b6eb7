-- socket: the convenience layer over socket.core. Both share one table, which is also the
-- global socket.
local base = _G
local core = require("socket.core")
module("socket")

return core

-- socket.deadline: what the clients (socket.http, socket.ftp) share about a deadline given in
-- seconds from now: the check of open's argument and the absolute time it ends at. Internal to
-- the clients; not a module for applications.
local error, type = error, type
local gettime = require("socket.core").gettime

local deadline = {}

-- The time by which `seconds` from now have passed, or nil for no deadline (absent or
-- negative).
function deadline.expiry(seconds)
  if seconds == nil or seconds < 0 then return nil end
  return gettime() + seconds
end

-- A deadline given to open (its fourth argument) must be a number when present; the error
-- names the line that called open.
function deadline.check(value)
  if value ~= nil and type(value) ~= "number" then
    error("bad argument #4 to 'open' (number expected, got " .. type(value) .. ")", 3)
  end
end

return deadline

-- tls.connect(host, port, params): resolve, connect (to any address of either family), wrap and
-- handshake in one call, all of it within params.timeout seconds when given; the object keeps
-- that timeout afterwards.
-- Run once by the opener of socket.tls with the module table, its wrap function (which takes the
-- host as the default server name) and the parameter check.
local tls, wrap, check = ...
local socket = require("socket")

function tls.connect(host, port, params)
  if type(host) ~= "string" then
    error("bad argument #1 to 'connect' (string expected, got " .. type(host) .. ")", 2)
  end
  if type(port) ~= "number" then
    error("bad argument #2 to 'connect' (number expected, got " .. type(port) .. ")", 2)
  end
  if params ~= nil and type(params) ~= "table" then
    error("bad argument #3 to 'connect' (table expected, got " .. type(params) .. ")", 2)
  end
  -- Misuse is raised before anything goes out, at the caller's line.
  local valid, problem = pcall(check, params)
  if not valid then error((string.gsub(problem, "^[^\n]-:%d+: ", "")), 2) end
  local timeout = params and params.timeout
  local started = socket.gettime()
  -- Every address of the host, of either family, as socket.connect tries them.
  local tcp, err = socket.connect(host, port, nil, nil, timeout)
  if not tcp then return nil, err end
  if timeout then tcp:settimeout(timeout) end
  local ok
  local conn
  conn, err = wrap(tcp, params, host)
  if not conn then
    tcp:close()
    return nil, err
  end
  if timeout then conn:settimeout(math.max(timeout - (socket.gettime() - started), 0)) end
  ok, err = conn:handshake()
  if not ok then
    conn:close()
    return nil, err
  end
  if timeout then conn:settimeout(timeout) end
  return conn
end

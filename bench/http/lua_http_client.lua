-- lua-http (Debian lua-http) in the HTTP benchmarks: COUNT GETs one after another on one
-- kept HTTP/1.1 connection of http.client, each body read whole.
--   lua_http_client.lua PORT PATH COUNT
-- Prints "seconds bytes".
local client = require("http.client")
local headers_new = require("http.headers").new
local monotime = require("cqueues").monotime

local port, path, count = tonumber(arg[1]), arg[2], tonumber(arg[3])
local start = monotime()
local conn = assert(client.connect({ host = "127.0.0.1", port = port, tls = false,
  version = 1.1 }))
local total = 0
for _ = 1, count do
  local request = headers_new()
  request:append(":method", "GET")
  request:append(":scheme", "http")
  request:append(":authority", "127.0.0.1:" .. port)
  request:append(":path", path)
  local stream = assert(conn:new_stream())
  assert(stream:write_headers(request, true))
  local response = assert(stream:get_headers())
  if response:get(":status") ~= "200" then error("status " .. response:get(":status")) end
  local body = assert(stream:get_body_as_string())
  total = total + #body
  stream:shutdown()
end
conn:close()
io.write(string.format("%.6f %d\n", monotime() - start, total))

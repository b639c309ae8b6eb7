-- lua-http (over cqueues and luaossl) in the https benchmarks; its TLS context verifies against
-- the default store, which takes SSL_CERT_FILE.
--   lua_http_client.lua small URL COUNT   COUNT GETs, each on a new connection
--   lua_http_client.lua large URL         one GET, the body's chunks counted and dropped
-- Prints "seconds bytes".
local request = require("http.request")
local cqueues = require("cqueues")

local mode, url, count = arg[1], arg[2], tonumber(arg[3] or 1)
local total = 0
local start = cqueues.monotime()
for _ = 1, count do
  local req = request.new_from_uri(url)
  req.version = 1.1
  req.headers:upsert("connection", "close")
  local headers, stream = assert(req:go(30))
  if headers:get(":status") ~= "200" then error("status " .. headers:get(":status")) end
  if mode == "small" then
    total = total + #assert(stream:get_body_as_string(30))
  else
    for chunk in stream:each_chunk() do total = total + #chunk end
  end
  stream:shutdown()
end
io.write(string.format("%.6f %d\n", cqueues.monotime() - start, total))

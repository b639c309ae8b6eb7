-- Our client in the HTTP benchmarks.
--   client.lua small URL COUNT   COUNT simple-form GETs (http.request(url)), each on a new
--                                connection as the client always makes them
--   client.lua keep URL COUNT    COUNT simple-form GETs through one session (one kept
--                                connection)
--   client.lua large URL         one generic GET streamed into a null sink; the block size is
--                                socket.BLOCKSIZE, or the BLOCKSIZE environment variable
--   client.lua gunzip URL        as large, through a session with decode = true: the body
--                                comes gzip-compressed and the decoded bytes are counted
-- With the DEADLINE environment variable (seconds), every request carries that deadline.
-- Prints "seconds bytes": the time taken and the body bytes received in all.
local socket = require("socket")
local http = require("socket.http")
local ltn12 = require("ltn12")

local mode, url, count = arg[1], arg[2], tonumber(arg[3] or 1)
local blocksize = tonumber(os.getenv("BLOCKSIZE") or "")
if blocksize then socket.BLOCKSIZE = blocksize end
local deadline = tonumber(os.getenv("DEADLINE") or "")

local total = 0
local start = socket.gettime()
if mode == "small" then
  local request = http.request
  for _ = 1, count do
    local body, code
    if deadline then
      local parts = {}
      local _
      _, code = request({ url = url, sink = ltn12.sink.table(parts), deadline = deadline })
      body = table.concat(parts)
    else
      body, code = request(url)
    end
    if code ~= 200 then error("request failed: " .. tostring(code)) end
    total = total + #body
  end
elseif mode == "keep" then
  local session = http.session()
  for _ = 1, count do
    local body, code
    if deadline then
      local parts = {}
      local _
      _, code = session:request({ url = url, sink = ltn12.sink.table(parts), deadline = deadline })
      body = table.concat(parts)
    else
      body, code = session:request(url)
    end
    if code ~= 200 then error("request failed: " .. tostring(code)) end
    total = total + #body
  end
  session:close()
elseif mode == "gunzip" then
  local function counting(chunk)
    if chunk then total = total + #chunk end
    return 1
  end
  local session = http.session({ decode = true })
  local ok, code, headers = session:request({ url = url, sink = counting })
  if not ok or code ~= 200 then error("request failed: " .. tostring(code)) end
  if headers["content-encoding"] ~= "gzip" then error("not gzip") end
  session:close()
else
  local null = ltn12.sink.null()
  local function counting(chunk)
    if chunk then total = total + #chunk end
    return null(chunk)
  end
  local ok, code = http.request({ url = url, sink = counting, deadline = deadline })
  if not ok or code ~= 200 then error("request failed: " .. tostring(code)) end
end
io.write(string.format("%.6f %d\n", socket.gettime() - start, total))

-- The HTTP client against a small web server that this demo starts on loopback: a child
-- interpreter running a few lines of socket code, which serves four requests and exits.
local http = require("socket.http")
local ltn12 = require("ltn12")

local server_code = [[
local socket = require("socket")
local server = assert(socket.bind("127.0.0.1", 0))
server:settimeout(10)
print(select(2, server:getsockname()))
io.stdout:flush()
local pages = {
  ["/"] = { "200 OK", "<html><body><h1>Hello from a local server</h1></body></html>\n" },
  ["/old"] = { "301 Moved Permanently", "", "location: /\r\n" },
}
for _ = 1, 4 do
  local c = assert(server:accept())
  c:settimeout(10)
  local method, path = c:receive():match("^(%S+) (%S+)")
  local agent = ""
  repeat
    local line = c:receive()
    agent = line:match("^user%-agent: (.*)") or agent
  until line == ""
  local page = pages[path] or { "404 Not Found", "no page " .. path .. "\n" }
  c:send("HTTP/1.1 " .. page[1] .. "\r\ncontent-type: text/html\r\ncontent-length: " ..
    #page[2] .. "\r\nx-seen-agent: " .. agent .. "\r\n" .. (page[3] or "") .. "\r\n" .. page[2])
  c:close()
end
]]

local interpreter = arg and arg[-1] or "lua5.1"
local script = os.tmpname()
local file = assert(io.open(script, "w"))
file:write(server_code)
file:close()
local child = assert(io.popen(interpreter .. " " .. script))
local port = assert(tonumber(child:read("*l")), "server did not start")
local base = "http://127.0.0.1:" .. port

local body, code, headers, status = http.request(base .. "/")
print("status line:", status)
print("code:", code, "type:", headers["content-type"], "length:", headers["content-length"])
print("server saw user-agent:", headers["x-seen-agent"])
io.write("body: ", body)

-- The generic form: the body goes to a sink; a 301 is followed to its location.
local parts = {}
local ok
ok, code, headers = http.request{ url = base .. "/old", sink = ltn12.sink.table(parts) }
print("after the redirect:", ok, code, "location:", headers.location, #table.concat(parts), "bytes")

body, code = http.request(base .. "/missing")
print("missing page:", code, (body:gsub("\n$", "")))

-- Failures are results, not errors.
print("https without a proxy:", http.request("https://127.0.0.1/"))
child:close()
os.remove(script)

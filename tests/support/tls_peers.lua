-- TLS peers for the tests: a test CA made at test time with the openssl command, nginx serving
-- https on several ports (one per certificate or policy), and the scripted peers of
-- tls_peer.py. Everything runs on 127.0.0.1 and stops by PID.
local daemon = require("daemon")
local files = require("files")
local web = require("web")

local M = {}
local q = daemon.shell_quote
local source = os.getenv("NETWIRE_SOURCE_DIR")

function M.openssl_missing()
  if not daemon.has_program("/usr/bin/openssl") then return "openssl not installed" end
end

-- The test CA and its certificates (see make_test_ca.sh), made once per test file. Returns a
-- table of paths: ca (the CA to trust), and for each of server, second, expired, other, rogue
-- and client its .pem and .key as NAME and NAME_key; dir is the folder, remove() deletes it.
local made
function M.ca()
  if made then return made end
  local dir = files.temp_dir()
  assert(os.execute("sh " .. q(source .. "/tests/support/make_test_ca.sh") .. " " .. q(dir) ..
    " >/dev/null"), "could not make the test CA")
  made = { dir = dir, ca = dir .. "/ca.pem" }
  for _, name in ipairs({ "server", "second", "expired", "other", "rogue", "client" }) do
    made[name] = dir .. "/" .. name .. ".pem"
    made[name .. "_key"] = dir .. "/" .. name .. ".key"
  end
  function made.remove() os.execute("rm -rf " .. q(dir)) end
  return made
end

-- nginx with one https port per role, all serving the same folder (root):
--   main      localhost (server.pem) and, by SNI, second.test (second.pem)
--   expired, other, rogue   the certificate of that name
--   clientauth  demands a client certificate from the test CA
--   tls13       TLS 1.3 only
--   plain       http, no TLS
-- `locations` is configuration text added to the main server block, `plain_locations` to the
-- plain one; either may be a function given the table of ports by role that returns the text.
-- The server has port(role) and url(role, path).
local roles = { "main", "expired", "other", "rogue", "clientauth", "tls13", "plain" }

local function start_nginx(locations, plain_locations, first)
  local ca = M.ca()
  local dir = web.nginx_folder()
  local ports = {}
  for i, role in ipairs(roles) do ports[role] = first + i - 1 end
  if type(locations) == "function" then locations = locations(ports) end
  if type(plain_locations) == "function" then plain_locations = plain_locations(ports) end
  local blocks = {}
  local function block(role, cert, extra, name)
    blocks[#blocks + 1] = table.concat({
      "  server {",
      "    listen 127.0.0.1:" .. ports[role] .. (cert and " ssl;" or ";"),
      name and ("    server_name " .. name .. ";") or "",
      cert and ("    ssl_certificate " .. ca[cert] .. ";") or "",
      cert and ("    ssl_certificate_key " .. ca[cert .. "_key"] .. ";") or "",
      extra or "",
      "    root " .. dir .. "/html;",
      "  }",
    }, "\n")
  end
  block("main", "server", locations or "", "localhost")
  block("main", "second", "", "second.test")
  block("expired", "expired")
  block("other", "other")
  block("rogue", "rogue")
  block("clientauth", "server", "    ssl_client_certificate " .. ca.ca .. ";\n" ..
    "    ssl_verify_client on;")
  block("tls13", "server", "    ssl_protocols TLSv1.3;")
  block("plain", nil, plain_locations)
  local others = {}
  for i = 1, #roles - 1 do others[i] = first + i - 1 end
  local server = web.start_nginx_in(dir, "  ssl_protocols TLSv1.2 TLSv1.3;\n" ..
    table.concat(blocks, "\n"), 64, ports.plain, { also = others })
  function server.port(role) return ports[role] end
  function server.url(role, path, host)
    return (role == "plain" and "http" or "https") .. "://" .. (host or "localhost") .. ":" ..
      ports[role] .. (path or "/")
  end
  return server
end

-- Ports that lie together, found free together (and found again should another process take
-- one before nginx binds it).
function M.nginx(locations, plain_locations)
  return daemon.start_on_free_ports(#roles, function(first)
    return start_nginx(locations, plain_locations, first)
  end)
end

-- Starts connect_proxy.py (one CONNECT tunnel; "refuse" answers 403); returns its port and a
-- function that waits for it to end and returns the CONNECT request's head.
function M.connect_proxy(refuse)
  local pipe = assert(io.popen("env -u LD_PRELOAD " .. q(daemon.python) .. " " ..
    q(source .. "/tests/support/connect_proxy.py") .. (refuse and " refuse" or "")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "proxy did not start")
  return port, function()
    local out = pipe:read("*a")
    pipe:close()
    return out
  end
end

-- Starts tls_peer.py in MODE with the named certificate of the test CA (and DATA to send);
-- returns its port and a function that waits for it to end and returns what it saw:
-- { handshake = "ok" | "failed ...", data = N }.
function M.peer(mode, cert, data)
  local ca = M.ca()
  local words = { daemon.python, source .. "/tests/support/tls_peer.py", mode, ca[cert],
    ca[cert .. "_key"], data }
  for i, word in ipairs(words) do words[i] = q(word) end
  local pipe = assert(io.popen("env -u LD_PRELOAD " .. table.concat(words, " ")))
  local port = tonumber(pipe:read("*l"))
  assert(port, "TLS peer did not start")
  return port, function()
    local out = pipe:read("*a")
    pipe:close()
    return { handshake = out:match("handshake ([^\n]*)"), data = tonumber(out:match("data (%d+)")),
      renegotiation = out:match("(renegotiat[^\n]*)") }
  end
end

return M

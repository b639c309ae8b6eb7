-- socket.smtp over TLS: STARTTLS and TLS from the first byte against aiosmtpd, AUTH only
-- inside TLS, and the refusals (STARTTLS not offered, a certificate that does not verify)
-- failing closed before anything else is sent.
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local peers = require("tls_peers")
local servers = require("smtp_servers")

local ca = peers.ca()

local real_server, scripted = servers.aiosmtpd, servers.scripted

local text = "Subject: over TLS\r\n\r\nhello\r\n"

local function mail(port, fields)
  local mailt = { server = "localhost", port = port, domain = "client.test", from = "<a@x.test>",
                  rcpt = "<b@y.test>", source = ltn12.source.string(text),
                  tlsparams = { cafile = ca.ca } }
  for k, v in pairs(fields) do mailt[k] = v end
  return smtp.send(mailt)
end

local cert = ca.server .. ":" .. ca.server_key
local describe_real = daemon.has_python_module("aiosmtpd") and describe or pending

describe_real("smtp with TLS against aiosmtpd", function()
  it("sends through STARTTLS, authenticating only inside TLS", function()
    local server = real_server({ "--starttls", cert, "--auth", "user:secret" })
    finally(server.stop)
    assert.are.same({ 1 }, { mail(server.port, { tls = "starttls", user = "user",
      password = "secret" }) })
    assert.are.equal(text .. "\r\n", server.data(1))
    assert.truthy(server.envelope(1):find("auth %u+ user"), server.envelope(1))
  end)

  it("sends with TLS from the first byte", function()
    local server = real_server({ "--implicit", cert })
    finally(server.stop)
    assert.are.same({ 1 }, { mail(server.port, { tls = "implicit" }) })
    assert.are.equal(text .. "\r\n", server.data(1))
  end)

  it("refuses a certificate that does not verify, before AUTH or the mail", function()
    local expired = ca.expired .. ":" .. ca.expired_key
    for _, case in ipairs({
      { { "--starttls", expired, "--auth", "user:secret" }, "starttls",
        "certificate verify failed: certificate has expired" },
      { { "--implicit", ca.other .. ":" .. ca.other_key }, "implicit", "host name mismatch: localhost" },
    }) do
      local server = real_server(case[1])
      local ok, err = mail(server.port, { tls = case[2], user = "user", password = "secret" })
      assert.are.same({ nil, case[3] }, { ok, err })
      assert.is_nil(server.envelope(1))
      server.stop()
    end
  end)
end)

describe("smtp with TLS against scripted servers", function()
  it("fails closed when STARTTLS is not offered, sending nothing after EHLO", function()
    local port, finish = scripted("220 hello", "250-localhost\r\n250 AUTH PLAIN")
    local ok, err = mail(port, { tls = "starttls", user = "user", password = "secret" })
    assert.are.same({ nil, "STARTTLS not offered" }, { ok, err })
    local seen = finish()
    assert.are.same({ "EHLO client.test" }, seen.commands)
    assert.are.equal("", seen.rest or "")
  end)

  it("raises for a tls mode or tlsparams of the wrong kind", function()
    assert.has_error(function() mail(1, { tls = "yes" }) end,
      "bad argument #1 to 'send' (tls must be \"starttls\" or \"implicit\")")
    assert.has_error(function() mail(1, { tls = "implicit", tlsparams = "x" }) end)
    assert.has_error(function() smtp.open("localhost", 1, nil, nil, "tls") end)
  end)
end)

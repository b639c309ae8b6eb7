-- socket.dns: forward and reverse lookups (answered from the hosts file) and the host name.
local unpack = table.unpack or unpack
local socket = require("socket.core")
local dns = socket.dns

describe("socket.dns", function()
  it("holds exactly toip, tohostname, gethostname and getaddrinfo", function()
    local names = {}
    for name, value in pairs(dns) do
      assert.are.equal("function", type(value))
      names[#names + 1] = name
    end
    table.sort(names)
    assert.are.same({ "getaddrinfo", "gethostname", "tohostname", "toip" }, names)
  end)

  it("resolves a name forward to its first address and a host record", function()
    local ip, record = dns.toip("localhost")
    assert.are.equal("127.0.0.1", ip)
    assert.are.equal("localhost", record.name)
    assert.are.equal("table", type(record.alias))
    assert.are.equal("127.0.0.1", record.ip[1])
  end)

  it("looks a dotted quad up in reverse", function()
    local name, record = dns.tohostname("127.0.0.1")
    assert.are.equal("string", type(name))
    assert.are.equal(name, record.name)
    assert.are.equal("127.0.0.1", record.ip[1])
    local ip = dns.toip("127.0.0.1")
    assert.are.equal("127.0.0.1", ip)
  end)

  it("reports names that cannot exist as not found, without raising", function()
    for _, fn in ipairs({ dns.toip, dns.tohostname }) do
      local result, message = fn("local\0host")
      assert.is_nil(result)
      assert.are.equal("host not found", message)
    end
  end)

  it("raises the string error for missing or ill-typed arguments", function()
    for _, bad in ipairs({ {}, { {} }, { true } }) do
      local ok, err = pcall(dns.toip, unpack(bad))
      assert.is_false(ok)
      assert.matches("string expected", err)
    end
  end)

  it("gives the local host name", function()
    local name = dns.gethostname()
    assert.are.equal("string", type(name))
    assert.is_true(#name > 0)
  end)
end)

-- IPv6 and dual stack: objects of both families on ::1 and 127.0.0.1, IPv6 literals and zones,
-- the IPv6 options, connecting to a list of addresses (a refusing one, a silent one), listeners
-- of both families, and the protocol clients against real servers on ::1.
local socket = require("socket")
local url = require("socket.url")
local http = require("socket.http")
local ftp = require("socket.ftp")
local smtp = require("socket.smtp")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local files = require("files")
local web = require("web")

local dns = socket.dns
local source_dir = os.getenv("NETWIRE_SOURCE_DIR")
local pack = table.pack or function(...) return { n = select("#", ...), ... } end

-- A listener on host (port 0: the system picks); IPv6 ones take IPv6 only, so that the same
-- port can mean something else on 127.0.0.1.
local function listener(host, port, backlog)
  local server
  if host:find(":", 1, true) then
    server = assert(socket.tcp6())
    assert(server:setoption("ipv6-v6only", true))
  else
    server = assert(socket.tcp())
  end
  assert(server:setoption("reuseaddr", true))
  assert(server:bind(host, port or 0))
  assert(server:listen(backlog))
  server:settimeout(5)
  local _, bound = server:getsockname()
  return server, bound
end

-- A port at which 127.0.0.1 refuses for as long as the test holds it: a socket bound there
-- without listening (and without reuseaddr, so that nothing else can listen there meanwhile),
-- beside ::1 at the same port, listening when `listening` is true, else only bound, so that it
-- refuses too.
local function refusing_ipv4(listening)
  for _ = 1, 20 do
    local v6 = assert(socket.tcp6())
    assert(v6:setoption("ipv6-v6only", true))
    assert(v6:bind("::1", 0))
    if listening then
      assert(v6:listen())
      v6:settimeout(5)
    end
    local _, port = v6:getsockname()
    local v4 = assert(socket.tcp())
    if v4:bind("127.0.0.1", port) then return v6, port, v4 end
    v4:close()
    v6:close()
  end
  error("no port free on both 127.0.0.1 and ::1")
end

describe("TCP objects of both families", function()
  for _, case in ipairs({
    { name = "tcp on 127.0.0.1", create = socket.tcp, host = "127.0.0.1", names = 2 },
    { name = "tcp6 on ::1", create = socket.tcp6, host = "::1", names = 3 },
  }) do
    it("connect, accept, exchange and report addresses: " .. case.name, function()
      local server = assert(case.create())
      assert(server:bind(case.host, 0))
      assert(server:listen())
      local local_names = pack(server:getsockname())
      assert.are.equal(case.names, local_names.n)
      assert.are.equal(case.host, local_names[1])
      local client = assert(case.create())
      client:settimeout(5)
      assert.are.equal(1, client:connect(case.host, local_names[2]))
      local accepted = assert(server:accept())
      accepted:settimeout(5)
      assert(client:send("ping\n"))
      assert.are.equal("ping", accepted:receive())
      local peer = pack(accepted:getpeername())
      assert.are.same(pack(client:getsockname()), peer)
      if case.names == 3 then assert.are.equal("inet6", peer[3]) end
      -- An accepted connection keeps its listener's family.
      assert.are.equal(case.names, select("#", accepted:getsockname()))
      client:close()
      accepted:close()
      server:close()
    end)
  end

  it("refuses a port with no listener on ::1", function()
    local server, port = listener("::1")
    server:close()
    local c = assert(socket.tcp6())
    assert.are.same({ nil, "connection refused" }, { c:connect("::1", port) })
  end)

  it("keeps the options of each family apart", function()
    local t6, t4 = assert(socket.tcp6()), assert(socket.tcp())
    for _, option in ipairs({ { "ipv6-v6only", true }, { "ipv6-unicast-hops", 7 },
                              { "ipv6-unicast-hops", -1 }, { "tcp-nodelay", true },
                              { "keepalive", false }, { "reuseaddr", true } }) do
      assert.are.equal(1, t6:setoption(option[1], option[2]))
    end
    assert.error_matches(function() t4:setoption("ipv6-v6only", true) end,
      "unsupported option `ipv6-v6only'", nil, true)
    assert.has_error(function() t6:setoption("ipv6-unicast-hops", 256) end)
    assert.has_error(function() t6:setoption("ipv6-v6only", 1) end)
  end)
end)

describe("UDP objects of both families", function()
  it("sendto, receivefrom, setpeername, send and receive over ::1", function()
    local a, b = assert(socket.udp6()), assert(socket.udp6())
    a:settimeout(5)
    b:settimeout(5)
    assert(a:setsockname("::1", 0))
    local names = pack(a:getsockname())
    assert.are.same({ n = 3, "::1", names[2], "inet6" }, names)
    assert.are.equal(5, b:sendto("hello", "::1", names[2]))
    local data, from, from_port = a:receivefrom()
    assert.are.equal("hello", data)
    assert.are.equal("::1", from)
    assert.are.equal(2, a:sendto("ok", from, from_port))
    assert.are.same({ "ok", "::1", names[2] }, { b:receivefrom() })
  end)

  it("connects a datagram socket to an IPv6 peer and drops it again", function()
    local a, b = assert(socket.udp6()), assert(socket.udp6())
    a:settimeout(5)
    b:settimeout(5)
    assert(a:setsockname("::1", 0))
    local _, port = a:getsockname()
    assert.are.equal(1, b:setpeername("::1", port))
    assert.are.equal("udp{connected}", b.class)
    assert.are.same({ n = 3, "::1", port, "inet6" }, pack(b:getpeername()))
    assert.are.equal(3, b:send("abc"))
    local data, from, from_port = a:receivefrom()
    assert.are.equal("abc", data)
    assert.are.equal(4, a:sendto("back", from, from_port))
    assert.are.equal("back", b:receive())
    assert.are.equal(1, b:setpeername("*"))
    assert.are.equal("udp{unconnected}", b.class)
  end)

  it("takes IPv4 datagrams on a dual-stack IPv6 socket, with mapped sender addresses", function()
    local six, four = assert(socket.udp6()), assert(socket.udp())
    six:settimeout(5)
    assert.are.equal(1, six:setoption("ipv6-v6only", false))
    assert(six:setsockname("*", 0))
    local _, port = six:getsockname()
    assert.are.equal(2, four:sendto("v4", "127.0.0.1", port))
    local data, from = six:receivefrom()
    assert.are.equal("v4", data)
    assert.are.equal("::ffff:127.0.0.1", from)
    -- and a dotted quad is a mapped destination for an IPv6 object
    local back = assert(socket.udp())
    back:settimeout(5)
    assert(back:setsockname("127.0.0.1", 0))
    local _, back_port = back:getsockname()
    assert.are.equal(3, six:sendto("ack", "127.0.0.1", back_port))
    assert.are.equal("ack", back:receive())
  end)

  it("returns two values from IPv4 objects, as it always did", function()
    local u = assert(socket.udp())
    assert(u:setsockname("127.0.0.1", 0))
    assert.are.equal(2, select("#", u:getsockname()))
  end)

  it("sets the IPv6 options, and raises for the other family's", function()
    local u6, u4 = assert(socket.udp6()), assert(socket.udp())
    for _, option in ipairs({ { "ipv6-v6only", true }, { "ipv6-unicast-hops", 3 },
                              { "ipv6-multicast-hops", 1 }, { "ipv6-multicast-loop", false },
                              { "reuseaddr", true }, { "dontroute", false } }) do
      assert.are.equal(1, u6:setoption(option[1], option[2]))
    end
    assert.are.equal(1, u6:setoption("ipv6-add-membership",
      { multiaddr = "ff02::1:7", interface = "lo" }))
    assert.are.equal(1, u6:setoption("ipv6-drop-membership",
      { multiaddr = "ff02::1:7", interface = "lo" }))
    for _, bad in ipairs({
      { { multiaddr = "239.1.2.3", interface = "lo" }, "invalid 'multiaddr' ip address" },
      { { interface = "lo" }, "string 'multiaddr' field expected" },
      { { multiaddr = "ff02::1:7", interface = "no-such-if0" }, "invalid 'interface' interface" },
    }) do
      assert.error_matches(function() u6:setoption("ipv6-add-membership", bad[1]) end,
        bad[2], nil, true)
    end
    assert.has_error(function() u4:setoption("ipv6-multicast-hops", 1) end)
    assert.has_error(function() u6:setoption("ip-multicast-ttl", 1) end)
  end)
end)

describe("IPv6 literals and names", function()
  it("resolves every address of a name with its family", function()
    local list = assert(dns.getaddrinfo("localhost"))
    local seen = {}
    for _, entry in ipairs(list) do seen[entry.family .. " " .. entry.addr] = true end
    assert.is_true(seen["inet 127.0.0.1"])
    assert.are.same({ { family = "inet6", addr = "::1" } }, dns.getaddrinfo("::1"))
    assert.are.same({ { family = "inet", addr = "127.0.0.1" } }, dns.getaddrinfo("127.0.0.1"))
    assert.are.same({ { family = "inet6", addr = "2001:db8::1" } },
      dns.getaddrinfo("2001:0db8:0:0::1"))
    assert.are.same({ nil, "host not found" }, { dns.getaddrinfo("no-such-host.invalid") })
    assert.are.same({ nil, "host not found" }, { dns.getaddrinfo("") })
  end)

  it("takes IPv6 literals in toip, normalised, with zones by name or number", function()
    local ip, record = dns.toip("0:0::1")
    assert.are.equal("::1", ip)
    assert.are.same({ "::1" }, record.ip)
    assert.are.same({}, record.alias)
    assert.are.equal("fe80::1%lo", (dns.toip("fe80::1%lo")))
    assert.are.equal("fe80::1%lo", (dns.toip("fe80::1%1")))
    assert.are.equal("::ffff:127.0.0.1", (dns.toip("::ffff:127.0.0.1")))
    assert.are.equal("::1", record.name) -- no reverse lookup for toip
    -- tohostname looks the address up in reverse (a mapped one in the hosts file)
    local name, mapped = dns.tohostname("::ffff:127.0.0.1")
    assert.are.equal("localhost", name)
    assert.are.same({ "::ffff:127.0.0.1" }, mapped.ip)
  end)

  -- Every one of these holds a ':' and so is an IPv6 literal or nothing.
  local bad_literals = { "1::2::3", ":::", "::1%", "::1%no-such-if0", "fe80::1%lo%lo",
    "12345::", "1:2:3:4:5:6:7:8:9", "::g", "[::1]", "::1 ", " ::1", "1.2.3.4::", "::1%0",
    "::1%4294967296", "fe80::1%" .. string.rep("x", 300), string.rep("1:", 100) .. "1" }

  it("reports every malformed literal with a message, in every place that reads one", function()
    for _, text in ipairs(bad_literals) do
      local expected = { nil, "invalid ip address" }
      assert.are.same(expected, { dns.toip(text) }, text)
      assert.are.same(expected, { dns.tohostname(text) }, text)
      assert.are.same(expected, { dns.getaddrinfo(text) }, text)
      assert.are.same(expected, { assert(socket.tcp6()):connect(text, 80) }, text)
      assert.are.same(expected, { assert(socket.tcp6()):bind(text, 0) }, text)
      assert.are.same(expected, { assert(socket.udp6()):setpeername(text, 80) }, text)
      assert.are.same(expected, { assert(socket.udp6()):setsockname(text, 0) }, text)
      assert.are.same(expected, { socket.connect(text, 80) }, text)
      assert.are.same(expected, { socket.bind(text, 0) }, text)
      assert.are.same(expected, { socket.dial({ text }, 80) }, text)
      local u = assert(socket.udp6())
      assert.error_matches(function() u:sendto("x", text, 9) end, "invalid ip address", nil, true)
      assert.error_matches(function()
        u:setoption("ipv6-add-membership", { multiaddr = text, interface = "lo" })
      end, "invalid 'multiaddr' ip address", nil, true)
    end
  end)

  it("keeps IPv4 objects' answers for IPv6 texts as they were", function()
    local u = assert(socket.udp())
    assert.error_matches(function() u:sendto("x", "::1", 9) end, "invalid ip address", nil, true)
    assert.are.same({ nil, "host not found" }, { assert(socket.tcp()):connect("::1", 80) })
  end)
end)

describe("socket.dial and socket.connect over several addresses", function()
  it("goes on to the next address at once when the first refuses", function()
    local server, port, held = refusing_ipv4(true)
    local started = socket.gettime()
    local c = assert(socket.dial({ "127.0.0.1", { family = "inet6", addr = "::1" } }, port, 5))
    assert.is_true(socket.gettime() - started < 0.25 * 4, "a refusal does not wait for the stagger")
    assert.are.equal("::1", (c:getpeername()))
    assert.are.equal("tcp{client}", c.class)
    assert(server:accept()):close()
    c:close()
    server:close()
    held:close()
  end)

  it("resolves through socket.dns.getaddrinfo at each call, so a resolver can stand in", function()
    local server, port, held = refusing_ipv4(true)
    local original = dns.getaddrinfo
    local asked
    dns.getaddrinfo = function(name)
      asked = name
      return { { family = "inet", addr = "127.0.0.1" }, { family = "inet6", addr = "::1" } }
    end
    local ok, c = pcall(socket.connect, "two-addresses.test", port)
    dns.getaddrinfo = original
    assert.is_true(ok, c)
    assert.are.equal("two-addresses.test", asked)
    assert.are.equal("::1", (c:getpeername()))
    c:close()
    server:close()
    held:close()
  end)

  it("returns the last failure when every address fails", function()
    local unlistened, port, held = refusing_ipv4(false)
    assert.are.same({ nil, "connection refused" }, { socket.dial({ "127.0.0.1", "::1" }, port) })
    assert.are.same({ nil, "host not found" }, { socket.dial({}, port) })
    assert.are.same({ nil, "invalid port" }, { socket.dial({ "::1" }, 70000) })
    assert.has_error(function() socket.dial({ { family = "inet7", addr = "::1" } }, 80) end)
    assert.has_error(function() socket.dial({ 42 }, 80) end)
    unlistened:close()
    held:close()
  end)

  -- A listener whose backlog of 0 is full drops further connection requests unanswered: an
  -- address that swallows the attempt, on loopback and without privileges.
  local function blackhole()
    local server, port = listener("127.0.0.1", 0, 0)
    local filler = assert(socket.tcp())
    filler:settimeout(5)
    assert(filler:connect("127.0.0.1", port))
    return port, function()
      filler:close()
      server:close()
    end
  end

  it("starts the next address after 250 ms without an answer and uses it", function()
    local port, stop = blackhole()
    local server = listener("::1", port)
    local started = socket.gettime()
    local c = assert(socket.dial({ "127.0.0.1", "::1" }, port, 10))
    local elapsed = socket.gettime() - started
    assert.are.equal("::1", (c:getpeername()))
    assert.is_true(elapsed >= 0.2, "the second attempt waited for the stagger: " .. elapsed)
    assert.is_true(elapsed < 5, "and did not wait for the first to give up: " .. elapsed)
    c:close()
    server:close()
    stop()
  end)

  it("keeps to the caller's timeout when no address answers", function()
    local port, stop = blackhole()
    local started = socket.gettime()
    assert.are.same({ nil, "timeout" }, { socket.dial({ "127.0.0.1", "127.0.0.1" }, port, 0.6) })
    local elapsed = socket.gettime() - started
    assert.is_true(elapsed >= 0.5 and elapsed < 5, "timeout held: " .. elapsed)
    started = socket.gettime()
    assert.are.same({ nil, "timeout" }, { socket.connect("127.0.0.1", port, nil, nil, 0.3) })
    assert.is_true(socket.gettime() - started < 5)
    stop()
  end)

  it("binds each attempt to the local address given", function()
    local server, port = listener("::1")
    local c = assert(socket.connect("::1", port, "::1", 0))
    local address, local_port, family = c:getsockname()
    assert.are.same({ "::1", "inet6" }, { address, family })
    assert.is_true(local_port > 0)
    c:close()
    server:close()
  end)
end)

describe("socket.bind", function()
  it("listens on both families for \"*\"", function()
    local server = assert(socket.bind("*", 0))
    server:settimeout(5)
    local names = pack(server:getsockname())
    assert.are.same({ n = 3, "::", names[2], "inet6" }, names)
    for _, case in ipairs({ { "127.0.0.1", "::ffff:127.0.0.1" }, { "::1", "::1" } }) do
      local c = assert(socket.connect(case[1], names[2]))
      local accepted = assert(server:accept())
      assert.are.equal(case[2], (accepted:getpeername()))
      c:close()
      accepted:close()
    end
    server:close()
  end)

  it("listens on the family of a literal, and on IPv4 for a dotted quad as before", function()
    local six = assert(socket.bind("::1", 0))
    assert.are.equal("inet6", select(3, six:getsockname()))
    local four = assert(socket.bind("127.0.0.1", 0))
    assert.are.equal(2, select("#", four:getsockname()))
    local named = assert(socket.bind("localhost", 0))
    assert.are.equal("127.0.0.1", (named:getsockname()))
    local _, port = six:getsockname()
    assert.are.same({ nil, "address already in use" }, { socket.bind("::1", port) })
    six:close()
    four:close()
    named:close()
  end)
end)

describe("socket.url with IPv6 authorities", function()
  it("parses the bare address as host and keeps the brackets in the authority", function()
    local parsed = url.parse("http://user:pw@[::1]:8080/a/b?q#f")
    assert.are.equal("::1", parsed.host)
    assert.are.equal("8080", parsed.port)
    assert.are.equal("user:pw@[::1]:8080", parsed.authority)
    assert.are.equal("http://user:pw@[::1]:8080/a/b?q#f", url.build(parsed))
    local bare = url.parse("ftp://[2001:db8::7]/x")
    assert.are.equal("2001:db8::7", bare.host)
    assert.is_nil(bare.port)
    assert.are.equal("ftp://[2001:db8::7]/x", url.build(bare))
    assert.are.equal("http://[::1]:8080/a/c", url.absolute("http://[::1]:8080/a/b", "c"))
    assert.are.equal("http://[::1]:8080/x",
      url.absolute(url.parse("http://[::1]:8080/a/b"), "/x"))
    -- a host that holds brackets of its own is no IPv6 address and goes out as it came in
    -- (nor does a bracketed host whose port holds colons move them into the host)
    for _, text in ipairs({ "http://a:b]:c/", "http://[::1]x/", "http://[]:80/",
      "//[a4]:g::./x", "http://[::1]:1:2/", "//[h:*:4[2]/" }) do
      local once = url.build(url.parse(text))
      assert.are.equal(once, url.build(url.parse(once)), text)
    end
    -- IPv4 and names as before
    assert.are.equal("example.com", url.parse("http://example.com:81/").host)
    assert.are.equal("81", url.parse("http://example.com:81/").port)
  end)
end)

local nginx_missing = web.nginx_missing()
local describe_nginx = nginx_missing and pending or describe

describe_nginx("socket.http against nginx on [::1]", function()
  local server
  setup(function()
    server = web.nginx('    location = /host { return 200 "$http_host"; }\n', nil, "::1")
    files.write(server.root .. "/file.txt", "over IPv6\n")
  end)
  teardown(function() if server then server.stop() end end)

  it("fetches a file and sends the bracketed Host header", function()
    assert.are.equal("http://[::1]:" .. server.port .. "/file.txt", server.url("/file.txt"))
    local body, code = http.request(server.url("/file.txt"))
    assert.are.equal(200, code)
    assert.are.equal("over IPv6\n", body)
    body, code = http.request(server.url("/host"))
    assert.are.equal(200, code)
    assert.are.equal("[::1]:" .. server.port, body)
  end)
end)

local python_missing = not daemon.has_python_module("pyftpdlib")
local describe_ftp = python_missing and pending or describe

describe_ftp("socket.ftp against pyftpdlib on ::1 (EPSV and EPRT)", function()
  local server, home
  setup(function()
    home = os.tmpname()
    os.remove(home)
    assert(os.execute("mkdir -p " .. daemon.shell_quote(home)))
    server = daemon.serve(function(port)
      return { "env", "-u", "LD_PRELOAD", daemon.python, source_dir .. "/tests/support/ftp_server.py",
               "--host", "::1", tostring(port), home, "tester", "s3cret" }
    end, { host = "::1", seconds = 60 })
  end)
  teardown(function()
    if server then server.stop() end
    os.execute("rm -rf " .. daemon.shell_quote(home))
  end)

  it("uploads and downloads in passive mode", function()
    local base = "ftp://tester:s3cret@[::1]:" .. server.port
    local payload = string.rep("0123456789abcdef", 4096)
    assert.are.equal(#payload, assert(ftp.put(base .. "/up.bin;type=i", payload)))
    assert.are.equal(payload, files.read(home .. "/up.bin"))
    assert.are.equal(payload, assert(ftp.get(base .. "/up.bin;type=i")))
  end)

  it("downloads in active mode", function()
    files.write(home .. "/active.txt", "active over IPv6\n")
    local f = ftp.open("::1", server.port)
    f:greet()
    f:login("tester", "s3cret")
    f:type("i")
    assert.are.equal(1, f:port())
    local chunks = {}
    f:receive({ path = "/active.txt", sink = ltn12.sink.table(chunks) })
    f:quit()
    f:close()
    assert.are.equal("active over IPv6\n", table.concat(chunks))
  end)
end)

local describe_smtp = daemon.has_python_module("aiosmtpd") and describe or pending

describe_smtp("socket.smtp against aiosmtpd on ::1", function()
  local server, store
  setup(function()
    store = os.tmpname()
    os.remove(store)
    assert(os.execute("mkdir " .. daemon.shell_quote(store)))
    server = daemon.serve(function(port)
      return { daemon.python, source_dir .. "/tests/support/smtp_server.py", tostring(port),
               "--host", "::1", "--store", store }
    end, { host = "::1", seconds = 60 })
  end)
  teardown(function()
    if server then server.stop() end
    os.execute("rm -rf " .. daemon.shell_quote(store))
  end)

  it("sends a message", function()
    local ok, err = smtp.send({ server = "::1", port = server.port, from = "<a@example.org>",
      rcpt = "<b@example.org>", source = smtp.message({ headers = { subject = "six" },
      body = "over IPv6" }) })
    assert.are.equal(1, ok, err)
    assert.matches("over IPv6", files.read(store .. "/1.eml"))
  end)
end)

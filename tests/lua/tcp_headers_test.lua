-- client:receiveheaders (a header block in one call) and client:quiet (a look that takes
-- nothing).
local socket = require("socket")
local loopback = require("loopback")

-- The receiving end of a pair after the other end sent `data` (in pieces, a pause between
-- them, when `data` is a list), and the sending end.
local function receiving(data)
  local client, accepted = loopback.pair()
  for _, piece in ipairs(type(data) == "table" and data or { data }) do
    client:send(piece)
    socket.sleep(0.02)
  end
  return accepted, client
end

describe("client:receiveheaders", function()
  local long_name = string.rep("Ab", 100)
  local long_value = string.rep("v", 10000)
  local cases = {
    { "names lower-cased, white space after the colon dropped, trailing kept",
      "Content-Type:  text/plain \r\nX-A:b\r\n\r\n", { ["content-type"] = "text/plain ", ["x-a"] = "b" } },
    { "an empty value, a name with spaces, a colon in the value",
      "Empty:\r\nOdd Name : v\r\nLocation: http://h:1/\r\n\r\n",
      { empty = "", ["odd name "] = "v", location = "http://h:1/" } },
    { "repeats joined by comma, continuations appended as they are",
      "Set-Cookie: a=1\r\nX: one\r\n  two\r\n\tthree\r\nset-cookie: b=2\r\nSET-COOKIE: c\r\n more\r\n\r\n",
      { ["set-cookie"] = "a=1, b=2, c more", x = "one  two\tthree" } },
    { "CRs dropped wherever they stand, bare LF ends a line",
      "A: x\ry\r\nB: z\n\n", { a = "xy", b = "z" } },
    { "a name longer than a short buffer", long_name .. ": 1\r\n\r\n", { [long_name:lower()] = "1" } },
    { "a value longer than the window", "Big: " .. long_value .. "\r\n\r\n", { big = long_value } },
    { "lines split over several segments", { "Conn", "ection: keep-alive\r\nA: 1\r", "\n\r\n" },
      { connection = "keep-alive", a = "1" } },
  }
  for _, case in ipairs(cases) do
    it(case[1], function()
      local conn, peer = receiving(case[2])
      peer:send("after")
      assert.are.same(case[3], conn:receiveheaders())
      assert.are.equal("after", conn:receive(5))
      conn:close()
      peer:close()
    end)
  end

  it("adds to a given table, after the values it had", function()
    local conn, peer = receiving("A: 1\r\nb: 2\r\n\r\n")
    local given = { a = "0", c = "3" }
    assert.are.equal(given, conn:receiveheaders(given))
    assert.are.same({ a = "0, 1", b = "2", c = "3" }, given)
    conn:close()
    peer:close()
  end)

  it("fails with a message: malformed line, block over the limit, closed, timeout", function()
    local conn, peer = receiving("A: 1\r\nbad line\r\n\r\n")
    assert.are.same({ nil, "malformed reponse headers" }, { conn:receiveheaders() })
    conn:close()
    peer:close()
    -- "A: 1" and the empty line count 6 and 2 bytes with their line ends.
    for limit, expected in pairs({ [8] = { { a = "1" } }, [7] = { nil, "headers too long" } }) do
      conn, peer = receiving("A: 1\r\n\r\n")
      assert.are.same(expected, { conn:receiveheaders(nil, limit) })
      conn:close()
      peer:close()
    end
    conn, peer = receiving("A: 1\r\nB: ")
    peer:close()
    assert.are.same({ nil, "closed" }, { conn:receiveheaders() })
    conn:close()
    conn, peer = receiving("A: 1\r\n")
    conn:settimeout(0.05)
    assert.are.same({ nil, "timeout" }, { conn:receiveheaders() })
    conn:close()
    peer:close()
  end)

  it("keeps to MAXLINE per line", function()
    local saved = socket.MAXLINE
    socket.MAXLINE = 16
    local ok, conn, peer = pcall(receiving, "Short: 1\r\nLonger-Than-Sixteen: 1\r\n\r\n")
    socket.MAXLINE = saved
    assert(ok, conn)
    assert.are.same({ nil, "line too long" }, { conn:receiveheaders() })
    conn:close()
    peer:close()
  end)

  it("refuses a headers argument that is not a table", function()
    local conn, peer = loopback.pair()
    assert.has_error(function() conn:receiveheaders("x") end)
    conn:close()
    peer:close()
  end)
end)

describe("client:quiet", function()
  it("is true only while nothing waits and the peer has not closed; it takes nothing", function()
    local conn, peer = loopback.pair()
    assert.is_true(conn:quiet())
    peer:send("ab")
    socket.sleep(0.02)
    assert.is_false(conn:quiet())
    assert.is_false(conn:quiet())
    assert.are.equal("a", conn:receive(1))
    assert.is_false(conn:quiet()) -- "b" is in the window
    assert.are.equal("b", conn:receive(1))
    assert.is_true(conn:quiet())
    peer:close()
    socket.sleep(0.02)
    assert.is_false(conn:quiet())
    assert.are.same({ nil, "closed", "" }, { conn:receive(1) })
    conn:close()
    assert.is_false(conn:quiet())
  end)

  it("does not wait, whatever the timeout", function()
    local conn, peer = loopback.pair()
    conn:settimeout(5)
    local start = socket.gettime()
    assert.is_true(conn:quiet())
    assert.is_true(socket.gettime() - start < 1)
    conn:close()
    peer:close()
  end)
end)

-- Base64, quoted-printable, wrapping and dot-stuffing, whole and streamed.
local mime = require("mime")
local ltn12 = require("ltn12")

-- Runs chunks through a filter, ending with the final nil, and returns all the output.
local function through(f, chunks)
  local out = {}
  for _, chunk in ipairs(chunks) do out[#out + 1] = f(chunk) end
  out[#out + 1] = f(nil)
  return table.concat(out)
end

-- Every way of cutting `text` in two, and one byte per chunk: all must give `want`.
local function assert_split_invariant(make_filter, text, want)
  for cut = 0, #text do
    local got = through(make_filter(), { text:sub(1, cut), text:sub(cut + 1) })
    assert.are.equal(want, got, "cut at " .. cut)
  end
  local bytes = {}
  for i = 1, #text do bytes[i] = text:sub(i, i) end
  assert.are.equal(want, through(make_filter(), bytes), "one byte per chunk")
end

local function random_bytes(n, seed)
  math.randomseed(seed)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

local function b64_filter() return mime.encode("base64") end

describe("mime Base64", function()
  local vectors = {
    { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
    { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
    { "\0\255\254", "AP/+" },
  }

  it("encodes the standard vectors with exactly one result", function()
    for _, v in ipairs(vectors) do
      assert.are.equal(v[2], mime.b64(v[1]))
      assert.are.equal(1, select("#", mime.b64(v[1])))
      assert.are.equal(v[1], mime.unb64(v[2]))
    end
  end)

  it("encodes every byte value, in the wide and the narrow loop", function()
    local all = {}
    for i = 0, 255 do all[#all + 1] = string.char(i) end
    all = table.concat(all)
    local want = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="
    assert.are.equal(want, mime.b64(all))
    assert.are.equal(all, mime.unb64(want))
  end)

  it("gives the same text whatever the chunk boundaries", function()
    assert_split_invariant(b64_filter, "any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4=")
    assert_split_invariant(function() return mime.decode("base64") end,
      "YW55IGNhcm5h\r\nbCBwbGVhc3VyZS4=", "any carnal pleasure.")
  end)

  it("round-trips binary data streamed in odd-sized chunks", function()
    local data = random_bytes(100003, 7)
    local src = ltn12.source.string(data)
    local encode = ltn12.source.chain(src, ltn12.filter.chain(mime.encode("base64"), mime.wrap()))
    local decoded = {}
    ltn12.pump.all(ltn12.source.chain(encode, mime.decode("base64")), ltn12.sink.table(decoded))
    assert.are.equal(data, table.concat(decoded))
  end)

  it("decodes leniently: skips junk and line breaks, completes unpadded groups", function()
    local cases = {
      { "Zm9v\r\nYmFy", "foobar" }, { "Zm9vYg", "foob" }, { "Zm9vYmE", "fooba" },
      { "Zg==Zg==", "ff" }, { " Z*m 9 v ", "foo" }, { "Z", "" }, { "====", "" },
    }
    for _, c in ipairs(cases) do assert.are.equal(c[2], mime.unb64(c[1]), c[1]) end
  end)
end)

describe("mime quoted-printable", function()
  it("encodes by the rules of the text and binary modes", function()
    local cases = {
      { "plain text", "plain text" },
      { "a=b", "a=3Db" },
      { "trailing\t", "trailing=09" },
      { "blank \r\nnext", "blank=20\r\nnext" },
      { "bare\nline feed", "bare\r\nline feed" },
      { "lone\rcr", "lone=0Dcr" },
      { "caf\195\169", "caf=C3=A9" },
      { "x\r", "x=0D" },
      { "a\nb", "a=0Ab", "binary" },
      { "a \r\nb", "a =0D=0Ab", "binary" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], mime.qp(c[1], c[3]), c[1])
      assert_split_invariant(function() return mime.encode("quoted-printable", c[3]) end,
        c[1], c[2])
    end
  end)

  it("breaks long lines softly at 76 characters", function()
    local encoded = mime.qp(string.rep("a", 100) .. "\r\n" .. string.rep("=", 40))
    for line in (encoded .. "\r\n"):gmatch("(.-)\r\n") do assert.is_true(#line <= 76, line) end
    assert.are.equal(string.rep("a", 75) .. "=\r\n" .. string.rep("a", 25), mime.qp(string.rep("a", 100)))
  end)

  it("round-trips arbitrary bytes in binary mode", function()
    local data = random_bytes(20000, 11)
    assert.are.equal(data, mime.unqp(mime.qp(data, "binary")))
  end)

  it("decodes escapes and soft breaks and keeps what is not an escape", function()
    local cases = {
      { "=3d=3D", "==" }, { "soft=\r\nbreak", "softbreak" }, { "soft=\nbreak", "softbreak" },
      { "bad=zz", "bad=zz" }, { "=4x", "=4x" }, { "end=", "end=" }, { "end=4", "end=4" },
      { "=\rX", "=\rX" }, { "a==41", "a=A" }, { "line\r\nbreak", "line\r\nbreak" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], mime.unqp(c[1]), c[1])
      assert_split_invariant(function() return mime.decode("quoted-printable") end, c[1], c[2])
    end
  end)
end)

describe("mime.wrap", function()
  it("breaks every width characters with CRLF, never at the very end", function()
    local text = string.rep("A", 200)
    local want = string.rep("A", 76) .. "\r\n" .. string.rep("A", 76) .. "\r\n" .. string.rep("A", 48)
    assert_split_invariant(function() return mime.wrap() end, text, want)
    assert.are.equal("ab\r\ncd", through(mime.wrap("base64", 2), { "abcd" }))
    assert.are.equal("ab", through(mime.wrap(2), { "ab" }))
  end)
end)

describe("mime.normalize", function()
  it("turns every kind of line end into the marker, whatever the chunk boundaries", function()
    local cases = {
      { "a\r\nb", "a\r\nb" }, { "a\nb\n", "a\r\nb\r\n" }, { "a\rb", "a\r\nb" },
      { "\r\r\n\n", "\r\n\r\n\r\n" }, { "\n\r", "\r\n\r\n" }, { "plain", "plain" },
      { "x\r\ny\nz", "x<br>y<br>z", "<br>" }, { "x\ry", "xy", "" },
    }
    for _, c in ipairs(cases) do
      assert_split_invariant(function() return mime.normalize(c[3]) end, c[1], c[2])
    end
  end)
end)

describe("mime.stuff", function()
  it("doubles a dot that begins a line, whatever the chunk boundaries", function()
    local cases = {
      { ".start", "..start" },
      { "a\r\n.b\r\n", "a\r\n..b\r\n" },
      { "\r\n.\r\n", "\r\n..\r\n" },
      { "a\r\n..b", "a\r\n...b" },
      { "mid.dot\r\n", "mid.dot\r\n" },
      -- Bare line ends count too, so "\n.\r\n" cannot end the data at a lenient server.
      { "bare\n.\r\n", "bare\n..\r\n" },
      { "cr\r.only", "cr\r..only" },
      { "..", "..." },
    }
    for _, c in ipairs(cases) do
      assert_split_invariant(mime.stuff, c[1], c[2])
    end
  end)

  it("keeps separate state per filter and starts afresh after the end", function()
    local a, b = mime.stuff(), mime.stuff()
    assert.are.equal("x\r\n", a("x\r\n"))
    assert.are.equal("y", b("y"))
    assert.are.equal("..z", a(".z"))
    assert.are.equal(".z", b(".z"))
    assert.are.equal("", a(nil))
    assert.are.equal("..again", a(".again"))
  end)
end)

describe("mime misuse", function()
  it("raises argument errors", function()
    local calls = {
      function() mime.b64() end,
      function() mime.encode("uuencode") end,
      function() mime.decode() end,
      function() mime.qp("x", "sideways") end,
      function() mime.wrap(0) end,
      function() mime.wrap("text") end,
      function() mime.encode("base64")({}) end,
      function() mime.normalize(string.rep("-", 17)) end,
    }
    for i, call in ipairs(calls) do
      local ok, err = pcall(call)
      assert.is_false(ok, "call " .. i)
      assert.matches("bad argument", err)
    end
  end)
end)

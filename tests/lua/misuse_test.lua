-- Misuse of the Lua-level modules raises the interpreter's own argument error, at the line of
-- the caller, before anything is sent; what the world refuses still comes back as nil and a
-- message.
local http = require("socket.http")
local smtp = require("socket.smtp")
local ftp = require("socket.ftp")
local tp = require("socket.tp")
local socket = require("socket")
local url = require("socket.url")
local ltn12 = require("ltn12")
local mime = require("mime")
-- orrery is the other library's (declparse): its cases run where it was built as well.
local has_orrery, orrery = pcall(require, "orrery")

local U = "http://127.0.0.1:1/"  -- nobody listens there: a call that got through would fail
local sink = ltn12.sink.null()
local src = ltn12.source.empty()

-- Each call on a line of its own, not as a tail call, so its line is the caller's.
local cases = {
  { function() local r = http.request() return r end, "#1 to 'request' (string or table expected, got no value)" },
  { function() local r = http.request(nil) return r end, "#1 to 'request' (string or table expected, got nil)" },
  { function() local r = http.request(U, {}) return r end, "#2 to 'request' (string expected, got table)" },
  { function() local r = http.request({ url = U, sink = 1 }) return r end, "#1 to 'request' (field 'sink': function expected, got number)" },
  { function() local r = http.request({ url = U, source = "x" }) return r end, "#1 to 'request' (field 'source': function expected, got string)" },
  { function() local r = http.request({ url = 1 }) return r end, "#1 to 'request' (field 'url': string expected, got number)" },
  { function() local r = http.request({ url = U, headers = "a: b" }) return r end, "#1 to 'request' (field 'headers': table expected, got string)" },
  { function() local r = http.request({ url = U, deadline = "1" }) return r end, "#1 to 'request' (field 'deadline': number expected, got string)" },
  { function() local r = http.open("127.0.0.1", 1, nil, "1") return r end, "#4 to 'open' (number expected, got string)" },
  { function() local r = smtp.send(1) return r end, "#1 to 'send' (table expected, got number)" },
  { function() local r = smtp.send({ deadline = {} }) return r end, "#1 to 'send' (field 'deadline': number expected, got table)" },
  { function() local r = smtp.open("127.0.0.1", 1, nil, true) return r end, "#4 to 'open' (number expected, got boolean)" },
  { function() local r = smtp.send() return r end, "#1 to 'send' (table expected, got no value)" },
  { function() local r = smtp.message("x") return r end, "#1 to 'message' (table expected, got string)" },
  { function() local r = ftp.get(nil) return r end, "#1 to 'get' (string or table expected, got nil)" },
  { function() local r = ftp.put(true) return r end, "#1 to 'put' (string or table expected, got boolean)" },
  { function() local r = ftp.command("ftp://h/") return r end, "#1 to 'command' (table expected, got string)" },
  { function() local r = ftp.get({ url = "ftp://h/f", sink = {} }) return r end, "#1 to 'get' (field 'sink': function expected, got table)" },
  { function() local r = ftp.put({ url = "ftp://h/f", source = src, deadline = "5" }) return r end, "#1 to 'put' (field 'deadline': number expected, got string)" },
  { function() local r = ftp.open("127.0.0.1", 1, nil, "5") return r end, "#4 to 'open' (number expected, got string)" },
  { function() local r = tp.connect("127.0.0.1", 1, nil, nil, "5") return r end, "#5 to 'connect' (number expected, got string)" },
  { function() local r = socket.bounded(socket.tcp(), "soon") return r end, "#2 to 'bounded' (number expected, got string)" },
  { function() local r = url.parse(nil) return r end, "#1 to 'parse' (string expected, got nil)" },
  { function() local r = url.parse({}) return r end, "#1 to 'parse' (string expected, got table)" },
  { function() local r = url.parse(U, "x") return r end, "#2 to 'parse' (table expected, got string)" },
  { function() local r = url.escape(nil) return r end, "#1 to 'escape' (string expected, got nil)" },
  { function() local r = url.unescape({}) return r end, "#1 to 'unescape' (string expected, got table)" },
  { function() local r = url.build("x") return r end, "#1 to 'build' (table expected, got string)" },
  { function() local r = url.absolute(U, {}) return r end, "#2 to 'absolute' (string expected, got table)" },
  { function() local r = url.parse_path({}) return r end, "#1 to 'parse_path' (string expected, got table)" },
  { function() local r = url.build_path(nil) return r end, "#1 to 'build_path' (table expected, got nil)" },
  { function() local r = ltn12.pump.all(1) return r end, "#1 to 'all' (function expected, got number)" },
  { function() local r = ltn12.pump.all(src, nil) return r end, "#2 to 'all' (function expected, got nil)" },
  { function() local r = ltn12.pump.all(src, sink, 3) return r end, "#3 to 'all' (function expected, got number)" },
  { function() local r = ltn12.pump.step(src, "x") return r end, "#2 to 'step' (function expected, got string)" },
  { function() local r = ltn12.source.chain(src, nil) return r end, "#2 to 'chain' (function expected, got nil)" },
  { function() local r = ltn12.source.cat(src, 1) return r end, "#2 to 'cat' (function expected, got number)" },
  { function() local r = ltn12.source.rewind() return r end, "#1 to 'rewind' (function expected, got nil)" },
  { function() local r = ltn12.source.string({}) return r end, "#1 to 'string' (string expected, got table)" },
  { function() local r = ltn12.sink.chain(1, sink) return r end, "#1 to 'chain' (function expected, got number)" },
  { function() local r = ltn12.sink.table() return r end, "#1 to 'table' (table expected, got nil)" },
  { function() local r = ltn12.filter.chain(tostring, false) return r end, "#2 to 'chain' (function expected, got boolean)" },
  { function() local r = ltn12.filter.cycle() return r end, "#1 to 'cycle' (function expected, got nil)" },
  { function() local r = mime.b64({}) return r end, "#1 to 'b64' (string expected, got table)" },
  { function() local r = orrery.parse() return r end, "#1 to 'parse' (string expected, got no value)", orrery = true },
  { function() local r = orrery.parse({}) return r end, "#1 to 'parse' (string expected, got table)", orrery = true },
  { function() local r = orrery.parse("module M {};", 1) return r end, "#2 to 'parse' (table expected, got number)", orrery = true },
  { function() local r = orrery.pre(nil) return r end, "#1 to 'pre' (string expected, got nil)", orrery = true },
  { function() local r = orrery.parsefile("x.idl", "y") return r end, "#2 to 'parsefile' (table expected, got string)", orrery = true },
  -- a wrong option, whose message names the option (plain: not an argument error)
  { function() local r = orrery.parse("module M {};", { maxoutput = -1 }) return r end, "'maxoutput' must be a positive number", orrery = true, plain = true },
  { function() local r = orrery.pre("x", { defines = { ["1x"] = true } }) return r end, "'defines' key 1x is not a macro name", orrery = true, plain = true },
  { function() local r = orrery.pre("x", { defines = { M = {} } }) return r end, "'defines' value of M must be a string or a boolean", orrery = true, plain = true },
  { function() local r = orrery.prefile("x.idl", { defines = 1 }) return r end, "'defines' must be a table", orrery = true, plain = true },
  { function() local r = orrery.parsefile("x.idl", { incpath = "dir" }) return r end, "'incpath' must be a table", orrery = true, plain = true },
  { function() local r = orrery.parse("x", { incpath = { {} } }) return r end, "'incpath' entry 1 is not a string", orrery = true, plain = true },
  { function() local r = orrery.pre("x", { filename = 1 }) return r end, "Invalid filename", orrery = true, plain = true },
  { function() local r = orrery.parse("x", { callbacks = 1 }) return r end, "'callbacks' must be a table", orrery = true, plain = true },
  { function() local r = package.loaded["orrery.pre"].run("x", { maxoutput = 0 }) return r end, "'maxoutput' must be a positive number", orrery = true, plain = true },
}
for i = #cases, 1, -1 do
  if cases[i].orrery and not has_orrery then table.remove(cases, i) end
end

describe("misuse of the Lua-level modules", function()
  it("raises 'bad argument #N to FN (X expected, got Y)', or what is wrong with an option, at the caller's line", function()
    for _, case in ipairs(cases) do
      local call, wanted = case[1], case.plain and case[2] or "bad argument " .. case[2]
      local info = debug.getinfo(call, "S")
      local where = info.short_src .. ":" .. info.linedefined .. ": "
      local ok, err = pcall(call)
      assert.is_false(ok, wanted)
      assert.are.equal(where .. wanted, err)
    end
  end)

  it("still returns what the world refuses as nil and a message", function()
    assert.are.same({ nil, "invalid url" }, { http.request("") })
    assert.are.same({ nil, "invalid url" }, { http.request({ url = "", sink = sink }) })
    assert.are.same({ nil, "connection refused" }, { http.request({ url = U, sink = sink }) })
    assert.are.same({ nil, "invalid url" }, { url.parse("") })
    assert.are.same({ nil, "missing message source" },
      { smtp.send({ from = "<a@b>", rcpt = "<c@d>", server = "127.0.0.1", port = 1 }) })
    assert.are.same({ nil, "missing sink" }, { ftp.get({ url = "ftp://127.0.0.1:1/f" }) })
    -- callable tables stand for functions
    local callable = setmetatable({}, { __call = function() return 1 end })
    assert.are.equal(1, ltn12.pump.all(src, callable))
  end)
end)

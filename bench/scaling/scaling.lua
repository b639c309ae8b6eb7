-- Input-size scaling of the functions that take peer- or caller-sized text. Each case builds
-- an input of about N bytes and of 2N bytes and times the call on each (CPU time, the least of
-- several rounds, the two sizes alternating). Doubling the input must about double the time:
-- a ratio above LIMIT marks the case superlinear.
--   scaling.lua [BYTES] [ROUNDS] [LIMIT] [CASE-PATTERN]
local bytes = tonumber(arg[1]) or 1048576
local rounds = tonumber(arg[2]) or 3
local limit = tonumber(arg[3]) or 3
local only = arg[4]
-- A case whose smaller input already takes this long is reported as such and not doubled.
local give_up_seconds = 30

local url = require("socket.url")
local tp = require("socket.tp")
local ltn12 = require("ltn12")
local mime = require("mime")
local orrery = require("orrery")
local lex = require("orrery.lex")

local rep, concat = string.rep, table.concat

-- A fake control connection for socket.tp: hands out the given lines, then "closed".
local function reply_lines(lines)
  local at = 0
  local connection = {}
  function connection:settimeout() return 1 end
  function connection:connect() return 1 end
  function connection:close() return 1 end
  function connection:receive()
    at = at + 1
    if lines[at] then return lines[at] end
    return nil, "closed"
  end
  return connection
end

local function filtered(filter, text)
  local out = {}
  ltn12.pump.all(ltn12.source.string(text), ltn12.sink.chain(filter, ltn12.sink.table(out)))
  return concat(out)
end

local include_dir = os.tmpname()
os.remove(include_dir)
os.execute("mkdir " .. include_dir)
do
  local file = assert(io.open(include_dir .. "/g.idl", "w"))
  file:write("#ifndef G\n#define G\nmodule G { typedef long T; };\n#endif\n")
  file:close()
end

-- name, builder(n) -> argument, call(argument)
local cases = {
  { "url.absolute long segment", function(n) return rep("a", n) end,
    function(x) return url.absolute("http://h/x/y", x) end },
  { "url.absolute a/ then ../", function(n) return rep("a/", n / 5) .. rep("../", n / 5) end,
    function(x) return url.absolute("http://h/x/y", x) end },
  { "url.absolute ./ segments", function(n) return rep("./", n / 2) .. "g" end,
    function(x) return url.absolute("http://h/x/y", x) end },
  { "url.absolute long base", function(n) return "http://h/" .. rep("b", n) .. "/y" end,
    function(x) return url.absolute(x, "g") end },
  { "url.parse path", function(n) return "http://u:p@h:1/" .. rep("a/", n / 2) .. "?q#f" end,
    url.parse },
  { "url.parse colons", function(n) return "//" .. rep("a:", n / 2) .. "/x" end, url.parse },
  { "url.parse at signs", function(n) return "//" .. rep("@", n) end, url.parse },
  { "url.parse semicolons", function(n) return rep(";?", n / 2) end, url.parse },
  { "url.build", function(n) return url.parse("http://h/" .. rep("a b/", n / 4)) end, url.build },
  { "url.escape", function(n) return rep("a b/", n / 4) end, url.escape },
  { "url.unescape", function(n) return rep("%41%zz", n / 6) end, url.unescape },
  { "url.parse_path", function(n) return rep("a%20/", n / 6) end, url.parse_path },
  { "url.build_path", function(n) return url.parse_path(rep("a b/", n / 4)) end, url.build_path },
  { "tp reply lines", function(n)
      local lines = {}
      for i = 1, n / 10 do lines[i] = "250-xxxxx" end
      lines[#lines + 1] = "250 end"
      return lines
    end,
    function(lines)
      tp.MAXREPLY = math.huge
      local control = assert(tp.connect("h", 1, 1, function() return reply_lines(lines) end))
      return assert(control:check("2.."))
    end },
  { "mime.b64", function(n) return rep("\0\1\2\255", n / 4) end, mime.b64 },
  { "mime.unb64", function(n) return rep("AAEC/w==", n / 8) end, mime.unb64 },
  { "mime.qp", function(n) return rep("caf\233 = \r\n", n / 10) end, mime.qp },
  { "mime.unqp", function(n) return rep("=3D=\r\nab", n / 8) end, mime.unqp },
  { "mime wrap filter", function(n) return rep("x", n) end,
    function(x) return filtered(mime.wrap(), x) end },
  { "mime stuff filter", function(n) return rep(".\r\n", n / 3) end,
    function(x) return filtered(mime.stuff(), x) end },
  { "mime normalize filter", function(n) return rep("a\rb\nc\r\n", n / 7) end,
    function(x) return filtered(mime.normalize(), x) end },
  { "orrery.pre macros of one prefix", function(n)
      local parts = {}
      for i = 1, n / 40 do parts[i] = "#define M_" .. i .. " x\n" end
      return concat(parts) .. " " .. rep("M_7 M_ ", n / 14) .. "\n"
    end, orrery.pre },
  { "orrery.pre includes", function(n) return rep('#include "g.idl"\n', n / 17) end,
    function(x) return orrery.pre(x, { filename = include_dir .. "/top.idl" }) end },
  { "orrery.lex tokens", function(n) return rep("interface I { void f(in long a); };\n", n / 36) end,
    function(x)
      lex.init()
      local count = 0
      while lex.lexer(x) do count = count + 1 end
      return count
    end },
  -- In one module: orrery.parse returns each top-level declaration as a result of its own.
  { "orrery.parse interfaces", function(n)
      local parts = { "module M {\n" }
      for i = 1, n / 60 do
        parts[#parts + 1] = "interface I" .. i .. " { long f" .. i .. "(in long a); };\n"
      end
      parts[#parts + 1] = "};\n"
      return concat(parts)
    end, function(x) return assert(orrery.parse(x)) end },
  { "orrery.parse struct members", function(n)
      local parts = { "struct S {\n" }
      for i = 1, n / 16 do parts[#parts + 1] = " long m" .. i .. ";\n" end
      parts[#parts + 1] = "};\n"
      return concat(parts)
    end, function(x) return assert(orrery.parse(x)) end },
  { "orrery.parse enumerators", function(n)
      local parts = {}
      for i = 1, n / 8 do parts[i] = "E" .. i end
      return "enum E { " .. concat(parts, ", ") .. " };\n"
    end, function(x) return assert(orrery.parse(x)) end },
}

-- CPU seconds of one call, over enough calls in a row that the clock's grain does not matter.
local function cpu_time(call, argument, repeats)
  collectgarbage()
  collectgarbage()
  local started = os.clock()
  for _ = 1, repeats do call(argument) end
  return (os.clock() - started) / repeats
end

-- Calls in a row for one measurement: about 50 ms of the smaller input's work.
local function repeats_for(call, argument)
  local once = cpu_time(call, argument, 1)
  return math.max(1, math.min(1000, math.ceil(0.05 / math.max(once, 1e-6))))
end

-- On a shared machine other work only ever adds time: the least of the rounds is the truest.
local function least(list)
  table.sort(list)
  return list[1]
end

local failures = 0
print(string.format("%-34s %10s %10s %7s  (%s, %d bytes and twice that, least of %d)", "case",
  "t(N) s", "t(2N) s", "ratio", jit and jit.version or _VERSION, bytes, rounds))
for _, case in ipairs(cases) do
  local name, build, call = case[1], case[2], case[3]
  if not only or name:find(only, 1, true) then
    local small, large = build(bytes), build(2 * bytes)
    local small_times, large_times = {}, {}
    local repeats = repeats_for(call, small)
    local verdict
    for round = 1, rounds do
      small_times[round] = cpu_time(call, small, repeats)
      if small_times[round] > give_up_seconds then
        verdict = "too slow"
        break
      end
      large_times[round] = cpu_time(call, large, repeats)
    end
    if verdict then
      print(string.format("%-34s %10.3f %10s %7s  TOO SLOW", name, small_times[1], "-", "-"))
      failures = failures + 1
    else
      local t1, t2 = least(small_times), least(large_times)
      local ratio = t2 / t1
      local ok = ratio <= limit
      if not ok then failures = failures + 1 end
      print(string.format("%-34s %10.4f %10.4f %7.2f  %s", name, t1, t2, ratio,
        ok and "ok" or "SUPERLINEAR"))
    end
  end
end
os.remove(include_dir .. "/g.idl")
os.remove(include_dir)
os.exit(failures == 0 and 0 or 1)

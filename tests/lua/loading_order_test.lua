-- Every protocol module loads and works whatever was required before it, each order in a fresh
-- interpreter: socket.core on its own holds the loaded entry "socket" without the layer that
-- the protocol modules build on.
local interp = os.getenv("NETWIRE_LUA")

-- A use of each module that needs all it builds on, against a port where nobody listens (a
-- connection to loopback port 1 is refused at once).
local uses = {
  ["socket.http"] = [[
    assert(socket.sourcet["http-chunked"] and socket.sinkt["http-chunked"])
    local body, err = m.request("http://127.0.0.1:1/")
    assert(body == nil and err == "connection refused", tostring(err))]],
  ["socket.smtp"] = [[
    local ok, err = m.send({ from = "<a@b>", rcpt = "<c@d>", server = "127.0.0.1", port = 1,
                             source = require("ltn12").source.string("x") })
    assert(ok == nil and err == "connection refused", tostring(err))]],
  ["socket.ftp"] = [[
    local body, err = m.get("ftp://127.0.0.1:1/file")
    assert(body == nil and err == "connection refused", tostring(err))]],
  ["socket.tp"] = [[
    local c, err = m.connect("127.0.0.1", 1)
    assert(c == nil and err == "connection refused", tostring(err))]],
  ["socket.url"] = [[
    assert(m.parse("http://h:8/p").port == "8")]],
}

local before = { {}, { "socket.core" }, { "socket" }, { "socket.core", "socket.tp" },
                 { "socket.core", "socket.url" }, { "ltn12" }, { "mime" }, { "socket.url" },
                 { "socket.tp" }, { "socket.http" }, { "socket.smtp" }, { "socket.ftp" } }

local function run(script)
  local path = os.tmpname()
  local file = assert(io.open(path, "w"))
  file:write(script)
  file:close()
  local pipe = assert(io.popen(string.format("%q %q 2>&1; echo \"exit $?\"", interp, path)))
  local output = pipe:read("*a")
  pipe:close()
  os.remove(path)
  return output
end

describe("loading order", function()
  it("does not matter to socket.http, socket.smtp, socket.ftp, socket.tp and socket.url", function()
    for _, earlier in ipairs(before) do
      for name, use in pairs(uses) do
        local lines = {}
        for i, module in ipairs(earlier) do lines[i] = string.format("require(%q)", module) end
        lines[#lines + 1] = string.format("local m = require(%q)", name)
        lines[#lines + 1] = 'local socket = require("socket")'
        if name ~= "socket.url" then
          -- the modules that build on socket leave it complete, one table under every name
          lines[#lines + 1] = [[
            assert(socket == package.loaded["socket.core"] and socket == _G.socket)
            assert(type(socket.connect) == "function" and type(socket.sink) == "function")]]
        end
        lines[#lines + 1] = use
        lines[#lines + 1] = 'io.write("ok")'
        local order = table.concat(earlier, ", ") .. " then " .. name
        assert.are.equal("okexit 0\n", run(table.concat(lines, "\n")), order)
      end
    end
  end)
end)

describe("orrery's modules", function()
  it("find each other in any order once one is loaded, and leave a host's preload entries", function()
    local orders = { { "orrery.sin", "orrery" }, { "orrery.lex", "orrery.pre", "orrery" },
                     { "orrery.pre", "orrery.sin" }, { "orrery", "orrery.lex" },
                     { "orrery.cli", "orrery.sin" } }
    for _, order in ipairs(orders) do
      -- after the first, nothing on the paths can be found: the rest come from package.preload
      local lines = { string.format("require(%q)", order[1]),
                      'package.path, package.cpath = "", ""' }
      for i = 2, #order do lines[#lines + 1] = string.format("require(%q)", order[i]) end
      lines[#lines + 1] = [[
        local orrery = require("orrery")
        assert(orrery.parse("struct S { long a; };")._type == "struct")
        assert(package.loaded["orrery.sin"] == orrery.sin and orrery.lex.tab_tokens)
        io.write("ok")]]
      assert.are.equal("okexit 0\n", run(table.concat(lines, "\n")), table.concat(order, ", "))
    end
    -- a host's own entry for a submodule is the one require returns
    assert.are.equal("okexit 0\n", run([[
      local mine = { mine = true }
      package.preload["orrery.lex"] = function() return mine end
      require("orrery.sin")
      assert(require("orrery.lex") == mine)
      io.write("ok")]]))
  end)

  it("keep the names and lines of their Lua files, compiled at build time or not", function()
    -- messages and tracebacks point into orrery/init.lua and orrery/cli.lua as their text does
    for file, fn in pairs({ ["orrery/init.lua"] = require("orrery").parse,
                            ["orrery/cli.lua"] = require("orrery.cli").parse }) do
      local info = debug.getinfo(fn, "SL")
      assert.are.equal("@" .. file, info.source)
      assert(next(info.activelines), file .. " lost its line information")
    end
  end)
end)

-- Hosts that open and close Lua states one after another (servers embedding Lua, test runners)
-- load the modules into each: nothing a load allocates may stay behind when its state closes.
-- The host (tests/hosts/state_churn.cpp, built for this interpreter) runs as a child process
-- and reports its own heap, which no other test's work or the machine's load can move.
local daemon = require("daemon")

local build = os.getenv("NETWIRE_BUILD_DIR")
local interp = os.getenv("NETWIRE_LUA"):match("[^/]+$")
local host = build .. "/hosts/state_churn-" .. interp

-- Runs the host; returns its report's numbers, or nil and what it printed.
local function churn(count, modules)
  local pipe = assert(io.popen(("%s %d %s 2>&1"):format(daemon.shell_quote(host), count,
                                                        table.concat(modules, " "))))
  local out = pipe:read("*a")
  pipe:close()
  local first, grown = out:match("^first (%d+) grown (%-?%d+)")
  if not first then return nil, out end
  return tonumber(first), tonumber(grown)
end

describe("states opened and closed one after another", function()
  if os.getenv("NETWIRE_ASAN_RUNTIME") then
    pending("not under the sanitizers: their allocator holds freed memory back")
    return
  end
  if not daemon.has_program(host) then
    pending("no host for " .. interp .. " (its development package is missing)")
    return
  end

  -- Each load used to leave about 72 KB behind (2000 states: 140 MB); what remains now is the
  -- allocator's own variation, a few hundred KB at most.
  it("keep the heap bounded while every module loads into 2000 of them", function()
    local first, grown = churn(2000, { "socket", "mime", "ltn12", "socket.url", "socket.tp",
      "socket.http", "socket.smtp", "socket.ftp", "orrery", "orrery.pre", "orrery.lex" })
    assert(first, grown)
    assert.is_true(grown < 1048576, ("the heap grew by %d bytes"):format(grown))
  end)
end)

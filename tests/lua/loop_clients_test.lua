-- The protocol clients inside socket.loop tasks against real servers: many mails at once to
-- aiosmtpd, uploads and downloads at once with pyftpdlib (their data connections through
-- loop.within), each task giving way to the others while it waits.
local socket = require("socket")
local loop = require("socket.loop")
local smtp = require("socket.smtp")
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")
local daemon = require("daemon")
local files = require("files")

local source_dir = os.getenv("NETWIRE_SOURCE_DIR")
local WITHOUT_PRELOAD = { "env", "-u", "LD_PRELOAD" }

-- Runs the loop until no task is left (failing after `limit` seconds), with failures collected.
local function run(limit)
  local failures = {}
  loop.handler(function(err) failures[#failures + 1] = tostring(err) end)
  local give_up = socket.gettime() + (limit or 30)
  while loop.step(0.5) > 0 do
    assert(socket.gettime() < give_up, "the loop did not finish in time")
  end
  loop.handler(nil)
  return failures
end

-- A task that counts while the others work: how often it ran shows they gave way.
local function ticker(until_done)
  local ticks = { n = 0 }
  loop.spawn(function()
    -- bounded, so that a failed task cannot keep the loop running
    while not until_done() and ticks.n < 4000 do
      loop.sleep(0.005)
      ticks.n = ticks.n + 1
    end
  end)
  return ticks
end

local real_smtp = daemon.has_python_module("aiosmtpd") and describe or pending
local real_ftp = daemon.has_python_module("pyftpdlib") and describe or pending

real_smtp("smtp.send inside tasks", function()
  it("sends 20 mails at once through the loop's connections", function()
    local store = os.tmpname()
    os.remove(store)
    assert(os.execute("mkdir " .. daemon.shell_quote(store)) ~= nil)
    local server = daemon.serve(function(free)
      return { daemon.python, source_dir .. "/tests/support/smtp_server.py", tostring(free),
               "--store", store }
    end, { seconds = 60 })
    local port = server.port
    finally(function()
      server.stop()
      os.execute("rm -rf " .. daemon.shell_quote(store))
    end)
    local results, done = {}, 0
    for n = 1, 20 do
      loop.spawn(function()
        results[n] = { smtp.send({ server = "127.0.0.1", port = port, create = loop.create,
          from = "<a@x.test>", rcpt = "<b" .. n .. "@y.test>",
          source = ltn12.source.string("Subject: mail " .. n .. "\r\n\r\nbody " .. n .. "\r\n") }) }
        done = done + 1
      end)
    end
    local ticks = ticker(function() return done == 20 end)
    assert.are.same({}, run())
    for n = 1, 20 do assert.are.same({ 1 }, results[n]) end
    assert.is_true(ticks.n > 0)
    local bodies = {}
    for n = 1, 20 do bodies[files.read(store .. "/" .. n .. ".eml"):match("body (%d+)")] = true end
    for n = 1, 20 do assert.is_true(bodies[tostring(n)], "mail " .. n .. " stored") end
  end)
end)

real_ftp("ftp.put and ftp.get inside tasks", function()
  it("moves files both ways at once, byte for byte", function()
    local home = os.tmpname()
    os.remove(home)
    assert(os.execute("mkdir -p " .. daemon.shell_quote(home)))
    local server = daemon.serve(function(free)
      local passive = daemon.free_port(21)
      local argv = { daemon.python, source_dir .. "/tests/support/ftp_server.py", free, home,
        "tester", "s3cret", passive, passive + 20 }
      for i = #WITHOUT_PRELOAD, 1, -1 do table.insert(argv, 1, WITHOUT_PRELOAD[i]) end
      return argv
    end, { seconds = 60 })
    local port = server.port
    finally(function()
      server.stop()
      os.execute("rm -rf " .. daemon.shell_quote(home))
    end)
    local base = "ftp://tester:s3cret@127.0.0.1:" .. port .. "/"
    local payloads, got, done = {}, {}, 0
    for n = 1, 4 do
      payloads[n] = string.rep(string.format("%07d|", n), 40000 + n)
      loop.spawn(function()
        assert(loop.within(ftp.put, base .. "file" .. n .. ";type=i", payloads[n]))
        got[n] = assert(loop.within(ftp.get, base .. "file" .. n .. ";type=i"))
        done = done + 1
      end)
    end
    local ticks = ticker(function() return done == 4 end)
    assert.are.same({}, run(60))
    for n = 1, 4 do
      assert.are.equal(#payloads[n], #got[n])
      assert.is_true(payloads[n] == got[n], "file " .. n .. " read back byte for byte")
    end
    assert.is_true(ticks.n > 0)
    -- outside the call the core's constructors are back
    assert.are.equal("userdata", type(socket.tcp()))
  end)
end)

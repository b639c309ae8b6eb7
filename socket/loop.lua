-- socket.loop: tasks run as coroutines over one poller. A task's socket calls read like the
-- blocking ones (same results, same messages, same time limits); where the blocking call would
-- wait, the task yields to the loop instead, and the loop resumes it once the socket is ready or
-- its time is up. The loop's objects wrap the core's TCP and UDP objects, which it keeps
-- non-blocking.
--
-- What the poller watches follows the tasks waiting on each socket. Changes are applied just
-- before the loop waits again, so a task that reads, is resumed and reads again costs no change
-- of the poller's set in between.
local base = _G
local coroutine = require("coroutine")
local debug = require("debug")
local io = require("io")
local math = require("math")
local string = require("string")
local table = require("table")
local socket = require("socket")

local coroutine_create, coroutine_resume, coroutine_yield, coroutine_status =
  coroutine.create, coroutine.resume, coroutine.yield, coroutine.status
local gettime = socket.gettime
local pcall, type, setmetatable, select, tostring, error = base.pcall, base.type,
  base.setmetatable, base.select, base.tostring, base.error
local unpack = base.unpack or table.unpack
local math_huge, math_floor = math.huge, math.floor

local loop = { _VERSION = "@NETWIRE_VERSION@" }

-----------------------------------------------------------------------------
-- State of the loop
-----------------------------------------------------------------------------
-- What a task yields to say it waits for the loop; anything else it yields only lets the
-- others run first.
local WAIT = {}

local poller                  -- made at the first wait on a socket
local current                 -- the task running now, or nil outside tasks
local task_count = 0
local runnable, runnable_args = {}, {} -- tasks to resume at the next step, and with what
local readers, writers = {}, {} -- socket -> the task waiting to read from it (to write to it)
local watched = {}            -- socket -> the mode the poller has for it ("r", "w", "rw")
local touched, touched_list = {}, {} -- sockets whose waiting tasks changed since the last wait
local timers = {}             -- a binary heap of {at, task, token}, earliest first
local stale_timers = 0        -- entries of the heap whose wait ended otherwise

local function default_handler(err, co)
  io.stderr:write("socket.loop: task failed: ", debug.traceback(co, tostring(err)), "\n")
end
local handler = default_handler

-----------------------------------------------------------------------------
-- Timers
-----------------------------------------------------------------------------
local function heap_up(i)
  local entry = timers[i]
  while i > 1 do
    local parent = math_floor(i / 2)
    if timers[parent][1] <= entry[1] then break end
    timers[i] = timers[parent]
    i = parent
  end
  timers[i] = entry
end

local function heap_down(i)
  local n = #timers
  local entry = timers[i]
  while true do
    local child = i * 2
    if child > n then break end
    if child < n and timers[child + 1][1] < timers[child][1] then child = child + 1 end
    if timers[child][1] >= entry[1] then break end
    timers[i] = timers[child]
    i = child
  end
  timers[i] = entry
end

local function heap_pop()
  local top, n = timers[1], #timers
  timers[1] = timers[n]
  timers[n] = nil
  if n > 1 then heap_down(1) end
  return top
end

local function live(entry) return entry[2].token == entry[3] end

-- Entries of waits that ended otherwise go once they outnumber the live ones: a heap of
-- 10 000 connections with a time limit each must not grow with every operation.
local function drop_stale_timers()
  local kept = {}
  for i = 1, #timers do
    if live(timers[i]) then kept[#kept + 1] = timers[i] end
  end
  timers = kept
  for i = math_floor(#timers / 2), 1, -1 do heap_down(i) end
  stale_timers = 0
end

local function add_timer(at, task)
  timers[#timers + 1] = { at, task, task.token }
  heap_up(#timers)
end

-----------------------------------------------------------------------------
-- Tasks
-----------------------------------------------------------------------------
local function make_runnable(task, value)
  runnable[#runnable + 1] = task
  runnable_args[#runnable] = value
end

local function finish(task)
  task.done = true
  task.token = task.token + 1
  task_count = task_count - 1
end

local function resume(task, ...)
  local previous = current
  current = task
  local ok, what = coroutine_resume(task.co, ...)
  current = previous
  if not ok then
    finish(task)
    -- the handler's own failure must not stop the loop either
    local handled, err = base.pcall(handler, what, task.co)
    if not handled then base.pcall(default_handler, err, task.co) end
  elseif coroutine_status(task.co) == "dead" then
    finish(task)
  elseif what ~= WAIT then
    make_runnable(task, nil) -- a plain yield: run again at the next step
  end
end

-- The task that calls, or an error outside tasks.
local function running(what)
  if not current then error("socket.loop: " .. what .. " called outside a task", 3) end
  return current
end

-- Ends a task's wait otherwise than by its timer, which no longer counts.
local function cancel_timer(task)
  if task.timer then
    task.timer = nil
    stale_timers = stale_timers + 1
  end
  task.token = task.token + 1
end

local function wake(task, value)
  cancel_timer(task)
  resume(task, value)
end

function loop.spawn(fn, ...)
  if type(fn) ~= "function" then error("bad argument #1 to 'spawn' (function expected)", 2) end
  local n, args = select("#", ...), { ... }
  local task = { token = 0 }
  task.co = coroutine_create(function() return fn(unpack(args, 1, n)) end)
  task_count = task_count + 1
  make_runnable(task, nil)
  return task.co
end

-- Waits until `at` (a gettime value; nil: no limit) unless woken before. Returns what woke it.
local function suspend(task, at)
  if at then
    task.timer = true
    add_timer(at, task)
  end
  return coroutine_yield(WAIT)
end

function loop.sleep(seconds)
  local task = running("sleep")
  seconds = base.tonumber(seconds) or 0
  if seconds <= 0 then
    make_runnable(task, nil)
    coroutine_yield(WAIT)
    return
  end
  suspend(task, gettime() + seconds)
end

-- Sets the function that receives the error of a failed task and its coroutine (nil: the
-- default, which prints the error with the task's traceback to stderr).
function loop.handler(fn) handler = fn or default_handler end

function loop.tasks() return task_count end

-----------------------------------------------------------------------------
-- Waiting on sockets
-----------------------------------------------------------------------------
local function touch(sock)
  if not touched[sock] then
    touched[sock] = true
    touched_list[#touched_list + 1] = sock
  end
end

-- Brings the poller's set in line with the tasks waiting on each touched socket.
local function apply_changes()
  for i = 1, #touched_list do
    local sock = touched_list[i]
    touched_list[i] = nil
    touched[sock] = nil
    local want = readers[sock] and (writers[sock] and "rw" or "r") or (writers[sock] and "w")
    local have = watched[sock]
    if want ~= have then
      if not want then
        poller:remove(sock)
      elseif have and pcall(poller.modify, poller, sock, want) then
        -- changed in place
      else
        -- not in the set yet (or closed behind the loop's back, which removed it)
        poller:remove(sock)
        local added, ok, err = pcall(poller.add, poller, sock, want)
        if added and not ok then err = err or "closed" elseif not added then err = "closed" end
        if not (added and ok) then
          -- the system refuses the descriptor: the waiting tasks learn it at once
          watched[sock] = nil
          local r, w = readers[sock], writers[sock]
          readers[sock], writers[sock] = nil, nil
          if r then wake(r, err) end
          if w then wake(w, err) end
          want = nil
        end
      end
      watched[sock] = want
    end
  end
end

-- Waits (within the task) for `sock` to be ready for reading (waiting = readers) or writing
-- (waiting = writers) until `at`. Returns true when it is, "timeout" or the reason it never
-- will be ("closed").
local function wait_on(sock, waiting, at)
  if at and at <= gettime() then return "timeout" end
  local task = current
  if not task then
    -- outside tasks the loop's objects block, as the core's do
    local left = at and at - gettime() or nil
    if left and left <= 0 then return "timeout" end
    local set = { sock }
    local r, w = socket.select(waiting == readers and set or nil, waiting == writers and set or nil,
      left)
    return (#r > 0 or #w > 0) or "timeout"
  end
  if waiting[sock] then
    error("socket.loop: another task is already waiting to " ..
      (waiting == readers and "read from" or "write to") .. " this socket", 3)
  end
  if not poller then poller = assert(socket.poller()) end
  waiting[sock] = task
  touch(sock)
  local value = suspend(task, at)
  if value == nil then
    -- the time ran out
    if waiting[sock] == task then
      waiting[sock] = nil
      touch(sock)
    end
    return "timeout"
  end
  return value
end

-- Wakes the tasks waiting on a socket about to close; they see "closed".
local function forget_socket(sock)
  local r, w = readers[sock], writers[sock]
  readers[sock], writers[sock] = nil, nil
  if watched[sock] then
    poller:remove(sock)
    watched[sock] = nil
  end
  if r then
    cancel_timer(r)
    make_runnable(r, "closed")
  end
  if w then
    cancel_timer(w)
    make_runnable(w, "closed")
  end
end

-----------------------------------------------------------------------------
-- Running
-----------------------------------------------------------------------------
local function run_runnable()
  -- tasks made runnable while these run wait for the next round
  local list, args = runnable, runnable_args
  runnable, runnable_args = {}, {}
  for i = 1, #list do
    local task = list[i]
    if not task.done then resume(task, args[i]) end
  end
end

local function fire_timers(now)
  while timers[1] and timers[1][1] <= now do
    local entry = heap_pop()
    local task = entry[2]
    if live(entry) then
      task.timer = nil
      task.token = task.token + 1
      resume(task, nil)
    else
      stale_timers = stale_timers - 1
    end
  end
  if stale_timers > 64 and stale_timers > #timers / 2 then drop_stale_timers() end
end

-- One round: runs what is runnable, waits (at most `timeout` seconds, none: until something
-- happens) for sockets and timers, and resumes the tasks they woke. Returns the number of tasks
-- left.
function loop.step(timeout)
  if current then error("socket.loop: step called inside a task", 2) end
  run_runnable()
  if poller then apply_changes() end
  local wait = timeout
  if runnable[1] then
    wait = 0
  elseif timers[1] then
    local left = timers[1][1] - gettime()
    if left < 0 then left = 0 end
    if not wait or wait < 0 or left < wait then wait = left end
  end
  if poller and poller:count() > 0 then
    for sock, readable, writable in poller:wait(wait) do
      if readable then
        local task = readers[sock]
        if task then
          readers[sock] = nil
          touch(sock)
          wake(task, true)
        end
      end
      if writable then
        local task = writers[sock]
        if task then
          writers[sock] = nil
          touch(sock)
          wake(task, true)
        end
      end
    end
  elseif wait ~= 0 and (task_count > 0 or timeout) then
    socket.sleep(wait and wait >= 0 and wait or math_huge)
  end
  -- sleeps end on whole milliseconds: a timer this close to its time is due
  fire_timers(gettime() + 0.001)
  return task_count
end

-- Runs until no task is left.
function loop.run()
  if current then error("socket.loop: run called inside a task", 2) end
  while task_count > 0 do loop.step() end
end

-----------------------------------------------------------------------------
-- Objects
-----------------------------------------------------------------------------
-- Time limits as settimeout gives them: a limit for each wait and one for the whole call.
local function deadline(self)
  local block, total = self.block, self.total
  if not block and not total then return nil end
  local now = gettime()
  local at = block and now + block
  if total then
    local t = self.started + total
    if not at or t < at then at = t end
  end
  return at
end

-- Starts a call: the total limit counts from here.
local function start(self)
  if self.total then self.started = gettime() end
end

local object = {}
object.__index = object

-- Methods the loop leaves to the core object as they are.
local function forward(name)
  return function(self, ...)
    local sock = self.sock
    return sock[name](sock, ...)
  end
end
for _, name in base.ipairs({ "bind", "listen", "getfd", "setfd", "dirty", "getpeername",
  "getsockname", "getstats", "setstats", "setoption", "getoption", "shutdown", "setsockname",
  "setpeername" }) do
  object[name] = forward(name)
end

function object:__tostring() return "loop " .. tostring(self.sock) end

-- The limits are the loop's; the core object never waits.
function object:settimeout(value, mode)
  value = base.tonumber(value)
  if value and value < 0 then value = nil end
  if mode and string.sub(mode, 1, 1) == "t" then
    self.total = value
  else
    self.block = value
  end
  return 1
end

function object:close()
  local sock = self.sock
  forget_socket(sock)
  return sock:close()
end

local function wrap(sock, kind)
  sock:settimeout(0)
  return setmetatable({ sock = sock, kind = kind }, object)
end

-- Runs `attempt` (a call of the core object that returns like the blocking one would, with
-- "timeout" where it would have to wait) until it no longer says "timeout", waiting for the
-- socket in between; `again` makes the next attempt from the last results.
local function retry(self, waiting, attempt, ...)
  start(self)
  local at = deadline(self)
  local r1, r2, r3, r4 = attempt(self.sock, ...)
  while r2 == "timeout" do
    local ready = wait_on(self.sock, waiting, at)
    if ready ~= true then return nil, ready, r3, r4 end
    r1, r2, r3, r4 = attempt(self.sock, ...)
    if self.block then at = deadline(self) end
  end
  return r1, r2, r3, r4
end

-- Several a line or count receives may take more than one attempt: each goes on from the
-- partial result of the last.
function object:receive(pattern, prefix)
  local sock = self.sock
  start(self)
  local at = deadline(self)
  local data, err, partial = sock:receive(pattern, prefix)
  while err == "timeout" do
    local ready = wait_on(sock, readers, at)
    if ready ~= true then return nil, ready, partial end
    data, err, partial = sock:receive(pattern, partial)
    if self.block then at = deadline(self) end
  end
  return data, err, partial
end

-- What has arrived, 1 to `size` bytes (default 8192), waiting only while nothing has: the read
-- of a relay or an echo, which cannot know how much to ask for. At the end of the stream (or
-- on a failure) nil and the message, as receive reports them.
function object:receivesome(size)
  local sock = self.sock
  size = size or 8192
  start(self)
  local at = deadline(self)
  while true do
    local data, err, partial = sock:receive(size)
    if data then return data end
    if partial ~= "" then return partial end
    if err ~= "timeout" then return nil, err end
    local ready = wait_on(sock, readers, at)
    if ready ~= true then return nil, ready end
    if self.block then at = deadline(self) end
  end
end

function object:send(data, i, j)
  local sock = self.sock
  start(self)
  local at = deadline(self)
  i = i or 1
  local last, err, sent = sock:send(data, i, j)
  while err == "timeout" do
    local ready = wait_on(sock, writers, at)
    if ready ~= true then return nil, ready, sent end
    if sent >= i then i = sent + 1 end
    last, err, sent = sock:send(data, i, j)
    if self.block then at = deadline(self) end
  end
  return last, err, sent
end

-- A name is resolved first, then connected to by address.
local function is_address(host) return string.find(host, "^%d+%.%d+%.%d+%.%d+$") ~= nil end

function object:connect(host, port)
  local sock = self.sock
  start(self)
  local at = deadline(self)
  if type(host) == "string" and host ~= "*" and not is_address(host) then
    local ip, err = loop.toip(host)
    if not ip then return nil, err end
    host = ip
  end
  local ok, err = sock:connect(host, port)
  if err ~= "timeout" or self.kind ~= "tcp" then return ok, err end
  local ready = wait_on(sock, writers, at)
  if ready ~= true then return nil, ready end
  -- the attempt again reports how the connection went
  return sock:connect(host, port)
end

function object:accept()
  local client, err = retry(self, readers, self.sock.accept)
  if not client then return nil, err end
  local wrapped = wrap(client, "tcp")
  wrapped.block, wrapped.total = self.block, self.total
  return wrapped
end

function object:receivefrom(size)
  return retry(self, readers, self.sock.receivefrom, size)
end

function object:sendto(data, host, port)
  if type(host) == "string" and not is_address(host) then
    local ip, err = loop.toip(host)
    if not ip then return nil, err end
    host = ip
  end
  return retry(self, writers, self.sock.sendto, data, host, port)
end

-- A datagram object's receive and send, which take no partial results.
local datagram = setmetatable({}, { __index = object })
datagram.__index = datagram
datagram.__tostring = object.__tostring

function datagram:receive(size) return retry(self, readers, self.sock.receive, size) end
function datagram:send(data) return retry(self, writers, self.sock.send, data) end

function loop.tcp()
  local sock, err = socket.tcp()
  if not sock then return nil, err end
  return wrap(sock, "tcp")
end

function loop.udp()
  local sock, err = socket.udp()
  if not sock then return nil, err end
  local wrapped = wrap(sock, "udp")
  return setmetatable(wrapped, datagram)
end

-- Wraps a core TCP or UDP object made elsewhere.
function loop.wrap(sock)
  local wrapped = wrap(sock, string.find(tostring(sock), "^udp") and "udp" or "tcp")
  if wrapped.kind == "udp" then setmetatable(wrapped, datagram) end
  return wrapped
end

-- socket.connect and socket.bind, with the loop's objects.
function loop.connect(host, port, laddress, lport)
  local sock, err = loop.tcp()
  if not sock then return nil, err end
  if laddress then
    local ok, err = sock:bind(laddress, lport or 0)
    if not ok then return nil, err end
  end
  local ok, err = sock:connect(host, port)
  if not ok then
    sock:close()
    return nil, err
  end
  return sock
end

function loop.bind(host, port, backlog)
  local sock, err = socket.bind(host, port, backlog)
  if not sock then return nil, err end
  return wrap(sock, "tcp")
end

-- Name resolution, as socket.dns.toip (the first address).
function loop.toip(name)
  local ip, info = socket.dns.toip(name)
  return ip, info
end

-- A `create` function for the protocol clients: http.request{..., create = loop.create}.
loop.create = loop.tcp

return loop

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
-- The core's constructors, kept: loop.within puts the loop's in their place for a while.
local core_tcp, core_udp, core_bind, core_connect = socket.tcp, socket.udp, socket.bind,
  socket.connect
local core_tcp6, core_udp6 = socket.tcp6, socket.udp6
local pcall, type, setmetatable, getmetatable, select, tostring, error = base.pcall, base.type,
  base.setmetatable, base.getmetatable, base.select, base.tostring, base.error
local unpack = base.unpack or table.unpack
local math_huge, math_floor = math.huge, math.floor

local loop = { _VERSION = "@NETWIRE_VERSION@" }

-----------------------------------------------------------------------------
-- State of the loop
-----------------------------------------------------------------------------
-- What a task yields to say it waits for the loop; anything else it yields only lets the
-- others run first.
local WAIT = {}
-- What a task's coroutine returns when its function has returned.
local FINISHED = {}

local poller                  -- made at the first wait on a socket
local current                 -- the task running now, or nil outside tasks
local task_count = 0
local runnable, runnable_args = {}, {} -- tasks to resume at the next step, and with what
local readers, writers = {}, {} -- socket -> the task waiting to read from it (to write to it)
local watched = {}            -- socket -> the mode the poller has for it ("r", "w", "rw")
local touched, touched_list = {}, {} -- sockets whose poller mode may have to change

local function default_handler(err, co)
  io.stderr:write("socket.loop: task failed: ", debug.traceback(co, tostring(err)), "\n")
end
local handler = default_handler

-----------------------------------------------------------------------------
-- Timers
-----------------------------------------------------------------------------
-- A binary heap of tasks by task.heap_at, earliest first; task.heap_index is a task's place.
-- A task has at most one entry. Its wait's time limit is task.deadline (nil when its wait has
-- none, or when it is not waiting): a later limit leaves the entry as it is, and an entry that
-- comes due early is moved on to the task's limit then. So a task that waits again and again,
-- each time with a limit further on, touches the heap about once per limit's length, not per wait.
local heap = {}

local function heap_swap_up(i)
  local task = heap[i]
  local at = task.heap_at
  while i > 1 do
    local parent = math_floor(i / 2)
    local above = heap[parent]
    if above.heap_at <= at then break end
    heap[i], above.heap_index = above, i
    i = parent
  end
  heap[i], task.heap_index = task, i
end

local function heap_swap_down(i)
  local n = #heap
  local task = heap[i]
  local at = task.heap_at
  while true do
    local child = i * 2
    if child > n then break end
    if child < n and heap[child + 1].heap_at < heap[child].heap_at then child = child + 1 end
    local below = heap[child]
    if below.heap_at >= at then break end
    heap[i], below.heap_index = below, i
    i = child
  end
  heap[i], task.heap_index = task, i
end

local function heap_pop()
  local top, n = heap[1], #heap
  local last = heap[n]
  heap[n] = nil
  top.heap_at, top.heap_index = nil, nil
  if n > 1 then
    heap[1] = last
    heap_swap_down(1)
  end
  return top
end

-- The task's current wait ends at `at` unless woken before.
local function set_deadline(task, at)
  task.deadline = at
  local entry = task.heap_at
  if not entry then
    task.heap_at = at
    heap[#heap + 1] = task
    heap_swap_up(#heap)
  elseif at < entry then
    task.heap_at = at
    heap_swap_up(task.heap_index)
  end
end

-----------------------------------------------------------------------------
-- Tasks
-----------------------------------------------------------------------------
local function make_runnable(task, value)
  runnable[#runnable + 1] = task
  runnable_args[#runnable] = value
end

local install_constructors -- set below, with the loop's constructors
local within_tasks = 0 -- tasks inside loop.within (those whose task.within is set)

-- What a resume gave, unless the task waits again (the common case, which the callers tell
-- apart without a call).
local function resumed(task, ok, what)
  if not ok then
    task.done = true
    task_count = task_count - 1
    -- the handler's own failure must not stop the loop either
    local handled, err = pcall(handler, what, task.co)
    if not handled then pcall(default_handler, err, task.co) end
  elseif what == FINISHED and coroutine_status(task.co) == "dead" then
    task.done = true
    task_count = task_count - 1
  else
    make_runnable(task, nil) -- a plain yield: run again at the next step
  end
end

-- (one value and no varargs, here and in retry: LuaJIT cannot compile a vararg access in the
-- frame a trace starts in, and traces start right after each resume and yield)
local function resume(task, value)
  local previous = current
  current = task
  -- (within_tasks first: most loops have no task inside loop.within, and then no task's field
  -- need be read)
  if within_tasks > 0 and task.within then install_constructors(true) end
  local ok, what = coroutine_resume(task.co, value)
  if within_tasks > 0 and task.within then install_constructors(false) end
  current = previous
  if what ~= WAIT or not ok then resumed(task, ok, what) end
end

-- The task that calls, or an error outside tasks.
local function running(what)
  if not current then error("socket.loop: " .. what .. " called outside a task", 3) end
  return current
end

-- The body of every task's coroutine, given the task at its first resume: one function for
-- all of them, so that a spawn makes no closure (LuaJIT does not compile making one, and a
-- server spawns a task per connection).
local function run_task(task)
  local fn, args = task.fn, task.args
  task.fn, task.args = nil, nil
  if args then
    fn(unpack(args, 1, args.n))
  else
    fn()
  end
  return FINISHED
end

function loop.spawn(fn, ...)
  if type(fn) ~= "function" then error("bad argument #1 to 'spawn' (function expected)", 2) end
  local n = select("#", ...)
  local task = { fn = fn, co = coroutine_create(run_task) }
  if n > 0 then task.args = { n = n, ... } end
  task_count = task_count + 1
  make_runnable(task, task)
  return task.co
end

function loop.sleep(seconds)
  local task = running("sleep")
  seconds = base.tonumber(seconds) or 0
  if seconds > 0 then
    set_deadline(task, gettime() + seconds)
  else
    make_runnable(task, nil)
  end
  coroutine_yield(WAIT)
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

-- Wakes the tasks waiting on `sock` with `value` (from the next step on).
local function wake_waiting(sock, value)
  local r, w = readers[sock], writers[sock]
  readers[sock], writers[sock] = nil, nil
  if r then
    r.deadline = nil
    make_runnable(r, value)
  end
  if w then
    w.deadline = nil
    make_runnable(w, value)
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
        if not (added and ok) then
          -- the system refuses the descriptor: the waiting tasks learn it at once
          wake_waiting(sock, added and err or "closed")
          want = nil
        end
      end
      watched[sock] = want
    end
  end
end

-- Outside tasks the loop's objects block, as the core's do: waits for `sock` as wait_for does,
-- until `at` (nil: no limit).
local function block_on(sock, waiting, at)
  local left = at and at - gettime() or nil
  if left and left <= 0 then return "timeout" end
  local set = { sock }
  local r, w = socket.select(waiting == readers and set or nil, waiting == writers and set or nil,
    left)
  return (#r > 0 or #w > 0) or "timeout"
end

-----------------------------------------------------------------------------
-- Name resolution
-----------------------------------------------------------------------------
-- Lookups made in tasks go to a resolver that never waits (socket.resolver); its descriptor is
-- watched with the sockets while lookups are going. Outside tasks (or where no such resolver
-- can be made) the blocking socket.dns functions answer.
local dns = socket.dns
local blocking = { toip = dns.toip, tohostname = dns.tohostname,
  getaddrinfo = dns.getaddrinfo }
local resolver            -- made at the first lookup in a task; false when it cannot be made
local lookups = {}        -- lookup id -> the task waiting for its answer
local resolver_watched = false

-- Resumes the tasks whose lookups have finished; stops watching once none is going.
local function take_answers()
  for id, value, info in resolver:results() do
    local task = lookups[id]
    lookups[id] = nil
    if task and not task.done then resume(task, { value, info }) end
  end
  if resolver_watched and resolver:pending() == 0 then
    poller:remove(resolver)
    resolver_watched = false
  end
end

local function lookup(kind, name)
  local task = current
  local t = type(name)
  -- an IPv6 literal (toip's and tohostname's lookups are IPv4's), and any literal for
  -- getaddrinfo, is answered as socket.dns answers it, which asks no server
  if not task or (t ~= "string" and t ~= "number") or string.find(name, ":", 1, true) or
    (kind == "getaddrinfo" and string.find(name, "^%d+%.%d+%.%d+%.%d+$")) then
    return blocking[kind](name)
  end
  if resolver == nil then resolver = socket.resolver() or false end
  if not resolver then return blocking[kind](name) end
  local id, err = resolver[kind](resolver, name)
  if not id then return nil, err end
  lookups[id] = task
  if not poller then poller = assert(socket.poller()) end
  if not resolver_watched then
    poller:add(resolver, "r")
    resolver_watched = true
  end
  local answer = coroutine_yield(WAIT)
  return answer[1], answer[2]
end

-- Makes the loop's lookups with `r` (a socket.resolver, for instance one that asks other
-- servers); nil: a resolver of the system's configuration, made when first needed.
function loop.setresolver(r)
  if resolver_watched then error("socket.loop: lookups are going on", 2) end
  resolver = r
end

-- As socket.dns.toip, tohostname and getaddrinfo, giving way to the other tasks while the
-- lookup goes on. getaddrinfo asks for both families (A and AAAA) and lists the addresses in
-- the resolver's order as { family = "inet" or "inet6", addr = text }.
function loop.toip(name) return lookup("toip", name) end
function loop.tohostname(name) return lookup("tohostname", name) end
function loop.getaddrinfo(name) return lookup("getaddrinfo", name) end

-- socket.dns itself answers this way inside tasks, once the loop is loaded.
function dns.toip(name) return lookup("toip", name) end
function dns.tohostname(name) return lookup("tohostname", name) end
function dns.getaddrinfo(name) return lookup("getaddrinfo", name) end

-----------------------------------------------------------------------------
-- Running
-----------------------------------------------------------------------------
-- The lists of the last round, emptied, for the next (nil while a round runs them: a handler
-- that steps the loop itself gets new ones).
local spare, spare_args = {}, {}

local function run_runnable()
  -- tasks made runnable while these run wait for the next round
  local list, args = runnable, runnable_args
  local n = #list
  if n == 0 then return end
  if spare then
    runnable, runnable_args = spare, spare_args
    spare, spare_args = nil, nil
  else
    runnable, runnable_args = {}, {}
  end
  for i = 1, n do
    local task = list[i]
    if not task.done then resume(task, args[i]) end
  end
  for i = 1, n do
    list[i], args[i] = nil, nil
  end
  spare, spare_args = list, args
end

local function fire_timers(now)
  while heap[1] and heap[1].heap_at <= now do
    local task = heap[1]
    local at = task.deadline
    if at and at > now then
      -- waiting still, with a later limit than the entry's
      task.heap_at = at
      heap_swap_down(1)
    else
      heap_pop()
      if at and not task.done then
        task.deadline = nil
        resume(task, nil)
      end
    end
  end
end

-- The ready socket's waiting task, resumed. A task that waits on it again (the common case)
-- keeps its mode at no cost; a socket that no task waits on any more is looked at before the
-- next wait and leaves the poller (which would otherwise keep a socket that its program dropped
-- from being collected).
local function resume_waiting(sock, waiting)
  local task = waiting[sock]
  if task then
    waiting[sock] = nil
    task.deadline = nil
    resume(task, true)
    if not waiting[sock] then touch(sock) end
  else
    touch(sock)
  end
end

-- One round: runs what is runnable, waits (at most `timeout` seconds, none: until something
-- happens) for sockets and timers, and resumes the tasks they woke. Returns the number of tasks
-- left.
function loop.step(timeout)
  if current then error("socket.loop: step called inside a task", 2) end
  run_runnable()
  -- answers found at once (names of the hosts file) come without the descriptor turning ready
  if resolver_watched then take_answers() end
  if poller then apply_changes() end
  local wait = timeout
  if runnable[1] then
    wait = 0
  elseif heap[1] then
    local left = heap[1].heap_at - gettime()
    if left < 0 then left = 0 end
    if not wait or wait < 0 or left < wait then wait = left end
  end
  if resolver_watched then
    -- the resolver's own retries and time limits
    local left = resolver:timeout()
    if left and (not wait or wait < 0 or left < wait) then wait = left end
  end
  if poller and poller:count() > 0 then
    for sock, readable, writable in poller:wait(wait) do
      if sock ~= resolver then
        if readable then
          -- resume_waiting(sock, readers) and resume(task, true), written out: once per
          -- exchange of a busy server (outside tasks: current is nil before and after)
          local task = readers[sock]
          if task then
            readers[sock] = nil
            task.deadline = nil
            current = task
            if within_tasks > 0 and task.within then install_constructors(true) end
            local ok, what = coroutine_resume(task.co, true)
            if within_tasks > 0 and task.within then install_constructors(false) end
            current = nil
            if what ~= WAIT or not ok then resumed(task, ok, what) end
            if not readers[sock] then touch(sock) end
          else
            touch(sock)
          end
        end
        if writable then resume_waiting(sock, writers) end
      end
    end
    if resolver_watched then
      resolver:process()
      take_answers()
    end
  elseif wait ~= 0 and (task_count > 0 or timeout) then
    socket.sleep(wait and wait >= 0 and wait or math_huge)
  end
  -- sleeps end on whole milliseconds: a timer this close to its time is due
  if heap[1] then fire_timers(gettime() + 0.001) end
  -- with no task left there is no next round to let go of the sockets
  if task_count == 0 and poller then apply_changes() end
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
-- Time limits as settimeout gives them: a limit for each wait (`block`) and one for the whole
-- call (`total`, counted from `started`).
local function start(self)
  if self.total then self.started = gettime() end
end

-- Waits (within the task) for the object's socket to be ready for reading (waiting = readers)
-- or writing (waiting = writers) within its limits. Returns true when it is, "timeout" or the
-- reason it never will be ("closed"). One function, with the time limit's bookkeeping written
-- out, since a task serving a connection comes here once per exchange.
local function wait_for(self, waiting)
  local block, total = self.block, self.total
  local at
  if block or total then
    local now = gettime()
    at = block and now + block
    if total then
      local t = self.started + total
      if not at or t < at then at = t end
    end
    if at <= now then return "timeout" end
  end
  local sock, task = self.sock, current
  if not task then return block_on(sock, waiting, at) end
  if waiting[sock] then
    error("socket.loop: another task is already waiting to " ..
      (waiting == readers and "read from" or "write to") .. " this socket", 2)
  end
  if not poller then poller = assert(socket.poller()) end
  waiting[sock] = task
  local have = watched[sock]
  if have ~= "rw" and have ~= (waiting == readers and "r" or "w") then touch(sock) end
  if at then
    -- set_deadline's common case: the task's timer entry comes due first
    local entry = task.heap_at
    if entry and entry <= at then
      task.deadline = at
    else
      set_deadline(task, at)
    end
  end
  local value = coroutine_yield(WAIT)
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

-- What a call that said "timeout" waits for: a TLS object says (a read may have to write).
local function side(self, waiting)
  if self.kind == "tls" then return self.sock:blockedon() == "write" and writers or readers end
  return waiting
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
  "setpeername", "info", "getalpn", "getpeercertificate", "closenotified" }) do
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
  wake_waiting(sock, "closed")
  if watched[sock] then
    poller:remove(sock)
    watched[sock] = nil
  end
  return sock:close()
end

local function wrap(sock, kind)
  sock:settimeout(0)
  return setmetatable({ sock = sock, kind = kind }, object)
end

-- Runs `attempt` (a call of the core object with up to three arguments, which returns like the
-- blocking one would, with "timeout" where it would have to wait) until it no longer says
-- "timeout", waiting for the socket in between.
local function retry(self, waiting, attempt, a, b, c)
  start(self)
  local r1, r2, r3 = attempt(self.sock, a, b, c)
  while r2 == "timeout" do
    local ready = wait_for(self, side(self, waiting))
    if ready ~= true then return nil, ready end
    r1, r2, r3 = attempt(self.sock, a, b, c)
  end
  -- as many results as the call gave (three at most: receivefrom's data, address and port)
  if r3 ~= nil then return r1, r2, r3 end
  if r2 ~= nil then return r1, r2 end
  return r1
end

-- A line or count receive may take more than one attempt: each goes on from the partial result
-- of the last.
function object:receive(pattern, prefix)
  local sock = self.sock
  self.drained = false -- this read may leave bytes in the window
  start(self)
  local data, err, partial = sock:receive(pattern, prefix)
  while err == "timeout" do
    local ready = wait_for(self, side(self, readers))
    if ready ~= true then return nil, ready, partial end
    data, err, partial = sock:receive(pattern, partial)
  end
  return data, err, partial
end

-- What has arrived, 1 to `size` bytes (default 8192), waiting only while nothing has: the read
-- of a relay or an echo, which cannot know how much to ask for. At the end of the stream (or
-- on a failure) nil and the message, as receive reports them.
--
-- A read that took less than it asked for most likely left nothing in the system: the next
-- one waits for the socket first instead of making a system call that finds nothing.
function object:receivesome(size)
  local sock = self.sock
  size = size or 8192
  local total = self.total
  if total then self.started = gettime() end
  if self.drained then
    -- the window is empty too: the last read took all it held, and nothing read since
    self.drained = false
    local task, have = current, watched[sock]
    if task and not total and (have == "r" or have == "rw") and not readers[sock] then
      -- wait_for(self, readers) written out for the case of a busy connection, which comes
      -- here once per exchange: in a task, watched for reading already, no whole-call limit
      local at
      local block = self.block
      if block then
        local now = gettime()
        at = now + block
        if at <= now then return nil, "timeout" end
      end
      readers[sock] = task
      if at then
        local entry = task.heap_at
        if entry and entry <= at then
          task.deadline = at
        else
          set_deadline(task, at)
        end
      end
      local value = coroutine_yield(WAIT)
      if value == nil then
        -- the time ran out
        if readers[sock] == task then
          readers[sock] = nil
          touch(sock)
        end
        return nil, "timeout"
      end
      if value ~= true then return nil, value end
    else
      local ready = wait_for(self, readers)
      if ready ~= true then return nil, ready end
    end
  end
  local receive_some = sock.receivesome
  while true do
    local data, err, partial
    if receive_some then
      data, err = receive_some(sock, size)
    else
      -- an object without the method: a count receive that takes what it can get
      data, err, partial = sock:receive(size)
      if not data and partial ~= "" then data = partial end
    end
    if data then
      -- (a TLS object may hold decrypted bytes in OpenSSL: it always reads first)
      self.drained = #data < size and self.kind == "tcp"
      return data
    end
    if err ~= "timeout" then return nil, err end
    local ready = wait_for(self, side(self, readers))
    if ready ~= true then return nil, ready end
  end
end

function object:send(data, i, j)
  local sock = self.sock
  if self.total then self.started = gettime() end -- start(self), written out
  local last, err, sent = sock:send(data, i, j)
  while err == "timeout" do
    local ready = wait_for(self, side(self, writers))
    if ready ~= true then return nil, ready, sent end
    last, err, sent = sock:send(data, sent + 1, j)
  end
  return last, err, sent
end

-- A name is resolved first, then connected to by address (a dotted quad or an IPv6 literal).
local function is_address(host)
  return string.find(host, ":", 1, true) ~= nil or
    string.find(host, "^%d+%.%d+%.%d+%.%d+$") ~= nil
end

-- The address a name gives the core object `sock`, as the object's own lookup picks it: an
-- IPv4 object's first IPv4 address; an IPv6 object's first IPv6 address or, for a name with
-- none, its first IPv4 one (a dotted quad, which the object takes as a mapped address).
local function address_for(sock, host)
  if select(3, sock:getsockname()) ~= "inet6" then return loop.toip(host) end
  local addresses, err = loop.getaddrinfo(host)
  if not addresses then return nil, err end
  local ipv4
  for i = 1, #addresses do
    local entry = addresses[i]
    if entry.family == "inet6" then return entry.addr end
    ipv4 = ipv4 or entry.addr
  end
  if ipv4 then return ipv4 end
  return nil, "host not found"
end

function object:connect(host, port)
  local sock = self.sock
  start(self)
  if type(host) == "string" and host ~= "*" and not is_address(host) then
    local ip, err = address_for(sock, host)
    if not ip then return nil, err end
    host = ip
  end
  local ok, err = sock:connect(host, port)
  if err ~= "timeout" or self.kind ~= "tcp" then return ok, err end
  local ready = wait_for(self, writers)
  if ready ~= true then return nil, ready end
  -- the attempt again reports how the connection went
  return sock:connect(host, port)
end

-- TLS objects: the handshake gives way too.
function object:handshake() return retry(self, readers, self.sock.handshake) end

function object:accept()
  local client, err = retry(self, readers, self.sock.accept)
  if not client then return nil, err end
  -- without limits, as the core's accept gives it
  return wrap(client, "tcp")
end

function object:receivefrom(size)
  return retry(self, readers, self.sock.receivefrom, size)
end

function object:sendto(data, host, port)
  if type(host) == "string" and not is_address(host) then
    local ip, err = address_for(self.sock, host)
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
  local sock, err = core_tcp()
  if not sock then return nil, err end
  return wrap(sock, "tcp")
end

function loop.udp()
  local sock, err = core_udp()
  if not sock then return nil, err end
  local wrapped = wrap(sock, "udp")
  return setmetatable(wrapped, datagram)
end

function loop.tcp6()
  local sock, err = core_tcp6()
  if not sock then return nil, err end
  return wrap(sock, "tcp")
end

function loop.udp6()
  local sock, err = core_udp6()
  if not sock then return nil, err end
  return setmetatable(wrap(sock, "udp"), datagram)
end

-- Wraps a core TCP, UDP or TLS object made elsewhere.
function loop.wrap(sock)
  local name = tostring(sock)
  local kind = string.find(name, "^udp") and "udp" or string.find(name, "^tls") and "tls" or "tcp"
  local wrapped = wrap(sock, kind)
  if kind == "udp" then setmetatable(wrapped, datagram) end
  return wrapped
end

local tls = require("socket.tls")
local core_wrap = tls.wrap

-- TLS over a connected loop TCP object (client or accepted), as socket.tls.wrap: the TCP
-- object is left closed, and the new loop object runs its handshake (`handshake`, or the first
-- send or receive) giving way to the other tasks.
function loop.tls(conn, params)
  local sock = conn.sock
  wake_waiting(sock, "closed")
  if watched[sock] then
    poller:remove(sock)
    watched[sock] = nil
  end
  local secured, err = core_wrap(sock, params)
  if not secured then return nil, err end
  local wrapped = wrap(secured, "tls")
  -- the TCP object's limits, unless the parameters give one (as socket.tls.wrap does)
  local timeout = type(params) == "table" and base.tonumber(params.timeout)
  if timeout then
    wrapped:settimeout(timeout)
  else
    wrapped.block, wrapped.total = conn.block, conn.total
  end
  return wrapped
end

-- socket.tls.wrap takes the loop's TCP objects too (https in http.request with
-- create = loop.create, STARTTLS in smtp.send), giving the loop's TLS objects for them.
function tls.wrap(sock, params)
  if getmetatable(sock) == object then return loop.tls(sock, params) end
  return core_wrap(sock, params)
end

-- One connection attempt of loop.connect's dialer, run as a task of its own: its result goes
-- to the dial's list of results, and wakes the dialing task if it waits for one.
local function dial_attempt(dial, entry, port, laddress, lport)
  -- another attempt may have won before this one ran
  if dial.done then return end
  local sock, err = (entry.family == "inet6" and loop.tcp6 or loop.tcp)()
  if sock and laddress then
    local ok
    ok, err = sock:bind(laddress, lport or 0)
    if not ok then
      sock:close()
      sock = nil
    end
  end
  if sock then
    dial.going[sock] = true
    if dial.deadline then sock:settimeout(math.max(dial.deadline - gettime(), 0), "t") end
    local ok
    ok, err = sock:connect(entry.addr, port)
    dial.going[sock] = nil
    if not ok then
      -- closed by the dialer once another attempt won or the time ran out
      if not dial.done then sock:close() end
      sock = nil
    end
  end
  if dial.done then
    if sock then sock:close() end
    return
  end
  dial.results[#dial.results + 1] = { sock, err }
  local task = dial.task
  if dial.waiting then
    dial.waiting = false
    task.deadline = nil
    make_runnable(task, true)
  end
end

-- The dialer of a name's addresses, as socket.dial does outside tasks: attempts start in the
-- list's order, the next after DIAL_STAGGER seconds without an answer or at once after a
-- failure; the first to connect wins and the others are closed; all of it within `timeout`.
local DIAL_STAGGER = 0.25
local function dial(addresses, port, laddress, lport, timeout)
  local task = running("connect")
  local d = { task = task, results = {}, going = {}, done = false, waiting = false,
    deadline = timeout and timeout >= 0 and gettime() + timeout or nil }
  local started, live, next_at, err = 0, 0, 0, "host not found"
  local function finish(winner, message)
    d.done = true
    for sock in base.pairs(d.going) do sock:close() end
    if winner then
      winner:settimeout(-1, "t")
      return winner
    end
    return nil, message
  end
  while true do
    while d.results[1] do
      local result = table.remove(d.results, 1)
      live = live - 1
      if result[1] then return finish(result[1]) end
      err = result[2]
    end
    local now = gettime()
    if live == 0 and started == #addresses then return finish(nil, err) end
    if d.deadline and now >= d.deadline then return finish(nil, "timeout") end
    if started < #addresses and (live == 0 or now >= next_at) then
      started, live, next_at = started + 1, live + 1, now + DIAL_STAGGER
      loop.spawn(dial_attempt, d, addresses[started], port, laddress, lport)
    else
      local at = started < #addresses and next_at or nil
      if d.deadline and (not at or d.deadline < at) then at = d.deadline end
      d.waiting = true
      if at then set_deadline(task, at) end
      coroutine_yield(WAIT)
      d.waiting = false
    end
  end
end

-- socket.connect and socket.bind, with the loop's objects. An address text (a dotted quad or
-- an IPv6 literal) is connected to with its family's object; a name's addresses, both
-- families, are tried in the resolver's order (see dial), all within `timeout` seconds when
-- given.
function loop.connect(host, port, laddress, lport, timeout)
  if type(host) == "string" and host ~= "*" and not is_address(host) and current then
    local addresses, err = loop.getaddrinfo(host)
    if not addresses then return nil, err end
    return dial(addresses, port, laddress, lport, timeout)
  end
  if type(host) == "string" and host ~= "*" and not is_address(host) then
    local ip, err = loop.toip(host)
    if not ip then return nil, err end
    host = ip
  end
  local inet6 = type(host) == "string" and string.find(host, ":", 1, true) ~= nil
  local sock, err = (inet6 and loop.tcp6 or loop.tcp)()
  if not sock then return nil, err end
  if laddress then
    local bound, bind_err = sock:bind(laddress, lport or 0)
    if not bound then return nil, bind_err end
  end
  if timeout then sock:settimeout(timeout, "t") end
  local connected, connect_err = sock:connect(host, port)
  if not connected then
    sock:close()
    return nil, connect_err
  end
  if timeout then sock:settimeout(-1, "t") end
  return sock
end

function loop.bind(host, port, backlog)
  -- socket.bind makes its socket with socket.tcp or socket.tcp6, which inside loop.within are
  -- the loop's: it runs with the core's (it never gives way), so that its socket is wrapped once.
  local within = socket.tcp == loop.tcp
  if within then install_constructors(false) end
  local sock, err = core_bind(host, port, backlog)
  if within then install_constructors(true) end
  if not sock then return nil, err end
  return wrap(sock, "tcp")
end

-- A `create` function for the protocol clients: http.request{..., create = loop.create}.
loop.create = loop.tcp

-----------------------------------------------------------------------------
-- Clients that make sockets of their own
-----------------------------------------------------------------------------
-- While a task runs inside loop.within, socket.tcp, socket.udp (and their IPv6 forms),
-- socket.bind and socket.connect are the loop's (from the task's view only: they are put back
-- whenever it gives way).
local own = { tcp = loop.tcp, udp = loop.udp, tcp6 = loop.tcp6, udp6 = loop.udp6,
  bind = loop.bind, connect = loop.connect }
local core = { tcp = core_tcp, udp = core_udp, tcp6 = core_tcp6, udp6 = core_udp6,
  bind = core_bind, connect = core_connect }

function install_constructors(loop_ones)
  local set = loop_ones and own or core
  socket.tcp, socket.udp, socket.bind, socket.connect = set.tcp, set.udp, set.bind, set.connect
  socket.tcp6, socket.udp6 = set.tcp6, set.udp6
end

-- pcall that a task may give way inside: under the stock 5.1 interpreter the call runs in a
-- coroutine of its own whose yields are passed on.
local yieldable_pcall = pcall
if base._VERSION == "Lua 5.1" and not base.jit then
  local function pass_on(co, ok, ...)
    if not ok then return false, ... end
    if coroutine_status(co) == "dead" then return true, ... end
    return pass_on(co, coroutine_resume(co, coroutine_yield(...)))
  end
  yieldable_pcall = function(f, ...)
    local co = coroutine_create(f)
    return pass_on(co, coroutine_resume(co, ...))
  end
end

local function leave_within(task, ok, ...)
  task.within = task.within > 1 and task.within - 1 or nil
  if not task.within then
    within_tasks = within_tasks - 1
    install_constructors(false)
  end
  if not ok then error((...), 0) end
  return ...
end

-- Calls fn(...) in the task with the loop's constructors as socket.tcp, socket.udp, socket.bind
-- and socket.connect: for clients whose every socket must give way, such as ftp.get and
-- ftp.put, whose data connections are made with socket.tcp and socket.bind.
function loop.within(fn, ...)
  local task = running("within")
  if not task.within then within_tasks = within_tasks + 1 end
  task.within = (task.within or 0) + 1
  install_constructors(true)
  return leave_within(task, yieldable_pcall(fn, ...))
end

return loop

-- download.lua: streams a download to a file, with a progress display on stderr.
--
--   lua5.1 examples/download.lua URL FILE
--
-- The body goes from the socket to the file block by block (memory stays small whatever the
-- size), through a pass-through ltn12 filter that counts bytes and draws the progress: bytes so
-- far, the percentage and time left when the server announced the length, and the rate. On a
-- terminal the line is redrawn in place, cut to the terminal's width (COLUMNS, else what
-- `tput cols` says, else 80); otherwise (a log, a pipe) one line is written per 10%, or per
-- 10 MiB when the length is unknown. The last line is written once the server's answer turned
-- out to be the file: a refusal (a 404 page) shows its status line and no progress. Exits 1
-- with the reason when the download fails.
local http = require("socket.http")
local ltn12 = require("ltn12")
local socket = require("socket")

local url, path = arg[1], arg[2]
if not (url and path) then
  io.stderr:write("usage: download.lua URL FILE\n")
  os.exit(2)
end

-- "%d" takes only whole numbers under Lua 5.3 and later: every value it prints is floored.
local floor = math.floor

local function human(bytes)
  local units, i = { "B", "KiB", "MiB", "GiB", "TiB" }, 1
  while bytes >= 1024 and i < #units do bytes, i = bytes / 1024, i + 1 end
  return i == 1 and ("%d %s"):format(floor(bytes), units[i]) or ("%.1f %s"):format(bytes, units[i])
end

local function clock(seconds)
  seconds = floor(seconds + 0.5)
  local hours, minutes = floor(seconds / 3600), floor(seconds % 3600 / 60)
  if hours > 0 then return ("%d:%02d:%02d"):format(hours, minutes, seconds % 60) end
  return ("%d:%02d"):format(floor(seconds / 60), seconds % 60)
end

-- `test -t 2` runs with our stderr, so it tells whether that is a terminal.
local function stderr_is_terminal()
  local status = os.execute("test -t 2")
  return status == 0 or status == true
end

-- The terminal's width: COLUMNS when the shell exports it, else what tput finds out (it asks
-- the terminal even with its output in a pipe), else 80.
local function terminal_width()
  local width = tonumber(os.getenv("COLUMNS") or "")
  if not width then
    local pipe = io.popen("tput cols 2>/dev/null")
    width = pipe and tonumber(pipe:read("*a") or "")
    if pipe then pipe:close() end
  end
  return width and width > 1 and floor(width) or 80
end

-- A filter that hands every chunk on unchanged and reports progress through `show`; the
-- returned `finish` shows the last state once the caller knows the download succeeded.
local function progress(total, show)
  local received, started = 0, socket.gettime()
  local function rate() return received / math.max(socket.gettime() - started, 1e-6) end
  local function filter(chunk)
    if chunk then
      received = received + #chunk
      show(received, total, rate(), false)
    end
    return chunk
  end
  return filter, function() show(received, total, rate(), true) end
end

local function describe(received, total, rate)
  local text = human(received)
  if total and total > 0 then
    local left = rate > 0 and (total - received) / rate or 0
    text = ("%s of %s (%3d%%)  ETA %s"):format(text, human(total),
                                              math.floor(received * 100 / total), clock(left))
  end
  return ("%s  %s/s"):format(text, human(rate))
end

-- Redrawn in place at most ten times a second, and once more at the end; the first chunk
-- draws nothing, so an answer of one chunk (an error page, most often) never shows. The line
-- stays one column short of the width: a line that fills or passes it would wrap, and every
-- redraw would then start a new line. `clear` takes the line away again.
local function terminal_display()
  local last, width = nil, terminal_width()
  local function show(received, total, rate, done)
    local now = socket.gettime()
    last = last or now
    if done or now - last >= 0.1 then
      last = now
      local text = describe(received, total, rate):sub(1, width - 1)
      io.stderr:write("\r\27[K", text, done and "\n" or "")
    end
  end
  return show, function() io.stderr:write("\r\27[K") end
end

-- One line each time another tenth (or 10 MiB) has arrived, and one at the end.
local function log_display()
  local step, next_mark, shown
  return function(received, total, rate, done)
    step = step or (total and total > 0 and total / 10 or 10 * 1024 * 1024)
    next_mark = next_mark or step
    if received >= next_mark or (done and received ~= shown) then
      io.stderr:write(describe(received, total, rate), "\n")
      shown = received
      while next_mark <= received do next_mark = next_mark + step end
    end
  end
end

-- The length, when a HEAD request tells it (redirects are followed as for the GET).
local function announced_length()
  local ok, code, headers = http.request({ url = url, method = "HEAD" })
  if ok and code == 200 then return tonumber(headers["content-length"]) end
end

local file, why = io.open(path, "wb")
if not file then
  io.stderr:write("download.lua: ", why, "\n")
  os.exit(1)
end
local display, clear
if stderr_is_terminal() then display, clear = terminal_display() else display = log_display() end
local counter, finish = progress(announced_length(), display)
local ok, code, _, status = http.request({
  url = url,
  sink = ltn12.sink.chain(counter, ltn12.sink.file(file)),
})
if not ok or code ~= 200 then
  if clear then clear() end -- what was drawn counted an error page, not the file
  io.stderr:write("download.lua: ", tostring(ok and (status or code) or code), "\n")
  os.remove(path)
  os.exit(1)
end
finish()

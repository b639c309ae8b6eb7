-- download.lua: streams a download to a file, with a progress display on stderr.
--
--   lua5.1 examples/download.lua URL FILE
--
-- The body goes from the socket to the file block by block (memory stays small whatever the
-- size), through a pass-through ltn12 filter that counts bytes and draws the progress: bytes so
-- far, the percentage and time left when the server announced the length, and the rate. On a
-- terminal the line is redrawn in place; otherwise (a log, a pipe) one line is written per 10%,
-- or per 10 MiB when the length is unknown. Exits 1 with the reason when the download fails.
local http = require("socket.http")
local ltn12 = require("ltn12")
local socket = require("socket")

local url, path = arg[1], arg[2]
if not (url and path) then
  io.stderr:write("usage: download.lua URL FILE\n")
  os.exit(2)
end

local function human(bytes)
  local units, i = { "B", "KiB", "MiB", "GiB", "TiB" }, 1
  while bytes >= 1024 and i < #units do bytes, i = bytes / 1024, i + 1 end
  return i == 1 and ("%d %s"):format(bytes, units[i]) or ("%.1f %s"):format(bytes, units[i])
end

local function clock(seconds)
  seconds = math.floor(seconds + 0.5)
  if seconds >= 3600 then
    return ("%d:%02d:%02d"):format(seconds / 3600, seconds % 3600 / 60, seconds % 60)
  end
  return ("%d:%02d"):format(seconds / 60, seconds % 60)
end

-- `test -t 2` runs with our stderr, so it tells whether that is a terminal.
local function stderr_is_terminal()
  local status = os.execute("test -t 2")
  return status == 0 or status == true
end

-- A filter that hands every chunk on unchanged and reports progress through `show`.
local function progress(total, show)
  local received, started = 0, socket.gettime()
  return function(chunk)
    if chunk then
      received = received + #chunk
    end
    local elapsed = math.max(socket.gettime() - started, 1e-6)
    show(received, total, received / elapsed, chunk == nil)
    return chunk
  end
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

-- Redrawn in place at most ten times a second, and once more at the end.
local function terminal_display()
  local last = 0
  return function(received, total, rate, done)
    local now = socket.gettime()
    if done or now - last >= 0.1 then
      last = now
      io.stderr:write("\r\27[K", describe(received, total, rate), done and "\n" or "")
    end
  end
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
local display = stderr_is_terminal() and terminal_display() or log_display()
local ok, code, _, status = http.request({
  url = url,
  sink = ltn12.sink.chain(progress(announced_length(), display), ltn12.sink.file(file)),
})
if not ok or code ~= 200 then
  io.stderr:write("download.lua: ", tostring(ok and (status or code) or code), "\n")
  os.remove(path)
  os.exit(1)
end

-- ftp-mirror.lua: mirrors the files of a remote FTP directory into a local one.
--
--   lua5.1 examples/ftp-mirror.lua ftp://USER:PASSWORD@HOST[:PORT]/DIR LOCALDIR
--
-- One control connection does it all: it lists the directory's names (NLST), asks each one's
-- size (SIZE; a name without a size, such as a subdirectory, is skipped), and downloads in
-- binary mode each file whose local copy is missing or of another size, over passive data
-- connections. A file arrives as NAME.part and is renamed when complete, so an interrupted run
-- never leaves a truncated file that looks mirrored. Names that could leave LOCALDIR ("..",
-- anything with a "/") are skipped. Prints one line per file and a summary; exits 1 with the
-- server's reply when the session fails. LOCALDIR is created (with its parents, `mkdir -p`)
-- before the first file arrives when it does not exist yet.
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")
local socket = require("socket")
local url = require("socket.url")

local address, into = arg[1], arg[2]
if not (address and into) then
  io.stderr:write("usage: ftp-mirror.lua ftp://USER:PASSWORD@HOST[:PORT]/DIR LOCALDIR\n")
  os.exit(2)
end

local function local_size(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local size = file:seek("end")
  file:close()
  return size
end

-- Lua has no mkdir of its own: the shell's, once, with the name quoted for it. Returns true, or
-- nil and the reason.
local function make_directory(path)
  local quoted = "'" .. path:gsub("'", "'\\''") .. "'"
  local status = os.execute("mkdir -p -- " .. quoted)
  if status == 0 or status == true then return true end
  return nil, "cannot create " .. path
end

-- A remote name is only used when it stays a plain name inside LOCALDIR.
local function safe_name(name)
  return name ~= "" and name ~= "." and name ~= ".." and not name:find("[/\\%z]")
end

local parsed = url.parse(address)
if not parsed or parsed.scheme ~= "ftp" or not parsed.host then
  io.stderr:write("ftp-mirror.lua: not an ftp URL: ", address, "\n")
  os.exit(2)
end

local mirror = socket.protect(function()
  local dir = url.unescape((string.gsub(parsed.path or "", "^/", "")))
  local f = ftp.open(parsed.host, tonumber(parsed.port) or 21)
  -- Every step below raises through the object's try on a refusal, which closes it.
  f:greet()
  f:login(parsed.user and url.unescape(parsed.user) or "anonymous",
          parsed.password and url.unescape(parsed.password) or "anonymous@")
  f:type("i")

  local listing = {}
  f:pasv()
  f:receive({ command = "nlst", argument = dir ~= "" and dir or nil,
              sink = ltn12.sink.table(listing) })
  local prefix = dir ~= "" and dir:gsub("/*$", "/") or ""
  local fetched, skipped, made = 0, 0, false
  for line in table.concat(listing):gmatch("[^\r\n]+") do
    local name = line:match("[^/]*$") -- some servers list "dir/name"
    local remote = prefix .. name
    if safe_name(name) then
      f.tp:command("size", remote)
      local code, reply = f.tp:check("2..")
      local size = code and tonumber(reply:match("^%d+%s+(%d+)"))
      local target = into .. "/" .. name
      if not size then
        print("skip " .. name .. " (not a file)")
      elseif local_size(target) == size then
        skipped = skipped + 1
        print("same " .. name)
      else
        local part = target .. ".part"
        if not made then made = f.try(make_directory(into)) end
        local file = f.try(io.open(part, "wb"))
        f:pasv()
        f:receive({ argument = remote, sink = ltn12.sink.file(file) })
        f.try(os.rename(part, target))
        fetched = fetched + 1
        print(("got  %s (%d bytes)"):format(name, size))
      end
    end
  end
  f:quit()
  f:close()
  return fetched, skipped
end)

local fetched, skipped = mirror()
if not fetched then
  io.stderr:write("ftp-mirror.lua: ", tostring(skipped), "\n")
  os.exit(1)
end
print(("%d fetched, %d unchanged"):format(fetched, skipped))

-- File helpers shared by the tests.
local files = {}

-- The whole contents of the file at `path`; raises when it cannot be read.
function files.read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

-- The installed files of the Debian package `package` whose paths match `pattern`, sorted;
-- empty when the package is not installed.
function files.of_package(package, pattern)
  local found = {}
  local list = assert(io.popen("dpkg -L " .. package .. " 2>/dev/null"))
  for path in list:lines() do
    if path:match(pattern) then found[#found + 1] = path end
  end
  list:close()
  table.sort(found)
  return found
end

-- Writes `text` to the file at `path`, replacing what it held; raises when it cannot.
function files.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A new temporary file holding `text`; the caller removes it.
function files.temp(text)
  local path = os.tmpname()
  files.write(path, text)
  return path
end

-- A new empty temporary folder; the caller removes it.
function files.temp_dir()
  local pipe = assert(io.popen("mktemp -d"))
  local dir = pipe:read("*l")
  pipe:close()
  return dir
end

-- Runs a shell command; returns whether it exited with status 0, what it printed on both
-- streams, and its exit status.
function files.run(command)
  local pipe = assert(io.popen("(" .. command .. ') 2>&1; echo "status=$?"'))
  local text = pipe:read("*a")
  pipe:close()
  local output, status = text:match("^(.-)status=(%d+)%s*$")
  return status == "0", output, tonumber(status)
end

return files

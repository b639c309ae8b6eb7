-- File helpers shared by the tests.
local files = {}

-- The whole contents of the file at `path`; raises when it cannot be read.
function files.read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

-- Writes `text` to the file at `path`, replacing what it held; raises when it cannot.
function files.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

return files

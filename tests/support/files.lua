-- File helpers shared by the tests.
local files = {}

-- The whole contents of the file at `path`; raises when it cannot be read.
function files.read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

return files

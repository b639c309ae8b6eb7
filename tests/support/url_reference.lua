-- The dot-segment removal of socket.url as a rescan of the whole path with the removal patterns
-- until nothing changes: slow, but the plainest statement of the result, for the tests and the
-- fuzz target to compare the module's linear pass with.
return function(base_path, relative_path)
  if relative_path:sub(1, 1) == "/" then return relative_path end
  local path = string.gsub(base_path, "[^/]*$", "") .. relative_path
  path = string.gsub(path, "([^/]*%./)", function(s) if s == "./" then return "" end end)
  path = string.gsub(path, "/%.$", "/")
  local reduced
  while reduced ~= path do
    reduced = path
    path = string.gsub(reduced, "([^/]*/%.%./)", function(s)
      if s ~= "../../" then return "" end
    end)
  end
  return (string.gsub(path, "([^/]*/%.%.)$", function(s) if s ~= "../.." then return "" end end))
end

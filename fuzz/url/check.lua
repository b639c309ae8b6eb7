-- Properties of socket.url for one fuzz input (the C++ harness calls the returned function).
-- Nothing here may raise for a string input unless a property fails.
local url = ...

-- The dot-segment removal as a rescan of the whole path with the patterns until nothing
-- changes: slow, so only for short inputs, but the plainest statement of the result.
local function rescanned_path(base_path, relative_path)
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

-- Resolution as the module documents it, over the rescanning merge.
local function reference_absolute(base_url, relative_url)
  local base = url.parse(base_url)
  local relative = url.parse(relative_url)
  if not base then return relative_url end
  if not relative then return base_url end
  if relative.scheme then return relative_url end
  relative.scheme = base.scheme
  if not relative.authority then
    relative.authority = base.authority
    if not relative.path then
      relative.path = base.path
      if not relative.params then
        relative.params = base.params
        if not relative.query then relative.query = base.query end
      end
    else
      relative.path = rescanned_path(base.path or "", relative.path)
    end
  end
  return url.build(relative)
end

local function fail(what, input, got, want)
  error(string.format("%s\n input %q\n got   %q\n want  %q", what, input, tostring(got),
    tostring(want)), 0)
end

return function(input)
  local escaped, count = url.escape(input)
  local _, plain = string.gsub(input, "[^A-Za-z0-9_]", "")
  if count ~= plain then fail("escape count", input, count, plain) end
  if escaped:find("[^A-Za-z0-9_%%]") then fail("escape left a byte", input, escaped, "") end
  local unescaped = url.unescape(escaped)
  if unescaped ~= input then fail("unescape(escape(x))", input, unescaped, input) end
  url.unescape(input)

  -- The input is a base URL and a relative one, split at the first line feed.
  local base, relative = input:match("^([^\n]*)\n(.*)$")
  if not base then base, relative = "http://h/a/b;p?q#f", input end
  for _, text in ipairs({ input, base, relative }) do
    local parsed = url.parse(text)
    if parsed then
      local once = url.build(parsed)
      local reparsed = url.parse(once)
      if reparsed then
        local twice = url.build(reparsed)
        if twice ~= once then fail("build(parse(x)) not stable", text, twice, once) end
      end
    end
    local path = url.build_path(url.parse_path(text))
    local again = url.build_path(url.parse_path(path))
    if again ~= path then fail("build_path(parse_path(x)) not stable", text, again, path) end
    url.build_path(url.parse_path(text), true)
  end

  local resolved = url.absolute(base, relative)
  if #input <= 400 then
    local want = reference_absolute(base, relative)
    if resolved ~= want then fail("absolute", input, resolved, want) end
  end
  local parsed_base = url.parse(base)
  if parsed_base then url.absolute(parsed_base, relative) end
end

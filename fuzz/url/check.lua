-- Properties of socket.url for one fuzz input (the C++ harness calls the returned function).
-- Nothing here may raise for a string input unless a property fails.
-- rescanned_path: the dot-segment removal by rescanning (tests/support/url_reference.lua).
local url, rescanned_path = ...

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

  -- A relative URL of a path alone takes the base's scheme and authority and the merged path.
  local resolved = url.absolute(base, relative)
  local parsed_base, parsed_relative = url.parse(base), url.parse(relative)
  if #input <= 400 and parsed_base and parsed_relative and not parsed_relative.scheme and
      not parsed_relative.authority and parsed_relative.path then
    parsed_relative.scheme, parsed_relative.authority = parsed_base.scheme, parsed_base.authority
    parsed_relative.path = rescanned_path(parsed_base.path or "", parsed_relative.path)
    local want = url.build(parsed_relative)
    if resolved ~= want then fail("absolute", input, resolved, want) end
  end
  if parsed_base then url.absolute(parsed_base, relative) end
end

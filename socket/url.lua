-- socket.url: splitting, joining, escaping and resolving URLs. Strings only, no network code.
--
-- The functions reach one another through the module table (build uses parse_path and
-- build_path, absolute uses parse and build, parse_path uses unescape), so replacing a field
-- changes every function built on it.
local error, pairs, type, tonumber, tostring = error, pairs, type, tonumber, tostring
local string_char, string_find, string_format, string_gsub, string_match, string_sub =
  string.char, string.find, string.format, string.gsub, string.match, string.sub
local table_concat = table.concat

local url = { _VERSION = "URL 1.0.1" }

-- Misuse is raised at the caller of the public function, in the interpreter's own words. Text
-- arguments take numbers too, as the string library does.
local function bad_argument(n, name, expected, value)
  error(string_format("bad argument #%d to '%s' (%s expected, got %s)", n, name, expected,
    type(value)), 3)
end

local function is_text(value)
  local kind = type(value)
  return kind == "string" or kind == "number"
end

-- "%xx" for every byte value, looked up by gsub instead of formatted per byte.
local escapes = {}
for byte = 0, 255 do escapes[string_char(byte)] = string_format("%%%02x", byte) end

-- Every byte but letters, digits and "_" as "%xx"; returns the text and the count replaced.
function url.escape(s)
  if not is_text(s) then bad_argument(1, "escape", "string", s) end
  return string_gsub(s, "([^A-Za-z0-9_])", escapes)
end

local function hex_unescape(hex) return string_char(tonumber(hex, 16)) end

-- Every "%" and two hex digits as its byte; returns the text and the count decoded.
function url.unescape(s)
  if not is_text(s) then bad_argument(1, "unescape", "string", s) end
  return string_gsub(s, "%%(%x%x)", hex_unescape)
end

-- The escapes of a path segment: the segment set ("-_.!~*'():@&=+$,"), like letters, digits
-- and "_", has no entry and so stays as it is.
local segment_escapes = {}
for c, escaped in pairs(escapes) do segment_escapes[c] = escaped end
for c in ("-_.!~*'():@&=+$,"):gmatch(".") do segment_escapes[c] = nil end

local function protect_segment(s)
  return (string_gsub(s, "([^A-Za-z0-9_])", segment_escapes))
end

-- Merges a relative path into the directory of a base path and removes the dot segments,
-- one segment at a time. Every segment followed by "/" is either dropped (".") or pushed on a
-- stack that a ".." pops when its top is not ".." itself; the text after the last "/" (the
-- tail) only takes part at the end. This gives what rescanning the whole path with the removal
-- patterns until nothing changes would give (a "/./" removed, each "x/../" with x other than
-- ".." removed, innermost first; "../../" kept; a final "/." becoming "/"; a final "x/.."
-- removed), in time linear in the length of the path: a redirect location of one long header
-- line must not cost more than reading it did.
local function absolute_path(base_path, relative_path)
  if string_sub(relative_path, 1, 1) == "/" then return relative_path end
  local path = (string_match(base_path, "^.*/") or "") .. relative_path
  local kept, n = {}, 0
  local after_segment = false -- whether a segment other than "." precedes the tail
  local start = 1
  while true do
    local slash = string_find(path, "/", start, true)
    if not slash then break end
    local segment = string_sub(path, start, slash - 1)
    if segment ~= "." then
      after_segment = true
      if segment == ".." and n > 0 and kept[n] ~= ".." then
        kept[n] = nil
        n = n - 1
      else
        n = n + 1
        kept[n] = segment
      end
    end
    start = slash + 1
  end
  local tail = string_sub(path, start)
  if tail == "." and after_segment then
    tail = ""
  elseif tail == ".." and n > 0 and kept[n] ~= ".." then
    kept[n] = nil
    n = n - 1
    tail = ""
  end
  if n == 0 then return tail end
  return table_concat(kept, "/") .. "/" .. tail
end

-- Splits text at the first plain occurrence of mark: the part after it goes to parsed[field],
-- the part before it is returned (text without the mark comes back whole).
local function cut_after(parsed, field, text, mark)
  local at = string_find(text, mark, 1, true)
  if not at then return text end
  parsed[field] = string_sub(text, at + 1)
  return string_sub(text, 1, at - 1)
end

-- Splits text at its last ":": what follows goes to parsed[field], what precedes is returned.
local function cut_last_colon(parsed, field, text)
  local value = string_match(text, ":([^:]*)$")
  if not value then return text end
  parsed[field] = value
  return string_sub(text, 1, #text - #value - 1)
end

-- Splits a URL into its components (none unescaped), over a copy of the optional defaults.
-- Returns the table, or nil and "invalid url" for an empty URL; a URL that is not text at all
-- (nil included) is the caller's mistake and raises. Each step removes what it recognised, so
-- their order decides what a "#", "?" or ";" belongs to. Plain finds and cuts, not
-- substitutions: every request of the protocol clients parses its URL.
function url.parse(text, default)
  if not is_text(text) then bad_argument(1, "parse", "string", text) end
  if default ~= nil and type(default) ~= "table" then
    bad_argument(2, "parse", "table", default)
  end
  local parsed = {}
  if default then
    for k, v in pairs(default) do parsed[k] = v end
  end
  if text == "" then return nil, "invalid url" end
  if type(text) == "number" then text = tostring(text) end
  text = cut_after(parsed, "fragment", text, "#")
  local scheme = string_match(text, "^([%w][%w%+%-%.]*):")
  if scheme then
    parsed.scheme = scheme
    text = string_sub(text, #scheme + 2)
  end
  local authority = string_match(text, "^//([^/]*)")
  if authority then
    parsed.authority = authority
    text = string_sub(text, #authority + 3)
  end
  text = cut_after(parsed, "query", text, "?")
  text = cut_after(parsed, "params", text, ";")
  if text ~= "" then parsed.path = text end
  authority = parsed.authority
  if not authority then return parsed end
  local at = string_find(authority, "@", 1, true)
  if at then
    parsed.userinfo = string_sub(authority, 1, at - 1)
    authority = string_sub(authority, at + 1)
  end
  -- An IPv6 address stands in brackets ("[::1]:8080"); the host is the bare address (brackets
  -- inside brackets hold no address: such a host is read as it stands).
  local bracketed, rest = string_match(authority, "^%[([^%[%]]*)%](.*)$")
  if bracketed and (rest == "" or string_sub(rest, 1, 1) == ":") then
    if rest ~= "" then parsed.port = string_sub(rest, 2) end
    authority = bracketed
  else
    authority = cut_last_colon(parsed, "port", authority)
  end
  if authority ~= "" then parsed.host = authority end
  local userinfo = parsed.userinfo
  if not userinfo then return parsed end
  parsed.user = cut_last_colon(parsed, "password", userinfo)
  return parsed
end

-- Joins a parsed URL again; the path comes out normalised and escaped, the other components
-- as they are.
function url.build(parsed)
  if type(parsed) ~= "table" then bad_argument(1, "build", "table", parsed) end
  local path = url.build_path(url.parse_path(parsed.path or ""))
  local authority = parsed.authority
  if parsed.host then
    authority = parsed.host
    -- An IPv6 address goes back into its brackets (a host that holds brackets of its own was
    -- not one, and goes out as it came in). So does a host whose port holds a colon (only a
    -- bracketed host is followed by one): unbracketed, the last colon would cut it elsewhere.
    local port = parsed.port
    if (string_find(authority, ":", 1, true) or (port and string_find(port, ":", 1, true))) and
        not string_find(authority, "[%[%]]") then
      authority = "[" .. authority .. "]"
    end
    if port then authority = authority .. ":" .. port end
    local userinfo = parsed.userinfo
    if parsed.user then
      userinfo = parsed.user
      if parsed.password then userinfo = userinfo .. ":" .. parsed.password end
    end
    if userinfo then authority = userinfo .. "@" .. authority end
  end
  -- After an authority a path must start with "/": joined bare, "g" on "//host" would name
  -- the host "hostg".
  if authority and path ~= "" and string_sub(path, 1, 1) ~= "/" then path = "/" .. path end
  local parts = { path }
  if parsed.params then parts[#parts + 1] = ";" .. parsed.params end
  if parsed.query then parts[#parts + 1] = "?" .. parsed.query end
  if authority then parts[1] = "//" .. authority .. path end
  if parsed.scheme then parts[1] = parsed.scheme .. ":" .. parts[1] end
  if parsed.fragment then parts[#parts + 1] = "#" .. parsed.fragment end
  return table_concat(parts)
end

-- Resolves relative_url against base_url (a string or a parsed table) and returns a string.
-- A base or a relative URL that is missing (nil) or empty leaves the other one as it is.
function url.absolute(base_url, relative_url)
  if base_url ~= nil and not is_text(base_url) and type(base_url) ~= "table" then
    bad_argument(1, "absolute", "string or table", base_url)
  end
  if relative_url ~= nil and not is_text(relative_url) then
    bad_argument(2, "absolute", "string", relative_url)
  end
  local base
  if type(base_url) == "table" then
    base = base_url
    base_url = url.build(base)
  elseif base_url ~= nil then
    base = url.parse(base_url)
  end
  local relative = relative_url ~= nil and url.parse(relative_url) or nil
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
      relative.path = absolute_path(base.path or "", relative.path)
    end
  end
  return url.build(relative)
end

-- Splits a path into its unescaped segments with the is_absolute and is_directory flags.
function url.parse_path(path)
  if path ~= nil and not is_text(path) then bad_argument(1, "parse_path", "string", path) end
  path = path and tostring(path) or ""
  local parsed, n = {}, 0
  for segment in path:gmatch("([^/]+)") do
    n = n + 1
    parsed[n] = segment
  end
  for i = 1, n do parsed[i] = (url.unescape(parsed[i])) end
  if string_sub(path, 1, 1) == "/" then parsed.is_absolute = 1 end
  if string_sub(path, -1) == "/" then parsed.is_directory = 1 end
  return parsed
end

-- Joins a parsed path; each segment is escaped unless unsafe is true.
function url.build_path(parsed, unsafe)
  if type(parsed) ~= "table" then bad_argument(1, "build_path", "table", parsed) end
  local n = #parsed
  local segments = {}
  for i = 1, n do
    segments[i] = unsafe and parsed[i] or protect_segment(parsed[i])
  end
  local path = table_concat(segments, "/")
  if n > 0 and parsed.is_directory then path = path .. "/" end
  if parsed.is_absolute then path = "/" .. path end
  return path
end

package.loaded["socket.url"] = url
return url

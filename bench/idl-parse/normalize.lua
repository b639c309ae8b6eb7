-- Writes a copy of the omniorb-idl corpus that stays within what our front-end reads: the
-- other tools' pragmas are dropped, comments after #endif removed, #ifdef blocks resolved as a
-- preprocessor without definitions would, and wide characters and strings read as their narrow
-- kinds. Both front-ends then parse the same files; line numbers stay.
--   lua5.1 normalize.lua SOURCE_DIR TARGET_DIR
local source, target = arg[1], arg[2]

-- #ifdef NAME is false here: its lines go, its #else branch stays. Other conditionals (the
-- #ifndef include guards) are left to the front-ends, with their #else and #endif.
local function resolve_ifdefs(text)
  local out, stack = {}, {}
  local skipping = 0  -- open #ifdef blocks currently dropping lines
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    local directive = line:match("^%s*#%s*(%a+)")
    local keep = skipping == 0
    if directive == "ifdef" then
      stack[#stack + 1] = "ifdef"
      skipping = skipping + 1
      keep = false
    elseif directive == "ifndef" or directive == "if" then
      stack[#stack + 1] = "other"
    elseif directive == "else" and stack[#stack] == "ifdef" then
      stack[#stack] = "ifdef-else"
      skipping = skipping - 1
      keep = false
    elseif directive == "endif" then
      local kind = table.remove(stack)
      if kind == "ifdef" then skipping = skipping - 1 end
      if kind ~= "other" then keep = false end
    end
    out[#out + 1] = keep and line or ""
  end
  return table.concat(out, "\n")
end
local pipe = io.popen("cd '" .. source .. "' && find . -name '*.idl' | sort")
for path in pipe:lines() do
  path = path:sub(3)
  local text = assert(io.open(source .. "/" .. path)):read("*a")
  text = ("\n" .. text):gsub("\n[ \t]*#[ \t]*pragma[ \t]+(%w+)[^\n]*", function(word)
    if word ~= "prefix" and word ~= "ID" then return "\n" end
  end):sub(2)
  text = text:gsub("(#[ \t]*endif)[^\n]*", "%1")
  text = resolve_ifdefs(text)
  text = text:gsub("%f[%w_]wchar%f[^%w_]", "char"):gsub("%f[%w_]wstring%f[^%w_]", "string")
  os.execute("mkdir -p '" .. target .. "/" .. (path:match("^(.*)/") or ".") .. "'")
  local out = assert(io.open(target .. "/" .. path, "w"))
  out:write(text)
  out:close()
end
pipe:close()

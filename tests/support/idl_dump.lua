-- Prints a declaration tree of orrery as lines of the form the omniidl back end in
-- tests/support/omniidl_dump writes: KIND, absolute name, repository id, type [, value], tab
-- separated; members, parameters and state members have "-" as their id.
local M = {}

local basic = { valuebase = "ValueBase", TypeCode = "TypeCode", Object = "Object" }

local function type_text(t)
  if type(t) ~= "table" then return "?" end
  local kind = t._type
  if kind == "sequence" then
    local inner = type_text(t.elementtype)
    local bound = tonumber(t.maxlength) or 0
    if bound ~= 0 then return ("sequence<%s,%s>"):format(inner, tostring(t.maxlength)) end
    return ("sequence<%s>"):format(inner)
  elseif kind == "array" then
    local dims, inner = {}, t
    while type(inner) == "table" and inner._type == "array" do
      dims[#dims + 1] = ("[%s]"):format(tostring(inner.length))
      inner = inner.elementtype
    end
    return type_text(inner) .. table.concat(dims)
  elseif (kind == "string" or kind == "wstring") and t.maxlength then
    return ("%s<%s>"):format(kind, tostring(t.maxlength))
  elseif kind == "fixed" and t.digits then
    return ("fixed<%s,%s>"):format(tostring(t.digits), tostring(t.scale))
  elseif basic[kind] then
    return basic[kind]
  elseif t.absolute_name then
    return t.absolute_name
  end
  return kind or "?"
end
M.type_text = type_text

local integer_kinds = {
  short = true, ushort = true, long = true, ulong = true, longlong = true, ulonglong = true,
  octet = true,
}

-- The base kind a constant's type stands for, through typedefs.
local function resolved(t)
  while type(t) == "table" and t._type == "typedef" do t = t.original_type end
  return t
end

-- The text in double quotes, with \\, \" and bytes outside printable ASCII as \ddd.
local function quoted(text)
  return '"' .. text:gsub('[%z\1-\31\127-\255"\\]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return "\\" .. c:byte()
  end) .. '"'
end

-- A wide text (held in UTF-8) quoted as omniidl's back end quotes it: each code point outside
-- printable ASCII as \ddd.
local function quoted_wide(text)
  local out, i = {}, 1
  while i <= #text do
    local b = text:byte(i)
    local length = b < 0x80 and 1 or b < 0xE0 and 2 or b < 0xF0 and 3 or 4
    local code = length == 1 and b or b % (2 ^ (7 - length))
    for k = i + 1, i + length - 1 do code = code * 64 + (text:byte(k) or 0) % 64 end
    local c = string.char(math.min(code, 255))
    if c == '"' or c == "\\" then
      out[#out + 1] = "\\" .. c
    elseif code >= 32 and code < 127 then
      out[#out + 1] = c
    else
      out[#out + 1] = ("\\%d"):format(code)
    end
    i = i + length
  end
  return '"' .. table.concat(out) .. '"'
end

local function const_value(node)
  local t = resolved(node.type)
  local kind = type(t) == "table" and t._type
  local v = node.value
  if kind == "boolean" then return v and "TRUE" or "FALSE" end
  if kind == "string" or kind == "char" then
    return quoted(tostring(v))
  end
  if kind == "wstring" or kind == "wchar" then return quoted_wide(tostring(v)) end
  if integer_kinds[kind] then
    -- a Lua 5.3+ integer prints exactly with %d; %.0f would round it through a double
    if math.type and math.type(v) == "integer" then return ("%d"):format(v) end
    if type(v) == "number" then return ("%.0f"):format(v) end
    return tostring(v)
  end
  if kind == "fixed" then return tostring(v) end  -- the standard mode's exact decimal text
  if kind == "enum" then return tostring(v):match("([^:]+)$") end
  return nil
end

function M.lines(nodes)
  local out = {}
  local function line(...) out[#out + 1] = table.concat({ ... }, "\t") end
  local visit
  local function visit_list(list)
    for _, node in ipairs(list or {}) do visit(node) end
  end
  local function members(node, kind)
    local seen = {}
    for _, m in ipairs(node) do
      if type(m) == "table" and m.name and not m.repID and not seen[m.name] then
        seen[m.name] = true
        line(kind, node.absolute_name .. "::" .. m.name, "-", type_text(m.type))
      end
    end
  end
  -- Natives declared in a scope sit in its list part.
  local function natives(node)
    for _, m in ipairs(node) do
      if type(m) == "table" and m._type == "native" then visit(m) end
    end
  end
  function visit(node)
    if type(node) ~= "table" then return end
    local kind = node._type
    if kind == "module" then
      line("module", node.absolute_name, node.repID)
      natives(node)
      visit_list(node.definitions)
    elseif kind == "interface" then
      local bases = {}
      for _, b in ipairs(node) do
        if type(b) == "table" and b._type ~= "native" then bases[#bases + 1] = type_text(b) end
      end
      line("interface", node.absolute_name, node.repID, table.concat(bases, ","))
      natives(node)
      visit_list(node.definitions)
    elseif kind == "valuetype" or kind == "eventtype" then
      line("valuetype", node.absolute_name, node.repID)
      members(node, "state")
      visit_list(node.definitions)
    elseif kind == "valuebox" then
      line("valuebox", node.absolute_name, node.repID, type_text(node.original_type))
    elseif kind == "struct" or kind == "except" then
      line(kind, node.absolute_name, node.repID)
      visit_list(node.definitions)
      members(node, "member")
    elseif kind == "union" then
      visit_list(node.definitions)
      line("union", node.absolute_name, node.repID, type_text(node.switch))
      members(node, "member")
    elseif kind == "enum" then
      local names = {}
      for i, n in ipairs(node) do names[i] = tostring(n) end
      line("enum", node.absolute_name, node.repID, table.concat(names, ","))
    elseif kind == "typedef" then
      line("typedef", node.absolute_name, node.repID, type_text(node.original_type))
    elseif kind == "const" then
      local value = const_value(node)
      if value then
        line("const", node.absolute_name, node.repID, type_text(node.type), value)
      else
        line("const", node.absolute_name, node.repID, type_text(node.type))
      end
    elseif kind == "native" then
      line("native", node.absolute_name, node.repID)
    elseif kind == "attribute" then
      line("attribute", node.absolute_name, node.repID,
        (node.readonly and "readonly " or "") .. type_text(node.type))
    elseif kind == "operation" then
      line("operation", node.absolute_name, node.repID,
        (node.oneway and "oneway void" or type_text(node.result)))
      local modes = { PARAM_IN = "in", PARAM_OUT = "out", PARAM_INOUT = "inout" }
      for _, p in ipairs(node.parameters or {}) do
        line("param", node.absolute_name .. "::" .. p.name, "-",
          modes[p.mode] .. " " .. type_text(p.type))
      end
    elseif kind == "component" or kind == "home" then
      line(kind, node.absolute_name, node.repID)
      visit_list(node.definitions)
    end
  end
  visit_list(nodes)
  return out
end

return M

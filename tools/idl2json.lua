#!/usr/bin/env lua5.1
-- idl2json: prints the declaration tree of IDL files as JSON, for generators written in any
-- language.
--
--   idl2json [-I dir]... [-D NAME[=VALUE]]... [--standard] [--no-typecode] file.idl...
--
-- The output is one JSON array with an object per file:
-- { "file": ..., "declarations": [...], "unlisted": [...] }.
-- Each node is an object of its fields (keys sorted, so two outputs diff cleanly) and, when the
-- node has a list part, "items" with it. A declared node appears in full once, where its scope
-- lists it; everywhere else (a member's type, a base, an exception raised) it is
-- { "ref": "::absolute::name" }, so the output has no cycles. A declared node that no scope
-- lists (a forward declaration never completed) but something refers to is written in full in
-- "unlisted". Basic types and anonymous sequences and arrays appear inline.
local orrery = require("orrery")

local concat, format, sort = table.concat, string.format, table.sort

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c)
    return escapes[c] or format("\\u%04x", c:byte())
  end) .. '"'
end

-- Integers print as integers; JSON has no infinities or NaN, so those print as strings.
local function json_number(n)
  if n ~= n then return '"nan"' end
  if n == math.huge then return '"inf"' end
  if n == -math.huge then return '"-inf"' end
  if n == math.floor(n) and math.abs(n) < 2 ^ 53 then return format("%d", n) end
  return format("%.17g", n)
end

local function is_declared(node)
  return type(node) == "table" and type(node.absolute_name) == "string"
end

-- A node is written in full where its own scope lists it (or at the top level), once.
local function owned_by(scope, node)
  if not is_declared(node) or type(node.name) ~= "string" then return false end
  if scope == nil then return true end
  return is_declared(scope) and node.absolute_name == scope.absolute_name .. "::" .. node.name
end

local encode

-- A table with no named fields is a list (possibly empty); anything else is a node or record.
local function is_list(value)
  if type(value) ~= "table" then return false end
  for key in pairs(value) do
    if type(key) == "string" then return false end
  end
  return true
end

local function encode_list(list, scope, state, out)
  out[#out + 1] = "["
  for i = 1, #list do
    if i > 1 then out[#out + 1] = "," end
    encode(list[i], scope, state, out, true)
  end
  out[#out + 1] = "]"
end

local function encode_table(node, scope, state, out, listed)
  if is_declared(node) then
    if not (listed and owned_by(scope, node)) or state.written[node] then
      out[#out + 1] = '{"ref":' .. json_string(node.absolute_name) .. "}"
      if not state.written[node] and not state.referenced[node] then
        state.referenced[node] = true
        state.referenced[#state.referenced + 1] = node
      end
      return
    end
    state.written[node] = true
  end
  if state.open[node] then -- an anonymous cycle: nothing a parse builds, but never loop
    out[#out + 1] = '{"ref":"<cycle>"}'
    return
  end
  state.open[node] = true
  local keys = {}
  for key in pairs(node) do
    if type(key) == "string" then keys[#keys + 1] = key end
  end
  sort(keys)
  -- A declared node is the scope of what its lists hold (definitions, factories, the list
  -- part); a record (a member, a parameter) lies in its parent's scope.
  local inner = is_declared(node) and node or scope
  out[#out + 1] = "{"
  for i, key in ipairs(keys) do
    if i > 1 then out[#out + 1] = "," end
    out[#out + 1] = json_string(key) .. ":"
    local value = node[key]
    if is_list(value) then
      encode_list(value, inner, state, out)
    else
      encode(value, inner, state, out, false)
    end
  end
  if #node > 0 then
    out[#out + 1] = (#keys > 0 and "," or "") .. '"items":'
    encode_list(node, inner, state, out)
  end
  out[#out + 1] = "}"
  state.open[node] = nil
end

function encode(value, scope, state, out, listed)
  local kind = type(value)
  if kind == "table" then
    encode_table(value, scope, state, out, listed)
  elseif kind == "string" then
    out[#out + 1] = json_string(value)
  elseif kind == "number" then
    out[#out + 1] = json_number(value)
  elseif kind == "boolean" then
    out[#out + 1] = tostring(value)
  else
    out[#out + 1] = "null"
  end
end

-- The JSON text of the top-level nodes of one parse, and of the declared nodes that no scope
-- lists but something refers to (a forward declaration never completed): the second text is
-- "[]" when there are none.
local function declarations_json(nodes)
  local state = { written = {}, open = {}, referenced = {} }
  local out = {}
  encode_list(nodes, nil, state, out)
  local unlisted = {}
  local i = 1
  while state.referenced[i] do -- writing one may refer to more
    local node = state.referenced[i]
    if not state.written[node] then
      unlisted[#unlisted + 1] = (#unlisted > 0 and "," or "")
      encode_table(node, nil, state, unlisted, true)
    end
    i = i + 1
  end
  return concat(out), "[" .. concat(unlisted) .. "]"
end

local M = { declarations_json = declarations_json }

local args = { ... }
if #args == 0 then
  if arg and arg[0] and arg[0]:match("idl2json[%.lua]*$") then
    io.stderr:write("usage: idl2json [-I dir]... [-D NAME[=VALUE]]... [--standard] " ..
                    "[--no-typecode] file.idl...\n")
    os.exit(2)
  end
  return M
end

local function option_value(i, flag)
  local value = args[i]:sub(#flag + 1)
  if value ~= "" then return value, i end
  if not args[i + 1] then
    io.stderr:write("idl2json: " .. flag .. " needs a value\n")
    os.exit(2)
  end
  return args[i + 1], i + 1
end

local options = { incpath = {} }
local files = {}
local i = 1
while i <= #args do
  local a = args[i]
  if a:sub(1, 2) == "-I" then
    local dir
    dir, i = option_value(i, "-I")
    options.incpath[#options.incpath + 1] = dir
  elseif a:sub(1, 2) == "-D" then
    local definition
    definition, i = option_value(i, "-D")
    local name, value = definition:match("^([^=]+)=(.*)$")
    options.defines = options.defines or {}
    if name then options.defines[name] = value else options.defines[definition] = true end
  elseif a == "--standard" then
    options.standard = true
  elseif a == "--no-typecode" then
    options.notypecode = true
  else
    files[#files + 1] = a
  end
  i = i + 1
end

local out = {}
for _, file in ipairs(files) do
  local file_options = {}
  for k, v in pairs(options) do file_options[k] = v end
  local results = { pcall(orrery.parsefile, file, file_options) }
  if not results[1] or results[2] == nil then
    io.stderr:write("idl2json: " .. tostring(results[results[1] and 3 or 2]) .. "\n")
    os.exit(1)
  end
  table.remove(results, 1)
  local declarations, unlisted = declarations_json(results)
  out[#out + 1] = '{"file":' .. json_string(file) .. ',"declarations":' .. declarations ..
                  ',"unlisted":' .. unlisted .. "}"
end
io.write("[", concat(out, ",\n"), "]\n")

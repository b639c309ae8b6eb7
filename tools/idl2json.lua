#!/usr/bin/env lua5.1
-- idl2json: prints the declaration tree of IDL files as JSON, for generators written in any
-- language.
--
--   idl2json [options] file.idl...     (idl2json --help lists the options)
--
-- Files are read in the front-end's standard mode unless --classic asks for the default
-- mode's rules; "-" reads standard input. Exit status: 0 done, 1 a file that cannot be read or
-- does not parse (nothing is written), 2 a command line that cannot be used.
--
-- The output is one JSON array with an object per file:
-- { "file": ..., "declarations": [...], "unlisted": [...] }.
-- Each node is an object of its fields (keys sorted, so two outputs diff cleanly) and, when the
-- node has a list part, "items" with it. A declared node appears in full once, where its scope
-- lists it; everywhere else (a member's type, a base, an exception raised) it is
-- { "ref": "::absolute::name" }, so the output has no cycles. A declared node that no scope
-- lists (a forward declaration never completed) but something refers to is written in full in
-- "unlisted". Basic types and anonymous sequences and arrays appear inline.

local concat, find, format, sort = table.concat, string.find, string.format, table.sort

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local function json_string(text)
  if not find(text, '[%c"\\]') then return '"' .. text .. '"' end -- most names: nothing to escape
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

-- The same JSON text laid out with two spaces per level, a member or an item per line; empty
-- objects and arrays stay as they are. Only the layout changes: strings are copied unchanged.
local function pretty(text)
  local out, depth, i, n = {}, 0, 1, #text
  local function newline() out[#out + 1] = "\n" .. string.rep("  ", depth) end
  while i <= n do
    local c = text:sub(i, i)
    if c == '"' then
      local j = i + 1
      while true do
        local k = text:find('["\\]', j)
        if text:sub(k, k) == "\\" then j = k + 2 else j = k break end
      end
      out[#out + 1] = text:sub(i, j)
      i = j
    elseif c == "{" or c == "[" then
      local close = c == "{" and "}" or "]"
      if text:sub(i + 1, i + 1) == close then
        out[#out + 1] = c .. close
        i = i + 1
      else
        out[#out + 1] = c
        depth = depth + 1
        newline()
      end
    elseif c == "}" or c == "]" then
      depth = depth - 1
      newline()
      out[#out + 1] = c
    elseif c == "," then
      out[#out + 1] = ","
      newline()
    elseif c == ":" then
      out[#out + 1] = ": "
    elseif c ~= "\n" then
      out[#out + 1] = c
    end
    i = i + 1
  end
  return concat(out)
end
M.pretty = pretty

local args = { ... }
-- run as the command: the script (idl2json.lua) or the native command (idl2json)
local invoked = arg and arg[0]
local run_as_command = invoked and
  (invoked:match("idl2json$") or invoked:match("idl2json%.lua$"))
if #args == 0 and not run_as_command then return M end

local cli = require("orrery.cli")
local USAGE = cli.usage([[
usage: idl2json [options] file.idl...
Prints the declaration tree of each IDL file as JSON: one array, an object per file.
A file named - is read from standard input.
]], "the JSON", "  --pretty          indent the JSON, a member per line\n")

local command = cli.command("idl2json", "idl2json", USAGE)
local fail = command.fail
local indent = false
local options, files, output = command.read(args, { ["--pretty"] = function() indent = true end })

-- The results of one file: the top-level nodes, or it ends the run with status 1.
local function parse_one(file)
  local nodes, message = cli.parse(file, options)
  if not nodes then fail(1, message) end
  return nodes
end

local out = {}
for _, file in ipairs(files) do
  local declarations, unlisted = declarations_json(parse_one(file))
  out[#out + 1] = '{"file":' .. json_string(file) .. ',"declarations":' .. declarations ..
                  ',"unlisted":' .. unlisted .. "}"
end
local text = "[" .. concat(out, ",\n") .. "]"
if indent then text = pretty(text) end

local sink = io.stdout
if output then
  local message
  sink, message = io.open(output, "wb")
  if not sink then fail(1, "cannot open " .. message) end
end
-- Output is buffered: a full disk or a closed pipe shows only when it is flushed.
local written, message = sink:write(text, "\n")
if written then written, message = (output and sink.close or sink.flush)(sink) end
if not written then fail(1, "cannot write " .. (output or "standard output") .. ": " .. tostring(message)) end

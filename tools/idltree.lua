-- idltree: prints the declaration tree of IDL files, one declaration per line, indented by
-- scope, in source order, so that two outputs can be compared with diff.
--
--   lua5.1 tools/idltree.lua [options] file.idl...     (--help lists the options)
--
-- Files are read in the front-end's standard mode (a C-like preprocessor) unless --classic asks
-- for the default mode's rules; "-" reads standard input; -D defines a macro before the first
-- line, as C compilers do. Exit status: 0 done, 1 a file that cannot be read or does not parse
-- (the others are still printed), 2 a command line that cannot be used.
--
-- Loaded with dofile and no arguments it returns { render = function(nodes) -> text }.

local concat, format = table.concat, string.format

-- A type as written in IDL terms: basic types by kind, declarations by absolute name.
local function type_text(t)
  if type(t) ~= "table" then return tostring(t) end
  if t._type == "sequence" then
    local bound = t.maxlength ~= 0 and (", " .. tostring(t.maxlength)) or ""
    return "sequence<" .. type_text(t.elementtype) .. bound .. ">"
  end
  if t._type == "map" then
    local bound = t.maxlength ~= 0 and (", " .. tostring(t.maxlength)) or ""
    return "map<" .. type_text(t.keytype) .. ", " .. type_text(t.elementtype) .. bound .. ">"
  end
  if t._type == "array" then
    local dims, inner = {}, t
    while type(inner) == "table" and inner._type == "array" do
      dims[#dims + 1] = "[" .. tostring(inner.length) .. "]"
      inner = inner.elementtype
    end
    return type_text(inner) .. concat(dims)
  end
  if t.maxlength then return t._type .. "<" .. tostring(t.maxlength) .. ">" end  -- string<N>
  if t.digits then return "fixed<" .. tostring(t.digits) .. "," .. tostring(t.scale) .. ">" end
  return t.absolute_name or t._type or "?"
end

local function names(list, field)
  local out = {}
  for i, item in ipairs(list or {}) do
    local value = field and item[field] or item
    out[i] = type(value) == "table" and (value.absolute_name or value._type) or tostring(value)
  end
  return concat(out, ", ")
end

local function value_text(v)
  if type(v) == "string" then return format("%q", v) end
  if type(v) == "table" then  -- the names of a mask, as @data_representation has them
    local parts = {}
    for i, name in ipairs(v) do parts[i] = tostring(name) end
    return concat(parts, " | ")
  end
  return tostring(v)
end

-- IDL 4 annotations, as a prefix of the line: "@key(value=true) ", parameters sorted by name
-- (those not written hold their defaults); an unknown one with its text as written.
local function annotations(node)
  if type(node) ~= "table" or not node.annotations then return "" end
  local out = {}
  for i, a in ipairs(node.annotations) do
    local args = {}
    if a.text then
      args[1] = a.text
    else
      for name, value in pairs(a.parameters or {}) do args[#args + 1] = name .. "=" .. value_text(value) end
      table.sort(args)
    end
    out[i] = "@" .. (a.scoped_name or a.name) .. (#args > 0 and ("(" .. concat(args, ", ") .. ")") or "")
  end
  return concat(out, " ") .. " "
end

local function flags(node, list)
  local out = {}
  for _, field in ipairs(list) do
    if node[field] then out[#out + 1] = field == "header" and "local" or field end
  end
  return #out > 0 and (concat(out, " ") .. " ") or ""
end

local render_node

local function render_list(nodes, depth, out)
  for _, node in ipairs(nodes or {}) do render_node(node, depth, out) end
end

-- Natives sit in the list part of their scope, apart from its definitions.
local function render_natives(node, depth, out)
  for _, n in ipairs(node) do
    if type(n) == "table" and n._type == "native" then render_node(n, depth, out) end
  end
end

local function params(list)
  local out = {}
  for i, p in ipairs(list or {}) do
    local mode = p.mode and (p.mode:gsub("^PARAM_", ""):lower() .. " ") or ""
    out[i] = mode .. p.name .. ": " .. type_text(p.type)
  end
  return "(" .. concat(out, ", ") .. ")"
end

local function raises(node)
  local parts = {}
  if node.exceptions then parts[#parts + 1] = " raises (" .. names(node.exceptions) .. ")" end
  for _, r in ipairs(node.raises or {}) do
    parts[#parts + 1] = " " .. r.type .. " " .. type_text(r.exception)
  end
  if node.contexts then parts[#parts + 1] = " context (" .. names(node.contexts, "name") .. ")" end
  return concat(parts)
end

local function members(node, depth, out)
  local pad = string.rep("  ", depth)
  for i, m in ipairs(node) do
    if type(m) == "table" and m.name and not m._type then
      local access = m.access and (m.access .. " ") or ""
      local label = ""
      if i == node.default then
        label = "default: "
      elseif m.label ~= nil then
        label = "case " .. value_text(m.label) .. ": "
      end
      out[#out + 1] = pad .. label .. annotations(m) .. access .. m.name .. ": " .. type_text(m.type)
    end
  end
end

-- The bitfields of a bitset (one without a name only takes room) and the values of a bitmask.
local function bits(node, depth, out)
  local pad = string.rep("  ", depth)
  for _, m in ipairs(node) do
    if m.position then
      out[#out + 1] = pad .. annotations(m) .. m.name .. " = bit " .. tostring(m.position)
    else
      local type = m.type and (", " .. type_text(m.type)) or ""
      out[#out + 1] = pad .. annotations(m) .. (m.name or "(unnamed)") .. ": bitfield<" ..
        tostring(m.bits) .. type .. ">"
    end
  end
end

function render_node(node, depth, out)
  local pad = string.rep("  ", depth) .. annotations(node)
  local kind = node._type
  local head = pad .. kind .. " " .. tostring(node.name)
  local id = node.repID and ("  [" .. node.repID .. "]") or ""
  if kind == "module" then
    out[#out + 1] = head .. id
    render_list(node.definitions, depth + 1, out)
    render_natives(node, depth + 1, out)
  elseif kind == "interface" then
    local bases = {}
    for _, b in ipairs(node) do
      if type(b) == "table" and b._type ~= "native" then bases[#bases + 1] = type_text(b) end
    end
    local inherit = #bases > 0 and (" : " .. concat(bases, ", ")) or ""
    out[#out + 1] = pad .. flags(node, { "header", "abstract" }) .. kind .. " " .. node.name .. inherit .. id
    render_list(node.definitions, depth + 1, out)
    render_natives(node, depth + 1, out)
  elseif kind == "bitset" or kind == "bitmask" then
    local base = node.base and (" : " .. type_text(node.base)) or ""
    local bound = node.bit_bound and (" bit_bound " .. tostring(node.bit_bound)) or ""
    out[#out + 1] = head .. base .. bound .. id
    bits(node, depth + 1, out)
  elseif kind == "struct" or kind == "except" then
    local base = node.base and (" : " .. type_text(node.base)) or ""
    local keys = node.keylist and (" keylist (" .. concat(node.keylist, ", ") .. ")") or ""
    out[#out + 1] = head .. base .. keys .. id
    render_list(node.definitions, depth + 1, out)
    members(node, depth + 1, out)
  elseif kind == "union" then
    out[#out + 1] = head .. " switch (" .. type_text(node.switch) .. ")" .. id
    render_list(node.definitions, depth + 1, out)
    members(node, depth + 1, out)
  elseif kind == "enum" then
    local enumerators = {}
    for i, name in ipairs(node) do
      local notes = node.enumerator_annotations and node.enumerator_annotations[name]
      enumerators[i] = annotations({ annotations = notes }) .. tostring(name)
    end
    out[#out + 1] = head .. " { " .. concat(enumerators, ", ") .. " }" .. id
  elseif kind == "typedef" then
    out[#out + 1] = head .. " = " .. type_text(node.original_type) .. id
  elseif kind == "const" then
    out[#out + 1] = head .. ": " .. type_text(node.type) .. " = " .. value_text(node.value) .. id
  elseif kind == "operation" then
    local result = node.oneway and "oneway void" or type_text(node.result)
    out[#out + 1] = head .. params(node.parameters) .. " -> " .. result .. raises(node) .. id
  elseif kind == "attribute" then
    out[#out + 1] = pad .. (node.readonly and "readonly " or "") .. "attribute " .. node.name ..
      ": " .. type_text(node.type) .. raises(node) .. id
  elseif kind == "valuetype" or kind == "eventtype" then
    local inherit = {}
    if node.base_value then inherit[#inherit + 1] = type_text(node.base_value) end
    for _, b in ipairs(node.abstract_base_values or {}) do inherit[#inherit + 1] = type_text(b) end
    local text = #inherit > 0 and (" : " .. (node.truncatable and "truncatable " or "") .. concat(inherit, ", ")) or ""
    if node.supports then text = text .. " supports " .. names(node.supports) end
    out[#out + 1] = pad .. flags(node, { "abstract", "custom" }) .. kind .. " " .. node.name .. text .. id
    render_list(node.definitions, depth + 1, out)
    render_natives(node, depth + 1, out)
    members(node, depth + 1, out)
    for _, f in ipairs(node.initializers or {}) do
      out[#out + 1] = pad .. "  factory " .. f.name .. params(f.members) .. raises(f)
    end
  elseif kind == "valuebox" then
    out[#out + 1] = pad .. flags(node, { "abstract", "custom" }) .. "valuebox " .. node.name ..
      " = " .. type_text(node.original_type) .. id
  elseif kind == "annotation" then  -- an @annotation declaration: its members, their defaults
    out[#out + 1] = head
    render_list(node.definitions, depth + 1, out)
    local inner = string.rep("  ", depth + 1)
    for _, m in ipairs(node) do
      local default = m.default ~= nil and (" default " .. value_text(m.default)) or ""
      out[#out + 1] = inner .. m.name .. ": " .. type_text(m.type) .. default
    end
  elseif kind == "component" then
    local base = node.component_base and (" : " .. type_text(node.component_base)) or ""
    local supports = node.supports and (" supports " .. names(node.supports)) or ""
    out[#out + 1] = head .. base .. supports .. id
    render_list(node.definitions, depth + 1, out)
    for _, port in ipairs(node.declarations or {}) do
      local target = port.interface_type or port.event_type
      out[#out + 1] = pad .. "  " .. port._type .. (port.multiple and " multiple" or "") .. " " ..
        type_text(target) .. " " .. port.name
    end
  elseif kind == "home" then
    local base = node.home_base and (" : " .. type_text(node.home_base)) or ""
    local supports = node.supports and (" supports " .. names(node.supports)) or ""
    local key = node.primarykey and (" primarykey " .. type_text(node.primarykey)) or ""
    out[#out + 1] = head .. base .. supports .. " manages " ..
      type_text(node.manages or node.component) .. key .. id
    render_list(node.definitions, depth + 1, out)
    for _, list in ipairs({ "initializers", "finders" }) do
      for _, f in ipairs(node[list] or {}) do
        out[#out + 1] = pad .. "  " .. f._type .. " " .. f.name .. params(f.members) .. raises(f)
      end
    end
  else
    out[#out + 1] = head .. id
  end
end

local function render(nodes)
  local out = {}
  render_list(nodes, 0, out)
  return concat(out, "\n") .. "\n"
end

local M = { render = render, type_text = type_text }

local args = { ... }
-- run as the command: the script (idltree.lua) or the native command (idltree)
local invoked = arg and arg[0]
local run_as_command = invoked and
  (invoked:match("idltree$") or invoked:match("idltree%.lua$"))
if #args == 0 and not run_as_command then return M end

local cli = require("orrery.cli")
local USAGE = cli.usage([[
usage: idltree.lua [options] file.idl...
Prints the declaration tree of each IDL file, a declaration per line, indented by scope.
A file named - is read from standard input.
]], "the tree")

local command = cli.command("idltree", "idltree.lua", USAGE)
local fail = command.fail
local options, files, output = command.read(args)

-- The tree of one file, or nil and the message.
local function tree_of(file)
  local nodes, message = cli.parse(file, options)
  if not nodes then return nil, message end
  return render(nodes)
end

local sink = io.stdout
if output then
  local message
  sink, message = io.open(output, "wb")
  if not sink then fail(1, "cannot open " .. message) end
end
local status = 0
for _, file in ipairs(files) do
  local text, message = tree_of(file)
  if text then
    if #files > 1 then sink:write("# ", file, "\n") end
    sink:write(text)
  else
    io.stderr:write("idltree: ", message, "\n")
    status = 1
  end
end
-- Output is buffered: a full disk or a closed pipe shows only when it is flushed.
local written, message = (output and sink.close or sink.flush)(sink)
if not written then fail(1, "cannot write " .. (output or "standard output") .. ": " .. tostring(message)) end
os.exit(status)

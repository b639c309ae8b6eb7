-- The IDL 4 mode against ROS 2's own reader, rosidl_parser: ROS 2 interface files (messages,
-- a service, an action, in tests/fixtures/ros2) are turned into .idl by rosidl's translator
-- (msg2idl), both read them, and the structs, members, their types, the constants and their
-- values, the defaults and the annotation texts must agree, line by line
-- (tests/support/rosidl_dump.py writes rosidl_parser's side).
local orrery = require("orrery")
local daemon = require("daemon")

local source = os.getenv("NETWIRE_SOURCE_DIR")
local fixtures = source .. "/tests/fixtures/ros2"
local dumper = source .. "/tests/support/rosidl_dump.py"
local python = "/usr/bin/python3"
local q = daemon.shell_quote

local function run(command)
  local handle = io.popen(command .. " 2>&1; echo \"status=$?\"")
  local text = handle:read("*a")
  handle:close()
  local status = tonumber(text:match("status=(%d+)%s*$"))
  return status == 0, (text:gsub("status=%d+%s*$", ""))
end

local translator = source .. "/tests/support/ros_translate.py"

local function peers_missing()
  if not run(("%s -c 'import rosidl_parser.parser, rosidl_adapter.msg'"):format(python)) then
    return "rosidl_parser and rosidl's translator (Debian packages python3-rosidl, rosidl-tools) are not installed"
  end
end

-- The interface files of `packages` ({ name, folder } each) as .idl under `out`, by rosidl's
-- translator; returns the .idl paths relative to `out` and the count of files it refused.
local function translate(out, packages)
  local specs = {}
  for i, p in ipairs(packages) do specs[i] = q(p[1] .. "=" .. p[2]) end
  local ok, text = run(("%s %s %s %s >/dev/null"):format(python, q(translator), q(out),
                                                        table.concat(specs, " ")))
  assert(ok, text)
  local files, refused = {}, 0
  for line in io.lines(out .. "/translated.txt") do
    local file = line:match("^ok (.*)$")
    if file then files[#files + 1] = file else refused = refused + 1 end
  end
  table.sort(files)
  return files, refused
end

local NAMES = { short = "int16", ushort = "uint16", long = "int32", ulong = "uint32",
                longlong = "int64", ulonglong = "uint64", longdouble = "long double" }

local function type_text(t)
  while t._type == "typedef" do t = t.original_type end
  if t._type == "array" then return type_text(t.elementtype) .. "[" .. t.length .. "]" end
  if t._type == "sequence" then
    local bound = t.maxlength ~= 0 and (", " .. t.maxlength) or ""
    return "sequence<" .. type_text(t.elementtype) .. bound .. ">"
  end
  if (t._type == "string" or t._type == "wstring") and t.maxlength then
    return t._type .. "<" .. t.maxlength .. ">"
  end
  if t.absolute_name then return t.absolute_name:sub(3) end
  return NAMES[t._type] or t._type
end

local TAGS = { integer = "i", float = "f", boolean = "b", string = "s", enumerator = "e" }

local function value_text(value, kind)
  local tag = TAGS[kind] or kind
  if tag == "b" then return "b:" .. tostring(value) end
  if tag == "i" and type(value) == "number" then return ("i:%d"):format(value) end
  if tag == "f" then return ("f:%.17g"):format(value) end
  return tag .. ":" .. (tostring(value):gsub("\\", "\\\\"):gsub("\n", "\\n"))
end

-- The kind of a constant's value by its type.
local function const_kind(t)
  while t._type == "typedef" do t = t.original_type end
  if t._type == "boolean" then return "boolean" end
  if t._type == "string" or t._type == "wstring" then return "string" end
  if t._type == "float" or t._type == "double" or t._type == "longdouble" then return "float" end
  return "integer"
end

-- Parameters equal to a built-in default: rosidl keeps only those written.
local DEFAULTS = { verbatim = { placement = "BEFORE_DECLARATION", language = "*" } }

local function annotation_lines(prefix, node, out, counts)
  for _, a in ipairs(node.annotations or {}) do
    local parts = { prefix, "@" .. a.name }
    local names = {}
    for name in pairs(a.parameters or {}) do names[#names + 1] = name end
    table.sort(names)
    for _, name in ipairs(names) do
      local value = a.parameters[name]
      if not (DEFAULTS[a.name] and DEFAULTS[a.name][name] == value) then
        parts[#parts + 1] = name .. "=" .. value_text(value, a.kinds[name])
      end
    end
    out[#out + 1] = table.concat(parts, " ")
    counts.annotations = counts.annotations + 1
  end
end

-- rosidl_parser builds the request and response of a service, and the goal, result and
-- feedback of an action, anew, without the annotations the .idl gives their structs (the
-- comment at the top of the .srv or .action file): those are left out here.
-- The tree holds what the file includes too; rosidl_parser reads the file alone, whose
-- structs are named after it (X, or X_Request, X_Goal, ... in pkg/srv/X.idl and so on).
local function lines_of(nodes, out, counts, own, in_action)
  for _, node in ipairs(nodes) do
    if node._type == "module" then
      lines_of(node.definitions, out, counts, own,
               in_action or node.name == "action" or node.name == "srv")
    elseif node._type == "struct" and (node.absolute_name == own or
                                       node.absolute_name:sub(1, #own + 1) == own .. "_") then
      local name = node.absolute_name:sub(3)
      out[#out + 1] = "struct " .. name
      counts.structs = counts.structs + 1
      if not in_action then annotation_lines("struct " .. name, node, out, counts) end
      for _, member in ipairs(node) do
        local prefix = ("member %s.%s"):format(name, member.name)
        out[#out + 1] = prefix .. " " .. type_text(member.type)
        counts.members = counts.members + 1
        annotation_lines(prefix, member, out, counts)
      end
      -- the constants of a message, in the module named after it
      for _, scope in ipairs(nodes) do
        if scope._type == "module" and scope.name == node.name .. "_Constants" then
          for _, c in ipairs(scope.definitions) do
            local cname = c.absolute_name:sub(3)
            out[#out + 1] = ("const %s %s = %s"):format(cname, type_text(c.type),
              value_text(c.value, const_kind(c.type)))
            counts.constants = counts.constants + 1
            annotation_lines("const " .. cname, c, out, counts)
          end
        end
      end
    end
  end
end

-- Translates the packages, reads the files of those named in `compared` with both and
-- compares; returns the counts.
local function compare(packages, compared)
  local out = os.tmpname()
  os.remove(out)
  local files, refused = translate(out, packages)
  -- ROS 1's bare `Header` is std_msgs/Header; ROS 2's translator takes it as PACKAGE/Header,
  -- which rosidl_parser reads as a name only: a stand-in of the ROS 2 form lets us read the
  -- files that include it.
  for name in pairs(compared) do
    local path = ("%s/%s/msg/Header.idl"):format(out, name)
    if not io.open(path) and os.rename(out .. "/" .. name .. "/msg", out .. "/" .. name .. "/msg") then
      local f = assert(io.open(path, "w"))
      f:write('#include "builtin_interfaces/msg/Time.idl"\n',
              ("module %s { module msg { struct Header {\n"):format(name),
              "  builtin_interfaces::msg::Time stamp; string frame_id; }; }; };\n")
      f:close()
    end
  end
  -- A file that includes one the translator refused cannot be read whole (rosidl_parser
  -- reads each file alone): it is left out, and counted.
  local selected, unreadable = {}, 0
  for _, file in ipairs(files) do
    if compared[file:match("^[^/]+")] then
      local ok, message = pcall(orrery.prefile, out .. "/" .. file, { idl4 = true, incpath = { out } })
      if ok then
        selected[#selected + 1] = file
      else
        assert(tostring(message):find("%.idl: No such file or directory"), message)
        unreadable = unreadable + 1
      end
    end
  end
  local quoted = {}
  for i, f in ipairs(selected) do quoted[i] = q(f) end
  local ok, theirs = run(("%s %s %s %s"):format(python, q(dumper), q(out), table.concat(quoted, " ")))
  assert(ok, theirs)
  local expected = {}
  for line in theirs:gmatch("[^\n]+") do expected[#expected + 1] = line end

  local ours = {}
  local counts = { files = 0, structs = 0, members = 0, constants = 0, annotations = 0,
                   refused = refused, unreadable = unreadable }
  for _, file in ipairs(selected) do
    ours[#ours + 1] = "file " .. file
    counts.files = counts.files + 1
    local nodes = { orrery.parsefile(out .. "/" .. file, { idl4 = true, incpath = { out } }) }
    assert(nodes[1] ~= nil, file .. ": " .. tostring(nodes[2]))
    local package, kind, base = file:match("^([^/]+)/([^/]+)/(.-)%.idl$")
    lines_of(nodes, ours, counts, ("::%s::%s::%s"):format(package, kind, base))
  end
  run("rm -rf " .. q(out))
  for i = 1, math.max(#ours, #expected) do
    assert.are.equal(expected[i], ours[i], ("line %d (rosidl_parser's, then ours)"):format(i))
  end
  return counts
end

local function report(what, counts)
  print(("\n  rosidl_parser agrees on %s: %d files, %d structs, %d members, %d constants, " ..
         "%d annotations (%d files the translator refused, %d that include one of those)")
    :format(what, counts.files, counts.structs, counts.members, counts.constants,
            counts.annotations, counts.refused, counts.unreadable))
end

describe("the IDL 4 mode against rosidl_parser", function()
  it("reads ROS 2 interface files as rosidl_parser does", function()
    local missing = peers_missing()
    if missing then
      pending(missing)
      return
    end
    local counts = compare({ { "geometry_kit", fixtures .. "/geometry_kit" },
                             { "sensor_kit", fixtures .. "/sensor_kit" } },
                           { geometry_kit = true, sensor_kit = true })
    assert.is_true(counts.files >= 10 and counts.constants >= 15 and counts.annotations >= 30)
    report("the fixtures", counts)
  end)

  it("reads Debian's ROS message packages as rosidl_parser does", function()
    local missing = peers_missing()
    if missing then
      pending(missing)
      return
    end
    local packages, compared = {}, {}
    for _, name in ipairs({ "std_msgs", "geometry_msgs", "sensor_msgs", "nav_msgs",
                            "diagnostic_msgs", "shape_msgs", "trajectory_msgs",
                            "visualization_msgs", "actionlib_msgs", "stereo_msgs" }) do
      local folder = "/usr/share/" .. name
      if os.rename(folder .. "/msg", folder .. "/msg") then
        packages[#packages + 1] = { name, folder }
        compared[name] = true
      end
    end
    if #packages == 0 then
      pending("no ROS message definitions (Debian packages ros-std-msgs, ros-geometry-msgs, ...)")
      return
    end
    -- ROS 1's Header holds a `time`, which ROS 2 has not: the ROS 2 form stands in for it
    packages[#packages + 1] = { "builtin_interfaces", fixtures .. "/builtin_interfaces" }
    packages[#packages + 1] = { "std_msgs", fixtures .. "/std_msgs" }
    local counts = compare(packages, compared)
    assert.is_true(counts.files >= 50, counts.files .. " files")
    report("Debian's ROS messages", counts)
  end)
end)

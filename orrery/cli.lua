-- orrery.cli: the command line that the IDL commands (idl2json, tools/idltree.lua) share: the
-- options that choose how files are read, the list of files, and the reading of one file.
-- Internal to those commands; not a module for applications.
local orrery = require("orrery")

local io, os, pairs, pcall, tostring = io, os, pairs, pcall, tostring
local table_remove = table.remove

local cli = {}

-- The help text of a command: `head` (its usage line and what it does, ending in a line end),
-- then the options command.read reads, `output` saying what -o writes and `own` (the lines of
-- the command's own options, each ending in a line end) after that.
function cli.usage(head, output, own)
  return head .. [[

options:
  -I DIR            search DIR for #include files (after the including file's folder)
  -D NAME[=VALUE]   define a macro before the file is read
  --classic         read with the default mode's rules, not the standard mode
  --standard        the standard mode (the default)
  --idl4            IDL 4 as DDS and ROS 2 write it: annotations, int8 ... uint64, maps,
                    bitsets, bitmasks, struct inheritance (builds on the standard mode)
  --no-typecode     do not declare the implicit CORBA::TypeCode
  -o FILE           write ]] .. output .. [[ to FILE instead of standard output
]] .. (own or "") .. [[
  -h, --help        print this help and exit
  --version         print the version and exit

exit status: 0 done, 1 a file that cannot be read or does not parse, 2 a bad command line
]]
end

-- A command named `name` ("idl2json"), whose help is asked for as `invoked` ("idltree.lua"
-- for a script run by its path) and printed as `usage`.
function cli.command(name, invoked, usage)
  local command = { name = name }

  -- Says what is wrong on standard error, prefixed by the command's name, and ends the
  -- process with `status` (2, a bad command line, also points at the help).
  function command.fail(status, message)
    io.stderr:write(name, ": ", message, "\n")
    if status == 2 then io.stderr:write("Try '", invoked, " --help' for the options.\n") end
    os.exit(status)
  end

  -- Reads the command line `args`: options, then (or among them) the files; "--" ends the
  -- options. `flags` maps options of the command's own (exact words) to a function called
  -- for each. Returns the options for orrery, the files and the -o file (or nil). With no
  -- arguments, --help, --version or a bad command line it ends the process.
  function command.read(args, flags)
    local fail = command.fail
    if #args == 0 then
      io.stderr:write(usage)
      os.exit(2)
    end
    local options = { incpath = {}, standard = true }
    -- An annotation the IDL 4 mode does not know is kept as written, with a warning.
    local idl4_callbacks = {
      warning = function(message) io.stderr:write(name, ": warning: ", message, "\n") end,
    }
    local files, output = {}, nil
    local i = 1
    local function value_of(flag)
      local a = args[i]
      if #a > #flag then return a:sub(#flag + 1) end
      i = i + 1
      if args[i] == nil then fail(2, "option " .. flag .. " needs a value") end
      return args[i]
    end
    local only_files = false
    while i <= #args do
      local a = args[i]
      if only_files or a == "-" or a:sub(1, 1) ~= "-" then
        files[#files + 1] = a
      elseif a == "--" then
        only_files = true
      elseif a == "-h" or a == "--help" then
        io.write(usage)
        os.exit(0)
      elseif a == "--version" then
        io.write(name, " ", orrery.VERSION, "\n")
        os.exit(0)
      elseif a:sub(1, 2) == "-I" then
        options.incpath[#options.incpath + 1] = value_of("-I")
      elseif a:sub(1, 2) == "-D" then
        local definition = value_of("-D")
        local macro, value = definition:match("^([^=]*)=(.*)$")
        macro = macro or definition
        if not macro:match("^[%a_][%w_]*$") then
          fail(2, "invalid macro name '" .. macro .. "' in -D")
        end
        options.defines = options.defines or {}
        options.defines[macro] = value or true
      elseif a:sub(1, 2) == "-o" then
        output = value_of("-o")
      elseif flags and flags[a] then
        flags[a]()
      elseif a == "--classic" then
        options.standard, options.idl4, options.callbacks = false, nil, nil
      elseif a == "--standard" then
        options.standard = true
      elseif a == "--idl4" then
        options.standard, options.idl4, options.callbacks = true, true, idl4_callbacks
      elseif a == "--no-typecode" then
        options.notypecode = true
      else
        fail(2, "unknown option '" .. a .. "'")
      end
      i = i + 1
    end
    if #files == 0 then fail(2, "no input file") end
    return options, files, output
  end

  return command
end

-- What the front-end raises for a file it cannot read is "NAME: reason"; problems of the IDL
-- itself come back with their file and line.
local function cannot_open(message)
  if message:match("^[^\n]-: ") and not message:match("%(line %d+%)") then
    return "cannot open " .. message
  end
  return message
end

-- The top-level nodes of one file ("-": standard input) read with a copy of `options`, as a
-- list; or nil and the message.
function cli.parse(file, options)
  local file_options = {}
  for k, v in pairs(options) do file_options[k] = v end
  local results
  if file == "-" then
    local text = io.stdin:read("*a")
    if not text then return nil, "cannot read standard input" end
    file_options.filename = "<stdin>"
    results = { pcall(orrery.parse, text, file_options) }
  else
    local handle, message = io.open(file, "rb")
    if not handle then return nil, "cannot open " .. message end
    handle:close()
    results = { pcall(orrery.parsefile, file, file_options) }
  end
  if not results[1] then return nil, cannot_open(tostring(results[2])) end
  if results[2] == nil then return nil, tostring(results[3]) end
  table_remove(results, 1)
  return results
end

return cli

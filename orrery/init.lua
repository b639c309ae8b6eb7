-- orrery: reads OMG IDL text or files into a declaration tree.
-- pre/prefile preprocess; parse/parsefile preprocess and then parse. Problems of the input
-- itself come back as nil and a message; misuse, missing files and includes are raised.
local preprocessor = require "orrery.pre"
local parser = require "orrery.sin"

local error, pcall, select, type = error, pcall, select, type
local unpack = table.unpack or unpack

-- The module table is the global orrery: registering orrery.pre made it, with the fields pre,
-- lex and sin; the functions below go into it (pre replaces the submodule's entry).
local orrery = package.loaded.orrery
if type(orrery) ~= "table" then orrery = type(_G.orrery) == "table" and _G.orrery or {} end
package.loaded.orrery, _G.orrery = orrery, orrery
orrery._NAME, orrery._M, orrery._PACKAGE = "orrery", orrery, ""

orrery.VERSION = "1.0.5"

-- The interpreter's stack bounds how many results one call can return (about 8000 under 5.1
-- and LuaJIT): past that, say so and where the whole tree is, instead of "too many results".
local function unpacked(count, ok, ...)
  if not ok then
    error(("%d top-level declarations are more than one call can return: orrery.sin.parse(" ..
           "orrery.pre(idl, options), options) gives the root table"):format(count), 0)
  end
  return ...
end

-- Turns the parser's outcome into the caller's results: the top-level nodes, or nil and the
-- message.
local function results(ok, root)
  if not ok then return nil, root end
  return unpacked(#root, pcall(unpack, root, 1, #root))
end

-- Misuse is raised to the caller, not returned like a problem of the IDL text, and names the
-- function the caller called (level 3: past this check and that function).
local function check_options(name, options, level)
  if options ~= nil and type(options) ~= "table" then
    error(("bad argument #2 to '%s' (table expected, got %s)"):format(name, type(options)),
      level or 3)
  end
end

local function check_arguments(name, count, idl, options)
  local kind = type(idl)
  if kind ~= "string" and kind ~= "number" then
    error(("bad argument #1 to '%s' (string expected, got %s)"):format(name,
      count == 0 and "no value" or kind), 3)
  end
  check_options(name, options, 4)
end

local function check_callbacks(options)
  local callbacks = type(options) == "table" and options.callbacks
  if callbacks and type(callbacks) ~= "table" then
    error("'callbacks' must be a table", 3)
  end
end

-- The preprocessor's errors about options name the line that called orrery: each call below
-- passes the level of that line as the preprocessor counts it (2 for the caller of the function
-- making the call, one more for each function between), and none is a tail call, which would
-- take a function out of the count.

function orrery.pre(...)
  local idl, options = ...
  check_arguments("pre", select("#", ...), idl, options)
  local text = preprocessor.run(idl, options, 2)
  return text
end

-- orrery.prefile's work; `level` names the line of its option errors as error() counts levels
-- from the function calling this one (2: that function's caller).
local function preprocess_file(filename, options, level)
  -- read as #include reads: a regular file, within the output bound
  -- The open error as it stands, as for an include: no position of ours or of the caller's
  -- stands in front of "missing.idl: No such file or directory".
  local text, message = preprocessor.readfile(filename, options, level + 1)
  if not text then error(message, 0) end
  options = options or {}
  options.filename = filename
  text = preprocessor.run(text, options, level + 1)
  return text
end

function orrery.prefile(filename, options)
  if type(filename) ~= "string" then
    error("bad argument #1 to 'prefile' (filename expected, got " .. type(filename) .. ")", 2)
  end
  check_options("prefile", options)
  local text = preprocess_file(filename, options, 2)
  return text
end

function orrery.parse(...)
  local idl, options = ...
  check_arguments("parse", select("#", ...), idl, options)
  check_callbacks(options)
  local text = preprocessor.run(idl, options, 2)
  return results(pcall(parser.parse, text, options))
end

function orrery.parsefile(filename, options)
  if type(filename) ~= "string" then
    error("bad argument #1 to 'parsefile' (filename expected, got " .. type(filename) .. ")", 2)
  end
  check_options("parsefile", options)
  check_callbacks(options)
  local text = preprocess_file(filename, options, 2)
  return results(pcall(parser.parse, text, options))
end

return orrery

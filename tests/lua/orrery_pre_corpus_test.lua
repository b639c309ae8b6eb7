-- Real IDL written by others (Debian's omniorb-idl) in standard mode: every file preprocesses,
-- but for those that include a file the package does not ship, and where omniidl is installed
-- its preprocessor keeps the same text on the same lines of the same files.
local pre = require("orrery.pre")
local read = require("files").read

local root = "/usr/share/idl/omniORB"
local incpath = { root, root .. "/COS" }
local OMNIIDL = "/usr/bin/omniidl"

local missing_iop = "COS/IOP.idl: No such file or directory"
local expected_failures = {
  ["COS/DCE_CIOPSecurity.idl"] = missing_iop,
  ["COS/SECIOP.idl"] = missing_iop,
  ["COS/SSLIOP.idl"] = missing_iop,
}

local function corpus_files() return require("files").of_package("omniorb-idl", "%.idl$") end

-- The text lines of preprocessed output, each as "FILE:LINE: text" with blanks squeezed, and
-- the pragmas the front-end knows; markers place the lines. File names are compared without
-- their directories, since omniidl names included files as it found them.
local function placed_lines(text)
  local lines, pragmas = {}, {}
  local file, line = "?", 1
  for raw in text:gmatch("([^\n]*)\n") do
    local number, name = raw:match('^# (%d+) "([^"]*)"')
    if number then
      file, line = name:match("[^/]*$"), tonumber(number)
    else
      local squeezed = raw:gsub("%s+", " "):gsub("^ ", ""):gsub(" $", "")
      if squeezed:match("^#") then
        if squeezed:match("^# ?pragma (%a+)") then
          local word = squeezed:match("^# ?pragma (%a+)")
          if word == "prefix" or word == "ID" or word == "version" then
            pragmas[#pragmas + 1] = squeezed:gsub("^# ?", "#")
          end
        end
      elseif squeezed ~= "" then
        lines[#lines + 1] = ("%s:%d: %s"):format(file, line, squeezed)
      end
      line = line + 1
    end
  end
  return lines, pragmas
end

local function first_difference(a, b)
  for i = 1, math.max(#a, #b) do
    if a[i] ~= b[i] then return ("%s ~= %s"):format(tostring(a[i]), tostring(b[i])) end
  end
end

describe("the omniorb-idl corpus in standard mode", function()
  local files = corpus_files()
  -- omniidl defines this for its preprocessor; the corpus tests it
  local options = { standard = true, incpath = incpath, defines = { __OMNIIDL__ = true } }

  it("preprocesses every file, but for the listed ones", function()
    assert.are.equal(71, #files)
    local clean = 0
    for _, path in ipairs(files) do
      local name = path:sub(#root + 2)
      options.filename = path
      local ok, err = pcall(pre.run, read(path), options)
      if expected_failures[name] then
        assert.is_false(ok, name)
        assert.matches(expected_failures[name], err, 1, true)
      else
        assert(ok, err)
        clean = clean + 1
      end
    end
    assert.are.equal(68, clean)
  end)

  it("keeps what omniidl's preprocessor keeps, on the same lines", function()
    local handle = io.open(OMNIIDL)
    if not handle then
      pending("omniidl is not installed")
      return
    end
    handle:close()
    for _, path in ipairs(files) do
      if not expected_failures[path:sub(#root + 2)] then
        options.filename = path
        local ours, our_pragmas = placed_lines(pre.run(read(path), options))
        local command = ("%s -E -I%s -I%s %s 2>/dev/null"):format(OMNIIDL, incpath[1], incpath[2], path)
        local pipe = assert(io.popen(command))
        local theirs, their_pragmas = placed_lines(pipe:read("*a"))
        pipe:close()
        assert.is_true(#theirs > 0, path)
        assert.is_nil(first_difference(theirs, ours), path)
        assert.is_nil(first_difference(their_pragmas, our_pragmas), path)
      end
    end
  end)
end)

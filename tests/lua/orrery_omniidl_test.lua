-- The standard mode against omniidl, the IDL compiler Debian ships: for every file of the
-- omniorb-idl corpus that omniidl accepts, the declarations orrery finds (kind, absolute name,
-- repository id, the types of members, parameters, attributes and constants, constant values)
-- must be the ones omniidl reports through the back end in tests/support/omniidl_dump; the files
-- omniidl rejects must be rejected too.
--
-- The parser reads omniidl's own preprocessed text (`omniidl -E`), so that this compares the
-- grammar and its semantics; the whole front end is compared too once the preprocessor reads
-- the conditionals of the standard mode.
local daemon = require("daemon")
local dump = require("idl_dump")
local orrery = require("orrery")
local sin = require("orrery.sin")

local root = "/usr/share/idl/omniORB"
local includes = { root, root .. "/COS" }
local omniidl = "/usr/bin/omniidl"
local backend_dir = os.getenv("NETWIRE_SOURCE_DIR") .. "/tests/support/omniidl_dump"
local q = daemon.shell_quote

local function corpus_files() return require("files").of_package("omniorb-idl", "%.idl$") end

local function include_flags()
  local flags = {}
  for i, dir in ipairs(includes) do flags[i] = "-I" .. q(dir) end
  return table.concat(flags, " ")
end

-- Runs omniidl; returns its output, or nil when it fails (it reports errors with a failing
-- status, or dies on some inputs), and then what it wrote before failing.
local function run_omniidl(arguments)
  local command = ("%s %s %s 2>/dev/null; echo \"status=$?\""):format(omniidl, include_flags(),
    arguments)
  local pipe = io.popen(command)
  local out = pipe:read("*a")
  pipe:close()
  local body, status = out:match("^(.-)status=(%d+)%s*$")
  if status ~= "0" then return nil, body end
  return body, body
end

local function lines_of(text)
  local lines = {}
  for line in text:gmatch("[^\n]+") do lines[#lines + 1] = line end
  return lines
end

-- The lines of `want` that `have` lacks and the ones it has beyond them.
local function difference(want, have)
  local count = {}
  for _, line in ipairs(have) do count[line] = (count[line] or 0) + 1 end
  local missing, extra = {}, {}
  for _, line in ipairs(want) do
    if (count[line] or 0) > 0 then
      count[line] = count[line] - 1
    else
      missing[#missing + 1] = line
    end
  end
  for line, n in pairs(count) do
    for _ = 1, n do extra[#extra + 1] = line end
  end
  table.sort(extra)
  return missing, extra
end

local function describe_difference(name, missing, extra)
  local out = { name .. ":" }
  for i = 1, math.min(#missing, 5) do out[#out + 1] = "  omniidl only: " .. missing[i] end
  for i = 1, math.min(#extra, 5) do out[#out + 1] = "  orrery only:  " .. extra[i] end
  return table.concat(out, "\n")
end

local available = daemon.has_program(omniidl) and #corpus_files() > 0

describe("the standard mode against omniidl", function()
  if not available then
    it("needs omniidl and the omniorb-idl corpus", function()
      pending("omniidl or the omniorb-idl corpus is not installed: nothing to compare with")
    end)
    return
  end

  -- What omniidl says of every corpus file, gathered once.
  local corpus = {}
  for _, path in ipairs(corpus_files()) do
    local declarations = run_omniidl(("-p %s -b declsdump %s"):format(q(backend_dir), q(path)))
    corpus[#corpus + 1] = {
      path = path,
      name = path:sub(#root + 2),
      want = declarations and lines_of(declarations),
      text = run_omniidl("-E " .. q(path)),
    }
  end

  it("finds the declarations omniidl finds in every file it accepts", function()
    local files, agreeing, declarations = 0, 0, 0
    local problems = {}
    for _, file in ipairs(corpus) do
      if file.want then
        files = files + 1
        local ok, result = pcall(sin.parse, file.text, { standard = true })
        if not ok then
          problems[#problems + 1] = file.name .. ": " .. tostring(result)
        else
          local missing, extra = difference(file.want, dump.lines(result))
          declarations = declarations + #file.want - #missing
          if #missing == 0 and #extra == 0 then
            agreeing = agreeing + 1
          else
            problems[#problems + 1] = describe_difference(file.name, missing, extra)
          end
        end
      end
    end
    assert(#problems == 0, table.concat(problems, "\n"))
    assert.are.equal(files, agreeing)
    assert.is_true(files >= 61 and declarations > 10000, ("%d files, %d declarations"):format(files, declarations))
  end)

  -- Hand-written files of what the corpus uses little: constants of every kind, bounded and
  -- wide types, unions, value-type scopes, inherited names. They need no conditionals, so the
  -- whole front end reads them.
  local fixtures = os.getenv("NETWIRE_SOURCE_DIR") .. "/tests/fixtures/idl/standard"

  it("agrees with omniidl on the hand-written files and rejects what it rejects", function()
    local list = io.popen("ls " .. q(fixtures) .. "/*.idl " .. q(fixtures) .. "/reject/*.idl")
    local problems, compared = {}, 0
    for path in list:lines() do
      local want = run_omniidl(("-p %s -b declsdump %s"):format(q(backend_dir), q(path)))
      local r = { orrery.parsefile(path, { standard = true }) }
      local name = path:sub(#fixtures + 2)
      if want == nil then
        assert(path:find("/reject/", 1, true), name .. ": omniidl rejects it")
        if r[1] ~= nil then problems[#problems + 1] = name .. " was accepted" end
      elseif r[1] == nil then
        problems[#problems + 1] = name .. ": " .. tostring(r[2])
      else
        compared = compared + 1
        local missing, extra = difference(lines_of(want), dump.lines(r))
        if #missing > 0 or #extra > 0 then
          problems[#problems + 1] = describe_difference(name, missing, extra)
        end
      end
    end
    list:close()
    assert(#problems == 0, table.concat(problems, "\n"))
    assert.is_true(compared >= 2)
  end)

  -- One-line inputs of tests/fixtures/idl/standard/cases.txt. Where omniidl and orrery part
  -- on purpose, the input is listed here with the reason.
  local known = {
    ["const long long L = -9223372036854775807 - 1;"] =
      "the least long long: omniidl refuses it, though it is in range",
    ["exception E {}; interface I { readonly attribute long a raises (E); };"] =
      "raises on a readonly attribute is IDL 3, which omniidl does not read",
    ["exception E {}; interface I { attribute long a getraises (E) setraises (E); };"] =
      "getraises and setraises are IDL 3",
    ["eventtype E { public long x; };"] = "event types are IDL 3",
    ["module A { typeprefix A \"org\"; interface I {}; };"] = "typeprefix is IDL 3",
    ["const wchar W = L'\\u';"] = "\\u without digits: omniidl warns and reads the letter u",
    ["const wchar W = L'\\ud800';"] =
      "a lone surrogate is no character, and UTF-8, which the tree holds, cannot hold one",
  }

  it("agrees with omniidl on each one-line case", function()
    local dir = os.tmpname()
    os.remove(dir)
    os.execute("mkdir -p " .. q(dir))
    local cases, paths = {}, {}
    for line in io.lines(fixtures .. "/cases.txt") do
      if not line:match("^# ") and line:match("%S") then
        local path = ("%s/%d.idl"):format(dir, #cases + 1)
        local f = assert(io.open(path, "w"))
        f:write((line:gsub("<nl>", "\n")), "\n")
        f:close()
        cases[#cases + 1] = line
        paths[#paths + 1] = path
      end
    end
    -- omniidl stops at the first file it rejects: run it again from the file after that one.
    local accepted, from = {}, 1
    while from <= #paths do
      local list = {}
      for i = from, #paths do list[#list + 1] = q(paths[i]) end
      local all, out = run_omniidl(("-p %s -b declsdump -Wbfiles %s"):format(q(backend_dir),
        table.concat(list, " ")))
      local last = from - 1
      local current
      for line in out:gmatch("[^\n]+") do
        local file = line:match("^#file\t(.*)$")
        if file then
          current = tonumber(file:match("(%d+)%.idl$"))
          accepted[current] = {}
          last = current
        elseif current then
          local lines = accepted[current]
          lines[#lines + 1] = line
        end
      end
      if all then break end
      from = last + 2  -- the file after the last one dumped is the one rejected
    end
    local problems = {}
    for i, line in ipairs(cases) do
      local r = { orrery.parsefile(paths[i], { standard = true }) }
      local want = accepted[i]
      if (want ~= nil) ~= (r[1] ~= nil) and not known[line] then
        problems[#problems + 1] = ("%s: omniidl %s, orrery %s"):format(line,
          want and "accepts" or "rejects", r[1] and "accepts" or ("rejects: " .. tostring(r[2])))
      elseif want and r[1] then
        local missing, extra = difference(want, dump.lines(r))
        if #missing > 0 or #extra > 0 then
          problems[#problems + 1] = describe_difference(line, missing, extra)
        end
      end
      os.remove(paths[i])
    end
    os.remove(dir)
    assert(#problems == 0, table.concat(problems, "\n"))
  end)

  it("rejects the files omniidl rejects", function()
    for _, file in ipairs(corpus) do
      if not file.want and file.text then
        local ok = pcall(sin.parse, file.text, { standard = true })
        assert.is_false(ok, file.name .. " was accepted")
      end
    end
  end)

  it("agrees through its own preprocessor once that reads the standard's conditionals", function()
    local probe = orrery.pre("#ifdef UNDEFINED_NAME\nnative A;\n#else\nnative B;\n#endif\n",
      { standard = true })
    if probe:find("native A", 1, true) then
      pending("the preprocessor keeps both branches of #ifdef: compared on omniidl's text only")
      return
    end
    local problems = {}
    for _, file in ipairs(corpus) do
      -- a missing include is raised, not returned: it counts as a rejection too; omniidl
      -- defines __OMNIIDL__ for the files that test it, and so do we here
      local ok, r = pcall(function()
        return { orrery.parsefile(file.path, { standard = true, incpath = includes,
                                              defines = { __OMNIIDL__ = true } }) }
      end)
      if not ok then r = { nil, r } end
      if file.want then
        if r[1] == nil then
          problems[#problems + 1] = file.name .. ": " .. tostring(r[2])
        else
          local missing, extra = difference(file.want, dump.lines(r))
          if #missing > 0 or #extra > 0 then
            problems[#problems + 1] = describe_difference(file.name, missing, extra)
          end
        end
      elseif r[1] ~= nil then
        problems[#problems + 1] = file.name .. " was accepted"
      end
    end
    assert(#problems == 0, table.concat(problems, "\n"))
  end)
end)

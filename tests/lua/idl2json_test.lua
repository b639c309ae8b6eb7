-- tools/idl2json.lua: the JSON it prints parses, names every declared node once and refers to
-- it everywhere else, for the fixture and for every file of the omniORB corpus that parses.
local orrery = require("orrery")
local daemon = require("daemon")

local source = os.getenv("NETWIRE_SOURCE_DIR")
local interp = os.getenv("NETWIRE_LUA")
local tool = source .. "/tools/idl2json.lua"
local checker = source .. "/tests/support/json_refs.py"
local corpus = "/usr/share/idl/omniORB"

local function read_all(path)
  local f = assert(io.open(path))
  local text = f:read("*a")
  f:close()
  return text
end

-- Runs a command; returns whether it succeeded and its combined output.
local function run(command)
  local out = os.tmpname()
  local status = os.execute(command .. (" >%s 2>&1"):format(daemon.shell_quote(out)))
  local text = read_all(out)
  os.remove(out)
  return status == 0 or status == true, text
end

local function idl2json(args)
  local json = os.tmpname()
  local ok, text = run(("%s %s %s"):format(daemon.shell_quote(interp),
                                          daemon.shell_quote(tool), args))
  local f = assert(io.open(json, "w"))
  f:write(text)
  f:close()
  return ok, text, json
end

local function check_json(path)
  return run(("%s %s %s"):format(daemon.python, daemon.shell_quote(checker),
                                 daemon.shell_quote(path)))
end

describe("idl2json", function()
  it("writes each declared node once and refers to it elsewhere", function()
    local ok, text, json = idl2json(daemon.shell_quote(source .. "/tests/fixtures/idl/tree/sample.idl"))
    assert.is_true(ok, text)
    local valid, report = check_json(json)
    os.remove(json)
    assert.is_true(valid, report)
    assert.matches('^%[{"file":"[^"]*sample%.idl","declarations":%[{', text)
    assert.matches('{"ref":"::', text)
  end)

  it("escapes strings and writes integers as integers", function()
    local idl = os.tmpname()
    local f = assert(io.open(idl, "w"))
    f:write('const string S = "a\\"b\\\\c\\n";\nconst long L = 42;\nconst double D = 0.5;\n')
    f:close()
    local ok, text = idl2json(daemon.shell_quote(idl))
    os.remove(idl)
    assert.is_true(ok, text)
    assert.matches([["a\"b\\c\n"]], text, 1, true)
    assert.matches('"value":42[,}]', text)
    assert.matches('"value":0.5[,}]', text)
  end)

  it("fails with the parse error and status 1", function()
    local idl = os.tmpname()
    local f = assert(io.open(idl, "w"))
    f:write("module M {\n  struct S { long a; long A; };\n};\n")
    f:close()
    local ok, text = idl2json(daemon.shell_quote(idl))
    os.remove(idl)
    assert.is_false(ok)
    assert.matches("^idl2json: .*%(line 2%)", text)
  end)

  it("prints every corpus file that parses as valid JSON", function()
    local listing = io.popen(("find %s -name '*.idl' 2>/dev/null | sort"):format(corpus))
    local files = {}
    for file in listing:lines() do files[#files + 1] = file end
    listing:close()
    if #files == 0 then
      pending("the omniORB IDL corpus (Debian package omniorb-idl) is not installed")
      return
    end
    -- in the standard mode, as omniidl reads them (it defines __OMNIIDL__)
    local include = ("--standard -D __OMNIIDL__ -I %s -I %s/COS"):format(corpus, corpus)
    local options = { standard = true, defines = { __OMNIIDL__ = true } }
    local parsed = 0
    for _, file in ipairs(files) do
      options.incpath = { corpus, corpus .. "/COS" }
      local results = { pcall(orrery.parsefile, file, options) }
      if results[1] and results[2] ~= nil then
        parsed = parsed + 1
        local ok, text, json = idl2json(include .. " " .. daemon.shell_quote(file))
        assert.is_true(ok, file .. ": " .. text)
        local valid, report = check_json(json)
        os.remove(json)
        assert.is_true(valid, file .. ": " .. report)
      end
    end
    assert.is_true(parsed >= 61, parsed .. " corpus files parse")
  end)
end)

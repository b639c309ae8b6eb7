-- tools/idltree.lua: the printed tree of a fixture stays what was reviewed, under either
-- interpreter, and errors go to stderr with a failing status.
local source = os.getenv("NETWIRE_SOURCE_DIR")
local interp = os.getenv("NETWIRE_LUA")
local tool = source .. "/tools/idltree.lua"
local fixtures = source .. "/tests/fixtures/idl/tree/"

local function run(args)
  local out = os.tmpname()
  local ok = os.execute(("%q %q %s >%q 2>&1"):format(interp, tool, args, out))
  local f = io.open(out)
  local text = f:read("*a")
  f:close()
  os.remove(out)
  return ok == 0 or ok == true, text
end

-- A temporary file holding `text`; the caller removes it.
local function temp_file(text)
  local path = os.tmpname()
  local f = io.open(path, "w")
  f:write(text)
  f:close()
  return path
end

describe("idltree", function()
  it("prints the reviewed tree of the fixture", function()
    local ok, text = run(("%q"):format(fixtures .. "sample.idl"))
    assert.is_true(ok)
    local expected = io.open(fixtures .. "sample.tree"):read("*a")
    assert.are.equal(expected, text)
  end)

  it("reads the standard form with --standard", function()
    local file = os.tmpname()
    local f = io.open(file, "w")
    f:write("typedef string<5> S;\ntypedef fixed<5, 2> F;\n")
    f:close()
    local ok, text = run(("--standard %q"):format(file))
    local plain_ok = run(("%q"):format(file))
    os.remove(file)
    assert.is_true(ok, text)
    assert.matches("S = string<5>", text, 1, true)
    assert.matches("F = fixed<5,2>", text, 1, true)
    assert.is_false(plain_ok)
  end)

  it("reports a parse error and fails", function()
    local bad = temp_file("module M {\n  struct S { long a; long A; };\n};\n")
    local ok, text = run(("%q"):format(bad))
    os.remove(bad)
    assert.is_false(ok)
    assert.matches("%(line 2%):Scope:'::M::S': collide%.", text)
  end)

  it("reads in standard mode with macros from the command line", function()
    local file = temp_file("#if defined(WITH) && N == 3\ntypedef long T;\n#else\n" ..
      "#error not defined\n#endif\n")
    local ok, text = run(("--standard -D WITH -DN=3 %q"):format(file))
    assert.is_true(ok, text)
    assert.are.equal("typedef T = long  [IDL:T:1.0]\n", text)
    ok, text = run(("--standard -DN=3 %q"):format(file))
    assert.is_false(ok)
    assert.matches("%(line 4%): #error not defined", text)
    os.remove(file)
  end)
end)

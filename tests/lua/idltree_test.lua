-- tools/idltree.lua: the printed tree of a fixture stays what was reviewed, under either
-- interpreter, and errors go to stderr with a failing status.
local source = os.getenv("NETWIRE_SOURCE_DIR")
local interp = os.getenv("NETWIRE_LUA")
local tool = source .. "/tools/idltree.lua"
-- The command under test: the script under the interpreter, or with NETWIRE_NATIVE_COMMANDS set
-- the native executable of the build (tests/CMakeLists.txt runs this file so once more).
local command = os.getenv("NETWIRE_NATIVE_COMMANDS") and
                ("%q"):format(os.getenv("NETWIRE_BUILD_DIR") .. "/bin/idltree") or
                ("%q %q"):format(interp, tool)
local fixtures = source .. "/tests/fixtures/idl/tree/"

local files = require("files")
local temp_file = files.temp

-- Whether the tool succeeded, what it printed (both streams) and its exit status.
local function run(args) return files.run(command .. " " .. args) end

describe("idltree", function()
  it("prints the reviewed tree of the fixture", function()
    local ok, text = run(("--classic %q"):format(fixtures .. "sample.idl"))
    assert.is_true(ok)
    local expected = io.open(fixtures .. "sample.tree"):read("*a")
    assert.are.equal(expected, text)
  end)

  it("reads the standard form by default, the default mode's with --classic", function()
    local file = temp_file("typedef string<5> S;\ntypedef fixed<5, 2> F;\n")
    for _, flags in ipairs({ "", "--standard" }) do
      local ok, text = run(("%s %q"):format(flags, file))
      assert.is_true(ok, text)
      assert.matches("S = string<5>", text, 1, true)
      assert.matches("F = fixed<5,2>", text, 1, true)
    end
    assert.is_false((run(("--classic %q"):format(file))))
    os.remove(file)
  end)

  it("reports a parse error and fails", function()
    local bad = temp_file("module M {\n  struct S { long a; long A; };\n};\n")
    local ok, text = run(("--classic %q"):format(bad))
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

  it("prints an @annotation declaration with its members and defaults (--idl4)", function()
    local file = temp_file("@annotation Tag { enum K { P, Q }; K k default Q; long n default 2; any a; };\n")
    local ok, text = run(("--idl4 %q"):format(file))
    os.remove(file)
    assert.is_true(ok, text)
    assert.are.equal('annotation Tag\n  enum K { P, Q }  [IDL:Tag/K:1.0]\n  k: ::Tag::K default "Q"\n' ..
      "  n: long default 2\n  a: any\n", text)
  end)

  it("is a command: help, version, standard input, -o, and exit status 0, 1 or 2", function()
    local good = temp_file("module M { const long L = 3; };\n")
    local out = os.tmpname()
    local cases = {
      { "--help", 0, "^usage: idltree%.lua %[options%] file%.idl" },
      { "-h", 0, "--classic" },
      { "--version", 0, "^idltree %d+%.%d+%.%d+\n$" },
      { "--frob " .. good, 2, "^idltree: unknown option '%-%-frob'\nTry " },
      { "", 2, "^usage: " },
      { "-I", 2, "option %-I needs a value" },
      { "/nonexistent/x.idl", 1, "^idltree: cannot open /nonexistent/x%.idl: No such file or directory\n$" },
      { "/tmp", 1, "^idltree: cannot open /tmp: Is a directory\n$" },
      { "- < " .. good, 0, "^module M  %[IDL:M:1%.0%]\n  const L: long = 3" },
      { ("-o %q %q"):format(out, good), 0, "^$" },
      { "-D= " .. good, 2, "^idltree: invalid macro name '' in %-D\nTry " },
      { "-D 1X " .. good, 2, "^idltree: invalid macro name '1X' in %-D\nTry " },
      { "-o /dev/full " .. good, 1, "^idltree: cannot write /dev/full: No space left on device\n$" },
    }
    for _, c in ipairs(cases) do
      local _, text, code = run(c[1])
      assert.are.equal(c[2], code, c[1] .. ": " .. text)
      assert.matches(c[3], text, nil, false, c[1])
    end
    assert.matches("^module M", files.read(out))
    -- standard output that cannot take the tree fails the run as a file would
    local _, text, code = files.run(("{ %s %q >/dev/full; }"):format(command, good))
    assert.are.equal(1, code, text)
    assert.are.equal("idltree: cannot write standard output: No space left on device\n", text)
    os.remove(out)
    os.remove(good)
  end)
end)

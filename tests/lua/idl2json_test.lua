-- tools/idl2json.lua: the JSON it prints parses, names every declared node once and refers to
-- it everywhere else, for the fixture and for every file of the omniORB corpus that parses.
local orrery = require("orrery")
local daemon = require("daemon")
local files = require("files")

local source = os.getenv("NETWIRE_SOURCE_DIR")
local interp = os.getenv("NETWIRE_LUA")
local tool = source .. "/tools/idl2json.lua"
-- The command under test: the script under the interpreter, or with NETWIRE_NATIVE_COMMANDS set
-- the native executable of the build (tests/CMakeLists.txt runs this file so once more).
local command = os.getenv("NETWIRE_NATIVE_COMMANDS") and
                daemon.shell_quote(os.getenv("NETWIRE_BUILD_DIR") .. "/bin/idl2json") or
                daemon.shell_quote(interp) .. " " .. daemon.shell_quote(tool)
local checker = source .. "/tests/support/json_refs.py"
local corpus = "/usr/share/idl/omniORB"

local read_all, run, temp_file = files.read, files.run, files.temp

local function idl2json(args)
  local json = os.tmpname()
  local ok, text, code = run(command .. " " .. args)
  local f = assert(io.open(json, "w"))
  f:write(text)
  f:close()
  return ok, text, json, code
end

local function check_json(path)
  return run(("%s %s %s"):format(daemon.python, daemon.shell_quote(checker),
                                 daemon.shell_quote(path)))
end

describe("idl2json", function()
  it("writes each declared node once and refers to it elsewhere", function()
    local ok, text, json = idl2json("--classic " ..
      daemon.shell_quote(source .. "/tests/fixtures/idl/tree/sample.idl"))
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
    local paths = {}
    for file in listing:lines() do paths[#paths + 1] = file end
    listing:close()
    if #paths == 0 then
      pending("the omniORB IDL corpus (Debian package omniorb-idl) is not installed")
      return
    end
    -- in the standard mode, as omniidl reads them (it defines __OMNIIDL__)
    local include = ("--standard -D __OMNIIDL__ -I %s -I %s/COS"):format(corpus, corpus)
    local options = { standard = true, defines = { __OMNIIDL__ = true } }
    local parsed = 0
    for _, file in ipairs(paths) do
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

  it("reads the standard mode by default, the default mode's rules with --classic", function()
    local idl = temp_file("#if 1\ntypedef wchar W;\n#endif\n")
    local ok, text = idl2json(daemon.shell_quote(idl))
    assert.is_true(ok, text)
    assert.matches('"_type":"wchar"', text, 1, true)
    local _, classic, _, code = idl2json("--classic " .. daemon.shell_quote(idl))
    os.remove(idl)
    assert.are.equal(1, code, classic)
    assert.matches("^idl2json: ", classic)
  end)

  it("carries IDL 4 annotations, maps, bitsets and bitmasks with --idl4, warning of unknown ones", function()
    local idl = temp_file(table.concat({
      "module M { @annotation Tag { long level default 2; };",
      "  @bit_bound(8) bitmask Flags { A, @position(3) B };",
      "  bitset Bits { bitfield<3> x; bitfield<2>; };",
      "  @topic @foo(1) struct S { @key @Tag uint64 id; map<string, int8> m; Flags f; Bits b; };",
      "  struct D : S { long more; };",
      "};" }, "\n") .. "\n")
    local json = os.tmpname()
    local ok, warnings, echoed = idl2json("--idl4 -o " .. daemon.shell_quote(json) .. " " .. daemon.shell_quote(idl))
    os.remove(idl)
    os.remove(echoed)
    assert.is_true(ok, warnings)
    assert.matches("^idl2json: warning: [^\n]*unknown annotation @foo, kept as written\n$", warnings)
    local valid, report = check_json(json)
    local text = read_all(json)
    os.remove(json)
    assert.is_true(valid, report)
    assert.matches('"annotations":[{"kinds":{"value":"boolean"},"name":"key","parameters":{"value":true}},' ..
      '{"kinds":{"level":"integer"},"name":"Tag","parameters":{"level":2},"scoped_name":"::M::Tag"}]', text, 1, true)
    assert.matches('{"_type":"annotation","absolute_name":"::M::Tag","definitions":[],"name":"Tag",' ..
      '"items":[{"default":2,"name":"level","type":{"_type":"long"}}]}', text, 1, true)
    assert.matches('{"name":"foo","text":"1"}', text, 1, true)
    assert.matches('"type":{"_type":"map","elementtype":{"_type":"int8"},"keytype":{"_type":"string"},"maxlength":0}', text, 1, true)
    assert.matches('"items":[{"name":"A","position":0},{"annotations":', text, 1, true)
    assert.matches('"items":[{"bits":3,"name":"x"},{"bits":2}]', text, 1, true)
    assert.matches('"base":{"ref":"::M::S"}', text, 1, true)
  end)

  it("is a command: help, version, standard input, -o, --pretty, exit status 0, 1 or 2", function()
    local good = temp_file("module M { const long L = 3; };\n")
    local quoted = daemon.shell_quote(good)
    local out = os.tmpname()
    local cases = {
      { "--help", 0, "^usage: idl2json %[options%] file%.idl" },
      { "-h", 0, "%-%-pretty" },
      { "--version", 0, "^idl2json %d+%.%d+%.%d+\n$" },
      { "--frob " .. quoted, 2, "^idl2json: unknown option '%-%-frob'\nTry 'idl2json %-%-help'" },
      { "", 2, "^usage: idl2json" },
      { "--pretty", 2, "^idl2json: no input file\n" },
      { "-o", 2, "^idl2json: option %-o needs a value\n" },
      { "/nonexistent/x.idl", 1, "^idl2json: cannot open /nonexistent/x%.idl: No such file or directory\n$" },
      { "/tmp", 1, "^idl2json: cannot open /tmp: Is a directory\n$" },
      { "/dev/zero", 1, "^idl2json: cannot open /dev/zero: not a regular file\n$" },
      { "- < " .. quoted, 0, '^%[{"file":"%-","declarations":%[{"_type":"module"' },
      { "-o " .. daemon.shell_quote(out) .. " " .. quoted, 0, "^$" },
      { "-o /nonexistent/out.json " .. quoted, 1, "^idl2json: cannot open /nonexistent/out%.json: No such file or directory\n$" },
      { "--pretty " .. quoted, 0, '^%[\n  {\n    "file": "[^"]+",\n    "declarations": %[\n' },
      { "-D= " .. quoted, 2, "^idl2json: invalid macro name '' in %-D\nTry " },
      { "-D 1X=2 " .. quoted, 2, "^idl2json: invalid macro name '1X' in %-D\nTry " },
      { "-o /dev/full " .. quoted, 1, "^idl2json: cannot write /dev/full: No space left on device\n$" },
    }
    for _, c in ipairs(cases) do
      local _, text, _, code = idl2json(c[1])
      assert.are.equal(c[2], code, c[1] .. ": " .. text)
      assert.matches(c[3], text, nil, false, c[1])
      assert.is_nil(text:find("%.lua:%d+:"), c[1] .. ": " .. text)  -- no internal locations
    end
    assert.matches('^%[{"file":', read_all(out))
    -- standard output that cannot take the text fails the run as a file would
    local _, text, code = run("{ " .. command .. " " .. quoted .. " >/dev/full; }")
    assert.are.equal(1, code, text)
    assert.are.equal("idl2json: cannot write standard output: No space left on device\n", text)
    os.remove(out)
    os.remove(good)
  end)

  it("lays out the same JSON with --pretty", function()
    local fixture = daemon.shell_quote(source .. "/tests/fixtures/idl/tree/sample.idl")
    local _, compact = idl2json("--classic " .. fixture)
    local ok, text, json = idl2json("--classic --pretty " .. fixture)
    assert.is_true(ok, text)
    local valid, report = check_json(json)
    os.remove(json)
    assert.is_true(valid, report)
    assert.is_true(select(2, text:gsub("\n", "")) > 100)
    -- the same text without the layout: strings keep their blanks, nothing else has any
    local function squeeze(s)
      return (s:gsub('("[^"\\]*")', function(q) return q:gsub("[ \n]", "\0") end):gsub("[ \n]", ""))
    end
    assert.are.equal(squeeze(compact), squeeze(text))
  end)
end)

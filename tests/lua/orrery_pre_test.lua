-- orrery.pre: directives, line markers, macro replacement and include search.
local pre = require("orrery.pre")

local read = require("files").read

describe("orrery.pre module", function()
  it("registers under its dotted name", function()
    assert.are.equal(pre, package.loaded["orrery.pre"])
    assert.are.equal(pre, orrery.pre)
    assert.are.equal("function", type(pre.run))
  end)
end)

describe("orrery.pre.run", function()
  it("starts with the marker of the top file and keeps every line", function()
    local cases = {
      { "", { filename = "a.idl" }, '# 1 "a.idl"\n\n' },
      { "x", nil, '# 1 ""\nx\n' },
      { "a\nb\n", {}, '# 1 ""\na\nb\n\n' },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], pre.run(c[1], c[2]))
    end
  end)

  it("leaves every directive's line, empty, so the lines after it keep their numbers", function()
    local out = pre.run("#define N 10\n#define M\n#ifndef Q\n#endif\nx\n")
    assert.are.equal('# 1 ""\n\n\n\n\nx\n\n', out)
  end)

  it("passes other directives on in the normalised form", function()
    local cases = {
      { '#  pragma   prefix "p"', '#pragma prefix "p"\n' },
      { '#pragma ID A::B "x"', '#pragma ID A::B "x"\n' },
      { "  #\tifdef  X  Y  tail", "#ifdef X Y  tail\n" },
      -- one argument: the trailing blank stays, and so does the line
      { "#pragma once\nnext", "#pragma once \nnext\n" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal('# 1 ""\n' .. c[2], pre.run(c[1]))
    end
  end)

  it("leaves a comment on a directive line to the lexer, whole", function()
    local cases = {
      { "#endif /* G */\nx", "/* G */\nx\n" },
      { "#ifndef G // guard\nx", "// guard\nx\n" },
      { "#define N /* none */\n N;", "/* none */\n ;\n" }, -- N is defined, as ""
      { "#ifndef G /* a comment\n   over two lines */", "/* a comment\n   over two lines */\n" },
      { "#pragma prefix /* later */", "#pragma prefix /* later */\n" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal('# 1 ""\n' .. c[2], pre.run(c[1]), c[1])
    end
    local out = pre.run('#include "d.idl" // the type\n', { incpath = { "fixtures/idl/incdir" } })
    assert.matches('# 2 "" 2\n// the type\n', out, 1, true)
  end)

  it("skips an #ifndef block whose macro is defined, up to the first #endif", function()
    -- the skipped lines stay as empty lines, so "kept" is still on line 7 and "end" on 9
    local src = "#define G\n#ifndef G\ndropped\n#ifndef H\nalso\n#endif\nkept\n#endif\nend"
    assert.are.equal('# 1 ""\n\n\n\n\n\n\nkept\n\nend\n', pre.run(src))
    -- a macro defined as "" counts as defined; an undefined one keeps the block
    assert.are.equal('# 1 ""\n\nin\n\n', pre.run("#ifndef U\nin\n#endif"))
  end)

  it("replaces macro names only between separators, without overlap", function()
    local defs = "#define N 10\n#define PAIR_X 7\n"
    local cases = {
      { "long a[N];", "long a[10];" },
      { "N at the start", "N at the start" },
      { " N N ", " 10 N " },
      { " N, N ", " 10, 10 " },
      { " NN N1 _N_ ", " NN N1 _10_ " },
      { " PAIR_X;", " 7;" },
      { " N", " 10" }, -- the line feed after it is a separator
    }
    for _, c in ipairs(cases) do
      assert.are.equal('# 1 ""\n\n\n' .. c[2] .. "\n", pre.run(defs .. c[1]))
    end
  end)

  it("takes the first defined of the names that stand at one place", function()
    -- "A" and "A_B" both stand before " x" in " A_B x"; "_" separates, so "A" stands too.
    local cases = {
      { "#define A 1\n#define A_B 2\n", " A_B x", " 1_B x" },
      { "#define A_B 2\n#define A 1\n", " A_B x", " 2 x" },
      { "#define A-B 3\n#define A 1\n", " A-B A-C", " 3 1-C" },
      { "#define A.B 4\n#define Z 0\n", " A.B A.BC A.B.", " 4 A.BC 4." },
    }
    for _, c in ipairs(cases) do
      assert.are.equal('# 1 ""\n\n\n' .. c[3] .. "\n", pre.run(c[1] .. c[2]), c[2])
    end
  end)

  it("replaces in time linear in the text, however many names share a beginning", function()
    local defs = {}
    for i = 1, 40000 do defs[i] = "#define M_" .. i .. " x\n" end
    local text = table.concat(defs) .. " " .. string.rep("M_7 M_ ", 20000)
    local started = os.clock()
    local out = pre.run(text)
    assert.is_true(os.clock() - started < 1)
    assert.are.equal(20000, select(2, out:gsub(" x ", "")))
  end)

  it("uses the latest definition of a macro", function()
    assert.are.equal('# 1 ""\n\n x\n\n y\n', pre.run("#define V x\n V\n#define V y\n V"))
  end)

  it("raises on options of the wrong type", function()
    local cases = {
      { { filename = 1 }, "Invalid filename" },
      { { incpath = "dir" }, "'incpath' must be a table" },
      { { incpath = { {} } }, "'incpath' entry 1 is not a string" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(pre.run, "", c[1])
      assert.is_false(ok)
      assert.are.equal(c[2], err)
    end
  end)

  it("blames a wrong option on the caller", function()
    local ok, err = pcall(function() local out = pre.run("", { filename = {} }); return out end)
    assert.is_false(ok)
    assert.matches("orrery_pre_test.lua:%d+: Invalid filename$", err)
  end)
end)

describe("orrery.pre includes", function()
  local top = "fixtures/idl/sub/a.idl"
  local options = { filename = top, incpath = { "fixtures/idl/incdir" } }

  it("frames each include with markers and applies guards, the home directory first", function()
    local want = table.concat({
      '# 1 "fixtures/idl/sub/a.idl"',
      "// a file in a subfolder: its sibling, a guarded header twice, the include path",
      '# 1 "fixtures/idl/sub/b.idl" 1', -- every line of b.idl stays a line: the directives' empty
      "",
      "",
      "",
      "struct B { long b; };",
      "",
      "",
      '# 3 "fixtures/idl/sub/a.idl" 2',
      '# 1 "fixtures/idl/sub/b.idl" 1', -- the second time the guard empties the text's lines
      "",
      "",
      "",
      "",
      "",
      "",
      '# 4 "fixtures/idl/sub/a.idl" 2',
      '# 1 "fixtures/idl/incdir/c.idl" 1', -- found through the include path
      '# 1 "fixtures/idl/incdir/d.idl" 1',
      "typedef long D;",
      "",
      '# 2 "fixtures/idl/incdir/c.idl" 2', -- back in the including file
      "interface C {};",
      "",
      '# 5 "fixtures/idl/sub/a.idl" 2',
      '# 1 "fixtures/idl/sub/shadow.idl" 1', -- the home directory wins
      "const long SHADOW = 1; // the home directory wins over the include path",
      "",
      '# 6 "fixtures/idl/sub/a.idl" 2',
      "module A { const long X = 5; };", -- a macro from the included file
      "",
      "",
    }, "\n")
    assert.are.equal(want, pre.run(read(top), options))
  end)

  it("does not change the options table", function()
    pre.run(read(top), options)
    assert.are.same({ filename = top, incpath = { "fixtures/idl/incdir" } }, options)
  end)

  it("replaces macros in the included text again as part of the including line", function()
    -- a name at the start of an included line follows a line feed there, so it is replaced
    local out = pre.run('#define typedef T\n#include "d.idl"', { incpath = { "fixtures/idl/incdir" } })
    assert.matches("\nT long D;\n", out)
  end)

  it("raises the open error of the last candidate for an include found nowhere", function()
    local cases = {
      { {}, "missing.idl: No such file or directory" },
      { { filename = "dir/a.idl", incpath = { "fixtures", "fixtures/idl" } },
        "fixtures/idl/missing.idl: No such file or directory" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(pre.run, 'x\n#include "missing.idl"\n', c[1])
      assert.is_false(ok)
      assert.are.equal(c[2], err)
    end
  end)

  it("opens no file for a name holding a zero byte, which the system would cut short", function()
    -- "sub\0x" must not open the directory sub, nor "sub/a.idl\0x" the file sub/a.idl
    for _, name in ipairs({ "sub\0x", "sub/a.idl\0x" }) do
      local ok, err = pcall(pre.run, '#include "' .. name .. '"',
                            { filename = "fixtures/idl/top.idl" })
      assert.is_false(ok)
      assert.are.equal("fixtures/idl/" .. name .. ": No such file or directory", err)
    end
  end)

  it("raises when the file found cannot be read, rather than including nothing", function()
    -- a directory opens like a file; reading it is what fails
    local ok, err = pcall(pre.run, '#include "sub"', { filename = "fixtures/idl/top.idl" })
    assert.is_false(ok)
    assert.are.equal("fixtures/idl/sub: Is a directory", err)
  end)

  it("stops a file that includes itself instead of recursing without end", function()
    local ok, err = pcall(pre.run, '#include "self.idl"', { incpath = { "fixtures/idl/incdir" } })
    assert.is_false(ok)
    assert.are.equal("fixtures/idl/incdir/self.idl: includes nested too deeply", err)
  end)
end)

describe("orrery.pre files and bounds", function()
  local dir
  -- loaded on first use: loading orrery turns the global orrery.pre into its function
  local orrery = setmetatable({}, { __index = function(_, k) return require("orrery")[k] end })

  setup(function()
    dir = os.tmpname()
    os.remove(dir)
    local status = os.execute("mkdir " .. dir .. " && mkfifo " .. dir .. "/fifo.idl")
    assert(status == 0 or status == true)
  end)

  teardown(function()
    os.remove(dir .. "/fifo.idl")
    os.remove(dir)
  end)

  it("refuses what is not a regular file, without blocking or reading it", function()
    -- a FIFO with no writer would block an open that waits
    for _, path in ipairs({ "/dev/zero", "/dev/null", dir .. "/fifo.idl" }) do
      local refused = path .. ": not a regular file"
      for _, standard in ipairs({ false, true }) do
        local ok, err = pcall(pre.run, '#include "' .. path .. '"', { standard = standard })
        assert.is_false(ok)
        assert.are.equal((standard and "(line 1): " or "") .. refused, err)
      end
      assert.are.same({ nil, refused }, { pre.readfile(path) })
    end
  end)

  it("lets prefile and parsefile refuse such a file too, as a raised error", function()
    for _, f in ipairs({ orrery.prefile, orrery.parsefile }) do
      local ok, err = pcall(f, "/dev/zero")
      assert.is_false(ok)
      assert.matches("/dev/zero: not a regular file$", err)
    end
    assert.are.same({ nil, "missing.idl: No such file or directory" }, { pre.readfile("missing.idl") })
    assert.are.equal(read("fixtures/idl/incdir/d.idl"), pre.readfile("fixtures/idl/incdir/d.idl"))
  end)

  it("bounds the output of a run by maxoutput, in both modes", function()
    local body = string.rep("x", 10000)
    local hostile = "#define M " .. body .. "\n" .. string.rep(" M", 20000)
    for _, standard in ipairs({ false, true }) do
      local ok, err = pcall(pre.run, hostile, { standard = standard })
      assert.is_false(ok)
      assert.are.equal("(line 2): preprocessed text longer than maxoutput (67108864 bytes)", err)
      -- the bound is exact: the output may fill it, not pass it
      local exact = #pre.run("a\nb", { standard = standard })
      assert.are.equal(exact, #pre.run("a\nb", { standard = standard, maxoutput = exact }))
      ok, err = pcall(pre.run, "a\nb", { standard = standard, maxoutput = exact - 1 })
      assert.is_false(ok)
      assert.matches("preprocessed text longer than maxoutput %(" .. (exact - 1) .. " bytes%)$", err)
    end
  end)

  it("bounds the text an include brings in and the files it reads", function()
    local options = { incpath = { "fixtures/idl/incdir" }, maxoutput = 40 }
    local ok, err = pcall(pre.run, '#include "c.idl"', options)
    assert.is_false(ok)
    assert.matches("preprocessed text longer than maxoutput %(40 bytes%)$", err)
    options.maxoutput = 10
    ok, err = pcall(pre.run, '#include "c.idl"', options)
    assert.is_false(ok)
    assert.are.equal("fixtures/idl/incdir/c.idl: file longer than maxoutput", err)
    assert.are.same({ nil, "fixtures/idl/incdir/c.idl: file longer than maxoutput" },
      { pre.readfile("fixtures/idl/incdir/c.idl", { maxoutput = 10 }) })
  end)

  it("raises on a maxoutput or defines of the wrong kind", function()
    local cases = {
      { { maxoutput = 0 }, "'maxoutput' must be a positive number" },
      { { maxoutput = "100" }, "'maxoutput' must be a positive number" },
      { { maxoutput = 0 / 0 }, "'maxoutput' must be a positive number" },
      { { defines = "X" }, "'defines' must be a table" },
      { { defines = { "X" } }, "'defines' key number is not a macro name" },
      { { defines = { ["F(x)"] = "x" } }, "'defines' key F(x) is not a macro name" },
      { { defines = { ["1X"] = true } }, "'defines' key 1X is not a macro name" },
      { { defines = { X = {} } }, "'defines' value of X must be a string or a boolean" },
    }
    for _, c in ipairs(cases) do
      for _, f in ipairs({ pre.run, orrery.pre, orrery.parse }) do
        local ok, err = pcall(f, "native N;", c[1])
        assert.is_false(ok)
        assert.are.equal(c[2], (err:gsub("^[^:]*:%d+: ", "")))
      end
    end
    assert.are.equal(1, select("#", pre.run("x", { maxoutput = math.huge })))
  end)

  it("defines the caller's macros first, in both modes", function()
    local defines = { N = "10", ON = true, OFF = false, F = 1.5, E = "" }
    local cases = {
      { false, " N ON OFF F E;", " 10 1 OFF 1.5 ;\n" },
      { true, "N ON OFF F E;", "10 1 OFF 1.5 ;\n" },
    }
    for _, c in ipairs(cases) do
      local out = pre.run(c[2], { standard = c[1], defines = defines })
      assert.are.equal('# 1 ""\n' .. c[3], out:gsub("\n\n$", "\n"))
    end
  end)
end)

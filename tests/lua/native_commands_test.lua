-- The native idl2json and idltree (cmake/NativeCommands.cmake) against their scripts under
-- lua5.1: the same standard output, standard error and exit status for every command line.
local files = require("files")

local source = os.getenv("NETWIRE_SOURCE_DIR")
local build = os.getenv("NETWIRE_BUILD_DIR")
local fixtures = source .. "/tests/fixtures/idl/tree/"

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

-- Standard output, standard error and the exit status of a shell command line.
local function outcome(command_line)
  local out, err = os.tmpname(), os.tmpname()
  local pipe = assert(io.popen(("%s >%q 2>%q; echo $?"):format(command_line, out, err)))
  local status = tonumber(pipe:read("*a"))
  pipe:close()
  local result = { stdout = files.read(out), stderr = files.read(err), status = status }
  os.remove(out)
  os.remove(err)
  return result
end

describe("native commands", function()
  if not exists(build .. "/bin/idl2json") then
    pending("this build has no native commands (no static Lua 5.1)")
    return
  end

  local good = ("%q"):format(fixtures .. "sample.idl")
  local broken = files.temp("module M {\n  struct S { long a; long a; };\n};\n")
  local annotated = files.temp("@foo struct P { @key long id; @range(min = 0, max = 9) short v; };\n")
  local idl4 = files.temp("struct B { int8 a; };\nstruct D : B { map<string, uint64> m; };\n" ..
                          "bitmask Bits { @position(3) B3, B4 };\n")
  local cases = {
    "", "-h", "--help", "--version", "--frobnicate " .. good, "-o", "-D= " .. good,
    "--classic " .. good, good, "--pretty " .. good, "--idl4 " .. ("%q"):format(idl4),
    "--idl4 " .. ("%q"):format(annotated), ("%q"):format(annotated),
    ("%q"):format(broken), good .. " " .. ("%q"):format(broken),
    "/nonexistent/x.idl", "/tmp", "/dev/zero", "- <" .. good, "-o /dev/full " .. good,
    "-o /nonexistent/out.json " .. good, "-I " .. ("%q"):format(fixtures) .. " -D X=1 " .. good,
  }

  for _, tool in ipairs({ "idl2json", "idltree" }) do
    it("runs " .. tool .. " as its script does", function()
      local script = ("lua5.1 %q"):format(source .. "/tools/" .. tool .. ".lua")
      local native = ("%q"):format(build .. "/bin/" .. tool)
      for _, args in ipairs(cases) do
        local want = outcome(script .. " " .. args)
        local got = outcome(native .. " " .. args)
        assert.are.same(want, got, tool .. " " .. args)
      end
      -- a closed standard output as well
      local want = outcome("{ " .. script .. " " .. good .. " >/dev/full; }")
      local got = outcome("{ " .. native .. " " .. good .. " >/dev/full; }")
      assert.are.same(want, got)
    end)
  end

  for _, path in ipairs({ broken, annotated, idl4 }) do os.remove(path) end
end)

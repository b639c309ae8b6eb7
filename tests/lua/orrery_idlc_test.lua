-- The IDL 4 mode against Cyclone DDS's idlc on acceptance: for each input both accept or
-- both refuse it, except where a row says why they differ (`idlc =` what idlc does then).
local orrery = require("orrery")
local daemon = require("daemon")

local q = daemon.shell_quote

local function idlc_accepts(file, out)
  return os.execute(("idlc -Wno-implicit-extensibility -o %s %s >/dev/null 2>&1")
    :format(q(out), q(file)))
end

local ROWS = {
  { "struct S { int8 a; uint8 b; int16 c; uint16 d; int32 e; uint32 f; int64 g; uint64 h; };" },
  { "const int8 C = 127; const uint64 U = 18446744073709551615;" },
  { "const int8 C = 128;" },
  { "const uint8 C = -1;" },
  { "union U switch (int8) { case 1: long a; }; union V switch (octet) { case 1: long a; };" },
  { "struct B { long a; }; struct D : B { long b; };" },
  { "struct B { long a; }; struct D : B { long a; };" },
  { "union U switch (long) { case 1: long a; }; struct D : U { long b; };" },
  { "struct S {};" },
  { "bitmask M { A, B };" },
  { "@bit_bound(8) bitmask M { @position(7) A, B };" },
  { "@bit_bound(8) bitmask M { A, @position(0) B };" },
  { "struct S { @key long a; @id(3) long b; @optional long c; };" },
  { "struct S { @id(1) long a; @id(1) long b; };" },
  { "struct S { @id(1) long a, b; };" },
  { "struct S { @key(val = TRUE) long a; };" },
  { "struct S { @range(min = 0) long a; };" },
  { "struct S { @range(min = 0, max = 9) long a; };" },
  { 'struct S { @id("x") long a; };' },
  { "struct S { @key any a; };" },
  { "struct S { @key @optional long a; };" },
  { "struct S { @default(TRUE) long a; };" },
  { 'struct S { @default(5) long a; @unit("m") double d; @verbatim(language = "c", text = "x") long v; };' },
  { "@extensibility(MUTABLE) struct S { long a; }; @final struct T { long a; };" },
  { "@extensibility(FLEXIBLE) struct S { long a; };" },
  { "@appendable @mutable struct S { long a; };" },
  { "@topic @nested(FALSE) @data_representation(XCDR2) struct S { @external long a; };" },
  { "enum E { @default_literal A, B };" },
  { "@foo struct S { long a; };" },
  { "@annotation A { long x default 3; }; struct S { @A(x = 4) long a; @A long b; };" },
  { "@annotation A { long x; }; struct S { @A long a; };" },
  { "@annotation A { long x; }; struct S { @A(y = 1) long a; };" },
  { "struct S { long a; };\n#pragma keylist S a\n" },
  { "struct S { long a; };\n#pragma keylist S b\n" },
  -- where they differ
  { "struct S { map<string, long> m; };", idlc = false, why = "this idlc reads no maps" },
  { "bitset B { bitfield<3> a; };", idlc = false, why = "this idlc reads no bitsets" },
  { "struct S { @key sequence<long> a; };", idlc = false,
    why = "idlc: 'Using sequence type as part of the key is currently unsupported'" },
  { "@foo(1, 2) struct S { long a; };", idlc = false,
    why = "idlc skips an unknown annotation only without parameters; the standard lets it be kept" },
  { "module M { @annotation A { long x default 1; }; }; struct S { @M::A long b; };", idlc = false,
    why = "idlc looks @M::A up as '::A'" },
  { "struct Int8 { int8 data; }; struct String { string data; }; module M { const int8 INT8 = 1; };",
    idlc = false, why = "ROS 2's names: idlc refuses names that differ from keywords only in case" },
  { "interface I { @oneway void f(@key in long x); };", idlc = false, why = "idlc reads no interfaces" },
  { "struct S { @value(3) long a; };", idlc = false,
    why = "idlc checks where a built-in annotation stands (@value belongs to enumerators); we check its parameters" },
  { "@range(min = 0, max = 9) struct S { long a; };", idlc = false,
    why = "idlc checks where a built-in annotation stands (@range belongs to members)" },
}

describe("the IDL 4 mode against idlc", function()
  it("accepts and refuses what idlc does, but for the differences explained", function()
    if not os.execute("command -v idlc >/dev/null 2>&1") then
      pending("idlc (Debian package cyclonedds-tools) is not installed")
      return
    end
    local dir = os.tmpname()
    os.remove(dir)
    assert(os.execute("mkdir -p " .. q(dir)))
    local file = dir .. "/case.idl"
    local agreed, differing = 0, 0
    for _, row in ipairs(ROWS) do
      local f = assert(io.open(file, "w"))
      f:write(row[1], "\n")
      f:close()
      local ours = orrery.parse(row[1], { idl4 = true }) ~= nil
      local theirs = idlc_accepts(file, dir)
      theirs = theirs == true or theirs == 0
      local expected = ours
      if row.idlc ~= nil then expected = row.idlc end
      assert.are.equal(expected, theirs, ("%s: idlc %s it%s"):format(row[1],
        theirs and "accepts" or "refuses", row.why and (" (" .. row.why .. ")") or ""))
      if row.why then
        assert.are_not.equal(ours, theirs, row[1] .. ": no longer a difference")
        differing = differing + 1
      else
        agreed = agreed + 1
      end
    end
    os.execute("rm -rf " .. q(dir))
    print(("\n  idlc agrees on %d inputs, differs as explained on %d"):format(agreed, differing))
  end)
end)

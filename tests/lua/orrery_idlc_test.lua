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
  { "@annotation A { const long N = 3; long x default N; }; @annotation B { typedef long T; T x default 3; }; struct S { @A @B long a; };" },
  { "@annotation A { long x; }; struct A { long x; }; @annotation C { const long N = 3; }; const long N = 4;" },
  { "@annotation A { long x; long x; };" },
  { "@annotation A { sequence<long> x; };" },
  { "@annotation A { octet x default 3; }; @A(x = 300) struct S { long a; };" },
  { "struct S { long a; };\n#pragma keylist S a\n" },
  { "struct S { long a; };\n#pragma keylist S b\n" },
  -- an enum's values and bit bound
  { "@bit_bound(1) enum E { A, B }; @bit_bound(2) enum F { @value(2) C, D }; enum G { @value(5) H, @value(1) I, J };" },
  { "@bit_bound(1) enum E { A, B, C };" },
  { "@bit_bound(8) enum E { @value(256) A };" },
  { "enum E { @value(-1) A };" },
  { "enum E { @value(1) A, @value(0) B, C };" },
  { 'enum E { @value("x") A };' },
  { "@bit_bound(0) enum E { A };" },
  { "@bit_bound(33) enum E { A };" },
  { "@bit_bound(32) enum E { A }; @bit_bound(64) bitmask M { B };" },
  { "@bit_bound(65) bitmask M { A };" },
  { "@mutable enum E { A };" },
  { "@extensibility(MUTABLE) bitmask M { A };" },
  -- where the built-in annotations stand
  { "@autoid module M { struct S { long a; }; }; @data_representation(XCDR2) @nested @topic union U switch (long) { case 1: @id(1) @unit(\"m\") @range(min = 0, max = 3) long a; };" },
  { "@final bitmask M { @position(1) A }; @appendable @bit_bound(8) enum E { @default_literal @value(2) X, Y };" },
  { "@mutable struct S { @try_construct(TRIM) string<3> a; @must_understand @key long k; };" },
  { "struct S { @must_understand long k; };" },
  { "@verbatim(text = \"x\") const long C = 1; @verbatim(text = \"t\") typedef long T;" },
  { "@verbatim(text = \"x\") typedef long A, B[2]; struct S { sequence<long, 5> a; A b; B c; };" },
  { "struct S { @id(1) @id(2) long a; };" },
  { "struct S { @unit(\"m\") @unit(\"s\") long a; };" },
  { "struct S { @default(1) @default(1) @key @key long a; };" },
  { "@key struct S { long a; };" },
  { "union U switch (long) { case 1: @id(1) @hashid long a; };" },
  { "union U switch (long) { case 1: @key long a; };" },
  { "@optional struct S { long a; };" },
  { "union U switch (long) { case 1: @default(1) long a; };" },
  { "union U switch (long) { case 1: @must_understand long a; };" },
  { "@id(1) struct S { long a; };" },
  { "enum E { @id(1) A };" },
  { "struct S { @autoid long a; };" },
  { "@range(min = 0, max = 3) typedef long T;" },
  { "@range(min = 0, max = 9) struct S { long a; };" },
  { "@unit(\"m\") typedef long T;" },
  { "struct S { @value(3) long a; };" },
  { "enum E { @position(1) A };" },
  { "bitmask M { @value(1) A };" },
  { "@default_literal enum E { A };" },
  { "@bit_bound(8) struct S { long a; };" },
  { "struct S { @final long a; };" },
  { "@nested module M { struct S { long a; }; };" },
  { "@topic enum E { A };" },
  { "@data_representation(XCDR2) enum E { A };" },
  { "@try_construct(TRIM) struct S { string<3> a; };" },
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
  { "interface I { @oneway void f(@verbatim(text = \"x\") in long x); };", idlc = false, why = "idlc reads no interfaces" },
  { "struct S { sequence<@external long> a; };", idlc = false,
    why = "idlc reads no annotation inside a template argument" },
  { '@verbatim(text = "a") @verbatim(text = "b") struct S { long a; };', idlc = false,
    why = "idlc refuses a second @verbatim of another text; an element may carry several texts (one per placement, say)" },
  { "union U switch (@key long) { case 1: long a; };", idlc = false,
    why = "idlc reads a key discriminator but refuses it: 'Using union type as part of the key is currently unsupported'" },
  { "union U switch (@optional long) { case 1: long a; };" },
  { "bitmask M { A }; enum E { A };", idlc = false,
    why = "idlc declares a bitmask's values beside it, as an enum's; they are declared inside it here (::M::A)" },
  { "@external struct S { long a; };", idlc = true,
    why = "idlc lets @external stand anywhere; the standard places it on members and template arguments" },
  { "struct S { @service @oneway @ami long a; };", idlc = true,
    why = "idlc, which reads no interfaces, lets @service, @oneway and @ami stand anywhere" },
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

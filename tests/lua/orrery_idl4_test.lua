-- The IDL 4 mode (option idl4): sized integers, ROS 2's names, struct inheritance, empty
-- structs, maps, annotations (built in, declared and unknown), bitsets, bitmasks and
-- #pragma keylist, each accepted with its tree or refused with its message. Each row: the
-- input, then either the field path (dots between the keys) of the last top-level node (or of
-- the one named by `at`) and the value expected there, or `error =` a text the message must
-- hold.
local orrery = require("orrery")

local function pack(...) return { n = select("#", ...), ... } end

local function find(nodes, absolute_name)
  for _, node in ipairs(nodes) do
    if type(node) == "table" then
      if node.absolute_name == absolute_name then return node end
      local inner = node.definitions and find(node.definitions, absolute_name)
      if inner then return inner end
    end
  end
end

local function parse4(idl, options)
  options = options or {}
  options.idl4 = true
  return pack(orrery.parse(idl, options))
end

local function check_rows(rows)
  for _, row in ipairs(rows) do
    local r = parse4(row[1])
    if row.error then
      assert(r[1] == nil, row[1] .. " was accepted")
      assert(r[2]:find(row.error, 1, true), row[1] .. " gave: " .. tostring(r[2]))
    else
      assert(r[1] ~= nil, row[1] .. ": " .. tostring(r[2]))
      local node = row.at and find(r, row.at) or r[r.n]
      for key in row[2]:gmatch("[^.]+") do
        assert(type(node) == "table", row[1] .. ": no " .. row[2])
        node = node[tonumber(key) or key]
      end
      assert.are.same(row[3], node, row[1])
    end
  end
end

describe("the IDL 4 mode's words", function()
  it("are names in the other modes, as before", function()
    for _, options in ipairs({ {}, { standard = true } }) do
      local r = pack(orrery.parse("typedef long int8; struct map { int8 bitset; };", options))
      assert(r[1] ~= nil, r[2])
      assert.are.equal("bitset", r[2][1].name)
      local nodes, message = orrery.parse("@key struct S { long a; };", options)
      assert.is_nil(nodes)
      assert(message:find("encountered '@'", 1, true), message)
    end
  end)

  it("are keywords in the IDL 4 mode, spelled exactly so", function()
    check_rows({
      { "struct map { long a; };", error = "<identifier> expected, encountered 'map'" },
      { "const int8 bitmask = 1;", error = "<identifier> expected, encountered 'bitmask'" },
      -- ROS 2 names its types and constants so: names that differ only in case
      { "struct Int8 { int8 data; }; struct UInt64 { uint64 data; }; struct String { string data; };",
        "1.type._type", "string" },
      { "module M_Constants { const int8 INT8 = -3; const uint64 UINT64 = 18446744073709551615; };",
        "definitions.2.value", "18446744073709551615" },
      { "struct Map { map<string, long> map_; };", "1.type._type", "map" },
      -- a member named like its struct but for case, as sensor_msgs/Range has `range`
      { "struct Range { float range; };", "1.name", "range" },
      { "struct Range { float Range; };", error = "'Range' clashes with the name of the scope it is declared in" },
      { "struct S { float a; float A; };", error = "collide" },
    })
  end)
end)

describe("the sized integers", function()
  it("are the classic types under other names, int8 and uint8 types of their own", function()
    local r = parse4("struct S { int8 a; uint8 b; int16 c; uint16 d; int32 e; uint32 f; int64 g; uint64 h; };")
    local kinds = {}
    for i, member in ipairs(r[1]) do kinds[i] = member.type._type end
    assert.are.same({ "int8", "uint8", "short", "ushort", "long", "ulong", "longlong", "ulonglong" }, kinds)
    assert.are.equal(orrery.sin.TAB_BASICTYPE.INT8, r[1][1].type)
    assert.are.equal(orrery.sin.TAB_BASICTYPE.LONG, r[1][5].type)
  end)

  it("hold their constants to their ranges", function()
    check_rows({
      { "const int8 C = -128;", "value", -128 },
      { "const int8 C = 127;", "value", 127 },
      { "const int8 C = 128;", error = "constant 'C' is out of the range of int8" },
      { "const int8 C = -129;", error = "constant 'C' is out of the range of int8" },
      { "const uint8 C = 255;", "value", 255 },
      { "const uint8 C = -1;", error = "constant 'C' is out of the range of uint8" },
      { "const uint8 C = ~0;", "value", 255 },
      { "const int8 C = ~0;", "value", -1 },
      { "const int16 C = 32768;", error = "out of the range of short" },
      { "const uint32 C = 4294967295;", "value", 4294967295 },
      { "const int64 C = -9223372036854775808;", "value", math.type and math.mininteger or "-9223372036854775808" },
      { "const uint64 C = 18446744073709551616;", error = "out of the range of unsigned long long" },
      { "typedef int8 T; const T C = 2 * 60;", "value", 120 },
      { "union U switch (int8) { case -1: long a; case 127: short b; };", "2.label", 127 },
      { "union U switch (uint8) { case 256: long a; };", error = "out of the range of uint8" },
      { "union U switch (octet) { case 1: long a; };", "1.label", 1 },
      { "struct S { long a[int8_max]; }; const int8 int8_max = 3;", error = "int8_max is an undeclared type" },
    })
  end)
end)

describe("structs", function()
  it("may inherit from a struct and be empty", function()
    local r = parse4("struct Empty {}; struct B { long a; }; struct D : B { long b; }; struct E : D {};")
    assert.are.equal(0, #r[1])
    assert.are.equal(r[2], r[3].base)
    assert.are.equal(r[3], r[4].base)
    assert.are.equal("IDL:E:1.0", r[4].repID)
    check_rows({
      { "module M { struct B { long a; }; }; struct D : M::B { short c; };", "base.absolute_name", "::M::B" },
      { "struct B { long a; }; typedef B T; struct D : T { short c; };", "base.absolute_name", "::B" },
      { "struct B { long a; }; struct D : B { long a; };", error = "'a' is a member of the base '::B' already" },
      { "struct A0 { long a; }; struct B : A0 {}; struct D : B { short a; };", error = "'a' is a member of the base '::A0' already" },
      { "union U switch (long) { case 1: long a; }; struct D : U { long b; };", error = "'::U' is not a struct, which a struct may inherit" },
      { "struct F; struct D : F { long b; };", error = "'::F' is only declared forward" },
      { "struct D : Nowhere { long b; };", error = "Nowhere is an undeclared type" },
    })
  end)

  it("stay with members in the standard mode", function()
    local nodes, message = orrery.parse("struct S {};", { standard = true })
    assert.is_nil(nodes)
    assert(message:find("expected, encountered '}'", 1, true), message)
  end)
end)

describe("maps", function()
  it("give map nodes of key, element type and bound", function()
    check_rows({
      { "struct S { map<string, long> m; };", "1.type", { _type = "map", keytype = orrery.sin.TAB_BASICTYPE.STRING, elementtype = orrery.sin.TAB_BASICTYPE.LONG, maxlength = 0 } },
      { "const long N = 4; typedef map<int32, string<8>, N * 2> M;", "original_type.maxlength", 8 },
      { "typedef map<string, sequence<map<int8, double>>> M;", "original_type.elementtype.elementtype.keytype._type", "int8" },
      { "enum E { A, B }; struct S { map<E, boolean> m; };", "1.type.keytype.absolute_name", "::E" },
      { "typedef string<5> Key; struct S { map<Key, long> m; };", "1.type.keytype.name", "Key" },
      { "struct S { map<char, octet> m; };", "1.type.keytype._type", "char" },
    })
  end)

  it("may be the types of parameters, attributes and results", function()
    local r = parse4([[interface I {
      map<string, long> get(in map<int8, double, 4> a, out map<string, sequence<long>> b);
      attribute map<string, string> props;
      readonly attribute map<uint32, boolean> flags;
    };]])
    assert(r[1] ~= nil, r[2])
    local get, props, flags = r[1].definitions[1], r[1].definitions[2], r[1].definitions[3]
    assert.are.equal("map", get.result._type)
    assert.are.equal(4, get.parameters[1].type.maxlength)
    assert.are.equal("sequence", get.parameters[2].type.elementtype._type)
    assert.are.equal("map", props.type._type)
    assert.are.equal("boolean", flags.type.elementtype._type)
    -- the other modes read no maps there (nor anywhere): `map` is a name
    local nodes, message = orrery.parse("interface I { void f(in map<string, long> a); };", { standard = true })
    assert.is_nil(nodes)
    assert(message:find("map is an undeclared type", 1, true), message)
  end)

  it("refuse keys no map can have", function()
    check_rows({
      { "struct S { map<double, long> m; };", error = "the key of a map must be an integer, character, string or enum type, not double" },
      { "struct T { long x; }; struct S { map<T, long> m; };", error = "not struct" },
      { "struct S { map<sequence<long>, long> m; };", error = "not sequence" },
      { "struct S { map<string, long, 0> m; };", error = "map bound" },
      { "struct S { map<string> m; };", error = "',' expected" },
    })
  end)
end)

describe("annotations", function()
  it("apply to definitions, members, enumerators, cases, parameters, operations and attributes", function()
    local r = parse4([[
      @autoid(SEQUENTIAL) module M {
        @final struct S { @key long a; @unit("m") @optional short b, c; };
        enum E { @default_literal A, B };
        @appendable union U switch (long) { @id(1) case 1: long x; case 2: @external short y; };
        @service interface I {
          @oneway void ping(@verbatim(text = "x") in long x, in short y);
          @verbatim(text = "n") readonly attribute long n;
        };
        @verbatim(language = "c", text = "/* x */") const long K = 1;
        @verbatim(text = "seq") typedef sequence<long> Seq;
      };]])
    local m = r[1]
    local by_name = {}
    for _, d in ipairs(m.definitions) do by_name[d.name] = d end
    assert.are.equal("autoid", m.annotations[1].name)
    assert.are.equal("final", by_name.S.annotations[1].name)
    assert.are.equal("key", by_name.S[1].annotations[1].name)
    -- one annotation list for every declarator of a member
    assert.are.equal(by_name.S[2].annotations, by_name.S[3].annotations)
    assert.are.same({ "unit", "optional" }, { by_name.S[2].annotations[1].name, by_name.S[2].annotations[2].name })
    assert.are.equal("default_literal", by_name.E.enumerator_annotations.A[1].name)
    assert.is_nil(by_name.E.enumerator_annotations.B)
    assert.are.equal("id", by_name.U[1].annotations[1].name)
    assert.are.equal("external", by_name.U[2].annotations[1].name)
    local ping = by_name.I.definitions[1]
    assert.are.equal("oneway", ping.annotations[1].name)
    assert.are.equal("x", ping.parameters[1].annotations[1].parameters.text)
    assert.is_nil(ping.parameters[2].annotations)
    assert.are.equal("n", by_name.I.definitions[2].annotations[1].parameters.text)
    assert.are.same({ language = "c", placement = "BEFORE_DECLARATION", text = "/* x */" }, by_name.K.annotations[1].parameters)
    assert.are.equal("seq", by_name.Seq.annotations[1].parameters.text)
  end)

  it("take no, one or named parameters, as constant expressions, with their defaults", function()
    check_rows({
      { "struct S { @key long a; };", "1.annotations.1", { name = "key", parameters = { value = true }, kinds = { value = "boolean" } } },
      { "struct S { @key(FALSE) long a; };", "1.annotations.1.parameters.value", false },
      { "struct S { @key(value = FALSE) long a; };", "1.annotations.1.parameters.value", false },
      { "const long BASE = 10; struct S { @id(BASE + 2 * 3) long a; };", "1.annotations.1.parameters.value", 16 },
      { "struct S { @range(min = -1, max = 2.5) double a; };", "1.annotations.1", { name = "range", parameters = { min = -1, max = 2.5 }, kinds = { min = "integer", max = "float" } } },
      { "struct S { @range(max = 1 << 4, min = 0) long a; };", "1.annotations.1.parameters.max", 16 },
      { 'struct S { @unit("m" "/" "s") float v; };', "1.annotations.1.parameters.value", "m/s" },
      { '@verbatim (language="comment", text=\n  "line one" "\\n" "line two")\nstruct S { long a; };', "annotations.1.parameters.text", "line one\nline two" },
      { "struct S { @default('x') char c; };", "1.annotations.1.kinds.value", "char" },
      { "@extensibility(MUTABLE) struct S { long a; };", "annotations.1", { name = "extensibility", parameters = { value = "MUTABLE" }, kinds = { value = "enumerator" } } },
      { "@autoid struct S { long a; };", "annotations.1.parameters.value", "HASH" },
      { "@autoid(SEQUENTIAL) struct S { long a; };", "annotations.1.parameters.value", "SEQUENTIAL" },
      { "@data_representation(XCDR1 | XCDR2) struct S { long a; };", "annotations.1.parameters.allowed_kinds", { "XCDR1", "XCDR2" } },
      { "@topic(platform = \"dds\") struct S { long a; };", "annotations.1.parameters", { name = "", platform = "dds" } },
      { "struct S { @try_construct(TRIM) string<3> a; };", "1.annotations.1.parameters.value", "TRIM" },
      { "@mutable struct S { @key @must_understand(FALSE) long a; };", "1.annotations.2.parameters.value", false },
      { "struct S { @hashid(\"x\") long a; };", "1.annotations.1.parameters.value", "x" },
      { "struct S { @key() long a; };", "1.annotations.1.parameters.value", true },
    })
  end)

  it("refuse parameters the annotation does not take", function()
    check_rows({
      { "struct S { @id long a; };", error = "@id needs a value for its parameter 'value'" },
      { "struct S { @range(min = 0) long a; };", error = "@range needs a value for its parameter 'max'" },
      { "struct S { @range(0, 10) long a; };", error = "@range takes its parameters by name" },
      { "@final(TRUE) struct S { long a; };", error = "@final takes no parameters" },
      { "struct S { @key(val = TRUE) long a; };", error = "@key has no parameter 'val'" },
      { "struct S { @range(min = 0, min = 1, max = 2) long a; };", error = "parameter 'min' of @range is given twice" },
      { "struct S { @id(\"x\") long a; };", error = "parameter 'value' of @id is not an integer of type unsigned long" },
      { "struct S { @id(-1) long a; };", error = "parameter 'value' of @id is out of the range of unsigned long" },
      { "@bit_bound(70000) enum E { A };", error = "parameter 'value' of @bit_bound is out of the range of unsigned short" },
      { "struct S { @key(1) long a; };", error = "parameter 'value' of @key is not a boolean" },
      { "struct S { @unit(3) long a; };", error = "parameter 'value' of @unit is not a text of type string" },
      { "@extensibility(FLEXIBLE) struct S { long a; };", error = "'FLEXIBLE' is no value of parameter 'value' of @extensibility" },
      { "@data_representation(XCDR1 | XCDR3) struct S { long a; };", error = "'XCDR3' is no value" },
      { "struct S { @id(1 long a; };", error = "operator, ',' or ')' expected" },
      { "struct S { @default(TRUE) long a; };", error = "@default gives the member a value of kind boolean, not one of type long" },
      { "struct S { @default(300) int8 a; };", error = "@default gives the member a value beyond the range of int8" },
      { "struct S { @min(\"a\") long a; };", error = "@min gives the member a value of kind string" },
      { "struct S { @range(min = 0, max = 1.5) long a; };", error = "@range gives the member a value of kind float" },
      { "enum E { A }; struct S { @default(A) E kind; @default(1) double d; @default(\"x\") string t; };", "3.annotations.1.parameters.value", "x" },
    })
  end)

  it("of a user's declaration are checked by it, by their scoped name", function()
    check_rows({
      { "@annotation Tag { long level default 1; string note default \"\"; }; struct S { @Tag long a; };",
        "1.annotations.1", { name = "Tag", scoped_name = "::Tag", parameters = { level = 1, note = "" }, kinds = { level = "integer", note = "string" } } },
      { "@annotation Tag { long level; }; struct S { @Tag(level = 3) long a; };", "1.annotations.1.parameters.level", 3 },
      { "@annotation Tag { long level; }; struct S { @Tag(3) long a; };", "1.annotations.1.parameters.level", 3 },
      { "@annotation Tag { enum Kind { LOW, HIGH }; Kind kind default LOW; }; struct S { @Tag(kind = HIGH) long a; };",
        "1.annotations.1.parameters.kind", "HIGH" },
      { "enum Kind { LOW, HIGH }; @annotation Tag { Kind kind default HIGH; }; struct S { @Tag long a; };",
        "1.annotations.1.parameters.kind", "HIGH" },
      { "module M { @annotation Tag { boolean on default TRUE; }; struct S { @Tag long a; }; };",
        "definitions.2.1.annotations.1.scoped_name", "::M::Tag" },
      { "module M { @annotation Tag { boolean on default TRUE; }; }; struct S { @M::Tag long a; @::M::Tag short b; };",
        "2.annotations.1.scoped_name", "::M::Tag" },
      -- a declared annotation takes the place of a built-in one of its name in its scope
      { "module M { @annotation key { string why default \"\"; }; struct S { @key(why = \"id\") long a; }; };",
        "definitions.2.1.annotations.1.parameters.why", "id" },
      { "@annotation Tag { long level; }; struct S { @Tag long a; };", error = "@Tag needs a value for its parameter 'level'" },
      { "@annotation Tag { long level; }; struct S { @Tag(depth = 1) long a; };", error = "@Tag has no parameter 'depth'" },
      { "@annotation Tag { long level; }; struct S { @Tag(level = \"x\") long a; };", error = "parameter 'level' of @Tag is not an integer of type long" },
      { "@annotation Tag { octet level default 300; };", error = "parameter 'level' of @Tag is out of the range of octet" },
      { "@annotation Tag { enum Kind { LOW }; Kind kind default HIGH; };", error = "'HIGH' is no value of parameter 'kind' of @Tag" },
      { "@annotation Tag { long a; }; @annotation Tag { long b; };", error = "annotation @::Tag is declared already" },
      { "@annotation Tag { struct X { long a; }; };", error = "an annotation member cannot be of type struct" },
    })
  end)

  it("are declared by a node of their own, whose body may hold enums, constants and typedefs", function()
    local r = parse4([[
      module M {
        @annotation Limits {
          enum Mode { CLAMP, WRAP };
          const long TOP = 10;
          typedef string<8> Label;
          long low default -TOP;
          long high default TOP * 2;
          Mode mode default WRAP;
          Label label;
          any extra;
        };
        struct Limits { @Limits(label = "x", extra = 1.5) long v; };
      };]])
    assert(r[1] ~= nil, r[2])
    local limits, struct = r[1].definitions[1], r[1].definitions[2]
    assert.are.equal("annotation", limits._type)
    assert.are.equal("::M::Limits", limits.absolute_name)
    assert.are.equal("Limits", limits.name)
    local inner = {}
    for i, d in ipairs(limits.definitions) do inner[i] = d.absolute_name end
    assert.are.same({ "::M::Limits::Mode", "::M::Limits::TOP", "::M::Limits::Label" }, inner)
    assert.are.same({ name = "low", type = orrery.sin.TAB_BASICTYPE.LONG, default = -10 }, limits[1])
    assert.are.equal(20, limits[2].default)
    assert.are.equal(limits.definitions[1], limits[3].type)
    assert.are.equal("WRAP", limits[3].default)
    assert.are.equal(limits.definitions[3], limits[4].type)
    assert.is_nil(limits[4].default)
    assert.are.equal(orrery.sin.TAB_BASICTYPE.ANY, limits[5].type)
    -- the struct of the same name is a declaration apart
    assert.are.equal("struct", struct._type)
    assert.are.same({ low = -10, high = 20, mode = "WRAP", label = "x", extra = 1.5 },
      struct[1].annotations[1].parameters)
    check_rows({
      { "@annotation A {};", "_type", "annotation" },
      { "interface I { @annotation A { long x; }; @A(x = 1) void f(); };", "definitions.1.absolute_name", "::I::A" },
      { "interface I { @annotation A { long x; }; @A(x = 1) void f(); };", "definitions.2.annotations.1.scoped_name", "::I::A" },
      { "@annotation A { typedef long T; T x default 3; }; struct S { @A(x = 4) long a; };", "1.annotations.1.parameters.x", 4 },
      { "@annotation A { const long N = 3; }; const long N = 4;", "value", 4 },
      { "@annotation A { enum K { P, Q }; K k default Q; }; enum K { P };", "1", "P" },
      { "@annotation A { long x; long x; };", error = "'x' is a member of the annotation already" },
      { "@annotation A { typedef string<3> S3; S3 s default \"abcd\"; };", error = "parameter 's' of @A" },
      { "@annotation A { long x default 3 };", error = "';' expected" },
      { "@annotation A { sequence<long> x; };", error = "an annotation member cannot be of type sequence" },
      { "@annotation A { const long A = 1; };", error = "clashes with the name of the scope" },
    })
  end)

  it("stand inside template arguments and on every declarator of a typedef", function()
    check_rows({
      { "struct S { sequence<@external long> a; };", "1.type.element_annotations.1.name", "external" },
      { "struct S { sequence<@external @try_construct(TRIM) string<3>, 5> a; };", "1.type", {
        _type = "sequence", maxlength = 5, elementtype = { _type = "string", maxlength = 3 },
        element_annotations = {
          { name = "external", parameters = { value = true }, kinds = { value = "boolean" } },
          { name = "try_construct", parameters = { value = "TRIM" }, kinds = { value = "enumerator" } } } } },
      { "typedef sequence<long, 5> T;", "original_type", { _type = "sequence", maxlength = 5, elementtype = orrery.sin.TAB_BASICTYPE.LONG } },
      { "struct S { map<@verbatim(text = \"k\") string, @external sequence<@external long>> m; };", "1.type.element_annotations.1.name", "external" },
      { "struct S { map<@verbatim(text = \"k\") string, long> m; };", "1.type.key_annotations.1.parameters.text", "k" },
      { "typedef sequence<@Mine long> T;", "original_type.element_annotations.1", { name = "Mine" } },
      { "struct S { sequence<@key long> a; };", error = "@key does not apply to a template argument, only to members" },
      { "struct S { map<@optional string, long> m; };", error = "@optional does not apply to a template argument" },
      { "struct S { sequence<long, @external 5> a; };", error = "expected" },
    })
    local r = parse4("@verbatim(text = \"both\") typedef long A, B[2]; @verbatim(text = \"one\") typedef struct In { long x; } C;")
    assert(r[1] ~= nil, r[2])
    assert.are.equal("both", r[1].annotations[1].parameters.text)
    assert.are.equal(r[1].annotations, r[2].annotations)
    -- an inline struct takes none of the typedef's
    assert.is_nil(r[3].annotations)
    assert.are.equal("one", r[4].annotations[1].parameters.text)
  end)

  it("keep one nobody declared as written, with a warning", function()
    local warnings = {}
    local r = parse4('@my::thing(a = 1, "b", f(2)) @plain struct S { @other long a; };',
      { callbacks = { warning = function(message) warnings[#warnings + 1] = message end } })
    assert(r[1] ~= nil, r[2])
    assert.are.same({ name = "thing", text = 'a = 1, "b", f(2)' }, r[1].annotations[1])
    assert.are.same({ name = "plain" }, r[1].annotations[2])
    assert.are.same({ "(line 1): unknown annotation @my::thing, kept as written",
                      "(line 1): unknown annotation @plain, kept as written",
                      "(line 1): unknown annotation @other, kept as written" }, warnings)
    -- without a warning callback, silently
    assert(parse4("@plain struct S { long a; };")[1] ~= nil)
    local raised = parse4("@plain struct S { long a; };", { callbacks = { warning = function() error("stop here", 0) end } })
    assert.are.same({ nil, "stop here" }, { raised[1], raised[2] })
  end)

  it("stand only where the standard places the built-in ones", function()
    check_rows({
      -- accepted where they belong
      { "@autoid(SEQUENTIAL) @data_representation(XCDR2) module M { @nested @topic union U switch (long) { @hashid @unit(\"m\") @range(min = 0, max = 3) @external case 1: long a; }; };",
        "definitions.1.1.annotations.4.name", "external" },
      { "@final enum E { @default_literal @value(2) A, B };", "enumerator_annotations.A.2.parameters.value", 2 },
      { "@appendable @bit_bound(8) bitmask M { @position(1) A };", "1.annotations.1.name", "position" },
      { "@mutable bitset B { bitfield<2> a; };", "annotations.1.name", "mutable" },
      { "@appendable enum E { A };", "annotations.1.name", "appendable" },
      { "@service interface I { @oneway @ami void ping(); };", "definitions.1.annotations.2.name", "ami" },
      { "@mutable struct S { @key @optional(FALSE) @must_understand @default(1) @min(0) @max(9) @try_construct(TRIM) long a; };", "1.annotations.7.name", "try_construct" },
      { "@extensibility(MUTABLE) struct S { @must_understand long a; }; struct T { @must_understand(FALSE) long a; };", "1.annotations.1.parameters.value", false },
      { "@appendable struct S { @must_understand long a; };", error = "@must_understand stands only on members of a mutable type" },
      { "exception X { @verbatim(text = \"why\") @default(2) long code; };", "1.annotations.2.parameters.value", 2 },
      { "@verbatim(text = \"c\") const long C = 1; @verbatim(text = \"t\") typedef long T;", "annotations.1.parameters.text", "t" },
      { "union U switch (@key int16) { case 1: long a; };", "switch_annotations.1.name", "key" },
      { "enum E { A, B }; union U switch (@key(FALSE) E) { case A: long x; };", "switch_annotations.1.parameters.value", false },
      { "union U switch (@optional long) { case 1: long a; };", error = "@optional does not apply to a union discriminator, only to members" },
      -- a declared or an unknown one stands anywhere
      { "@annotation Tag { long n default 0; }; @Tag typedef long T;", "annotations.1.name", "Tag" },
      { "@my_tool::key typedef long T;", "annotations.1.name", "key" },
      -- refused elsewhere, naming the annotation and the element
      { "@key struct S { long a; };", error = "@key does not apply to a struct, only to members and union discriminators" },
      { "@key(FALSE) typedef long T;", error = "@key does not apply to a typedef, only to members" },
      { "union U switch (long) { case 1: @key long a; };", error = "@key does not apply to a union case, only to members" },
      { "enum E { @key A };", error = "@key does not apply to an enumerator" },
      { "bitset B { @key bitfield<2> a; };", error = "@key does not apply to a bitfield" },
      { "interface I { void f(@key in long x); };", error = "@key does not apply to a parameter" },
      { "@optional struct S { long a; };", error = "@optional does not apply to a struct, only to members" },
      { "union U switch (long) { case 1: @optional long a; };", error = "@optional does not apply to a union case" },
      { "union U switch (long) { case 1: @default(1) long a; };", error = "@default does not apply to a union case, only to members" },
      { "union U switch (long) { case 1: @must_understand long a; };", error = "@must_understand does not apply to a union case" },
      { "@id(1) struct S { long a; };", error = "@id does not apply to a struct, only to members and union cases" },
      { "enum E { @id(1) A };", error = "@id does not apply to an enumerator" },
      { "@hashid struct S { long a; };", error = "@hashid does not apply to a struct" },
      { "struct S { @autoid long a; };", error = "@autoid does not apply to a member, only to modules, structs and unions" },
      { "@range(min = 0, max = 3) typedef long T;", error = "@range does not apply to a typedef, only to members and union cases" },
      { "@min(1) struct S { long a; };", error = "@min does not apply to a struct" },
      { "@max(1) const long C = 1;", error = "@max does not apply to a constant" },
      { "@unit(\"m\") typedef long T;", error = "@unit does not apply to a typedef" },
      { "@external struct S { long a; };", error = "@external does not apply to a struct, only to members, union cases and template arguments" },
      { "@position(1) struct S { long a; };", error = "@position does not apply to a struct, only to bitmask values" },
      { "enum E { @position(1) A };", error = "@position does not apply to an enumerator, only to bitmask values" },
      { "struct S { @value(1) long a; };", error = "@value does not apply to a member, only to enumerators" },
      { "bitmask M { @value(1) A };", error = "@value does not apply to a bitmask value, only to enumerators" },
      { "@default_literal enum E { A };", error = "@default_literal does not apply to an enum, only to enumerators" },
      { "bitmask M { @default_literal A };", error = "@default_literal does not apply to a bitmask value" },
      { "@bit_bound(8) struct S { long a; };", error = "@bit_bound does not apply to a struct, only to enums and bitmasks" },
      { "@bit_bound(8) typedef long T;", error = "@bit_bound does not apply to a typedef" },
      { "struct S { @final long a; };", error = "@final does not apply to a member, only to structs, unions, enums, bitsets and bitmasks" },
      { "@appendable module M { struct S { long a; }; };", error = "@appendable does not apply to a module" },
      { "@mutable typedef long T;", error = "@mutable does not apply to a typedef" },
      { "const long C = 1; @extensibility(FINAL) const long D = 2;", error = "@extensibility does not apply to a constant" },
      { "@nested module M { struct S { long a; }; };", error = "@nested does not apply to a module, only to structs and unions" },
      { "@topic enum E { A };", error = "@topic does not apply to an enum, only to structs and unions" },
      { "struct S { @topic long a; };", error = "@topic does not apply to a member" },
      { "@data_representation(XCDR2) enum E { A };", error = "@data_representation does not apply to an enum, only to modules, structs and unions" },
      { "@try_construct(TRIM) struct S { string<3> a; };", error = "@try_construct does not apply to a struct" },
      { "struct S { @service long a; };", error = "@service does not apply to a member, only to interfaces" },
      { "interface I { @service void f(); };", error = "@service does not apply to an operation, only to interfaces" },
      { "@oneway interface I { void f(); };", error = "@oneway does not apply to an interface, only to operations" },
      { "struct S { @oneway long a; };", error = "@oneway does not apply to a member" },
      { "interface I { @ami attribute long n; };", error = "@ami does not apply to an attribute, only to interfaces and operations" },
      { "struct S { @ami long a; };", error = "@ami does not apply to a member" },
      { "@key exception X { long a; };", error = "@key does not apply to an exception" },
      { "@key valuetype V { public long a; };", error = "@key does not apply to a value type" },
      { "@key native N;", error = "@key does not apply to this declaration" },
    })
  end)

  it("declared in one parse are gone in the next, which starts from the built-in set", function()
    assert(parse4("@annotation Tag { long level; }; module M { @annotation key { long n; }; };")[1])
    assert(parse4("@annotation Half { long level; ")[1] == nil)  -- ends inside the declaration
    local warnings = {}
    local r = parse4("struct S { @Tag(level = 1) long a; @key long b; @Half short c; };",
      { callbacks = { warning = function(message) warnings[#warnings + 1] = message end } })
    assert(r[1] ~= nil, r[2])
    assert.are.same({ name = "Tag", text = "level = 1" }, r[1][1].annotations[1])
    assert.are.same({ value = true }, r[1][2].annotations[1].parameters)
    assert.are.same({ "(line 1): unknown annotation @Tag, kept as written",
                      "(line 1): unknown annotation @Half, kept as written" }, warnings)
  end)

  it("check what the standard asks of members", function()
    check_rows({
      { "struct S { @id(1) long a; @id(1) long b; };", error = "@id(1) is given to two members" },
      { "struct S { @id(1) long a, b; };", error = "@id(1) is given to two members" },
      { "struct S { @id(1) long a; }; struct T { @id(1) long a; };", "1.annotations.1.parameters.value", 1 },
      { "union U switch (long) { @id(2) case 1: long a; @id(2) case 2: long b; };", error = "@id(2) is given to two members" },
      { "union U switch (long) { case 1: @id(1) @hashid long a; };", error = "@id and @hashid both give the member its id" },
      { "struct S { @id(1) @id(2) long a; };", error = "@id is given twice with different values" },
      { "struct S { @optional @optional(FALSE) long a; };", error = "@optional is given twice with different values" },
      { "struct S { @range(min = 0, max = 1) @range(min = 0, max = 2) long a; };", error = "@range is given twice with different values" },
      { "@data_representation(XCDR1) @data_representation(XCDR2) struct S { long a; };", error = "@data_representation is given twice" },
      { "@data_representation(XCDR1 | XCDR2) @data_representation(XCDR1 | XCDR2) struct S { @default(1) @key @default(1) @key(TRUE) long a; };", "1.annotations.4.name", "key" },
      { "@verbatim(text = \"a\") @verbatim(placement = END_DECLARATION, text = \"b\") @topic(platform = \"p\") @topic(platform = \"q\") struct S { long a; };", "annotations.4.parameters.platform", "q" },
      { "module M { @annotation key { long n; }; struct S { @key(n = 1) @key(n = 2) long a; }; };", "definitions.2.1.annotations.2.parameters.n", 2 },
      { "struct S { @hashid(\"n\") long a; @id(1) long b; };", "2.annotations.1.parameters.value", 1 },
      { "struct S { @key any a; };", error = "a member of type any cannot be a key" },
      { "interface I {}; struct S { @key I a; };", error = "a member of type interface cannot be a key" },
      { "typedef Object O; struct S { @key O a[2]; };", error = "a member of type Object cannot be a key" },
      { "struct S { @key @optional long a; };", error = "a key member cannot be optional" },
      { "struct S { @key(FALSE) any a; @key @optional(FALSE) long b; };", "2.name", "b" },
      { "@appendable @mutable struct S { long a; };", error = "@mutable contradicts the extensibility APPENDABLE given before it" },
      { "@final @extensibility(MUTABLE) struct S { long a; };", error = "@extensibility contradicts the extensibility FINAL" },
      { "@mutable @extensibility(MUTABLE) union U switch (long) { case 1: long a; };", "annotations.2.parameters.value", "MUTABLE" },
      { "struct K { long x; }; struct S { @key K inner; @key long a[3]; @key string text; @key double d; };", "4.name", "d" },
    })
  end)
end)

describe("bitsets", function()
  it("give bitfield records, named or not, and may inherit", function()
    local r = parse4("bitset B { bitfield<3> a, x; bitfield<2>; bitfield<1, boolean> c; bitfield<8, uint8> d; }; bitset C : B { bitfield<47> e; };")
    local b, c = r[1], r[2]
    assert.are.equal("bitset", b._type)
    assert.are.same({ name = "a", bits = 3 }, b[1])
    assert.are.same({ name = "x", bits = 3 }, b[2])
    assert.are.same({ bits = 2 }, b[3])
    assert.are.same({ name = "c", bits = 1, type = orrery.sin.TAB_BASICTYPE.BOOLEAN }, b[4])
    assert.are.equal(b, c.base)
    assert.are.equal("IDL:C:1.0", c.repID)
    check_rows({
      { "bitset B { @verbatim(text = \"b\") bitfield<2> a; };", "1.annotations.1.parameters.text", "b" },
      { "bitset B { bitfield<65> a; };", error = "a bitfield holds 1 to 64 bits" },
      { "bitset B { bitfield<0> a; };", error = "bitfield width" },
      { "bitset B { bitfield<2, boolean> a; };", error = "bitfield<2> does not fit its type boolean" },
      { "bitset B { bitfield<9, octet> a; };", error = "bitfield<9> does not fit its type octet" },
      { "bitset B { bitfield<17, int16> a; };", error = "bitfield<17> does not fit its type short" },
      { "bitset B { bitfield<40> a; bitfield<30> b; };", error = "the bitfields of '::B' hold more than 64 bits" },
      { "bitset B { bitfield<40> a; }; bitset C : B { bitfield<30> b; };", error = "the bitfields of '::C' hold more than 64 bits" },
      { "bitset B { bitfield<3> a; bitfield<2> a; };", error = "'a' has already been declared" },
      { "struct T { long x; }; bitset C : T { bitfield<3> b; };", error = "'::T' is not a bitset, which a bitset may inherit" },
      { "bitset B { long a; };", error = "'bitfield' or '}' expected" },
      { "bitset B { bitfield<3> a; }; struct S { B bits; };", "1.type.name", "B" },
      { "bitset B {};", "_type", "bitset" },
    })
  end)
end)

describe("bitmasks", function()
  it("place their values at positions within the bit bound", function()
    check_rows({
      { "bitmask M { A, B, C };", "3", { name = "C", position = 2 } },
      { "bitmask M { A, B };", "bit_bound", 32 },
      { "@bit_bound(8) bitmask M { A, @position(5) B, C };", "3.position", 6 },
      { "@bit_bound(64) bitmask M { @position(63) A };", "1.position", 63 },
      { "module M { bitmask Flags { A }; };", "definitions.1.repID", "IDL:M/Flags:1.0" },
      { "@bit_bound(8) bitmask M { @position(8) A };", error = "'A' has the position 8, beyond the bit bound 8 of its bitmask" },
      { "@bit_bound(8) bitmask M { @position(7) A, B };", error = "'B' has the position 8, beyond the bit bound 8" },
      { "bitmask M { A, @position(0) B };", error = "'B' takes the position 0 of another value" },
      { "@bit_bound(65) bitmask M { A };", error = "the bit bound of a bitmask is 1 to 64" },
      { "@bit_bound(0) bitmask M { A };", error = "the bit bound of a bitmask is 1 to 64" },
      { "bitmask M { A, A };", error = "'A' has already been declared" },
      { "bitmask M { A, };", error = "<identifier> expected" },
    })
  end)
end)

describe("enums", function()
  it("hold their enumerators' values within their bit bound", function()
    check_rows({
      { "@bit_bound(1) enum E { A, B };", "2", "B" },
      { "@bit_bound(2) enum E { A, @value(3) B };", "enumerator_annotations.B.1.parameters.value", 3 },
      { "@bit_bound(2) enum E { @value(2) A, B };", "2", "B" },
      { "@bit_bound(32) enum E { @value(4294967295) A };", "1", "A" },
      { "enum E { @value(4294967295) A, @value(0) B };", "2", "B" },
      { "enum E { @value(5) A, @value(1) B, C };", "3", "C" },
      { "@bit_bound(1) enum E { A, B, C };", error = "'C' has the value 2, beyond the bit bound 1 of its enum" },
      { "@bit_bound(2) enum E { A, @value(4) B };", error = "'B' has the value 4, beyond the bit bound 2 of its enum" },
      { "@bit_bound(8) enum E { @value(255) A, B };", error = "'B' has the value 256, beyond the bit bound 8" },
      { "enum E { @value(4294967295) A, B };", error = "'B' has the value 4294967296, beyond the bit bound 32" },
      { "enum E { @value(-1) A };", error = "'A' has the value -1, beyond the bit bound 32" },
      { "enum E { @value(1) A, @value(1) B };", error = "'B' takes the value 1 of another enumerator" },
      { "enum E { A, B, @value(1) C };", error = "'C' takes the value 1 of another enumerator" },
      { "enum E { @value(1) A, @value(0) B, C };", error = "'C' takes the value 1 of another enumerator" },
      { "enum E { @value(1.5) A };", error = "@value of enumerator 'A' is not an integer" },
      { "enum E { @value(\"x\") A };", error = "@value of enumerator 'A' is not an integer" },
      { "@bit_bound(0) enum E { A };", error = "the bit bound of an enum is 1 to 32" },
      { "@bit_bound(33) enum E { A };", error = "the bit bound of an enum is 1 to 32" },
      { "@mutable enum E { A };", error = "an enum cannot be mutable, only final or appendable" },
      { "@extensibility(MUTABLE) bitmask M { A };", error = "a bitmask cannot be mutable, only final or appendable" },
      { "@final enum E { A }; @extensibility(APPENDABLE) bitmask M { A };", "1.name", "A" },
    })
  end)
end)

describe("#pragma keylist", function()
  it("gives the struct its key names, each a member", function()
    check_rows({
      { "struct S { long a; long b; };\n#pragma keylist S b a\n", "keylist", { "b", "a" }, at = "::S" },
      { "module M { struct S { long a; }; };\n#pragma keylist M::S a\n", "definitions.1.keylist", { "a" } },
      { "struct B { long id; }; struct S : B { long a; };\n#pragma keylist S id\n", "keylist", { "id" }, at = "::S" },
      { "struct S { long a; };\n#pragma keylist S\n", "keylist", {}, at = "::S" },
      { "struct S { long a; };\n#pragma keylist S c\n", error = "#pragma keylist: 'c' is no member of '::S'" },
      { "enum E { A };\n#pragma keylist E A\n", error = "#pragma keylist names 'E', which is no struct" },
      { "#pragma keylist T a\nstruct T { long a; };", error = "T is an undeclared type" },
    })
  end)

  it("reaches the parser through orrery.pre only in the IDL 4 mode", function()
    local text = "struct S { long a; };\n#pragma keylist S a\n"
    assert(orrery.pre(text, { idl4 = true }):find("#pragma keylist S a", 1, true))
    assert.is_nil(orrery.pre(text, { standard = true }):find("keylist", 1, true))
  end)
end)

describe("a typedef repeated", function()
  it("is the one it repeats exactly, as ROS 2's files repeat those of their arrays", function()
    local r = parse4([[
      module geo { typedef double double__36[36]; struct A { double__36 c; }; };
      module geo { typedef double double__36[36]; struct B { double__36 c; }; };
      typedef sequence<map<string, long, 3>, 4> T; typedef sequence<map<string, long, 3>, 4> T;]])
    assert(r[1] ~= nil, r[2])
    local geo = r[1]
    assert.are.equal(3, #geo.definitions)
    assert.are.equal(geo.definitions[2][1].type, geo.definitions[3][1].type)
    check_rows({
      { "typedef double D[36]; typedef double D[35];", error = "redefinition of 'D'" },
      { "typedef sequence<long> D; typedef sequence<long, 2> D;", error = "redefinition of 'D'" },
      { "struct X { long a; }; struct Y { long a; }; typedef X D; typedef Y D;", error = "redefinition of 'D'" },
      { "typedef long D; struct D { long a; };", error = "redefinition of 'D'" },
    })
    local nodes, message = orrery.parse("typedef long D; typedef long D;", { standard = true })
    assert.is_nil(nodes)
    assert(message:find("redefinition of 'D'", 1, true), message)
  end)
end)

describe("includes in the IDL 4 mode", function()
  it("read each file once, as ROS 2's files without include guards need", function()
    local dir = os.tmpname()
    os.remove(dir)
    assert(os.execute("mkdir " .. dir))
    local function write(name, text)
      local f = assert(io.open(dir .. "/" .. name, "w"))
      f:write(text)
      f:close()
    end
    write("Point.idl", "module geo { struct Point { double x; }; };\n")
    write("Pose.idl", '#include "Point.idl"\nmodule geo { struct Pose { Point where; }; };\n')
    write("Path.idl", '#include "Point.idl"\n#include "Pose.idl"\n' ..
      "module geo { struct Path { sequence<Pose> poses; Point start; }; };\n")
    local nodes = { orrery.parsefile(dir .. "/Path.idl", { idl4 = true }) }
    local standard = { orrery.parsefile(dir .. "/Path.idl", { standard = true }) }
    os.execute("rm -rf " .. dir)
    assert(nodes[1] ~= nil, nodes[2])
    local names = {}
    for i, struct in ipairs(nodes[1].definitions) do names[i] = struct.name end
    assert.are.same({ "Point", "Pose", "Path" }, names)
    -- the standard mode includes as a C preprocessor does
    assert.is_nil(standard[1])
    assert(standard[2]:find("redefinition of 'Point'", 1, true), standard[2])
  end)
end)

describe("a ROS 2 interface file", function()
  it("reads as rosidl writes it", function()
    local r = parse4([[
module pkg {
  module msg {
    typedef int16 int16__3[3];
    module Sample_Constants {
      const int8 INT8 = -3;
      const string NAME = "hello";
    };
    @verbatim (language="comment", text=
      "A sample message")
    struct Sample {
      @verbatim (language="comment", text=
        "a flag")
      @default (value=TRUE)
      boolean flag;

      @default (value="(1, 2, 3)")
      int16__3 fixed_vals;

      @unit (value="m/s")
      @default (value=0.5)
      float ratio;

      sequence<uint8, 5> bounded;
    };
  };
};]])
    assert(r[1] ~= nil, r[2])
    local msg = r[1].definitions[1]
    local sample = msg.definitions[3]
    assert.are.equal(-3, msg.definitions[2].definitions[1].value)
    assert.are.equal("A sample message", sample.annotations[1].parameters.text)
    assert.are.same({ "verbatim", "default" }, { sample[1].annotations[1].name, sample[1].annotations[2].name })
    assert.are.equal(true, sample[1].annotations[2].parameters.value)
    assert.are.equal("(1, 2, 3)", sample[2].annotations[1].parameters.value)
    assert.are.equal(0.5, sample[3].annotations[2].parameters.value)
    assert.are.equal("uint8", sample[4].type.elementtype._type)
  end)
end)

-- What the parser checks about forward declarations, bases, recursive types, names used in
-- case labels, the standard mode's checks of IDL 3 declarations and the pragmas that give
-- ids. Each row: the input, then either the field path (dots between the keys) of the last
-- top-level node (or of the one named by `at`) and the value expected there, or `error =` a
-- text the message must hold. `mode` is "default" or "standard" for a row of one mode only.
local orrery = require("orrery")
local idl_rows = require("idl_rows")

local modes = { default = {}, standard = { standard = true } }

local function check_row(row, mode)
  local where = ("%s (%s mode)"):format(row[1], mode)
  local node = idl_rows.check(row, modes[mode], where)
  if not row.error then assert.are.equal(row[3], node, where) end
end

local function check_rows(rows)
  for _, row in ipairs(rows) do
    if row.mode then
      check_row(row, row.mode)
    else
      check_row(row, "default")
      check_row(row, "standard")
    end
  end
end

local forward_base = "is only declared forward and cannot be inherited or supported yet"

describe("a declaration completing its forward declaration", function()
  it("is not its own base, whatever its kind", function()
    check_rows({
      { "valuetype V; valuetype V : V { public long x; };", error = "'::V' " .. forward_base },
      { "abstract valuetype A; abstract valuetype A : A {};", error = "'::A' " .. forward_base },
      { "custom valuetype V; custom valuetype V : V { public long x; };", error = "'::V' " .. forward_base },
      { "eventtype E; eventtype E : E {};", error = "'::E' " .. forward_base },
      { "abstract eventtype E; abstract eventtype E : E {};", error = "'::E' " .. forward_base },
      { "component C; component C : C {};", error = "'::C' " .. forward_base },
      { "abstract valuetype B {}; abstract valuetype A; abstract valuetype A : B, A {};", error = "'::A' " .. forward_base },
      { "valuetype V; typedef V T; valuetype V : T { public long x; };", error = "'::V' " .. forward_base, mode = "standard" },
      -- without a forward declaration the name is not declared yet where its bases are read,
      -- as for interfaces: an outer declaration of that name is the base
      { "valuetype V : V { public long x; };", error = "V is an undeclared type" },
      { "component C {}; home H : H manages C {};", error = "H is an undeclared type" },
      { "valuetype V {}; module M { valuetype V : V {}; };", "definitions.1.base_value.absolute_name", "::V" },
      { "eventtype E {}; module M { eventtype E : E {}; };", "definitions.1.base_value.absolute_name", "::E" },
      { "component C {}; module M { component C : C {}; };", "definitions.1.component_base.absolute_name", "::C" },
      { "component C {}; home H manages C {}; module M { home H : H manages C {}; };", "definitions.1.home_base.absolute_name", "::H" },
      { "valuetype V; valuetype V { public long x; }; valuetype W : V {};", "base_value.name", "V" },
    })
  end)
end)

describe("recursive types", function()
  it("refer to themselves through sequences of their forward declarations", function()
    check_rows({
      { "struct S; typedef sequence<S> SSeq; struct S { SSeq children; };", "1.type.original_type.elementtype.absolute_name", "::S" },
      { "struct S; typedef sequence<sequence<S> > SSeq; struct S { SSeq c; };", "1.name", "c" },
      { "struct S; typedef sequence<S> SSeq; typedef SSeq SSeq2; struct S { SSeq2 c; };", "1.type.name", "SSeq2" },
      { "struct S; typedef sequence<S, 3> SSeq; struct S { SSeq children[2]; };", "1.type.length", 2 },
      { "struct S; typedef sequence<S> SSeq; struct S { SSeq c; }; struct T { SSeq s; };", "1.type.name", "SSeq" },
      { "struct S; typedef sequence<S> SSeq; struct S { SSeq c; }; interface I { SSeq f(); };", "definitions.1.result.name", "SSeq" },
      { "union U; typedef sequence<U> USeq; union U switch (long) { case 1: USeq children; };", "1.type.original_type.elementtype.absolute_name", "::U", mode = "standard" },
      { "struct S { sequence<S> next; };", "1.type.elementtype.absolute_name", "::S" },
    })
    local s = { orrery.parse("struct S; typedef sequence<S> SSeq; struct S { SSeq children; };", { standard = true }) }
    assert.are.equal(s[2], s[1].original_type.elementtype, "the sequence holds the struct's own node")
  end)

  it("still refuses a forward struct or union used before its definition (standard mode)", function()
    local rows = {
      { "struct S; typedef sequence<S> SSeq; struct T { SSeq s; }; struct S { long x; };", error = "'::S' is used in a sequence before it is defined" },
      { "struct S; typedef sequence<S> SSeq; interface I { void f(in SSeq s); }; struct S { long x; };", error = "'::S' is used in a sequence before it is defined" },
      { "struct S; typedef sequence<S> SSeq; interface I { attribute SSeq a; }; struct S { long x; };", error = "'::S' is used in a sequence before it is defined" },
      { "struct S; typedef sequence<S> SSeq; typedef SSeq A[2]; struct S { A c; };", error = "'::S' is used in a sequence before it is defined" },
      { "struct S; struct T { sequence<S> s; }; struct S { long x; };", error = "'::S' is used in a sequence before it is defined" },
      { "struct S; struct U { S s; }; struct S { long x; };", error = "'::S' is used by value before it is defined" },
      { "struct S; interface I { S f(); }; struct S { long x; };", error = "'::S' is used by value before it is defined" },
      { "struct S; interface I { void f(in S s); }; struct S { long x; };", error = "'::S' is used by value before it is defined" },
      { "struct S; valuetype B S; struct S { long x; };", error = "'::S' is used by value before it is defined" },
      { "struct S; typedef sequence<S> SSeq;", error = "There is a forward reference to ::S, but it is not defined" },
      { "union U; typedef sequence<U> USeq;", error = "There is a forward reference to ::U, but it is not defined" },
    }
    for _, row in ipairs(rows) do row.mode = "standard" end
    check_rows(rows)
  end)

  it("do not hold themselves by value through a typedef (standard mode)", function()
    check_rows({
      { "struct S; typedef S T; struct S { T inner; };", error = "'::S' is used by value before it is defined", mode = "standard" },
      { "struct S; typedef S T; typedef T U; struct S { U inner; };", error = "'::S' is used by value before it is defined", mode = "standard" },
      { "struct S; typedef S T; struct S { T inner[2]; };", error = "'::S' is used by value before it is defined", mode = "standard" },
      { "struct S; typedef S T[2]; struct S { long x; };", error = "'::S' is used by value before it is defined", mode = "standard" },
      { "union U; typedef U T; union U switch (long) { case 1: T inner; };", error = "'::U' is used by value before it is defined", mode = "standard" },
      { "struct S { struct T { S s; } t; };", error = "'::S' holds itself by value", mode = "standard" },
      -- the default mode reads the grammar as it is written, without these checks
      { "struct S; typedef S T; struct S { T inner; };", "1.type.name", "T", mode = "default" },
    })
  end)
end)

describe("the standard mode's forward declarations and bases", function()
  it("refuses interfaces as value bases, and forward declarations of another kind or prefix", function()
    local rows = {
      { "interface I {}; valuetype V : I {};", error = "'::I' is an interface, which value and event types support, not inherit" },
      { "abstract interface I {}; valuetype V : I {};", error = "'::I' is an interface" },
      { "abstract valuetype A {}; abstract interface I {}; valuetype V : A, I {};", error = "'::I' is an interface" },
      { "interface I {}; eventtype E : I {};", error = "'::I' is an interface" },
      { "interface I {}; valuetype V supports I {};", "supports.1.name", "I" },
      { "valuetype B {}; eventtype E : B {};", "base_value.name", "B" },
      { "local interface L; interface L {};", error = "'L' is declared forward as local interface and cannot be defined as interface" },
      { "interface L; local interface L {};", error = "'L' is declared forward as interface and cannot be defined as local interface" },
      { "abstract interface L; interface L {};", error = "'L' is declared forward as abstract interface and cannot be defined as interface" },
      { "abstract valuetype V; valuetype V { public long x; };", error = "'V' is declared forward as abstract valuetype and cannot be defined as valuetype" },
      { "eventtype E; abstract eventtype E {};", error = "'E' is declared forward as eventtype and cannot be defined as abstract eventtype" },
      { "local interface L; local interface L { void f(); };", "header", true },
      { "abstract interface A; abstract interface A {};", "abstract", true },
      { '#pragma prefix "a"\ninterface I;\n#pragma prefix "b"\ninterface I {};', error = "'I' is declared forward under the prefix 'a' and cannot be defined under the prefix 'b'" },
      { 'module M { interface I; };\n#pragma prefix "b"\nmodule M { interface I {}; };', error = "under the prefix 'M' and cannot be defined under the prefix 'b/M'" },
      { '#pragma prefix "a"\nstruct S;\n#pragma prefix "b"\nstruct S { long x; };', error = "'S' is declared forward under the prefix 'a'" },
      { '#pragma prefix "a"\nmodule M { interface I; };\nmodule M { interface I {}; };', "repID", "IDL:a/M/I:1.0", at = "::M::I" },
      { "const long X = 089;", error = "malformed octal number near '089'" },
      { "const long X = 08;", error = "malformed octal number near '08'" },
      { "const long X = 077;", "value", 63 },
      { "const double X = 089.5;", "value", 89.5 },
    }
    for _, row in ipairs(rows) do row.mode = "standard" end
    check_rows(rows)
    -- the default mode keeps its grammar
    for _, idl in ipairs({ "interface I {}; valuetype V : I {};", "local interface L; interface L {};",
      '#pragma prefix "a"\ninterface I;\n#pragma prefix "b"\ninterface I {};' }) do
      assert(orrery.parse(idl), idl)
    end
    assert.are.equal(89, orrery.parse("const long X = 089;").value)
  end)

  it("checks ports, managed components, primary keys and attribute raises", function()
    local rows = {
      { "interface I {}; component C { provides I p; provides I p; };", error = "'p' has already been declared" },
      { "interface I {}; component C { provides I p; uses I P; };", error = "collide" },
      { "interface I {}; component C { attribute long p; provides I p; };", error = "'p' has already been declared" },
      { "interface I {}; component C { provides I p; attribute long p; };", error = "redefinition of 'p'" },
      { "interface I {}; component C { provides I p; attribute long P; };", error = "collide" },
      { "interface I {}; component C { provides I p; attribute long q; uses multiple I r; };", "declarations.2.name", "r" },
      { "valuetype V {}; component C { emits V e; };", error = "'::V' is not an event type" },
      { "interface I {}; component C { publishes I e; };", error = "'::I' is not an event type" },
      { "struct S { long x; }; component C { consumes S e; };", error = "'::S' is not an event type" },
      { "eventtype E {}; component C { emits E a; publishes E b; consumes E d; };", "declarations.3.evtsink", "d" },
      { "eventtype E {}; typedef E TE; component C { consumes TE e; };", "declarations.1.event_type.name", "TE" },
      { "interface I {}; home H manages I {};", error = "'::I' is not a component" },
      { "component C {}; struct K { long id; }; home H manages C primarykey K {};", error = "'::K' is not a value type" },
      { "component C {}; valuetype K { public long id; }; home H manages C primarykey K {};", "primarykey.name", "K" },
      { "struct X { long y; }; interface I { attribute long a getraises (X); };", error = "The type of '::X' is struct, but it should be exception" },
      { "exception X {}; struct Y { long z; }; interface I { attribute long a getraises (X) setraises (Y); };", error = "The type of '::Y' is struct" },
      { "exception X {}; interface I { attribute long a getraises (X) setraises (X); };", "definitions.1.raises.2.exception.name", "X" },
    }
    for _, row in ipairs(rows) do row.mode = "standard" end
    check_rows(rows)
    assert(orrery.parse("interface I {}; component C { provides I p; provides I p; };"), "the default mode keeps its grammar")
  end)
end)

describe("names used in case labels", function()
  it("collide with union members that differ from them only in case", function()
    check_rows({
      { "enum E { A, B }; union U switch (E) { case A: long a; };", error = "collide" },
      { "enum E { A, B }; union U switch (E) { case A: long x; case B: long b; };", error = "collide" },
      { "enum E { A, B }; union U switch (E) { case A: long x; default: long a; };", error = "collide" },
      { "enum E { A, B }; union U switch (E) { case B: long a; };", "1.name", "a" },
      { "enum E { A, B }; union U switch (E) { case A: long x; case A: long y; };", error = "duplicate case label 'A'" },
      -- the standard mode introduces every name used by its first identifier, wherever it is
      -- used; the default mode registers the absolute name found, as for a type
      { "module M { enum E { A, B }; union U switch (E) { case A: long a; }; };", error = "collide", mode = "standard" },
      { "module M { enum E { A, B }; union U switch (E) { case A: long a; }; };", "definitions.2.1.name", "a", mode = "default" },
      { "module M { enum E { A, B }; }; union U switch (M::E) { case M::A: long a; };", "1.name", "a", mode = "standard" },
      { "const long A = 1; union U switch (long) { case A: long a; };", error = "collide", mode = "standard" },
      { "const long A = 1; struct S { long a[A]; };", error = "collide", mode = "standard" },
      { "const long N = 1; interface I { const long M = N; void n(); };", error = "collide", mode = "standard" },
    })
  end)
end)

describe("#pragma ID and #pragma version (standard mode)", function()
  it("agree on a declaration's id, or the second is refused naming both", function()
    local rows = {
      { 'interface I {};\n#pragma ID I "IDL:I:1.0"\n#pragma version I 2.3\n', error = "#pragma version 2.3 for '::I' conflicts with the id 'IDL:I:1.0' that #pragma ID gave it" },
      { 'interface I {};\n#pragma ID I "LOCAL:x"\n#pragma version I 1.0\n', error = "conflicts with the id 'LOCAL:x'" },
      { 'interface I {};\n#pragma ID I "IDL:I:2.3"\n#pragma version I 2.3\n', "repID", "IDL:I:2.3" },
      { 'interface I {};\n#pragma version I 2.3\n#pragma ID I "IDL:I:1.0"\n', error = "#pragma ID 'IDL:I:1.0' for '::I' conflicts with the id 'IDL:I:2.3' that #pragma version gave it" },
      { 'interface I {};\n#pragma version I 2.3\n#pragma ID I "IDL:I:2.3"\n', "repID", "IDL:I:2.3" },
      { 'interface I {};\n#pragma version I 2.3\n#pragma version I 2.4\n', error = "#pragma version 2.4 for '::I' conflicts with the version 2.3 given to it before" },
      { 'interface I {};\n#pragma version I 2.3\n#pragma version I 2.3\n', "repID", "IDL:I:2.3" },
      -- a forward declaration keeps the version for its definition
      { 'interface I;\n#pragma version I 2.3\ninterface I {};\n', "repID", "IDL:I:2.3" },
      { 'interface I;\n#pragma version I 2.3\n#pragma ID I "IDL:I:1.0"\ninterface I {};\n', error = "conflicts with the version 2.3 that #pragma version gave it" },
      { 'interface I;\n#pragma ID I "IDL:I:1.0"\n#pragma version I 2.3\ninterface I {};\n', error = "conflicts with the id 'IDL:I:1.0'" },
      { 'interface I;\n#pragma version I 2.3\ninterface I {};\n#pragma version I 2.4\n', error = "conflicts with the version 2.3" },
    }
    for _, row in ipairs(rows) do row.mode = "standard" end
    check_rows(rows)
  end)
end)

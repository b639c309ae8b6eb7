-- The IDL front-end: parse IDL text into a declaration tree, print it, and look at an error.
local orrery = require("orrery")
local idltree = dofile("../tools/idltree.lua")

local idl = [[
#pragma prefix "example.org"
module Shop {
  typedef sequence<string, 8> Tags;
  enum Colour { red, green, blue };
  struct Item { string name; Tags tags; Colour colour; long price[2]; };
  exception SoldOut { string what; };
  interface Catalogue {
    readonly attribute unsigned long size;
    Item find(in string name, out boolean exact) raises (SoldOut);
    oneway void refresh();
  };
  const long Limit = (1 + 2) * 4 | 1;
  eventtype Restocked { public string name; };
  component Store supports Catalogue {
    provides Catalogue front;
    publishes Restocked news;
  };
  home StoreHome manages Store { factory open(in string city); };
};
]]

print(("orrery %s on %s"):format(orrery.VERSION, jit and jit.version or _VERSION))
io.write(idltree.render({ orrery.parse(idl) }))

-- Facts straight from the tree.
local shop = orrery.parse(idl)
local find = shop.definitions[5].definitions[2]
print("find's parameter modes:", find.parameters[1].mode, find.parameters[2].mode)
print("Limit =", shop.definitions[6].value)

-- Problems in the input come back as nil and a message naming the line.
print(orrery.parse("module M {\n  struct S { long a; long A; };\n};", { filename = "demo.idl" }))

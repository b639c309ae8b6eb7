-- The real IDL files of Debian's omniorb-idl, parsed: those our rules accept parse into trees with the
-- right facts; every other file fails for its known reason, never with a crash or a wrong kind
-- of failure.
local unpack = table.unpack or unpack
local orrery = require("orrery")

local ROOT = "/usr/share/idl/omniORB"
local INCPATH = { ROOT .. "/COS", ROOT }

-- Why a file cannot parse under our rules, as the pattern its message must match.
local PRAGMA_WORDS = "definition %b() expected, encountered 'hh'"  -- #pragma hh: words as tokens
local WCHAR = "corbaidl%.idl%(line %d+%): simple type specification .* encountered 'wchar'"
local MISSING_INCLUDE = "IOP%.idl: No such file or directory"  -- not shipped in the package

local cannot_parse = {
  ["boxes.idl"] = "boxes%.idl%(line 13%): ';' expected, encountered 'wstring'",
  ["COS/DCE_CIOPSecurity.idl"] = MISSING_INCLUDE,
  ["COS/SECIOP.idl"] = MISSING_INCLUDE,
  ["COS/SSLIOP.idl"] = MISSING_INCLUDE,
}
for _, name in ipairs({ "compression", "corbaidl", "ir", "messaging", "messaging_policy", "orb",
  "poa", "poa_include", "ziop" }) do
  cannot_parse[name .. ".idl"] = WCHAR
end
local parses = { ["Naming.idl"] = true, ["bootstrap.idl"] = true, ["echo.idl"] = true,
  ["pollable.idl"] = true }

local function corpus_files()
  local list = {}
  local pipe = io.popen("cd " .. ROOT .. " && find . -name '*.idl' | sort")
  for line in pipe:lines() do list[#list + 1] = line:sub(3) end
  pipe:close()
  return list
end

local function pack(...) return { n = select("#", ...), ... } end

-- The top-level nodes; or nil, the message and whether it was raised.
local function parse(name)
  local r = pack(pcall(orrery.parsefile, ROOT .. "/" .. name, { incpath = INCPATH }))
  if not r[1] then return nil, r[2], "raised" end
  if r[2] == nil then return nil, r[3] end
  return { unpack(r, 2, r.n) }
end

local function by_name(list, name)
  for _, node in ipairs(list) do
    if node.name == name then return node end
  end
end

describe("the omniorb-idl corpus", function()
  it("is installed with its 71 files", function()
    assert.are.equal(71, #corpus_files())
  end)

  it("parses the files our rules accept and fails the rest for their reason", function()
    for _, name in ipairs(corpus_files()) do
      local tree, message, how = parse(name)
      if parses[name] then
        assert.is_table(tree and tree[1], name .. ": " .. tostring(message))
      else
        local reason = cannot_parse[name]
        if reason == nil and name:match("^COS/") then reason = PRAGMA_WORDS end
        assert.is_string(reason, "no reason listed for " .. name)
        assert.is_nil(tree and tree[1], name)
        assert.matches(reason, message, nil, false, name)
        assert.are.equal(reason == MISSING_INCLUDE, how == "raised", name)
      end
    end
  end)

  it("gets the facts of Naming.idl right", function()
    local tree = assert(parse("Naming.idl"))
    local naming = tree[1]
    assert.are.equal("::CosNaming", naming.absolute_name)
    assert.are.equal("IDL:omg.org/CosNaming:1.0", naming.repID)
    local context = by_name(naming.definitions, "NamingContext")
    local ext = by_name(naming.definitions, "NamingContextExt")
    assert.are.equal("IDL:omg.org/CosNaming/NamingContext:1.0", context.repID)
    assert.are.same({ context }, { ext[1] })
    local bind = by_name(context.definitions, "bind")
    assert.are.same({ "n", "obj" }, { bind.parameters[1].name, bind.parameters[2].name })
    assert.are.same({ "PARAM_IN", "PARAM_IN" }, { bind.parameters[1].mode, bind.parameters[2].mode })
    assert.are.equal("Object", bind.parameters[2].type._type)
    assert.are.same({ "NotFound", "CannotProceed", "InvalidName", "AlreadyBound" },
      { bind.exceptions[1].name, bind.exceptions[2].name, bind.exceptions[3].name, bind.exceptions[4].name })
    local next_n = by_name(by_name(naming.definitions, "BindingIterator").definitions, "next_n")
    assert.are.same({ "PARAM_IN", "PARAM_OUT" }, { next_n.parameters[1].mode, next_n.parameters[2].mode })
    -- names inherited from the base interface resolve in the derived one
    local to_string = by_name(ext.definitions, "to_string")
    assert.are.equal(by_name(context.definitions, "InvalidName"), to_string.exceptions[1])
  end)

  it("applies #pragma ID in bootstrap.idl and keeps the declared CORBA of pollable.idl", function()
    local tree = assert(parse("bootstrap.idl"))
    assert.are.equal("omg.org/CORBA/InitialReferences:1.0", tree[1].repID)
    assert.are.equal("sequence", by_name(tree[1].definitions, "ObjIdList").original_type._type)

    tree = assert(parse("pollable.idl"))
    local corba = tree[1]
    assert.are.equal("TypeCode", corba.definitions[1].name)
    local set = by_name(corba.definitions, "PollableSet")
    assert.are.equal("IDL:omg.org/CORBA/PollableSet:1.0", set.repID)
    assert.is_true(set.header)
    local dii = by_name(corba.definitions, "DIIPollable")
    assert.are.same({ by_name(corba.definitions, "Pollable") }, dii.abstract_base_values)
  end)
end)

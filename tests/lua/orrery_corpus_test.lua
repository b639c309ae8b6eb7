-- Real IDL written by others (Debian's omniorb-idl): every file preprocesses with the corpus
-- root and its COS folder as include path and lexes to the end, except the files listed here.
local pre = require("orrery.pre")
local lex = require("orrery.lex")

local root = "/usr/share/idl/omniORB"
local incpath = { root, root .. "/COS" }

-- file -> { where the error arises, the error, why }
local function collision(culprit, name, keyword, why)
  return { culprit, ("'%s' collides with keyword '%s'"):format(name, keyword), why }
end
local no_iop = { nil, "COS/IOP.idl: No such file or directory",
  "includes IOP.idl, which the package does not ship" }
local factory = collision("COS/CosLifeCycle.idl", "Factory", "factory",
  "CosLifeCycle.idl names a type Factory, a keyword of IDL 3 in another case")
local event_type = collision("COS/CosNotification.idl", "EventType", "eventtype",
  "CosNotification.idl names a type EventType, a keyword of IDL 3 in another case")
local value_type = collision("COS/CosQueryCollection.idl", "ValueType", "valuetype",
  "#ifdef is not supported, so both branches are kept; one declares ValueType")
local public = collision("COS/Security.idl", "Public", "public",
  "#ifdef is not supported, so both branches are kept; one declares Public")

local expected_failures = {
  ["COS/DCE_CIOPSecurity.idl"] = no_iop,
  ["COS/SECIOP.idl"] = no_iop,
  ["COS/SSLIOP.idl"] = no_iop,
  ["COS/CosLifeCycle.idl"] = factory,
  ["COS/CosCompoundLifeCycle.idl"] = factory,
  ["COS/CosExternalization.idl"] = factory,
  ["COS/CosExternalizationContainment.idl"] = factory,
  ["COS/CosExternalizationReference.idl"] = factory,
  ["COS/CosLifeCycleContainment.idl"] = factory,
  ["COS/CosLifeCycleReference.idl"] = factory,
  ["COS/CosStream.idl"] = factory,
  ["COS/LifeCycleService.idl"] = factory,
  ["COS/CosNotification.idl"] = event_type,
  ["COS/CosNotifyChannelAdmin.idl"] = event_type,
  ["COS/CosNotifyComm.idl"] = event_type,
  ["COS/CosNotifyFilter.idl"] = event_type,
  ["COS/CosTypedNotifyChannelAdmin.idl"] = event_type,
  ["COS/CosTypedNotifyComm.idl"] = event_type,
  ["COS/CosQuery.idl"] = value_type,
  ["COS/CosQueryCollection.idl"] = value_type,
  ["COS/Security.idl"] = public,
  ["COS/NRService.idl"] = public,
  ["COS/SecurityAdmin.idl"] = public,
  ["COS/SecurityLevel1.idl"] = public,
  ["COS/SecurityLevel2.idl"] = public,
  ["COS/SecurityReplaceable.idl"] = public,
}

local function corpus_files() return require("files").of_package("omniorb-idl", "%.idl$") end

local read = require("files").read

-- Preprocesses and lexes one file: nil when it reaches the end, else the error and the file
-- the lexer was in.
local function check(path)
  local ok, text = pcall(pre.run, read(path), { filename = path, incpath = incpath })
  if not ok then return text end
  lex.init()
  local tokens, file = 0, path
  while true do
    local fine, token = pcall(lex.lexer, text)
    if not fine then return token, file, tokens end
    if token == nil then return nil, file, tokens end
    tokens = tokens + 1
    file = lex.srcfilename
  end
end

describe("the omniorb-idl corpus", function()
  local files = corpus_files()

  it("is installed", function()
    assert.are.equal(71, #files)
  end)

  it("preprocesses and lexes to the end, but for the listed files", function()
    for _, path in ipairs(files) do
      local name = path:sub(#root + 2)
      local err, file, tokens = check(path)
      local want = expected_failures[name]
      if want then
        assert.is_string(err, name .. " was expected to fail: " .. want[3])
        assert.is_truthy(err:find(want[2], 1, true), name .. ": " .. err)
        if want[1] then assert.are.equal(root .. "/" .. want[1], file, name) end
      else
        assert.is_nil(err, name)
        assert.is_true(tokens > 0, name)
      end
    end
  end)

  it("names the right file after a nested include ends", function()
    -- CosNaming.idl is included by CosLifeCycle.idl, itself included by the top file.
    local path = root .. "/COS/CosCompoundLifeCycle.idl"
    local text = pre.run(read(path), { filename = path, incpath = incpath })
    lex.init()
    local seen = {}
    while true do
      local ok, token = pcall(lex.lexer, text)
      if not ok or token == nil then break end
      if lex.tokenvalue == "CosLifeCycle" or lex.tokenvalue == "CosNaming" then
        seen[lex.tokenvalue] = seen[lex.tokenvalue] or lex.srcfilename
      end
    end
    assert.are.equal(root .. "/COS/CosNaming.idl", seen.CosNaming)
    assert.are.equal(root .. "/COS/CosLifeCycle.idl", seen.CosLifeCycle)
  end)
end)

-- Rows of parser cases, for the orrery tests: the input, then either the field path (dots
-- between the keys) of a node and the value expected there, or `error =` a text the message
-- must hold. The node is the last top-level one, or the one named by `at`.
local assert = require("luassert")
local orrery = require("orrery")
local pack = require("calls").pack

local M = {}

-- Finds a node by absolute name anywhere below the given nodes.
function M.find(nodes, absolute_name)
  for _, node in ipairs(nodes) do
    if type(node) == "table" then
      if node.absolute_name == absolute_name then return node end
      local inner = node.definitions and M.find(node.definitions, absolute_name)
      if inner then return inner end
    end
  end
end

-- Parses the row's input with `options` and checks what an error row expects; for the other
-- rows returns the node at the row's path, for the caller to compare with row[3]. `where`
-- names the row in messages (its input when absent).
function M.check(row, options, where)
  where = where or row[1]
  local r = pack(orrery.parse(row[1], options))
  if row.error then
    assert(r[1] == nil, where .. " was accepted")
    assert(r.n == 2, where .. ": nil and a message expected")
    assert(r[2]:find(row.error, 1, true), where .. " gave: " .. tostring(r[2]))
    return nil
  end
  assert(r[1] ~= nil, where .. ": " .. tostring(r[2]))
  local node = row.at and M.find(r, row.at) or r[r.n]
  for key in row[2]:gmatch("[^.]+") do
    assert(type(node) == "table", where .. ": no " .. row[2])
    node = node[tonumber(key) or key]
  end
  return node
end

return M

-- What a call gives back, for tests: its results with their count, or the error it raises.
-- Modules run outside the test files' environment, where assert is the plain function.
local assert = require("luassert")

local M = {}

-- The results of a call as a table, with their count in `n` (trailing nils count).
function M.pack(...) return { n = select("#", ...), ... } end

-- Calls fn(...) and checks that it raises an error whose message holds `text` (found as it is,
-- not as a pattern).
function M.raises(text, fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error holding " .. text)
  assert.matches(text, err, 1, true)
end

-- The same with a Lua pattern the message must match.
function M.raises_matching(pattern, fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error matching " .. pattern)
  assert.matches(pattern, err)
end

return M

-- luacheck (Debian's lua-check) over every Lua file of the tree: `luacheck .` from the root.
-- The library, tools, examples and demos run under lua5.1, LuaJIT, 5.3 and 5.4 alike, so the
-- globals of any of them are known (each use is guarded where it matters).
std = "max"
-- Methods need not use self; an `if` branch that only says in a comment why nothing is done
-- there is how this code spells out a case.
self = false
ignore = { "542" }
exclude_files = { "build*/**", "**/fixtures/**", "dist/**" }

-- busted's globals in the tests; the tests also read the globals the libraries set (orrery),
-- lay out tables of cases one per line however long, and leave results of calls made only
-- for the error they raise unread.
files["tests"] = {
  std = "+busted",
  read_globals = { "orrery" },
  max_line_length = false,
  ignore = { "311" },
}

-- URL splitting, joining, escaping and resolution.
local url = require("socket.url")

describe("socket.url", function()
  it("is registered under its name with its version", function()
    assert.are.equal(url, package.loaded["socket.url"])
    assert.are.equal("URL 1.0.1", url._VERSION)
  end)

  it("escapes every byte but letters, digits and underscore, and counts them", function()
    assert.are.same({ "a%20b%2dc", 2 }, { url.escape("a b-c") })
    assert.are.same({ "%2e%7e%2b%00%ff_", 5 }, { url.escape(".~+\0\255_") })
  end)

  it("unescapes two-digit escapes of either case and leaves the rest", function()
    assert.are.same({ "AJ%zz", 2 }, { url.unescape("%41%4a%zz") })
    assert.are.same({ "a+b%4", 0 }, { url.unescape("a+b%4") })
  end)
end)

describe("url.parse", function()
  local cases = {
    { "http://host", { scheme = "http", authority = "host", host = "host" } },
    { "//host:/x", { authority = "host:", host = "host", port = "", path = "/x" } },
    { "http://host?q=1", { scheme = "http", authority = "host?q=1", host = "host?q=1" } },
    { "a?b;c", { path = "a", query = "b;c" } },
    { "a;b?c", { path = "a", params = "b", query = "c" } },
    { "x#y#z", { path = "x", fragment = "y#z" } },
    { "1abc:x", { scheme = "1abc", path = "x" } },
    { "urn:x", { scheme = "urn", path = "x" } },
    { "ftp://u@v@host/f", { scheme = "ftp", authority = "u@v@host", userinfo = "u",
      user = "u", host = "v@host", path = "/f" } },
    { "ftp://a:b:c@h:21/%41;type=i", { scheme = "ftp", authority = "a:b:c@h:21",
      userinfo = "a:b:c", user = "a:b", password = "c", host = "h", port = "21",
      path = "/%41", params = "type=i" } },
    { "http://u@h", { scheme = "http", authority = "u@h", userinfo = "u", user = "u", host = "h" } },
  }

  it("splits URLs into their components, none unescaped", function()
    for _, c in ipairs(cases) do assert.are.same(c[2], url.parse(c[1]), c[1]) end
  end)

  it("rejects an empty URL; one that is no text at all is misuse and raises", function()
    assert.are.same({ nil, "invalid url" }, { url.parse("") })
    assert.has_error(function() url.parse(nil) end, nil)
    -- absolute still falls back on the other URL when one is missing or empty
    assert.are.equal("g", url.absolute(nil, "g"))
    assert.are.equal("http://a/b", url.absolute("http://a/b", nil))
    assert.are.equal("http://a/b", url.absolute("http://a/b", ""))
  end)

  it("fills missing components from the defaults without changing them", function()
    local default = { path = "/", port = 80, scheme = "http" }
    local parsed = url.parse("http://host", default)
    assert.are.same({ scheme = "http", authority = "host", host = "host", path = "/", port = 80 },
      parsed)
    assert.are.same({ path = "/", port = 80, scheme = "http" }, default)
    -- An authority from the defaults is split like one of the URL's own.
    assert.are.same({ authority = "u:p@h:8", userinfo = "u:p", user = "u", password = "p",
      host = "h", port = "8", path = "/x" }, url.parse("/x", { authority = "u:p@h:8" }))
  end)
end)

describe("url.build", function()
  it("normalises and escapes the path and copies the other components", function()
    local cases = {
      { "http://host/a%20b//c/", "http://host/a%20b/c/" },
      { "http://host/~u/a b", "http://host/~u/a%20b" },
      { "http://host/a%2Fb", "http://host/a%2fb" },
      { "http://u:p@host:8080/p;x?q=a b#f g", "http://u:p@host:8080/p;x?q=a b#f g" },
      { "mailto:x@y", "mailto:x@y" },
    }
    for _, c in ipairs(cases) do assert.are.equal(c[2], url.build(url.parse(c[1])), c[1]) end
  end)

  it("builds the authority from host, port and user information", function()
    assert.are.equal("http://host:80/", url.build({ scheme = "http", host = "host", port = 80,
      path = "/" }))
    assert.are.equal("//me:pw@h", url.build({ host = "h", user = "me", password = "pw",
      userinfo = "ignored", authority = "ignored" }))
    assert.are.equal("//info@h", url.build({ host = "h", userinfo = "info" }))
    assert.are.equal("//auth/x", url.build({ authority = "auth", path = "/x" }))
  end)

  it("never glues a relative path onto the authority", function()
    assert.are.equal("//h/x", url.build({ host = "h", path = "x" }))
    assert.are.equal("http://host/g", url.absolute("http://host", "g"))
  end)
end)

describe("url.absolute", function()
  it("resolves every row of the path merging table", function()
    local rows = {
      { "g", "/a/b/g" }, { "./g", "/a/b/g" }, { "g/", "/a/b/g/" }, { ".", "/a/b/" },
      { "..", "/a/" }, { "../g", "/a/g" }, { "../..", "/" }, { "../../g", "/g" },
      { "../../../g", "g" }, { "g/./h", "/a/b/g/h" }, { "g/../h", "/a/b/h" }, { "/g", "/g" },
    }
    for _, row in ipairs(rows) do
      assert.are.equal(row[2], url.absolute("/a/b/c", row[1]), row[1])
    end
    assert.are.equal("../g", url.absolute("/a/b/c/d", "../../../../../g"))
    assert.are.equal("http://host/a/g", url.absolute("http://host/a/b/c", "../g"))
  end)

  it("inherits authority, path, params and query as far as the relative URL lacks them", function()
    local cases = {
      { "http://host/a", "//other/b", "http://other/b" },
      { "http://host/a?x", "#f", "http://host/a?x#f" },
      { "http://host/a;p?x", "?y", "http://host/a;p?y" },
      { "http://host/a;p?x", ";z", "http://host/a;z" },
      { "http://host/a#base", "b", "http://host/b" },
      { "http://host/a", "ftp://elsewhere/x", "ftp://elsewhere/x" },
      { "http://host/a/b/c?x", "", "http://host/a/b/c?x" },
      { "", "g", "g" },
    }
    for _, c in ipairs(cases) do assert.are.equal(c[3], url.absolute(c[1], c[2]), c[2]) end
  end)

  local rescanned_path = require("url_reference")

  it("removes dot segments as rescanning with the removal patterns would", function()
    local relatives = { "" }
    for _, previous in ipairs(relatives) do
      if #previous == 6 then break end
      for c in ("a./"):gmatch(".") do relatives[#relatives + 1] = previous .. c end
    end
    local bases = { "/a/b/c", "a", "/", "/a/", "a/b/", "../a/b", "/./a/../b", "x/../../y" }
    for _, base in ipairs(bases) do
      for _, relative in ipairs(relatives) do
        if relative ~= "" and relative:sub(1, 1) ~= "/" then
          local expected = url.build({ path = rescanned_path(base, relative) })
          assert.are.equal(expected, url.absolute(base, relative), base .. " + " .. relative)
        end
      end
    end
  end)

  it("resolves long paths in time linear in their length", function()
    local relatives = { string.rep("a", 20000), string.rep("a/", 4000) .. string.rep("../", 4000),
      string.rep("./", 20000) .. "g", string.rep("../", 20000) .. "g" }
    for _, relative in ipairs(relatives) do
      local started = os.clock()
      url.absolute("http://h/x/" .. string.rep("b", 20000) .. "/y", relative)
      assert.is_true(os.clock() - started < 1, relative:sub(1, 8))
    end
  end)

  it("takes a parsed base without changing it", function()
    local base = url.parse("http://host/a/b")
    assert.are.equal("http://host/a/c", url.absolute(base, "c"))
    assert.are.equal("/a/b", base.path)
  end)
end)

describe("url paths", function()
  it("splits into unescaped segments with flags", function()
    assert.are.same({ is_absolute = 1, is_directory = 1 }, url.parse_path("/"))
    assert.are.same({ "a b", "c", is_absolute = 1 }, url.parse_path("/a%20b//c"))
    assert.are.same({ "x", is_directory = 1 }, url.parse_path("x/"))
    assert.are.same({}, url.parse_path(nil))
  end)

  it("joins segments, escaping outside the segment set unless unsafe", function()
    assert.are.equal("/", url.build_path(url.parse_path("/")))
    assert.are.equal("a%2fb", url.build_path({ "a/b" }))
    assert.are.equal("a/b", url.build_path({ "a/b" }, true))
    assert.are.equal("/-_.!~*'():@&=+$,%20%3f/", url.build_path({ "-_.!~*'():@&=+$, ?",
      is_absolute = 1, is_directory = 1 }))
    assert.are.equal("", url.build_path({ is_directory = 1 }))
  end)

  it("reaches the other functions through the module table", function()
    -- absolute -> parse and build; build -> parse_path and build_path; parse_path -> unescape.
    local names = { "parse", "build", "parse_path", "build_path", "unescape" }
    local saved, called = {}, {}
    for _, name in ipairs(names) do
      local original = url[name]
      saved[name] = original
      url[name] = function(...)
        called[name] = true
        return original(...)
      end
    end
    local ok, result = pcall(url.absolute, "http://host/a/b", "c%41")
    for name, original in pairs(saved) do url[name] = original end
    assert.are.same({ true, "http://host/a/cA" }, { ok, result })
    for _, name in ipairs(names) do assert.is_true(called[name], name) end
  end)
end)

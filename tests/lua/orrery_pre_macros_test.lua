-- Function-like macros of orrery.pre's standard mode, against the C preprocessor Debian ships
-- (cpp), which replaces macros by the same rules: arguments, #, ##, replacements read again,
-- a macro never replaced inside itself, and every line of the source kept on its line.
local daemon = require("daemon")
local orrery = require("orrery")
local pre = require("orrery.pre")

local function standard(source, options)
  options = options or {}
  options.standard = true
  return pre.run(source, options)
end

-- The kept lines of a run as "LINE:text", blanks at the ends removed.
local function kept(source, options)
  local out = standard(source, options):gsub('^# 1 "[^"]*"\n', "")
  local lines, n = {}, 0
  for line in out:gmatch("([^\n]*)\n") do
    n = n + 1
    line = line:gsub("^%s+", ""):gsub("%s+$", "")
    if line ~= "" then lines[#lines + 1] = n .. ":" .. line end
  end
  return table.concat(lines, " | ")
end

-- The tokens of a text, one string each, so that texts that differ only in blanks compare
-- equal: names and numbers, literals, and every other character on its own.
local function tokens(text)
  local list, i = {}, 1
  while i <= #text do
    local c = text:sub(i, i)
    local j
    if c:match("%s") then
      j = i
    elseif c:match("[%w_.]") then
      j = text:find("[^%w_.]", i) or #text + 1
      j = j - 1
    elseif c == '"' or c == "'" then
      j = i + 1
      while j <= #text and text:sub(j, j) ~= c do j = j + (text:sub(j, j) == "\\" and 2 or 1) end
    else
      j = i
    end
    if not c:match("%s") then list[#list + 1] = text:sub(i, j) end
    i = j + 1
  end
  return table.concat(list, " ")
end

-- Replacements, each with the lines that stay: the source, then the kept lines.
local replacements = {
  { "#define SQ(x) ((x)*(x))\nconst long A = SQ(2+1);", "2:const long A = ((2+1)*(2+1));" },
  -- arguments: nested parentheses hold commas, literals hold parentheses and commas
  { "#define F(a,b) a+b\nF((1,2),3) F(\"(,\",')')", "2:(1,2)+3 \"(,\"+')'" },
  { "#define F(a,b) [a|b]\nF(,) F( , x )", "2:[|] [|x]" },
  { "#define E() x\nE() E( )", "2:x x" },
  -- a name without "(" is no invocation; the "(" may follow on a later line
  { "#define F(x) [x]\nF + F (1) F", "2:F + [1] F" },
  { "#define F(x) [x]\nF\n\n(1) z\nw", "2:[1] | 4:z | 5:w" },
  { "#define F(x) [x]\nF\n#define G\nG F", "2:F | 4:F" },
  -- an invocation over several lines: what follows it stays on its own line
  { "#define F(a,b) a+b\nF(1,\n2) x\ny", "2:1+2 | 3:x | 4:y" },
  -- arguments are replaced first, the result again with the text after it
  { "#define ID(x) x\n#define SQ(x) ((x)*(x))\nSQ(ID(2)) ID(SQ)(3) ID(ID)(4)", "3:((2)*(2)) ((3)*(3)) ID(4)" },
  { "#define G F\n#define F(x) <x>\nG(1)", "3:<1>" },
  { "#define APPLY(f, x) f(x)\n#define NEG(x) -x\nAPPLY(NEG, 5)", "3:-5" },
  -- never inside itself, however it is reached
  { "#define f(x) f(x+1)\nf(f(1))", "2:f(f(1+1)+1)" },
  { "#define AA(x) BB(x)\n#define BB(x) AA(x)\nAA(1) BB(2)", "3:AA(1) BB(2)" },
  { "#define g f(g)\n#define f(x) x\ng", "3:g" },
  -- # and ##
  { "#define STR(x) #x\nSTR( a   \"b\\n\"  'c' ) STR() STR(L'\\\\')", [[2:"a \"b\\n\" 'c'" "" "L'\\\\'"]] },
  { "#define STR(x) #x\n#define XSTR(x) STR(x)\n#define N 4\nSTR(N) XSTR(N)", '4:"N" "4"' },
  -- replacements that meet inside an argument stay apart, but # reads no blank between them
  { "#define STR(x) #x\n#define XSTR(x) STR(x)\n#define I(x) x\n#define NAME foo\n"
    .. "#define V(n) vers ## n\nXSTR(inc/NAME.idl) XSTR(V(2).idl) XSTR(I(a)I(b)) XSTR(I(a) I(b))",
    '6:"inc/foo.idl" "vers2.idl" "ab" "a b"' },
  { "#define I(x) x\n#define J(x) I(x)\n#define CAT(a,b) a##b\n#define K(x) CAT(x,z)\n"
    .. "J(I(a)I(b)) J(I(1).I(2)) K(I(a)I(b))", "5:a b 1 . 2 a bz" },
  -- a name never replaced again stays apart from what comes before it
  { "#define STR(x) #x\n#define XSTR(x) STR(x)\n#define I(x) x\n#define A I(a)A\nI(A) I(I(A)) XSTR(A)",
    '5:a A a A "aA"' },
  { "#define CAT(a,b) a##b\n#define N 4\nCAT(x,y) CAT(,y) CAT(x,) CAT(1,e5) CAT(N,N) CAT(:,:)", "3:xy y x 1e5 NN ::" },
  { "#define CAT3(a,b,c) a ## b ## c\nCAT3(a,b,c) CAT3(1,,2)", "2:abc 12" },
  { "#define X long ## Seq\nX", "2:longSeq" },
  { "#define SEQ(T) typedef sequence<T> T##Seq;\nSEQ(long) SEQ(Name)", "2:typedef sequence<long> longSeq; typedef sequence<Name> NameSeq;" },
  -- variadic macros
  { "#define V(x, ...) x: __VA_ARGS__ #__VA_ARGS__\nV(1, 2, (3, 4)) V(1)", '2:1: 2, (3, 4) "2, (3, 4)" 1:  ""' },
  -- wide literals are no invocations of a macro L
  { "#define L(x) x\nL\"a\" L'b' L(c)", "2:L\"a\" L'b' c" },
  -- the example of the C standard
  { table.concat({
      "#define x 3", "#define f(a) f(x * (a))", "#undef x", "#define x 2", "#define g f",
      "#define z z[0]", "#define h g(~", "#define m(a) a(w)", "#define w 0,1", "#define t(a) a",
      "#define p() int", "#define q(x) x", "#define r(x,y) x ## y", "#define str(x) # x",
      "f(y+1) + f(f(z)) % t(t(g)(0) + t)(1);", "g(x+(3,4)-w) | h 5) & m", "(f)^m(m);",
      "p() i[q()] = { q(1), r(2,3), r(4,), r(,5), r(,) };",
      "char c[2][6] = { str(hello), str() };" }, "\n"),
    "15:f(2 * (y+1)) + f(2 * (f(2 * (z[0])))) % f(2 * (0)) + t(1);"
    .. " | 16:f(2 * (2+(3,4)-0,1)) | f(2 * (~ 5)) & f(2 * (0,1)) | 17:^m(0,1);"
    .. " | 18:int i[] = { 1, 23, 4, 5,  }; | 19:char c[2][6] = { \"hello\", \"\" };" },
}

-- Refused, with the file and line of the definition or of the invocation.
local refusals = {
  { "#define F(a,b) a\n\nF(1)", "e.idl(line 3): macro 'F' requires 2 arguments, but 1 was given" },
  { "#define F(a) a\nF(1,2)", "e.idl(line 2): macro 'F' takes 1 argument, but 2 were given" },
  { "#define F() x\nF(1)", "e.idl(line 2): macro 'F' takes 0 arguments, but 1 was given" },
  { "#define V(a, b, ...) a\nV(1)", "e.idl(line 2): macro 'V' requires 3 or more arguments, but 1 was given" },
  { "#define F(a) a\nF(1", "e.idl(line 2): unterminated argument list invoking macro 'F'" },
  { "#define F(a) a\nF(1,\n#define X\n)", "e.idl(line 2): unterminated argument list invoking macro 'F'" },
  { "#define F(a) a\n#if F(1\n#endif", "e.idl(line 2): unterminated argument list invoking macro 'F'" },
  { "#define F(a) #b", "e.idl(line 1): '#' is not followed by a parameter of macro 'F'" },
  { "#define F(a) ## a", "e.idl(line 1): '##' cannot appear at either end of a macro replacement" },
  { "#define F(a) a ##", "e.idl(line 1): '##' cannot appear at either end of a macro replacement" },
  { "#define F(a, a) a", "e.idl(line 1): parameter 'a' named twice in the parameters of macro 'F'" },
  { "#define F(a b) a", "e.idl(line 1): ',' or ')' expected in the parameters of macro 'F'" },
  { "#define F(1) a", "e.idl(line 1): a parameter name expected in the parameters of macro 'F'" },
  { "#define F(..., a) a", "e.idl(line 1): ')' expected after '...' in the parameters of macro 'F'" },
  { "#define CAT(a,b) a##b\nCAT(+,/)", "e.idl(line 2): pasting \"+\" and \"/\" in macro 'CAT' gives no valid token" },
}

describe("orrery.pre function-like macros", function()
  it("replaces them as the C preprocessor does, each line staying where it was", function()
    for _, c in ipairs(replacements) do
      assert.are.equal(c[2], kept(c[1]), c[1])
    end
  end)

  it("refuses malformed definitions and invocations, naming file and line", function()
    for _, c in ipairs(refusals) do
      local ok, err = pcall(standard, c[1], { filename = "e.idl" })
      assert.is_false(ok, c[1])
      assert.are.equal(c[2], err)
    end
  end)

  it("replaces them in #if and #elif", function()
    local source = "#define SQ(x) ((x)*(x))\n#define MAX(a,b) ((a) > (b) ? (a) : (b))\n"
      .. "#if SQ(3) == 9 && MAX(2, SQ(2)) == 4\nyes\n#endif\n"
      .. "#if MAX(1, 0) == 0\nno\n#elif defined(SQ) && !defined(MAX2)\nelif\n#endif"
    assert.are.equal("4:yes | 9:elif", kept(source))
  end)

  it("stays within maxoutput, however the replacements grow or repeat", function()
    local doubling = "#define D(x) x x\n" .. ("D("):rep(12) .. "1" .. (")"):rep(12)
    local ok, err = pcall(standard, doubling, { maxoutput = 1000 })
    assert.is_false(ok)
    assert.matches("preprocessed text longer than maxoutput %(1000 bytes%)", err)
    ok, err = pcall(standard, "#define E()\n" .. ("E()"):rep(200), { maxoutput = 100 })
    assert.is_false(ok)
    assert.matches("more than maxoutput %(100%) macro replacements", err)
    assert.are.equal(4096 * 2 - 1, #kept(doubling):gsub("^2:", ""))
  end)

  it("gives the parser what the replacements declare", function()
    local r = { orrery.parse("#define SEQ(T) typedef sequence<T> T##Seq;\n"
      .. "#define BOUNDED(T, n) typedef sequence<T, (n) * 2> T##n;\nSEQ(long)\nBOUNDED(short, 4)",
      { standard = true }) }
    assert.are.equal("longSeq", r[1].name)
    assert.are.equal("short4", r[2].name)
    assert.are.equal(8, r[2].original_type.maxlength)
  end)

  local cpp = "/usr/bin/cpp"
  it("agrees with cpp on every replacement and refusal", function()
    if not daemon.has_program(cpp) then
      pending("cpp is not installed: nothing to compare with")
      return
    end
    local path = os.tmpname()
    local function run_cpp(source)
      local f = assert(io.open(path, "w"))
      f:write(source, "\n")
      f:close()
      local pipe = io.popen(("%s -P -undef %s 2>/dev/null; echo \"status=$?\""):format(cpp,
        daemon.shell_quote(path)))
      local out = pipe:read("*a")
      pipe:close()
      local body, status = out:match("^(.-)status=(%d+)%s*$")
      return status == "0" and body or nil
    end
    local problems = {}
    for _, c in ipairs(replacements) do
      local want = run_cpp(c[1])
      local have = standard(c[1]):gsub('^# 1 "[^"]*"\n', "")
      if want == nil then
        problems[#problems + 1] = c[1] .. ": cpp refuses it"
      elseif tokens(want) ~= tokens(have) then
        problems[#problems + 1] = ("%s:\n  cpp:    %s\n  orrery: %s"):format(c[1], tokens(want),
          tokens(have))
      end
    end
    for _, c in ipairs(refusals) do
      -- cpp reads directives inside an argument list, which the C standard leaves undefined
      if not c[1]:find("\n#define X\n", 1, true) and run_cpp(c[1]) ~= nil then
        problems[#problems + 1] = c[1] .. ": cpp accepts it"
      end
    end
    os.remove(path)
    assert(#problems == 0, table.concat(problems, "\n"))
  end)
end)

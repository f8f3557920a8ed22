/*
 * Feeds table-driven conformance tests: each row pairs a chunk with the text its first result must
 * have, grouped into upvalue, coercion, error-level and general tables. The runner walks a table
 * twice, first with one state shared by all its rows and then with a fresh state for each row, so
 * a script must neither leave changed globals behind nor count on them. A script that fails is not
 * skipped: its message, prefixed with "error: ", is compared like a result. The two level macros
 * are shared by neighbouring rows of the error table and undefined right after it, while the
 * inline tables can be included from several sources without duplicate definitions.
 */
#pragma once
// Small scripts and the exact string each returns, written from the Lua 5.1
// language semantics. Each script uses locals only and returns one string,
// so the same rows run on a bare state and through EVAL.
//
// A row whose `lua51` is set records a departure the design makes on
// purpose: `want` is this system's result, `lua51` what Lua 5.1 gives.
#include <vector>

namespace velk::lua::testing {

// One table row, an aggregate filled by position. All three fields have the same type, so the
// compiler cannot notice two strings in the wrong order; keep script, then expected text, then the
// optional Lua 5.1 text. The pointers refer to string literals, which live as long as the program,
// so rows own nothing and copy cheaply. A row tests one rule with a result that can be worked out
// by hand: 7 % -3 is 7 - floor(7 / -3) * -3 = 7 - 9 = -2, and -7 % 3 is -7 + 9 = 2, hence "-2,2".
struct ConformanceCase {
  const char* script;
  // Compared by content with the first result turned into text, so spacing and number format
  // count: '%5.1f' of 3.14159 must give two leading spaces before 3.1. Many scripts call tostring
  // themselves to make the result a string in Lua already. Later results are ignored, so a row
  // that cares about them must join them or pick one with select. Worked values: 'zz' in base 36
  // is 35 * 36 + 35 = 1295, and tonumber(10, 16) reads the digits of the number 10 in base 16,
  // which gives 16.
  const char* want;
  // Null on an ordinary row, where both systems agree. When set, it is never compared with what
  // the script returns; the runner only requires it to differ from the expected text, so a
  // departure row that stops being a departure fails until this field is dropped. For example, #
  // on a table {1, 2} whose __len returns 9 gives "9" here, while Lua 5.1 ignores __len on tables
  // and gives "2". Where Lua 5.1 would raise an error out of the script, the text starts with
  // "error: ", the form the runner gives to failures.
  const char* lua51 = nullptr;
};

// Closures and upvalues around caught errors, loops and coroutines.
inline const std::vector<ConformanceCase> kUpvalueCases = {
    {"local n = 0 local function f() n = n + 1 end f() pcall(error, 'x') f() return tostring(n)", "2"},
    {"local count = 0 local function bump() count = count + 1 end "
     "for i = 1, 3 do if not pcall(error, 'bad') then bump() end end return tostring(count)",
     "3"},
    {"local processed = 0 local function mark() processed = processed + 1 end "
     "for _, v in ipairs({1, 'x', 3, {}, 5, 6}) do if pcall(function() return v * 2 end) then mark() end end "
     "return tostring(processed)",
     "4"},
    {"local total = 0 local function add(v) total = total + v end for i = 1, 4 do "
     "pcall(function() if i % 2 == 0 then error('even') end add(i) end) end return tostring(total)",
     "4"},
    {"local n = 0 local function f() n = n + 1 end local function bad() error('b') end "
     "f() pcall(bad) f() return tostring(n)",
     "2"},
    {"local n = 0 local function f() n = n + 1 end "
     "local t = setmetatable({}, {__index = function() error('i') end}) "
     "f() pcall(function() return t.x end) f() return tostring(n)",
     "2"},
    {"local n = 0 local function f() n = n + 1 end "
     "f() pcall(string.gsub, 'abc', '%w', function() error('g') end) f() return tostring(n)",
     "2"},
    {"local n = 0 local function f() n = n + 1 end "
     "f() pcall(table.sort, {3, 1, 2}, function() error('s') end) f() return tostring(n)",
     "2"},
    {"local n = 0 local function f() n = n + 1 end f() pcall(string.rep) f() return tostring(n)", "2"},
    {"local n = 0 local function f() n = n + 1 end f() pcall(cjson.decode, '{bad') f() return tostring(n)", "2"},
    {"local n = 0 local function f() n = n + 1 end f() pcall(function() return 1 + nil end) f() "
     "return tostring(n)",
     "2"},
    {"local co = coroutine.create(function() local n = 0 local function f() n = n + 1 end "
     "f() pcall(error, 'x') f() return n end) local ok, v = coroutine.resume(co) return tostring(v)",
     "2"},
    {"local n = 0 local function f() n = n + 1 end "
     "local co = coroutine.wrap(function() f() pcall(error, 'x') f() end) co() f() return tostring(n)",
     "3"},
    {"local g local co = coroutine.create(function() local x = 5 g = function() x = x + 1 return x end "
     "error('die') end) coroutine.resume(co) return tostring(g()) .. tostring(g())",
     "67"},
    {"local x = 0 local function inc() x = x + 1 end local function get() return x end "
     "pcall(error) inc() return tostring(get()) .. tostring(x)",
     "11"},
    {"local n = 0 local function f() n = n + 1 end f() "
     "xpcall(function() error('x') end, function(m) return m end) f() return tostring(n)",
     "2"},
    {"local function outer() local v = 1 local function get() return v end pcall(error, 'x') v = 2 "
     "return get() end return tostring(outer())",
     "2"},
    {"local get pcall(function() local v = 7 get = function() return v end error('x') end) "
     "return tostring(get())",
     "7"},
    {"local fs = {} for i = 1, 3 do fs[i] = function() return i end pcall(error, 'x') end "
     "return fs[1]() .. fs[2]() .. fs[3]()",
     "123"},
    {"local n = 0 local function f() n = n + 1 end "
     "pcall(function() pcall(error, 'inner') f() error('outer') end) f() return tostring(n)",
     "2"},
    {"local a, b = 0, 0 local function f() a = a + 1 b = b + 10 end "
     "for i = 1, 3 do pcall(error, i) f() end return a .. ',' .. b",
     "3,30"},
};

// Strings that read as numbers, wherever Lua 5.1 converts them.
inline const std::vector<ConformanceCase> kCoercionCases = {
    {"return string.format('%.2f', '3.14159')", "3.14"},
    {"return string.format('%5.1f', '3.14159')", "  3.1"},
    {"return string.format('%g', '2.5')", "2.5"},
    {"return string.format('%e', '12345')", "1.234500e+04"},
    {"return string.format('%d', '42')", "42"},
    {"return string.format('%i', ' 7 ')", "7"},
    {"return string.format('%d', '1e3')", "1000"},
    {"return string.format('%x', '255')", "ff"},
    {"return string.format('%X', '0x1f')", "1F"},
    {"return string.format('%o', '8')", "10"},
    {"return string.format('%c', '65')", "A"},
    {"return string.format('%5.2f|%d', '1', '2')", " 1.00|2"},
    {"return tostring(tonumber('1e5'))", "100000"},
    {"return tostring(tonumber('2e3'))", "2000"},
    {"return tostring(tonumber('  0x10  '))", "16"},
    {"return tostring(tonumber('0x1p4'))", "16"},
    {"return tostring(tonumber('-0x10'))", "-16"},
    {"return tostring(tonumber('010'))", "10"},
    {"return tostring(tonumber('5.'))", "5"},
    {"return tostring(tonumber('.5'))", "0.5"},
    {"return tostring(tonumber('\\t1.5e+1\\n'))", "15"},
    {"return tostring(tonumber('1e'))", "nil"},
    {"return tostring(tonumber(''))", "nil"},
    {"return tostring(tonumber('1_000'))", "nil"},
    {"return tostring(tonumber('- 1'))", "nil"},
    {"return tostring(tonumber('0x'))", "nil"},
    {"return tostring(tonumber('1 2'))", "nil"},
    {"return tostring(tonumber('0b101'))", "nil"},
    {"return tostring(tonumber({}))", "nil"},
    {"return tostring(tonumber('ff', 16))", "255"},
    {"return tostring(tonumber('0x1F', 16))", "31"},
    {"return tostring(tonumber('777', 8))", "511"},
    {"return tostring(tonumber(' 101 ', 2))", "5"},
    {"return tostring(tonumber('zz', 36))", "1295"},
    {"return tostring(tonumber('8', 8))", "nil"},
    {"return tostring(tonumber('1e5', 10))", "100000"},
    {"return tostring(tonumber(10, 16))", "16"},
    {"return tostring(select(2, pcall(tonumber, '1', 99)):match('base out of range') ~= nil)", "true"},
    {"return tostring('10' + 5)", "15"},
    {"return tostring('0x10' + 0)", "16"},
    {"return tostring(' 3 ' * '2')", "6"},
    {"return tostring('010' + 0)", "10"},
    {"return tostring('1e2' - 1)", "99"},
    {"return tostring(-'2')", "-2"},
    {"return tostring('7' % '4')", "3"},
    {"return tostring('2' ^ '3')", "8"},
    {"return tostring(pcall(function() return '1_0' + 0 end))", "false"},
    {"return tostring(pcall(function() return '0b1' + 0 end))", "false"},
    {"local s = 0 for i = '1', '3' do s = s + i end return tostring(s)", "6"},
    {"return tostring(loadstring('return 1e5, 010, 0x10, .5, 3.') ~= nil)", "true"},
    {"return tostring(loadstring('return 1e') == nil)", "true"},
    {"return tostring(loadstring('if 1e then end') == nil)", "true"},
    {"return tostring(loadstring('local x = 1e or 2') == nil)", "true"},
    {"return tostring(loadstring('return .5.5') == nil)", "true"},
    {"return (select(2, loadstring('return 1e+')):match('malformed number near .1e%+.'))", "malformed number near '1e+'"},
    {"return string.rep('ab', '3')", "ababab"},
    {"return ('x'):rep(' 2 ')", "xx"},
    {"return string.sub('hello', '2', '3')", "el"},
    {"return tostring(string.byte('AB', '2'))", "66"},
    {"return string.char('72', '105')", "Hi"},
    {"return tostring(math.floor('3.7'))", "3"},
    {"return tostring(math.max('10', 9))", "10"},
    {"return tostring(math.sqrt('0x10'))", "4"},
    {"return table.concat({1, 2, 3}, '-', '2')", "2-3"},
    {"return table.concat({unpack({1, 2, 3}, '2')}, ',')", "2,3"},
    {"local t = {'a', 'b'} table.insert(t, '1', 'z') return table.concat(t)", "zab"},
    {"return (select('2', 'a', 'b', 'c'))", "b"},
    {"return (select('-1', 'a', 'b', 'c'))", "c"},
    {"return tostring(select('#', nil, nil))", "2"},
    {"return tostring(bit.band('12', '10'))", "8"},
    {"return tostring(bit.bor('1', 2))", "3"},
    {"return bit.tohex('255')", "000000ff"},
    {"return tostring(bit.lshift('1', '4'))", "16"},
    {"local s = struct.pack('>I2', '258') return s:byte(1) .. ',' .. s:byte(2)", "1,2"},
    {"return tostring(struct.unpack('>I2', '\\1\\2', '1'))", "258"},
    {"return tostring(os.time({year = '2000', month = '1', day = '2'}) == "
     "os.time({year = 2000, month = 1, day = 2}))",
     "true"},
    {"return tostring(pcall(string.format, '%d', 'abc'))", "false"},
    {"return tostring(pcall(string.format, '%f', {}))", "false"},
    {"return tostring(pcall(string.rep, 'x', 'many'))", "false"},
    {"return tostring(pcall(bit.band, nil, 1))", "false"},
    {"return tostring(pcall(math.floor, '3x'))", "false"},
    {"return select(2, pcall(function() return string.format('%d', 'abc') end))",
     "user_script:1: bad argument #2 to format (number expected, got string)",
     "user_script:1: bad argument #2 to 'format' (number expected, got string)"},
    {"return select(2, pcall(function() return string.format('%.1f', true) end))",
     "user_script:1: bad argument #2 to format (number expected, got boolean)",
     "user_script:1: bad argument #2 to 'format' (number expected, got boolean)"},
};

// Lines 1 to 8 of the level rows: a chain c <- b <- a, called under pcall
// for levels 0 to 8 from a function that line 9 calls. Counting from c:
// 4 is that pcall, 5 the chunk, 6 whatever calls the chunk, 7 the main chunk.
#define VELK_LEVEL_CHAIN                                            \
  "local function c(n) error('L', n) end\n"                         \
  "local function b(n) c(n) end\n"                                  \
  "local function a(n) b(n) end\n"                                  \
  "local function chunk()\n"                                        \
  "  local t = {}\n"                                                \
  "  for n = 0, 8 do local _, e = pcall(a, n) t[#t + 1] = e end\n"  \
  "  return table.concat(t, ' ')\n"                                 \
  "end\n"
// A host frame (pcall, xpcall) and a level inside a tail call have no
// position; past the bottom frame there is none either.
#define VELK_LEVEL_WANT                                                                               \
  "L user_script:1: L user_script:2: L user_script:3: L L user_script:6: L L user_script:9: L L"

// error with levels and non-string values; traceback and getinfo levels.
inline const std::vector<ConformanceCase> kErrorCases = {
    {VELK_LEVEL_CHAIN "local ok, r = pcall(chunk) return r", VELK_LEVEL_WANT},
    {VELK_LEVEL_CHAIN "local ok, r = xpcall(chunk, function(m) return m end) return r", VELK_LEVEL_WANT},
    {VELK_LEVEL_CHAIN "local function tail(f) return f() end local r = tail(chunk) return r", VELK_LEVEL_WANT},
    {VELK_LEVEL_CHAIN "local function via(f) local r = f() return r end local r = via(chunk) return r",
     "L user_script:1: L user_script:2: L user_script:3: L L user_script:6: L user_script:9: L user_script:9: L L"},
    // getinfo and traceback count the same frames as error's level.
    {"local function c()\n"
     "  local t = {}\n"
     "  for n = 1, 8 do local i = debug.getinfo(n, 'l') t[#t + 1] = i and i.currentline or 'x' end\n"
     "  local tb = debug.traceback('m', 6) .. '\\n' .. debug.traceback('m', 7)\n"
     "  for l in tb:gmatch('traceback:\\n\\t([^\\n]*)') do t[#t + 1] = l end\n"
     "  return table.concat(t, ' ')\n"
     "end\n"
     "local function b() return (c()) end\n"
     "local function a() return (b()) end\n"
     "local function chunk() local _, s = pcall(a) return s end\n"
     "local ok, r = xpcall(chunk, function(m) return m end)\n"
     "return r",
     "3 8 9 -1 10 -1 11 x [G]: in function 'xpcall' user_script:11: in main chunk",
     "3 8 9 -1 10 -1 11 x [C]: in function 'xpcall' user_script:11: in main chunk"},
    {"local function c(n) error('L', n) end\n"
     "local function b(n) c(n) end\n"
     "local function a(n) b(n) end\n"
     "local r = {}\n"
     "for n = 1, 3 do local ok, e = pcall(a, n) r[#r + 1] = e end\n"
     "return table.concat(r, ' ')",
     "user_script:1: L user_script:2: L user_script:3: L"},
    {"local function c(n)\n"
     "  error('L', n)\n"
     "end\n"
     "local function b(n)\n"
     "  c(n)\n"
     "end\n"
     "local function a(n)\n"
     "  b(n)\n"
     "end\n"
     "local r = {} for n = 1, 3 do local ok, e = pcall(a, n) r[#r + 1] = e end return table.concat(r, ' ')",
     "user_script:2: L user_script:5: L user_script:8: L"},
    {"local function c(n) error('L', n) end local ok, e = pcall(c, 2) return e", "L"},
    {"local function f() error('L', 0) end local ok, e = pcall(f) return e", "L"},
    {"local function f() error('L', 50) end local ok, e = pcall(f) return e", "L"},
    {"local function c() error('T', 2) end local function b() return c() end "
     "local function a() b() end local ok, e = pcall(a) return e",
     "T"},
    {"local ok, e = pcall(error, 'x') return e", "x"},
    {"local ok, e = pcall(function() error('x') end) return e", "user_script:1: x"},
    {"local ok, e = pcall(function() error(42) end) return type(e) .. ' ' .. e", "string user_script:1: 42"},
    {"local ok, e = pcall(error, 42) return type(e) .. ' ' .. e", "string 42"},
    {"local ok, e = pcall(error, 42, 0) return type(e)", "number"},
    {"local ok, e = pcall(error, {code = 7}) return tostring(e.code)", "7"},
    {"local ok, e = pcall(error) return tostring(e)", "nil"},
    {"local ok, e = pcall(error, 'x', '2') return e", "user_script:1: x"},
    {"local ok, e = xpcall(function() error({}) end, function(m) return type(m) end) return e", "table"},
    {"local ok, e = pcall(42) return e", "attempt to call a number value"},
    {"local r = {pcall(function() return 1, 2 end)} return tostring(r[1]) .. r[2] .. r[3]", "true12"},
    {"local function f() local t = debug.traceback('m', 2) return t end local x = f() "
     "return x:match('\\n\\t([^\\n]*)')",
     "user_script:1: in main chunk"},
    {"local function f() local t = debug.traceback('m') return t end local x = f() "
     "return x:match('\\n\\t([^\\n]*)')",
     "user_script:1: in function 'f'"},
    {"local function f()\n"
     "  return debug.getinfo(1, 'l').currentline .. ',' .. debug.getinfo(2, 'l').currentline\n"
     "end\n"
     "local s = f()\n"
     "return s",
     "2,4"},
    {"return debug.getinfo('1', 'S').what", "main"},
    // Levels inside tail calls are tail records: no function, no line, no
    // locals; the frames around them keep their own.
    {"local function probe()\n"
     "  local t = {}\n"
     "  for n = 2, 3 do\n"
     "    local i = debug.getinfo(n)\n"
     "    t[#t + 1] = table.concat({i.what, i.source, i.currentline, i.linedefined, i.lastlinedefined, i.nups,\n"
     "                              tostring(i.name), tostring(i.func)}, ',')\n"
     "  end\n"
     "  t[#t + 1] = debug.getinfo(4, 'l').currentline .. ' ' .. tostring(debug.getinfo(5))\n"
     "  return table.concat(t, ' ')\n"
     "end\n"
     "local function tail2() return probe() end\n"
     "local function tail1() return tail2() end\n"
     "local r = tail1()\n"
     "return r",
     "tail,=(tail call),-1,-1,-1,0,nil,nil tail,=(tail call),-1,-1,-1,0,nil,nil 13 nil"},
    {"local marker = 'main'\n"
     "local function probe()\n"
     "  local got = debug.getlocal(2, 1)\n"
     "  local set = debug.setlocal(3, 1, 'changed')\n"
     "  return tostring(got) .. ' ' .. tostring(set) .. ' ' .. debug.getlocal(4, 1)\n"
     "end\n"
     "local function tail2() return probe() end\n"
     "local function tail1() return tail2() end\n"
     "local r = tail1()\n"
     "return r .. ' ' .. marker",
     "nil nil marker main"},
    {"local function probe() return debug.traceback('m', 1):gsub('\\n', '|') end\n"
     "local function tail() return probe() end\n"
     "local r = tail()\n"
     "return r",
     "m|stack traceback:|\tuser_script:1: in function <user_script:1>|\t(tailcall): ?|"
     "\tuser_script:3: in main chunk|\t[G]: ?",
     "m|stack traceback:|\tuser_script:1: in function <user_script:1>|\t(tail call): ?|"
     "\tuser_script:3: in main chunk|\t[C]: ?"},
    {"return debug.getinfo(-1, 'S').what", "tail"},
    {"local function probe()\n"
     "  local ok, e = pcall(setfenv, 3, {})\n"
     "  return tostring(ok) .. ' ' .. tostring(e)\n"
     "end\n"
     "local function tail() return probe() end\n"
     "local r = tail()\n"
     "return r .. ' ' .. type(tostring)",
     "false user_script:2: cannot change the environment of given object function",
     "false no function environment for tail call at level 3 function"},
};
#undef VELK_LEVEL_CHAIN
#undef VELK_LEVEL_WANT

// Varargs, metamethods, patterns and other everyday semantics.
inline const std::vector<ConformanceCase> kGeneralCases = {
    {"local function f(...) return select('#', ...) end return tostring(f(nil, nil))", "2"},
    {"local function f(...) local a, b = ... return tostring(a) .. tostring(b) end return f(1)", "1nil"},
    {"local function f(...) return ... end return table.concat({f(1, 2, 3)}, ',')", "1,2,3"},
    {"return table.concat({(function(...) return select(2, ...) end)(1, 2, 3)}, ',')", "2,3"},
    {"local function f(...) return select('#', ...) end return tostring(f())", "0"},
    {"local t = {(function() return 1, 2 end)(), 3} return tostring(#t)", "2"},
    {"local mt = {__add = function(a, b) return a.v + b.v end} "
     "return tostring(setmetatable({v = 1}, mt) + setmetatable({v = 2}, mt))",
     "3"},
    {"local t = setmetatable({}, {__call = function(self, a) return a * 2 end}) return tostring(t(21))", "42"},
    {"local mt = {__eq = function() return true end} "
     "return tostring(setmetatable({}, mt) == setmetatable({}, mt))",
     "true"},
    {"local mt = {__lt = function(a, b) return a.v < b.v end} "
     "return tostring(setmetatable({v = 1}, mt) < setmetatable({v = 2}, mt))",
     "true"},
    {"local mt = {__concat = function(a, b) return 'c' end} return setmetatable({}, mt) .. 'x'", "c"},
    {"local mt = {__unm = function() return 'neg' end} return -setmetatable({}, mt)", "neg"},
    {"return tostring(setmetatable({}, {__tostring = function() return 'T' end}))", "T"},
    {"local base = {x = 'b'} local t = setmetatable({}, {__index = base}) return t.x", "b"},
    {"local log = {} local t = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v .. '!') end}) "
     "t.a = 'v' return t.a",
     "v!"},
    {"return tostring(rawequal('a', 'a')) .. tostring(rawget(setmetatable({}, {__index = function() "
     "return 1 end}), 'k'))",
     "truenil"},
    {"return (string.match('key=val', '(%w+)=(%w+)'))", "key"},
    {"return (string.gsub('hello world', '(%w+)', '<%1>'))", "<hello> <world>"},
    {"return tostring(select(2, string.gsub('hello world', 'o', '0')))", "2"},
    {"return tostring(string.find('a.b', '.', 1, true))", "2"},
    {"return string.match('f(a(b)c)d', '%b()')", "(a(b)c)"},

    {"return string.match('  trim  ', '^%s*(.-)%s*$')", "trim"},
    {"return table.concat({string.match('2024-01-15', '(%d+)-(%d+)-(%d+)')}, '/')", "2024/01/15"},
    {"local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
     "return table.concat(t, ';')",
     "a1;b2"},
    {"return tostring(string.find('abc', '(b)()'))", "2"},
    {"return tostring(7 % -3) .. ',' .. tostring(-7 % 3)", "-2,2"},
    {"return tostring(math.floor(-3.5))", "-4"},
    {"return tostring(7 / 2)", "3.5"},
    {"return tostring('10' < '9')", "true"},
    {"return tostring('10' == 10)", "false"},
    {"return tostring(pcall(function() return 1 < '2' end))", "false"},
    {"return 1 .. 2", "12"},
    {"local s = '' for i = 1, 2, 0.5 do s = s .. i .. ',' end return s", "1,1.5,2,"},
    {"local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
     "return co(1) .. ',' .. co(5)",
     "2,10"},
    {"local co = coroutine.create(function() end) coroutine.resume(co) return coroutine.status(co)", "dead"},
    {"return string.format('%5s|%-5s|%.3s', 'ab', 'cd', 'abcdef')", "   ab|cd   |abc"},
    {"return string.format('%5.2f', 1 / 3)", " 0.33"},
    {"return string.format('%.14g', 0.1)", "0.1"},
    {"return string.format('%%')", "%"},
    // Departures the design chose, with Lua 5.1's result beside.
    {"return tostring(#setmetatable({1, 2}, {__len = function() return 9 end}))", "9", "2"},
    {"return tostring(pcall(string.len, 123))", "false", "true"},
    {"return string.format('%s', nil)", "nil", "error: bad argument #2 to 'format' (string expected, got nil)"},
    {"return string.format('%d %d', 1)", "1 %!d(MISSING)",
     "error: bad argument #3 to 'format' (number expected, got no value)"},
    {"return string.format('%x', -1)", "-1", "ffffffffffffffff"},
    {"return string.format('%g', 1 / 3)", "0.3333333333333333", "0.333333"},
    {"return string.format('%q', 'a\\nb')", "\"a\\nb\"", "\"a\\\nb\""},
    {"return (string.gsub('THE (quick) fox', '%f[%a]%a+', 'X'))", "THE (quick) X", "X (X) X"},
    {"return tostring(1 / 0)", "+Inf", "inf"},
    {"return tostring(2 ^ 53)", "9007199254740992", "9.007199254741e+15"},
    {"return tostring(1 / 3)", "0.3333333333333333", "0.33333333333333"},
    {"return select(2, pcall(function() return {} + 1 end))",
     "user_script:1: cannot perform add operation between table and number",
     "user_script:1: attempt to perform arithmetic on a table value"},
    {"return select(2, pcall(function() return #nil end))", "user_script:1: __len undefined",
     "user_script:1: attempt to get length of a nil value"},
    {"local co = coroutine.create(function() end) coroutine.resume(co) "
     "return select(2, coroutine.resume(co))",
     "can not resume a dead thread", "cannot resume dead coroutine"},
};

}  // namespace velk::lua::testing

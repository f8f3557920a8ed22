// EVAL, EVALSHA and SCRIPT against the real server: script bodies to the
// exact reply bytes for RESP2 and RESP3 callers, the dudod table, the
// caches, and the time limit with SCRIPT KILL.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Gives 40 lowercase digits. The case matters: the server prints a script's hash in lowercase
// inside error texts, and EVALSHA finds no script under the uppercase form.
std::string Sha1Hex(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    // High four bits first: the byte 0xe0 becomes 'e' and then '0'.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The exact bytes of the next reply.
std::string RawRead(RespClient& c) {
  // The time limit is counted in rounds of up to 20 ms, so a timeoutMs below 20 gives no round at
  // all and "<no reply>" at once. A round that receives data also uses up one count, however short
  // it was.
  for (int round = 0; round < c.timeoutMs / 20; round++) {
    // Parsing eats bytes from the front of its buffer, so it works on a copy and the size
    // difference tells how long the reply was. With ":1\r\n+OK\r\n" buffered, "+OK\r\n" stays in
    // the copy, used is 4 and ":1\r\n" is returned. The second reply stays in c.buf for the next
    // call.
    std::string copy = c.buf;
    Reply r = ReadReply(copy, [] { return false; });
    if (r.ok()) {
      size_t used = c.buf.size() - copy.size();
      std::string raw = c.buf.substr(0, used);
      c.buf.erase(0, used);
      return raw;
    }
    pollfd p{c.fd, POLLIN, 0};
    // A timeout and a failed poll are treated alike: the round is spent and the buffer is tried
    // again.
    if (::poll(&p, 1, 20) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed and a negative value means an error. The marker, like the other
    // ones in angle brackets, is no valid reply, so a comparison fails and prints what happened.
    if (n <= 0) return "<closed>";
    c.buf.append(tmp, static_cast<size_t>(n));
  }
  return "<no reply>";
}

// Sends a command and returns the exact bytes of its reply.
std::string RawCmd(RespClient& c, const std::vector<std::string>& args) {
  if (!c.Send(args)) return "<send failed>";
  return RawRead(c);
}

// The length counts bytes and not characters, so the text may itself hold line breaks. "abc"
// becomes "$3\r\nabc\r\n".
std::string RawBulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// The rest list is everything after the body: the key count first, then keys, then arguments. A
// caller that passes its own list must include the count, since the default "0" is replaced as a
// whole.
std::string Eval(RespClient& c, const std::string& body, std::vector<std::string> rest = {"0"}) {
  std::vector<std::string> args = {"EVAL", body};
  args.insert(args.end(), rest.begin(), rest.end());
  return RawCmd(c, args);
}

// Expected reply when a run ends in a raised error. The hash is taken from the body, so it must be
// byte for byte the one sent. The text brings its own "user_script:1:" position where the server
// adds one.
std::string RunErr(const std::string& body, const std::string& text) {
  return "-ERR Error running script (call to f_" + Sha1Hex(body) + "): " + text + "\r\n";
}

std::string ErrField(const std::string& body, const std::string& text) {
  return "-Error running script (call to f_" + Sha1Hex(body) + "): @user_script:1: " + text + "\r\n";
}

struct Scripting : SharedServerTest<Scripting> {
  struct Case {
    std::string body;
    std::string want;
  };
  // Cases run in order on one connection, so a later one may use keys that an earlier one stored.
  // A mismatch is recorded with its body and the remaining cases still run.
  void RunCases(RespClient& cl, const std::vector<Case>& cases) {
    for (const auto& cs : cases) EXPECT_EQ(Eval(cl, cs.body), cs.want) << cs.body;
  }
};

// Whole numbers become integers, while fractions go out as text. 2^63 is one above the largest
// signed 64-bit integer, so it is sent as text too. An array ends at its first nil, which is why
// {1, 2, nil, 4} has two elements. An empty table is an empty array, but {a = 1} and {nil, 2},
// which have entries and no first element, are null. In status and error texts CR and LF each turn
// into a space.
TEST_F(Scripting, ValuesToRESP2Replies) {
  RunCases(c, {
                  {"return 1", ":1\r\n"},
                  {"return 3.0", ":3\r\n"},
                  {"return -0", ":0\r\n"},
                  {"return 3.5", "$3\r\n3.5\r\n"},
                  {"return 2^63", "$19\r\n9223372036854776000\r\n"},
                  {"return 'abc'", "$3\r\nabc\r\n"},
                  {"return true", ":1\r\n"},
                  {"return false", "$-1\r\n"},
                  {"return nil", "$-1\r\n"},
                  {"return", "$-1\r\n"},
                  {"", "$-1\r\n"},
                  {"return 1, 2", ":2\r\n"},
                  {"return {1, 2, nil, 4}", "*2\r\n:1\r\n:2\r\n"},
                  {"return {1, {2, 'x'}, false}", "*3\r\n:1\r\n*2\r\n:2\r\n$1\r\nx\r\n$-1\r\n"},
                  {"return {}", "*0\r\n"},
                  {"return {a = 1}", "$-1\r\n"},
                  {"return {nil, 2}", "$-1\r\n"},
                  {"return {err = 'x'}", ErrField("return {err = 'x'}", "x")},
                  {"return {error_reply = 'MY code'}", "-MY code\r\n"},
                  {"return {ok = 'fine'}", "+fine\r\n"},
                  {"return dudod.status_reply('a\\r\\nb')", "+a  b\r\n"},
                  {"return dudod.error_reply('E\\nx')", "-E x\r\n"},
                  {"return {double = 1.5}", "$3\r\n1.5\r\n"},
                  {"return {map = {k = 'v'}}", "*2\r\n$1\r\nk\r\n$1\r\nv\r\n"},
                  {"return {set = {m = true}}", "*1\r\n$1\r\nm\r\n"},
                  {"return print", "$-1\r\n"},
              });
}

// RESP3 has its own types for doubles, maps, sets and null. A false is still sent as null here
// until the script itself calls setresp(3); only then does it become "#f".
TEST_F(Scripting, ValuesToRESP3Replies) {
  // HELLO changes the protocol of the whole connection, so a second client is used and c stays on
  // RESP2.
  auto c3 = Connect();
  ASSERT_EQ(c3->Cmd({"HELLO", "3"}).type, '%');
  RunCases(*c3, {
                    {"return 3.5", ",3.5\r\n"},
                    {"return false", "_\r\n"},
                    {"return {double = 2.5}", ",2.5\r\n"},
                    {"return {map = {k = 'v'}}", "%1\r\n$1\r\nk\r\n$1\r\nv\r\n"},
                    {"return {set = {m = true}}", "~1\r\n$1\r\nm\r\n"},
                    {"dudod.setresp(3) return true", "#t\r\n"},
                    {"dudod.setresp(3) return false", "#f\r\n"},
                    {"dudod.setresp(3) return 1", ":1\r\n"},
                });
  // The caller keeps its own protocol whatever the script chose.
  EXPECT_EQ(RawCmd(*c3, {"HELLO", "3"}).substr(0, 1), "%");
}

// RESP2 has no boolean type. After setresp(3) a false reaches such a caller as 0, which keeps it
// apart from nil; under setresp(2) it is null as usual.
TEST_F(Scripting, BooleansFollowTheScriptingClientsProtocol) {
  RunCases(c, {
                  {"dudod.setresp(3) return true", ":1\r\n"},
                  {"dudod.setresp(3) return false", ":0\r\n"},
                  {"dudod.setresp(2) return false", "$-1\r\n"},
              });
}

// The order of the cases matters: 'rk', 'rl', 'rs' and 'rh' are written first and read by later
// lines. A missing key arrives in Lua as false, not nil. A table passed as an argument is stored
// as an empty string. INCR on 'abc' returns a table with an err field even through dudod.call, so
// the script goes on and can read r.err. Under setresp(3) HGETALL arrives as a table with a map
// field, and it is flattened again for the RESP2 caller.
TEST_F(Scripting, ServerRepliesToLuaValues) {
  RunCases(c, {
                  {"return dudod.call('SET', 'rk', '1')", "+OK\r\n"},
                  {"return dudod.call('GET', 'rk')", "$1\r\n1\r\n"},
                  {"return dudod.call('GET', 'missing') == false", ":1\r\n"},
                  {"return dudod.call('RPUSH', 'rl', 1, 'x', 2.5)", ":3\r\n"},
                  {"return dudod.call('LRANGE', 'rl', 0, -1)", "*3\r\n$1\r\n1\r\n$1\r\nx\r\n$3\r\n2.5\r\n"},
                  {"return type(dudod.call('PING').ok)", "$6\r\nstring\r\n"},
                  {"dudod.call('SET', 'rt', {}) return dudod.call('STRLEN', 'rt')", ":0\r\n"},
                  {"dudod.call('SET', 'rs', 'abc') return dudod.pcall('INCR', 'rs')",
                   ErrField("dudod.call('SET', 'rs', 'abc') return dudod.pcall('INCR', 'rs')",
                            "ERR value is not an integer or out of range")},
                  {"local r = dudod.call('INCR', 'rs') return r.err", "$43\r\nERR value is not an integer or out of range\r\n"},
                  {"return dudod.call('HSET', 'rh', 'f', 'v')", ":1\r\n"},
                  {"dudod.setresp(3) local r = dudod.call('HGETALL', 'rh') return r.map.f", "$1\r\nv\r\n"},
                  {"dudod.setresp(3) return dudod.call('HGETALL', 'rh')", "*2\r\n$1\r\nf\r\n$1\r\nv\r\n"},
              });
}

TEST_F(Scripting, KeysAndArgs) {
  // A negative key count acts as zero, so "a" lands in ARGV.
  EXPECT_EQ(Eval(c, "return {#KEYS, #ARGV}", {"-1", "a"}), "*2\r\n:0\r\n:1\r\n");
  // A count larger than the number of values given is cut down to it: 5 was asked for, 2 are
  // there.
  EXPECT_EQ(Eval(c, "return #KEYS", {"5", "a", "b"}), ":2\r\n");
  EXPECT_EQ(Eval(c, "return {KEYS[1], ARGV[1], ARGV[2]}", {"1", "k", "a1", "a2"}),
            "*3\r\n$1\r\nk\r\n$2\r\na1\r\n$2\r\na2\r\n");
  EXPECT_EQ(Eval(c, "return 1", {"abc"}), "-ERR bad numkeys \"abc\": invalid syntax\r\n");
  // All digits, but too large for a 32-bit integer, so the error text is another one than for
  // "abc".
  EXPECT_EQ(Eval(c, "return 1", {"99999999999"}), "-ERR bad numkeys \"99999999999\": value out of range\r\n");
  EXPECT_EQ(Eval(c, "return 1", {""}), "-ERR bad numkeys \"\": invalid syntax\r\n");
  // KEYS of a run are not seen by the next one.
  EXPECT_EQ(Eval(c, "return #KEYS", {"0"}), ":0\r\n");
  // Whatever a run leaves in its KEYS and ARGV is gone in the next run.
  EXPECT_EQ(Eval(c, "KEYS[9] = 'x' ARGV.extra = 1 setmetatable(ARGV, {}) return #KEYS", {"2", "a", "b"}), ":9\r\n");
  // The previous run left a ninth key, a named field and a metatable behind. This one must see
  // just its own key, an empty ARGV and no metatable.
  EXPECT_EQ(Eval(c, "return {#KEYS, #ARGV, type(ARGV.extra), type(getmetatable(ARGV)), KEYS[1]}", {"1", "k"}),
            "*5\r\n:1\r\n:0\r\n$3\r\nnil\r\n$3\r\nnil\r\n$1\r\nk\r\n");
  // Repeats the check with a table that grew far past the keys given, so a reset that clears just
  // the original positions would show up in the next call.
  EXPECT_EQ(Eval(c, "for i = 1, 100 do KEYS[i] = i end KEYS.n = 1 return #KEYS", {"0"}), ":100\r\n");
  EXPECT_EQ(Eval(c, "return {#KEYS, #ARGV, type(KEYS.n)}", {"1", "z", "y"}), "*3\r\n:1\r\n:1\r\n$3\r\nnil\r\n");
}

TEST_F(Scripting, RunErrors) {
  const std::string boom = "error('boom')";
  EXPECT_EQ(Eval(c, boom), RunErr(boom, "user_script:1: boom"));
  // Assigning an undeclared global has its own short reply, without the "Error running script"
  // wrapper and the hash.
  EXPECT_EQ(Eval(c, "x = 1"), "-ERR Script attempted to create global variable\r\n");
  std::string syntax = Eval(c, "return +");
  EXPECT_EQ(syntax.rfind("-ERR user_script", 0), 0u) << syntax;
  const std::string noArgs = "return dudod.call()";
  EXPECT_EQ(Eval(c, noArgs),
            RunErr(noArgs, "user_script:1: bad argument #0 to call (Please specify at least one argument for "
                           "dudod.call())"));
  const std::string pcallNoArgs = "return dudod.pcall()";
  // The same mistake as above through pcall: it comes back as an err table that the script
  // returns, hence ErrField and not RunErr.
  EXPECT_EQ(Eval(c, pcallNoArgs),
            ErrField(pcallNoArgs, "Please specify at least one argument for dudod.call()"));
  const std::string unknown = "return dudod.call('NoSuch', 1)";
  EXPECT_EQ(Eval(c, unknown), RunErr(unknown, "user_script:1: bad argument #0 to call (ERR unknown command 'NoSuch')"));
  // The arguments 'a' and '0' are the same for each command. The refusal goes by the command alone
  // and comes out as a raised error.
  for (std::string cmd : {"EVAL", "SCRIPT", "BLPOP", "SUBSCRIBE"}) {
    std::string body = "return dudod.call('" + cmd + "', 'a', '0')";
    EXPECT_EQ(Eval(c, body), RunErr(body, "user_script:1: bad argument #0 to call (This command is not allowed from scripts.)"))
        << cmd;
  }
  // A script catches a raised error with the base library's pcall.
  EXPECT_EQ(Eval(c, "return select(2, pcall(dudod.call, 'NoSuch'))"),
            RawBulk("user_script:1: bad argument #0 to (anonymous) (ERR unknown command 'NoSuch')"));
  // Reading an undefined global yields nil; it is assigning one that fails.
  EXPECT_EQ(Eval(c, "return EVAL"), "$-1\r\n");
}

TEST_F(Scripting, RestrictedLibrarySet) {
  // type() returns the word "nil" for a name that is not defined, so these are strings of three
  // bytes and not null replies.
  EXPECT_EQ(Eval(c, "return {type(io), type(require), type(dofile), type(loadfile), type(module), type(package)}"),
            "*6\r\n$3\r\nnil\r\n$3\r\nnil\r\n$3\r\nnil\r\n$3\r\nnil\r\n$3\r\nnil\r\n$3\r\nnil\r\n");
  EXPECT_EQ(Eval(c, "return {type(pcall), type(loadstring), type(dudod), type(print)}"),
            "*4\r\n$8\r\nfunction\r\n$8\r\nfunction\r\n$5\r\ntable\r\n$8\r\nfunction\r\n");
  // Pins the number of entries in the table. Adding or removing a helper means changing this
  // number.
  EXPECT_EQ(Eval(c, "local n = 0 for k in pairs(dudod) do n = n + 1 end return n"), ":11\r\n");
  std::string req = "require('x')";
  EXPECT_EQ(Eval(c, req), RunErr(req, "user_script:1: attempt to call a non-function object"));
}

TEST_F(Scripting, DudodHelpers) {
  EXPECT_EQ(Eval(c, "return dudod.sha1hex(12)"), "$40\r\n" + Sha1Hex("12") + "\r\n");
  // A number is hashed as its text, while a table counts as the empty string.
  EXPECT_EQ(Eval(c, "return dudod.sha1hex({})"), "$40\r\n" + Sha1Hex("") + "\r\n");
  const std::string none = "return dudod.sha1hex()";
  EXPECT_EQ(Eval(c, none), RunErr(none, "user_script:1: dudod.sha1hex() requires one argument."));
  const std::string resp4 = "return dudod.setresp(4)";
  // setresp and status_reply report bad arguments by returning an err table, so they are matched
  // with ErrField. sha1hex and log raise, so they need RunErr.
  EXPECT_EQ(Eval(c, resp4), ErrField(resp4, "RESP version must be 2 or 3."));
  const std::string resp0 = "return dudod.setresp()";
  EXPECT_EQ(Eval(c, resp0), ErrField(resp0, "velk.setresp() requires one argument."));
  const std::string st = "return dudod.status_reply(1)";
  EXPECT_EQ(Eval(c, st), ErrField(st, "wrong number or type of arguments"));
  const std::string lvl = "dudod.log(3, 'x')";
  EXPECT_EQ(Eval(c, lvl), RunErr(lvl, "user_script:1: Invalid debug level."));
  const std::string one = "dudod.log(1)";
  EXPECT_EQ(Eval(c, one), RunErr(one, "user_script:1: dudod.log() requires two arguments or more."));
  EXPECT_EQ(Eval(c, "return dudod.log(2, 'script', 'says', nil, 1)"), "$-1\r\n");
  EXPECT_EQ(Eval(c, "return dudod.replicate_commands()"), "$-1\r\n");
  // An empty array proves that all three calls gave nil. Had a later one returned a value, the
  // table would be like {nil, 2} and the reply would be null.
  EXPECT_EQ(Eval(c, "return {dudod.set_repl(1), dudod.breakpoint(), dudod.debug('x')}"), "*0\r\n");
}

TEST_F(Scripting, ReplyNestingIsBounded) {
  // The loop adds 1000 tables to the outer one, which makes 1001 levels, one more than is allowed.
  const std::string deep = "local t = {} local c = t for i = 1, 1000 do c[1] = {} c = c[1] end return t";
  EXPECT_EQ(Eval(c, deep), "-ERR running script (call to f_" + Sha1Hex(deep) + "): reply nesting too deep\r\n");
  // A table that contains itself has no end, so it runs into the same depth limit and gets the
  // same error.
  const std::string self = "local t = {} t[1] = t return t";
  EXPECT_EQ(Eval(c, self), "-ERR running script (call to f_" + Sha1Hex(self) + "): reply nesting too deep\r\n");
  std::string ok = Eval(c, "local t = {} local c = t for i = 1, 999 do c[1] = {} c = c[1] end return t");
  EXPECT_EQ(ok.substr(0, 4), "*1\r\n");
  // 999 rounds make 1000 levels, the deepest reply that passes. It is 999 times "*1\r\n" and one
  // "*0\r\n", each of 4 bytes, so 4000 bytes.
  EXPECT_EQ(ok.size(), 1000 * 4u);
  // Shared (not cyclic) tables are fine.
  EXPECT_EQ(Eval(c, "local s = {1} return {s, s}"), "*2\r\n*1\r\n:1\r\n*1\r\n:1\r\n");
  // A stray piece of a refused reply would be read here in place of PONG.
  EXPECT_EQ(RawCmd(c, {"PING"}), "+PONG\r\n");
}

TEST_F(Scripting, EvalShaAndScriptCache) {
  // The hash of "return 1", as the EXISTS checks before and after that EVAL show.
  const std::string one = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db";
  // Other tests also run "return 1", so the cache is emptied first; otherwise the next check could
  // find it there already.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "FLUSH"}), "+OK\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS", one}), "*1\r\n:0\r\n");
  EXPECT_EQ(Eval(c, "return 1"), ":1\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS", one}), "*1\r\n:1\r\n");
  EXPECT_EQ(RawCmd(c, {"EVALSHA", one, "0"}), ":1\r\n");
  std::string upperSha = "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB";
  // The hash is compared with its case, while the command name two lines below is accepted in
  // lowercase.
  EXPECT_EQ(RawCmd(c, {"EVALSHA", upperSha, "0"}), "-NOSCRIPT No matching script. Please use EVAL.\r\n");
  EXPECT_EQ(RawCmd(c, {"evalsha", one, "0"}), ":1\r\n");

  const std::string two = Sha1Hex("return 2");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "LOAD", "return 2", "ignored"}), "$40\r\n" + two + "\r\n");
  // One answer for each hash asked about, in the order of the arguments.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS", two, std::string(40, 'a')}), "*2\r\n:1\r\n:0\r\n");
  EXPECT_EQ(RawCmd(c, {"EVALSHA", two, "0"}), ":2\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "FLUSH", "ASYNC"}), "+OK\r\n");
  // The cache is already empty for the next command, even though the flush was asked for as ASYNC.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS", two, one}), "*2\r\n:0\r\n:0\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS"}), "*0\r\n");

  // A failed run or compile is not cached; a load of a bad body is.
  EXPECT_EQ(Eval(c, "error('x')").substr(0, 5), "-ERR ");
  EXPECT_EQ(Eval(c, "return +").substr(0, 5), "-ERR ");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "EXISTS", Sha1Hex("error('x')"), Sha1Hex("return +")}), "*2\r\n:0\r\n:0\r\n");
  // LOAD stores the text and answers its hash without compiling it. The syntax error comes out
  // when EVALSHA runs it.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "LOAD", "return +"}), "$40\r\n" + Sha1Hex("return +") + "\r\n");
  EXPECT_EQ(RawCmd(c, {"EVALSHA", Sha1Hex("return +"), "0"}).substr(0, 16), "-ERR user_script");
}

TEST_F(Scripting, ScriptSubcommands) {
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "LOAD"}), "-ERR syntax error\r\n");
  // The forked mode is refused; SYNC arms the next EVAL and NO disarms it.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "DEBUG", "YES"}).rfind("-ERR SCRIPT DEBUG YES (a forked session) is not supported", 0),
            0u);
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "DEBUG", "SYNC"}), "+OK\r\n");
  // Must follow SYNC before any EVAL on this connection, or that EVAL would start a debugging
  // session.
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "DEBUG", "NO"}), "+OK\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "DEBUG"}), "-ERR syntax error\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "KILL"}), "-NOTBUSY No scripts in execution right now.\r\n");
  EXPECT_EQ(RawCmd(c, {"SCRIPT", "FOO"}),
            "-ERR Unknown subcommand or wrong number of arguments for 'FOO'. Try SCRIPT HELP.\r\n");
  Reply help = c.Cmd({"SCRIPT", "HELP"});
  ASSERT_EQ(help.type, '*');
  // Pins the length of the help, and the checks below rely on fixed positions in it. A new
  // subcommand shifts them.
  ASSERT_EQ(help.elems.size(), 17u);
  EXPECT_EQ(help.elems[0].str, "SCRIPT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
  EXPECT_EQ(help.elems[1].str, "DEBUG (YES|SYNC|NO)");
  EXPECT_EQ(help.elems[14].str, "    Load a script into the scripts cache without executing it.");
  EXPECT_EQ(help.elems[16].str, "    Prints this help.");
}

TEST_F(Scripting, SelectInsideAScriptLastsForTheRun) {
  // The write goes to database 5, and the caller is still on 0 afterwards: EXISTS finds nothing,
  // both directly and from a new script. The key shows up once the caller itself selects 5.
  EXPECT_EQ(Eval(c, "dudod.call('SELECT', 5) dudod.call('SET', 'db5key', 'x') return 1"), ":1\r\n");
  EXPECT_EQ(RawCmd(c, {"EXISTS", "db5key"}), ":0\r\n");
  EXPECT_EQ(Eval(c, "return dudod.call('EXISTS', 'db5key')"), ":0\r\n");
  EXPECT_EQ(RawCmd(c, {"SELECT", "5"}), "+OK\r\n");
  EXPECT_EQ(Eval(c, "return dudod.call('EXISTS', 'db5key')"), ":1\r\n");
  EXPECT_EQ(RawCmd(c, {"SELECT", "0"}), "+OK\r\n");
}

// Tries the same change by several routes: plain assignment, rawset, a local alias and the table
// library. Writes and metatable changes have different texts. Numbers, booleans and functions are
// covered because Lua keeps one metatable for all values of such a type, so a change would reach
// every script.
TEST_F(Scripting, ProtectedTablesStayUnchanged) {
  const std::string table = "user_script:1: cannot change a protected table";
  const std::string meta = "user_script:1: cannot change a protected metatable";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_G.x = 1", table},
      {"rawset(_G, 'x', 1)", table},
      {"_G['KEYS'] = {}", table},
      {"dudod.call = function() return 1 end", table},
      {"rawset(dudod, 'call', print)", table},
      {"local g = _G g.print = nil", table},
      {"setmetatable(_G, {__index = function() return 1 end})", meta},
      {"setmetatable(dudod, nil)", meta},
      {"setmetatable(1, {})", meta},
      {"setmetatable(print, {})", meta},
      {"setmetatable(true, nil)", meta},
      {"table.insert(dudod, 1)", table},
      {"table.remove(_G)", table},
      {"table.sort(_G)", table},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(Eval(c, body), RunErr(body, text)) << body;
  // Nothing of it is seen by the next run, and a script's own tables are free.
  EXPECT_EQ(Eval(c, "return {type(_G.x), type(dudod.call), type(print), getmetatable(_G) == nil, getmetatable(1) == nil}"),
            "*5\r\n$3\r\nnil\r\n$8\r\nfunction\r\n$8\r\nfunction\r\n:1\r\n:1\r\n");
  EXPECT_EQ(Eval(c, "local t = setmetatable({}, {}) t.x = 1 rawset(t, 'y', 2) return t.x + t.y"), ":3\r\n");
  // A run that changed its own environment leaves the next one on _G.
  EXPECT_EQ(Eval(c, "setfenv(1, {}) return 1"), ":1\r\n");
  // setfenv(1) replaces the environment of the running chunk, setfenv(0) that of the whole thread.
  // If the second one lasted, print would be the number 1 in the next run.
  EXPECT_EQ(Eval(c, "setfenv(0, {print = 1}) return 2"), ":2\r\n");
  EXPECT_EQ(Eval(c, "return type(print)"), "$8\r\nfunction\r\n");
}

// ---- time limit ----

struct SlowScripts : ::testing::Test {
  // Each test starts its own server, because these scripts occupy the interpreter and the log is
  // searched for text of this test's run.
  ServerProcess server;
  void SetUp() override { ASSERT_TRUE(server.Start("", {{"SCRIPT_LUA_TIME_LIMIT", "50"}})) << server.Stderr(); }
  std::unique_ptr<RespClient> Connect() {
    auto r = std::make_unique<RespClient>();
    // An ASSERT macro can only be used in a function returning void, so a failed connection is
    // recorded and the client is returned anyway.
    EXPECT_TRUE(r->Connect("127.0.0.1", server.port));
    return r;
  }
  // Waits until another client's EVAL meets BUSY.
  bool WaitBusy(RespClient& other) {
    // Nothing tells when the slow script has started or passed its limit. An EVAL that gets an
    // ordinary answer came too early and is simply tried again.
    return Eventually([&] { return RawCmd(other, {"EVAL", "return 1", "0"}).rfind("-BUSY", 0) == 0; });
  }
  // Follows a full kill from both sides. Client b must see BUSY before it sends SCRIPT KILL, since
  // a kill without a running script answers NOTBUSY. Client a reads its pending reply only
  // afterwards. The last two commands show that a's connection survived and that scripts run
  // again.
  void ExpectKilled(const std::string& body) {
    auto a = Connect();
    auto b = Connect();
    ASSERT_TRUE(a->Send({"EVAL", body, "0"}));
    ASSERT_TRUE(WaitBusy(*b)) << body;
    EXPECT_EQ(RawCmd(*b, {"EVAL", "return 1", "0"}),
              "-BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    EXPECT_EQ(RawCmd(*b, {"PING"}), "+PONG\r\n");
    EXPECT_EQ(RawCmd(*b, {"SCRIPT", "KILL"}), "+OK\r\n");
    std::string got = RawRead(*a);
    // Only the start and the end of the message are compared, since the line at which the kill
    // strikes depends on the body and the moment.
    EXPECT_EQ(got.rfind("-ERR Error running script (call to f_" + Sha1Hex(body) + "): user_script:", 0), 0u) << got;
    EXPECT_NE(got.find("Script killed by user with SCRIPT KILL...\r\n"), std::string::npos) << got;
    EXPECT_EQ(RawCmd(*a, {"PING"}), "+PONG\r\n");
    EXPECT_EQ(RawCmd(*b, {"EVAL", "return 7", "0"}), ":7\r\n");
  }
};

TEST_F(SlowScripts, KillALoop) {
  ExpectKilled("while true do end");
  // The text stops before the elapsed time, which differs from run to run.
  EXPECT_NE(server.Stdout().find("Lua slow script detected: still in execution after "), std::string::npos);
  EXPECT_NE(server.Stdout().find("Lua script killed by user with SCRIPT KILL."), std::string::npos);
}

TEST_F(SlowScripts, KillReachesPastTheScriptsOwnPcall) {
  // If the inner pcall could catch the kill like an ordinary error, the outer loop would start the
  // next round and the script would never end.
  ExpectKilled("while true do pcall(function() while true do end end) end");
}

TEST_F(SlowScripts, KillInsideACoroutine) {
  // coroutine.resume normally hands an error back as a return value. If the kill were treated so,
  // the script would end with a null reply and not with the expected error. coroutine.wrap is the
  // other way in.
  ExpectKilled("local co = coroutine.create(function() while true do end end) coroutine.resume(co)");
  ExpectKilled("local f = coroutine.wrap(function() local x = 0 while true do x = x + 1 end end) f()");
}

TEST_F(SlowScripts, UnkillableAfterAWrite) {
  auto a = Connect();
  auto b = Connect();
  // The write has to come before the loop: it is what turns the answer to SCRIPT KILL from OK into
  // UNKILLABLE.
  ASSERT_TRUE(a->Send({"EVAL", "dudod.call('SET', 'w', '1') while true do end", "0"}));
  ASSERT_TRUE(WaitBusy(*b));
  EXPECT_EQ(RawCmd(*b, {"SCRIPT", "KILL"}),
            "-UNKILLABLE Sorry the script already executed write commands against the dataset. You can either "
            "wait the script termination or kill the server in a hard way using the SHUTDOWN NOSAVE command.\r\n");
  // Reads from other clients are served while the script loops, and they see its write. The loop
  // is still running when the test ends.
  EXPECT_EQ(RawCmd(*b, {"GET", "w"}), "$1\r\n1\r\n");
}

// ---- access control ----

// A script runs under its caller's user: a refused command fails the
// script and is logged with that user's name, in the "lua" context.
TEST(ScriptingAcl, RefusalsAreLoggedUnderTheCallersUser) {
  std::string dir = MakeTempDir();
  // Rules apply from left to right, so -set takes SET away again after +@all. Everything else
  // stays allowed for carol, including EVAL and the ACL LOG call below.
  WriteFile(dir + "/users.acl", "user default on nopass ~* &* +@all\nuser carol on >cpw ~* &* +@all -set\n");
  ServerProcess server;
  ASSERT_TRUE(server.Start("", {{"SECURITY_ACL_FILE", dir + "/users.acl"}})) << server.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", server.port));
  ASSERT_EQ(RawCmd(c, {"AUTH", "carol", "cpw"}), "+OK\r\n");
  const std::string body = "return dudod.call('SET', 'k', 'v')";
  EXPECT_EQ(Eval(c, body),
            RunErr(body, "user_script:1: bad argument #0 to call (The user executing the script can't run this command "
                         "or subcommand)"));
  // GET is permitted to the same user, and its null shows that the refused SET stored nothing.
  EXPECT_EQ(Eval(c, "return dudod.call('GET', 'k')"), "$-1\r\n");
  // The same refusal outside a script, for the object's form.
  EXPECT_EQ(RawCmd(c, {"SET", "k", "v"}).substr(0, 8), "-NOPERM ");
  Reply log = c.Cmd({"ACL", "LOG"});
  // The log lists the newest entry first, so the direct SET is at 0 and the script's at 1. They
  // stay two entries, although user and command are the same, because the context differs.
  ASSERT_EQ(log.elems.size(), 2u) << Show(log);
  const Reply& top = log.elems[0];
  const Reply& lua = log.elems[1];
  // An entry is a flat list of names and values in turn, so the values sit at odd positions. The
  // size is asserted first because the checks index up to 9.
  ASSERT_GE(top.elems.size(), 10u) << Show(log);
  ASSERT_GE(lua.elems.size(), 10u) << Show(log);
  EXPECT_EQ(top.elems[5].str, "toplevel");
  EXPECT_EQ(lua.elems[3].str, "command");
  EXPECT_EQ(lua.elems[5].str, "lua");
  // Both refusals must name the same object, whichever way the command came in.
  EXPECT_EQ(lua.elems[7].str, top.elems[7].str);
  EXPECT_EQ(lua.elems[9].str, "carol");
}

}  // namespace
}  // namespace velk::test

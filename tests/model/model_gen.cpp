/*
 * Builds random commands for a Redis-style server, drawing keys, values and options from a Ctx
 * that carries the random source and run state. A table of weighted generators lies at the centre:
 * a weighted draw over the rows a filter lets through picks one, and its function assembles the
 * words. Commands for scripts come from the same table, packed into the arguments of a runner
 * script. Population gives the starting data, while ServingPush and ExpiringSource make companion
 * commands for blocked readers and dying keys. Names, counters and stream ids live in the shared
 * Ctx, so the sequence of calls shapes later output.
 */
#include "model/model_gen.h"

#include <ctime>

namespace velk::model {

namespace {

// Several keys per family: what a save must keep is each key's value at the
// cut, met by the first command that changes it, so every key is a trial.
std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

// Indexed by Fam, so the rows must stand in the order of that enum; names("s", 6) gives s0 to s5.
// The first letter matters too: storeFrom reads the type off it and dst() spells the d names by
// hand. The table is filled at program start, so key() must not be called from another file's
// static initialisers.
const std::vector<std::vector<std::string>> kNames = {
    names("s", 6), names("n", 4), names("b", 4), names("l", 6), names("h", 6), names("t", 8),
    names("z", 6), names("g", 4), names("p", 6), names("x", 4), names("d", 6),
};

// The left side is taken by value, so joining words leaves the caller's command as it was.
Cmd operator+(Cmd a, const Cmd& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The workload lives in databases 0 and 1 alone, the same pair SWAPDB exchanges.
std::string otherDb(const Ctx& c) { return c.db == 0 ? "1" : "0"; }
std::string nowSecPlus(long long s) { return std::to_string(std::time(nullptr) + s); }
// time() counts whole seconds, so the offset runs from the start of the current second, not from
// this instant: at 100.9 s an offset of 500 gives 100500, which is already 400 ms past.
std::string nowMsPlus(long long ms) { return std::to_string(std::time(nullptr) * 1000LL + ms); }

// 1..n repetitions of `one`.
Cmd some(Ctx& c, int n, Cmd (*one)(Ctx&)) {
  // The number of rounds is drawn once, before the loop, and `one` draws afresh in each round. It
  // is a plain function pointer, so a lambda passed here cannot capture and must use the Ctx it is
  // handed.
  Cmd out;
  for (int i = c.rng.between(1, n); i > 0; i--) out = out + one(c);
  return out;
}

Cmd geoPoint(Ctx& c) { return {c.lon(), c.lat(), c.member()}; }
Cmd streamIdArg(Ctx& c) { return {c.streamId()}; }

// The caller builds `words` before the chance is drawn, so its random draws and counter steps
// happen even when the words are dropped. A dst() inside can use up an o number that then appears
// in no command.
Cmd maybe(Ctx& c, int pct, const Cmd& words) { return c.rng.chance(pct) ? words : Cmd{}; }

Cmd countArg(Ctx& c, int pct, int hi) { return maybe(c, pct, {c.num(1, hi)}); }

// Keys are drawn independently, so one may come twice in a command, as in DEL l2 l2.
Cmd listKeys(Ctx& c, Fam f, int n) {
  Cmd out;
  for (int i = c.rng.between(1, n); i > 0; i--) out.push_back(c.key(f));
  return out;
}

// The closing 0 is the timeout and means wait for ever, so a pop that finds nothing ends only when
// something is pushed. ServingPush relies on the first key standing right after the name.
Cmd blockingPop(Ctx& c, const char* name, Fam f) { return Cmd{name} + listKeys(c, f, 2) + Cmd{"0"}; }

Cmd dirs(Ctx& c) {
  return {c.rng.chance(50) ? "LEFT" : "RIGHT", c.rng.chance(50) ? "LEFT" : "RIGHT"};
}

// SET's and GETEX's expiry options; short ones expire during the run.
Cmd expiryOption(Ctx& c) {
  // EX and EXAT lie thousands of seconds ahead, so there the expiry time itself is the data to
  // keep. The empty default differs by command: a plain SET clears an existing expiry, a plain
  // GETEX leaves it.
  switch (c.rng.below(5)) {
    case 0: return {"EX", c.num(2000, 9000)};
    case 1: return {"PX", c.ttlMs(60)};
    case 2: return {"PXAT", nowMsPlus(c.atMs(50))};
    case 3: return {"EXAT", nowSecPlus(9000)};
    default: return {};
  }
}

// The key count must lead, and WEIGHTS must carry as many numbers as there are keys: n = 2 may
// give 2 z1 t3 WEIGHTS 0 2. Sets are valid sources, each member scoring 1. ZDIFFSTORE takes
// neither WEIGHTS nor AGGREGATE, so its caller passes false.
Cmd zstoreKeys(Ctx& c, bool weights) {
  int n = c.rng.between(1, 3);
  Cmd out{std::to_string(n)};
  for (int i = 0; i < n; i++) out.push_back(c.key(c.rng.chance(70) ? kZset : kSet));
  if (weights && c.rng.chance(30)) {
    out.push_back("WEIGHTS");
    for (int i = 0; i < n; i++) out.push_back(c.num(0, 3));
  }
  if (weights && c.rng.chance(30)) out = out + Cmd{"AGGREGATE", c.rng.chance(50) ? "MIN" : "MAX"};
  return out;
}

// A geo search needs exactly one centre and one shape, so this and geoBy each return a single
// form. FROMMEMBER fails when the member is not in the key.
Cmd geoFrom(Ctx& c) {
  return c.rng.chance(50) ? Cmd{"FROMLONLAT", c.lon(), c.lat()} : Cmd{"FROMMEMBER", c.member()};
}

Cmd geoBy(Ctx& c) {
  return c.rng.chance(50) ? Cmd{"BYRADIUS", c.num(10, 300), "km"} : Cmd{"BYBOX", c.num(10, 300), c.num(10, 300), "km"};
}

// Starts with the radius and its unit, which must directly follow the centre or member the caller
// wrote. In about 30 of 100 draws no STORE form is added, and the command then only reads although
// its row says kWrite.
Cmd geoRadiusTail(Ctx& c) {
  Cmd out{c.num(10, 300), "km"};
  out = out + maybe(c, 30, {"ASC"}) + maybe(c, 30, {"COUNT", c.num(1, 6)});
  if (c.rng.chance(70)) out = out + Cmd{c.rng.chance(50) ? "STORE" : "STOREDIST", c.dst(kZset)};
  return out;
}

// CREATE has two of the six cases. Without MKSTREAM it fails on a missing stream; a group created
// at 0 will be given the whole stream, one created at $ only what is added afterwards.
Cmd xgroup(Ctx& c) {
  std::string x = c.key(kStream), g = c.group();
  switch (c.rng.below(6)) {
    case 0: case 1:
      return Cmd{"XGROUP", "CREATE", x, g, c.rng.chance(50) ? "0" : "$"} + maybe(c, 40, {"MKSTREAM"});
    case 2: return {"XGROUP", "SETID", x, g, c.rng.chance(50) ? "0" : c.streamId()};
    case 3: return {"XGROUP", "DESTROY", x, g};
    case 4: return {"XGROUP", "CREATECONSUMER", x, g, c.consumer()};
    default: return {"XGROUP", "DELCONSUMER", x, g, c.consumer()};
  }
}

// A replica runs SORT ... STORE itself: unsorted sets and sorted sets,
// elements that compare equal (text that is no number counts as 0) and
// windows over them must come out alike on every server.
Cmd sortCmd(Ctx& c) {
  // The source may be a list, set or sorted set. BY with a pattern that has no asterisk asks for
  // no sorting, and LIMIT takes an offset and then a count. Without STORE, about a third of the
  // draws, the command is a plain read.
  static const Fam kSrc[] = {kList, kSet, kZset};
  Cmd out{"SORT", c.key(kSrc[c.rng.below(3)])};
  out = out + maybe(c, 20, {"BY", "nosort"});
  out = out + maybe(c, 25, {"LIMIT", c.num(0, 2), c.num(1, 8)}) + maybe(c, 30, {"DESC"});
  out = out + maybe(c, 50, {"ALPHA"});
  return out + maybe(c, 65, {"STORE", c.dst(kList)});
}

// With no payloads collected yet, the text "bogus" goes out and the server refuses it. The key's
// family is drawn apart from the payload, so a restored value may sit under a name of another
// type. A ttl of 0 means no expiry, and without REPLACE an existing key makes the command fail.
Cmd restoreCmd(Ctx& c, const char* name) {
  std::string payload = c.payloads.empty() ? "bogus" : c.payloads[size_t(c.rng.below(int(c.payloads.size())))];
  std::string ttl = c.rng.chance(60) ? "0" : c.ttlMs(40);
  return Cmd{name, c.key(Fam(c.rng.below(kFamCount))), ttl, payload} + maybe(c, 70, {"REPLACE"});
}

// Either one key stands in its usual place, or two are listed after KEYS. KEYS has to come last
// because it takes all the words that follow, so COPY and REPLACE go before it. Without COPY, a
// successful transfer deletes the keys here.
Cmd migrateCmd(Ctx& c) {
  Cmd tail = maybe(c, 40, {"COPY"}) + maybe(c, 60, {"REPLACE"});
  Cmd head{"MIGRATE", "127.0.0.1", std::to_string(c.sinkPort)};
  if (c.rng.chance(60)) return head + Cmd{c.key(Fam(c.rng.below(kFamCount))), "0", "5000"} + tail;
  return head + Cmd{"", "0", "5000"} + tail + Cmd{"KEYS", c.key(Fam(c.rng.below(kFamCount))), c.key(kStr)};
}

// ARGV for the runner: per command its word count, then its words.
Cmd packed(Ctx& c, int n) {
  // GET s1 and DEL n0 n1 become 2 GET s1 3 DEL n0 n1, the layout RunnerScript walks. Passing true
  // to PlainCommand keeps EVAL and EVALSHA out, which also stops this function from calling itself
  // through evalCmd.
  Cmd argv;
  for (int i = 0; i < n; i++) {
    Cmd one = PlainCommand(c, true);
    argv.push_back(std::to_string(one.size()));
    argv = argv + one;
  }
  return argv;
}

// A script that reads a source and writes what it read elsewhere.
Cmd copyScript(Ctx& c) {
  // An empty SMEMBERS would leave SADD without members, and a missing string reads as false in
  // Lua, hence both tests. Errors are not caught: if ARGV[3] holds another type, GET ends the
  // script after SADD has already written, and that write stays.
  static const std::string body =
      "local v = dudod.call('SMEMBERS', ARGV[1])\n"
      "if type(v) == 'table' and #v > 0 then dudod.call('SADD', ARGV[2], unpack(v)) end\n"
      "local w = dudod.call('GET', ARGV[3])\n"
      "if type(w) == 'string' then dudod.call('SET', ARGV[4], w) end\n"
      "return 1\n";
  return {"EVAL", body, "0", c.key(kSet), c.dst(kSet), c.key(kStr), c.dst(kStr)};
}

// A quarter of the draws use the copying script, whose writes depend on what it read; the others
// run one to four packed commands. The key count is 0 in both, since keys travel among the plain
// arguments.
Cmd evalCmd(Ctx& c) {
  if (c.rng.chance(25)) return copyScript(c);
  return Cmd{"EVAL", RunnerScript(), "0"} + packed(c, c.rng.between(1, 4));
}

// After a FLUSH, EVALSHA fails for a dropped script until a LOAD or an EVAL of the same text
// brings it back. LOAD takes seven draws of ten, EXISTS two and FLUSH one.
Cmd scriptCmd(Ctx& c) {
  int r = c.rng.below(10);
  if (r < 7) return {"SCRIPT", "LOAD", RunnerScript()};
  if (r < 9) return {"SCRIPT", "EXISTS", c.sha};
  return {"SCRIPT", "FLUSH"};
}

// An offset with # is multiplied by the field width: #3 is bit 24 for u8 and bit 12 for u4. The
// last case gives a bare bit offset, so its field may straddle two bytes. OVERFLOW must precede
// the INCRBY it governs: 14 plus 9 in a u4 stays at 15 with SAT and wraps to 7 without.
Cmd bitfieldCmd(Ctx& c) {
  Cmd out{"BITFIELD", c.key(kBit)};
  switch (c.rng.below(3)) {
    case 0: return out + Cmd{"SET", "u8", "#" + c.num(0, 20), c.num(0, 255)};
    case 1: return out + maybe(c, 40, {"OVERFLOW", "SAT"}) + Cmd{"INCRBY", "u4", "#" + c.num(0, 20), c.num(-3, 9)};
    default: return out + Cmd{"GET", "u8", "0", "SET", "i8", c.num(0, 100), c.num(-100, 100)};
  }
}

// NOT accepts exactly one source, the other operations take several. Shorter sources count as
// padded with zero bytes, and when no source exists the target is deleted.
Cmd bitopCmd(Ctx& c) {
  static const char* kOps[] = {"AND", "OR", "XOR", "NOT"};
  std::string op = kOps[c.rng.below(4)];
  Cmd srcs = op == "NOT" ? Cmd{c.key(kBit)} : listKeys(c, c.rng.chance(80) ? kBit : kStr, 3);
  return Cmd{"BITOP", op, c.dst(kBit)} + srcs;
}

// One draw in ten adds 300 elements at once, far more registers than the usual one to five.
// Population overwrites word 1 with its own key, so the key must stay in that place.
Cmd pfaddCmd(Ctx& c) {
  Cmd out{"PFADD", c.key(kHll)};
  int n = c.rng.chance(10) ? 300 : c.rng.between(1, 5);
  for (int i = 0; i < n; i++) out.push_back("v" + std::to_string(c.rng.below(2000)));
  return out;
}

// The trimming option has to stand before the id, and the field pairs after it. With ~ the server
// may keep more entries than the number asks for, as it trims whole nodes only.
Cmd xaddCmd(Ctx& c) {
  Cmd out{"XADD", c.key(kStream)};
  if (c.rng.chance(20)) out = out + Cmd{"MAXLEN"} + maybe(c, 50, {"~"}) + Cmd{c.num(2, 12)};
  return out + Cmd{c.newStreamId(), c.field(), c.word()} + maybe(c, 30, {c.field(), c.word()});
}

// Readers beyond the usual few: a read makes its consumer, delivering or not.
Cmd xreadgroup(Ctx& c, bool block) {
  // The stream and its id must remain the last two words, since ServingPush finds the stream by
  // counting from the end. The blocking form uses > alone, because any other id makes the server
  // answer at once; 0 rereads what this reader was given and has not acknowledged.
  std::string reader = c.rng.chance(30) ? "r" + std::to_string(c.rng.below(50)) : c.consumer();
  Cmd out{"XREADGROUP", "GROUP", c.group(), reader};
  out = out + maybe(c, 50, {"COUNT", c.num(1, 4)});
  out = out + maybe(c, 15, {"NOACK"});
  if (block) return out + Cmd{"BLOCK", "0", "STREAMS", c.key(kStream), ">"};
  return out + Cmd{"STREAMS", c.key(kStream), c.rng.chance(80) ? ">" : "0"};
}

// The 0 after the consumer is the least idle time, so a pending entry qualifies however recently
// it was delivered. Ids come before the options. FORCE can make a pending record for an entry that
// had none, and JUSTID leaves the delivery count alone.
Cmd xclaim(Ctx& c) {
  Cmd out{"XCLAIM", c.key(kStream), c.group(), c.consumer(), "0", c.streamId()};
  out = out + maybe(c, 40, {c.streamId()}) + maybe(c, 20, {"IDLE", c.num(0, 5000)});
  return out + maybe(c, 20, {"RETRYCOUNT", c.num(0, 9)}) + maybe(c, 20, {"FORCE"}) + maybe(c, 20, {"JUSTID"});
}

// A lex range, over members of equal and of differing scores alike.
Cmd lexRange(Ctx& c) {
  // The lower bound [ includes its member and the upper bound ( excludes it, so [m9 with (m9 is an
  // empty range.
  if (c.rng.chance(10)) return {"-", "+"};
  return {"[m" + c.num(0, 9), c.rng.chance(50) ? "(m9" : "+"};
}

// Selects by rank, by score or by name. LIMIT is valid only with BYSCORE or BYLEX, so the rank
// form goes without it. An empty result deletes the target.
Cmd zrangestore(Ctx& c) {
  Cmd out{"ZRANGESTORE", c.dst(kZset), c.key(kZset)};
  switch (c.rng.below(3)) {
    case 0: return out + Cmd{c.num(0, 3), c.num(-1, 8)} + maybe(c, 30, {"REV"});
    case 1: return out + Cmd{c.num(0, 4), "+inf", "BYSCORE"} + maybe(c, 30, {"LIMIT", "0", c.num(1, 5)});
    default: return out + lexRange(c) + Cmd{"BYLEX"};
  }
}

// INCR accepts a single score and member, hence the early return; the other forms take up to four
// pairs. Geo keys are sorted sets underneath, so ZADD works on them and gives a member a score
// that no coordinates produced.
Cmd zaddCmd(Ctx& c) {
  Cmd out{"ZADD", c.key(c.rng.chance(85) ? kZset : kGeo)};
  int r = c.rng.below(10);
  if (r == 0) out.push_back("NX");
  if (r == 1) out.push_back("XX");
  if (r == 2) out.push_back("CH");
  if (r == 3) return out + Cmd{"INCR", c.score(), c.member()};
  for (int i = c.rng.between(1, 4); i > 0; i--) out = out + Cmd{c.score(), c.member()};
  return out;
}

// KEEPTTL and an expiry option exclude each other, so one choice covers both. A number key can
// receive a word here, after which INCR on it may fail.
Cmd setCmd(Ctx& c) {
  Cmd out{"SET", c.key(c.rng.chance(80) ? kStr : kNum), c.rng.chance(30) ? c.num(0, 99) : c.word()};
  out = out + maybe(c, 15, {c.rng.chance(50) ? "NX" : "XX"}) + maybe(c, 10, {"GET"});
  return out + (c.rng.chance(15) ? Cmd{"KEEPTTL"} : expiryOption(c));
}

// Source and target are drawn for the same family, and both may turn out to be the same key.
// Without REPLACE an existing target is left alone.
Cmd copyCmd(Ctx& c) {
  Fam f = Fam(c.rng.below(kFamCount));
  Cmd out{"COPY", c.key(f), c.dst(f)};
  return out + maybe(c, 20, {"DB", otherDb(c)}) + maybe(c, 50, {"REPLACE"});
}

Cmd renameCmd(Ctx& c, const char* name) {
  Fam f = Fam(c.rng.below(kFamCount));
  return {name, c.key(f), c.dst(f)};
}

// A negative count asks for that many picks with repeats allowed, so -6 returns six even from a
// smaller collection; a positive one gives distinct elements, at most as many as there are.
Cmd srandCount(Ctx& c, const char* name, Fam f) { return Cmd{name, c.key(f)} + maybe(c, 60, {c.num(-6, 14)}); }

// Each row gives the name, a weight relative to the other permitted rows, the kind, the function
// that builds the words, and sometimes a condition on the run's state. A row of weight 10 comes up
// ten times as often as one of weight 1. XREADGROUP has two rows, plain and blocking, and skipping
// that name removes both. PFCOUNT counts as a write because it may store its cached count in the
// key.
const Gen kGens[] = {
    // Keyspace.
    {"COPY", 10, kWrite, copyCmd},
    {"DEL", 8, kWrite, [](Ctx& c) { return Cmd{"DEL"} + listKeys(c, Fam(c.rng.below(kFamCount)), 3); }},
    {"UNLINK", 5, kWrite, [](Ctx& c) { return Cmd{"UNLINK"} + listKeys(c, Fam(c.rng.below(kFamCount)), 3); }},
    {"EXPIRE", 5, kWrite, [](Ctx& c) { return Cmd{"EXPIRE", c.key(Fam(c.rng.below(kFamCount))), c.num(2000, 9000)}; }},
    {"EXPIREAT", 4, kWrite,
     [](Ctx& c) { return Cmd{"EXPIREAT", c.key(Fam(c.rng.below(kFamCount))), nowSecPlus(c.rng.between(2000, 9000))}; }},
    {"PEXPIRE", 14, kWrite, [](Ctx& c) { return Cmd{"PEXPIRE", c.key(Fam(c.rng.below(kFamCount))), c.ttlMs(60)}; }},
    {"PEXPIREAT", 5, kWrite,
     [](Ctx& c) {
       // A time already past deletes the key at once instead of setting an expiry.
       return Cmd{"PEXPIREAT", c.key(Fam(c.rng.below(kFamCount))), nowMsPlus(c.atMs(50))};
     }},
    {"PERSIST", 5, kWrite, [](Ctx& c) { return Cmd{"PERSIST", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"MOVE", 4, kWrite, [](Ctx& c) { return Cmd{"MOVE", c.key(Fam(c.rng.below(kFamCount))), otherDb(c)}; }},
    {"RENAME", 5, kWrite, [](Ctx& c) { return renameCmd(c, "RENAME"); }},
    {"RENAMENX", 4, kWrite, [](Ctx& c) { return renameCmd(c, "RENAMENX"); }},
    {"RESTORE", 4, kWrite, [](Ctx& c) { return restoreCmd(c, "RESTORE"); }},
    {"RESTORE-ASKING", 2, kWrite, [](Ctx& c) { return restoreCmd(c, "RESTORE-ASKING"); }},
    {"MIGRATE", 2, kWrite, migrateCmd},
    {"FLUSHDB", 1, kWrite, [](Ctx&) { return Cmd{"FLUSHDB"}; }, [](const Ctx& c) { return c.late; }},
    {"SWAPDB", 1, kWrite, [](Ctx&) { return Cmd{"SWAPDB", "0", "1"}; }},
    // Strings.
    {"APPEND", 6, kWrite,
     [](Ctx& c) { return Cmd{"APPEND", c.key(kStr), c.rng.chance(5) ? std::string(3000, 'a') : c.word()}; }},
    {"DECR", 3, kWrite, [](Ctx& c) { return Cmd{"DECR", c.key(kNum)}; }},
    {"DECRBY", 3, kWrite, [](Ctx& c) { return Cmd{"DECRBY", c.key(kNum), c.num(-5, 20)}; }},
    {"INCR", 4, kWrite, [](Ctx& c) { return Cmd{"INCR", c.key(kNum)}; }},
    {"INCRBY", 3, kWrite, [](Ctx& c) { return Cmd{"INCRBY", c.key(kNum), c.num(-5, 20)}; }},
    {"INCRBYFLOAT", 3, kWrite,
     [](Ctx& c) { return Cmd{"INCRBYFLOAT", c.key(kNum), c.rng.chance(50) ? "1.5" : "-0.25"}; }},
    {"GETEX", 5, kWrite,
     [](Ctx& c) { return Cmd{"GETEX", c.key(kStr)} + (c.rng.chance(20) ? Cmd{"PERSIST"} : expiryOption(c)); }},
    {"GETDEL", 4, kWrite, [](Ctx& c) { return Cmd{"GETDEL", c.key(kStr)}; }},
    {"GETSET", 4, kWrite, [](Ctx& c) { return Cmd{"GETSET", c.key(kStr), c.word()}; }},
    {"MSET", 4, kWrite,
     [](Ctx& c) { return Cmd{"MSET"} + some(c, 3, [](Ctx& d) { return Cmd{d.key(kStr), d.word()}; }); }},
    {"MSETNX", 3, kWrite,
     [](Ctx& c) { return Cmd{"MSETNX"} + some(c, 3, [](Ctx& d) { return Cmd{d.key(kStr), d.word()}; }); }},
    {"PSETEX", 4, kWrite, [](Ctx& c) { return Cmd{"PSETEX", c.key(kStr), c.ttlMs(50), c.word()}; }},
    {"SET", 10, kWrite, setCmd},
    {"SETEX", 3, kWrite, [](Ctx& c) { return Cmd{"SETEX", c.key(kStr), c.num(2000, 9000), c.word()}; }},
    {"SETNX", 3, kWrite, [](Ctx& c) { return Cmd{"SETNX", c.key(kStr), c.word()}; }},
    {"SETRANGE", 4, kWrite, [](Ctx& c) { return Cmd{"SETRANGE", c.key(kStr), c.num(0, 40), c.word()}; }},
    // Bitmaps.
    {"BITFIELD", 4, kWrite, bitfieldCmd},
    {"BITOP", 8, kWrite, bitopCmd},
    {"SETBIT", 5, kWrite, [](Ctx& c) { return Cmd{"SETBIT", c.key(kBit), c.num(0, 200), c.num(0, 1)}; }},
    // Geo.
    {"GEOADD", 5, kWrite,
     [](Ctx& c) { return Cmd{"GEOADD", c.key(kGeo)} + some(c, 3, geoPoint); }},
    {"GEORADIUS", 4, kWrite, [](Ctx& c) { return Cmd{"GEORADIUS", c.key(kGeo), c.lon(), c.lat()} + geoRadiusTail(c); }},
    {"GEORADIUSBYMEMBER", 4, kWrite,
     [](Ctx& c) { return Cmd{"GEORADIUSBYMEMBER", c.key(kGeo), c.member()} + geoRadiusTail(c); }},
    {"GEOSEARCHSTORE", 8, kWrite,
     [](Ctx& c) {
       // Without STOREDIST the target keeps position scores and still works as a geo key; with it
       // the scores are distances.
       return Cmd{"GEOSEARCHSTORE", c.dst(kZset), c.key(kGeo)} + geoFrom(c) + geoBy(c) + maybe(c, 30, {"ASC"}) +
              maybe(c, 30, {"STOREDIST"});
     }},
    // Hashes.
    {"HDEL", 4, kWrite,
     [](Ctx& c) { return Cmd{"HDEL", c.key(kHash)} + some(c, 3, [](Ctx& d) { return Cmd{d.field()}; }); }},
    {"HINCRBY", 3, kWrite, [](Ctx& c) { return Cmd{"HINCRBY", c.key(kHash), c.field(), c.num(-3, 9)}; }},
    {"HINCRBYFLOAT", 3, kWrite, [](Ctx& c) { return Cmd{"HINCRBYFLOAT", c.key(kHash), c.field(), "0.5"}; }},
    {"HSET", 8, kWrite,
     [](Ctx& c) { return Cmd{"HSET", c.key(kHash)} + some(c, 3, [](Ctx& d) { return Cmd{d.field(), d.word()}; }); }},
    {"HMSET", 3, kWrite,
     [](Ctx& c) { return Cmd{"HMSET", c.key(kHash)} + some(c, 3, [](Ctx& d) { return Cmd{d.field(), d.word()}; }); }},
    {"HSETNX", 3, kWrite, [](Ctx& c) { return Cmd{"HSETNX", c.key(kHash), c.field(), c.word()}; }},
    // Lists.
    {"LINSERT", 3, kWrite,
     [](Ctx& c) { return Cmd{"LINSERT", c.key(kList), c.rng.chance(50) ? "BEFORE" : "AFTER", c.elem(), c.elem()}; }},
    {"LMOVE", 5, kWrite, [](Ctx& c) { return Cmd{"LMOVE", c.key(kList), c.dst(kList)} + dirs(c); }},
    {"LPOP", 5, kWrite, [](Ctx& c) { return Cmd{"LPOP", c.key(kList)} + countArg(c, 40, 12); }},
    {"RPOP", 5, kWrite, [](Ctx& c) { return Cmd{"RPOP", c.key(kList)} + countArg(c, 40, 12); }},
    {"LPUSH", 6, kWrite,
     [](Ctx& c) { return Cmd{"LPUSH", c.key(kList)} + some(c, 3, [](Ctx& d) { return Cmd{d.elem()}; }); }},
    {"RPUSH", 6, kWrite,
     [](Ctx& c) { return Cmd{"RPUSH", c.key(kList)} + some(c, 3, [](Ctx& d) { return Cmd{d.elem()}; }); }},
    {"LPUSHX", 3, kWrite, [](Ctx& c) { return Cmd{"LPUSHX", c.key(kList), c.elem()}; }},
    {"RPUSHX", 3, kWrite, [](Ctx& c) { return Cmd{"RPUSHX", c.key(kList), c.elem()}; }},
    {"LREM", 3, kWrite, [](Ctx& c) { return Cmd{"LREM", c.key(kList), c.num(-2, 2), c.elem()}; }},
    {"LSET", 3, kWrite, [](Ctx& c) { return Cmd{"LSET", c.key(kList), c.num(-3, 5), c.elem()}; }},
    {"LTRIM", 3, kWrite, [](Ctx& c) { return Cmd{"LTRIM", c.key(kList), c.num(0, 2), c.num(-3, 10)}; }},
    {"RPOPLPUSH", 4, kWrite, [](Ctx& c) { return Cmd{"RPOPLPUSH", c.key(kList), c.dst(kList)}; }},
    {"BLMOVE", 4, kBlocking, [](Ctx& c) { return Cmd{"BLMOVE", c.key(kList), c.dst(kList)} + dirs(c) + Cmd{"0"}; }},
    {"BLPOP", 5, kBlocking, [](Ctx& c) { return blockingPop(c, "BLPOP", kList); }},
    {"BRPOP", 4, kBlocking, [](Ctx& c) { return blockingPop(c, "BRPOP", kList); }},
    {"BRPOPLPUSH", 3, kBlocking, [](Ctx& c) { return Cmd{"BRPOPLPUSH", c.key(kList), c.dst(kList), "0"}; }},
    // HyperLogLog.
    {"PFADD", 5, kWrite, pfaddCmd},
    {"PFCOUNT", 6, kWrite, [](Ctx& c) { return Cmd{"PFCOUNT"} + listKeys(c, kHll, 2); }},
    {"PFMERGE", 4, kWrite, [](Ctx& c) { return Cmd{"PFMERGE", c.dst(kHll)} + listKeys(c, kHll, 2); }},
    {"PFDEBUG", 2, kWrite,
     [](Ctx& c) {
       // Some of these change the key although they look like inspection: GETREG and TODENSE turn
       // a sparse value into a dense one in place.
       static const char* kSub[] = {"GETREG", "DECODE", "ENCODE", "TODENSE"};
       return Cmd{"PFDEBUG", kSub[c.rng.below(4)], c.key(kHll)};
     }},
    // Sets.
    {"SADD", 8, kWrite,
     [](Ctx& c) { return Cmd{"SADD", c.key(kSet)} + some(c, 4, [](Ctx& d) { return Cmd{d.setMember()}; }); }},
    {"SREM", 4, kWrite,
     [](Ctx& c) { return Cmd{"SREM", c.key(kSet)} + some(c, 3, [](Ctx& d) { return Cmd{d.setMember()}; }); }},
    {"SMOVE", 4, kWrite, [](Ctx& c) { return Cmd{"SMOVE", c.key(kSet), c.dst(kSet), c.setMember()}; }},
    {"SPOP", 10, kWrite, [](Ctx& c) { return Cmd{"SPOP", c.key(kSet)} + countArg(c, 75, 16); }},
    {"SINTERSTORE", 4, kWrite, [](Ctx& c) { return Cmd{"SINTERSTORE", c.dst(kSet)} + listKeys(c, kSet, 3); }},
    {"SUNIONSTORE", 5, kWrite, [](Ctx& c) { return Cmd{"SUNIONSTORE", c.dst(kSet)} + listKeys(c, kSet, 3); }},
    {"SDIFFSTORE", 4, kWrite, [](Ctx& c) { return Cmd{"SDIFFSTORE", c.dst(kSet)} + listKeys(c, kSet, 3); }},
    {"SORT", 10, kWrite, sortCmd},
    // Streams.
    {"XADD", 10, kWrite, xaddCmd},
    {"XACK", 4, kWrite,
     [](Ctx& c) { return Cmd{"XACK", c.key(kStream), c.group()} + some(c, 3, streamIdArg); }},
    {"XAUTOCLAIM", 4, kWrite,
     [](Ctx& c) {
       // Starting at 0-0 with a least idle time of 0 makes every pending entry of the group a
       // candidate; COUNT limits how many are taken in one call.
       return Cmd{"XAUTOCLAIM", c.key(kStream), c.group(), c.consumer(), "0", "0-0"} +
              maybe(c, 40, {"COUNT", c.num(1, 5)}) + maybe(c, 20, {"JUSTID"});
     }},
    {"XCLAIM", 4, kWrite, xclaim},
    {"XDEL", 3, kWrite,
     [](Ctx& c) { return Cmd{"XDEL", c.key(kStream)} + some(c, 2, [](Ctx& d) { return Cmd{d.streamId()}; }); }},
    {"XGROUP", 8, kWrite, xgroup},
    {"XREADGROUP", 8, kWrite, [](Ctx& c) { return xreadgroup(c, false); }},
    {"XREADGROUP", 3, kBlocking, [](Ctx& c) { return xreadgroup(c, true); }},
    {"XSETID", 2, kWrite,
     [](Ctx& c) { return Cmd{"XSETID", c.key(kStream), std::to_string(c.nextStreamId + c.rng.below(3)) + "-0"}; }},
    {"XTRIM", 3, kWrite,
     [](Ctx& c) { return Cmd{"XTRIM", c.key(kStream), "MAXLEN"} + maybe(c, 40, {"~"}) + Cmd{c.num(0, 10)}; }},
    // Sorted sets.
    {"ZADD", 10, kWrite, zaddCmd},
    {"ZINCRBY", 4, kWrite, [](Ctx& c) { return Cmd{"ZINCRBY", c.key(kZset), c.score(), c.member()}; }},
    {"ZREM", 4, kWrite,
     [](Ctx& c) { return Cmd{"ZREM", c.key(kZset)} + some(c, 3, [](Ctx& d) { return Cmd{d.member()}; }); }},
    {"ZPOPMAX", 4, kWrite, [](Ctx& c) { return Cmd{"ZPOPMAX", c.key(kZset)} + countArg(c, 50, 12); }},
    {"ZPOPMIN", 4, kWrite, [](Ctx& c) { return Cmd{"ZPOPMIN", c.key(kZset)} + countArg(c, 50, 12); }},
    {"ZUNIONSTORE", 5, kWrite, [](Ctx& c) { return Cmd{"ZUNIONSTORE", c.dst(kZset)} + zstoreKeys(c, true); }},
    {"ZINTERSTORE", 4, kWrite, [](Ctx& c) { return Cmd{"ZINTERSTORE", c.dst(kZset)} + zstoreKeys(c, true); }},
    {"ZDIFFSTORE", 4, kWrite, [](Ctx& c) { return Cmd{"ZDIFFSTORE", c.dst(kZset)} + zstoreKeys(c, false); }},
    {"ZRANGESTORE", 5, kWrite, zrangestore},
    {"ZREMRANGEBYLEX", 2, kWrite, [](Ctx& c) { return Cmd{"ZREMRANGEBYLEX", c.key(kZset)} + lexRange(c); }},
    {"ZREMRANGEBYRANK", 2, kWrite,
     [](Ctx& c) { return Cmd{"ZREMRANGEBYRANK", c.key(kZset), c.num(0, 2), c.num(0, 3)}; }},
    {"ZREMRANGEBYSCORE", 2, kWrite,
     [](Ctx& c) { return Cmd{"ZREMRANGEBYSCORE", c.key(kZset), c.num(0, 4), "(" + c.num(2, 9)}; }},
    {"BZPOPMIN", 4, kBlocking, [](Ctx& c) { return blockingPop(c, "BZPOPMIN", kZset); }},
    {"BZPOPMAX", 3, kBlocking, [](Ctx& c) { return blockingPop(c, "BZPOPMAX", kZset); }},
    // Scripts and the rest of the replicated commands.
    {"EVAL", 8, kWrite, evalCmd},
    {"EVALSHA", 4, kWrite, [](Ctx& c) { return Cmd{"EVALSHA", c.sha, "0"} + packed(c, c.rng.between(1, 3)); }},
    {"SCRIPT", 1, kWrite, scriptCmd},
    {"PUBLISH", 1, kWrite, [](Ctx& c) { return Cmd{"PUBLISH", "chan", c.word()}; }},
    // Reads: a read lookup may expire a key, and must change nothing else.
    {"GET", 3, kRead, [](Ctx& c) { return Cmd{"GET", c.key(kStr)}; }},
    {"MGET", 2, kRead, [](Ctx& c) { return Cmd{"MGET"} + listKeys(c, kStr, 3); }},
    {"EXISTS", 3, kRead, [](Ctx& c) { return Cmd{"EXISTS"} + listKeys(c, Fam(c.rng.below(kFamCount)), 3); }},
    {"TYPE", 1, kRead, [](Ctx& c) { return Cmd{"TYPE", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"TTL", 1, kRead, [](Ctx& c) { return Cmd{"TTL", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"PTTL", 1, kRead, [](Ctx& c) { return Cmd{"PTTL", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"TOUCH", 1, kRead, [](Ctx& c) { return Cmd{"TOUCH"} + listKeys(c, Fam(c.rng.below(kFamCount)), 2); }},
    {"DUMP", 1, kRead, [](Ctx& c) { return Cmd{"DUMP", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"OBJECT", 1, kRead, [](Ctx& c) { return Cmd{"OBJECT", "ENCODING", c.key(Fam(c.rng.below(kFamCount)))}; }},
    {"STRLEN", 1, kRead, [](Ctx& c) { return Cmd{"STRLEN", c.key(kStr)}; }},
    {"GETRANGE", 1, kRead, [](Ctx& c) { return Cmd{"GETRANGE", c.key(kStr), "0", c.num(-1, 5)}; }},
    {"STRALGO", 1, kRead, [](Ctx& c) { return Cmd{"STRALGO", "LCS", "KEYS", c.key(kStr), c.key(kStr)}; }},
    {"BITCOUNT", 1, kRead, [](Ctx& c) { return Cmd{"BITCOUNT", c.key(kBit)}; }},
    {"BITPOS", 1, kRead, [](Ctx& c) { return Cmd{"BITPOS", c.key(kBit), c.num(0, 1)}; }},
    {"GETBIT", 1, kRead, [](Ctx& c) { return Cmd{"GETBIT", c.key(kBit), c.num(0, 200)}; }},
    {"BITFIELD_RO", 1, kRead, [](Ctx& c) { return Cmd{"BITFIELD_RO", c.key(kBit), "GET", "u8", "0"}; }},
    {"LRANGE", 2, kRead, [](Ctx& c) { return Cmd{"LRANGE", c.key(kList), "0", "-1"}; }},
    {"LINDEX", 1, kRead, [](Ctx& c) { return Cmd{"LINDEX", c.key(kList), c.num(-2, 3)}; }},
    {"LLEN", 1, kRead, [](Ctx& c) { return Cmd{"LLEN", c.key(kList)}; }},
    {"LPOS", 1, kRead, [](Ctx& c) { return Cmd{"LPOS", c.key(kList), c.elem()}; }},
    {"HGETALL", 2, kRead, [](Ctx& c) { return Cmd{"HGETALL", c.key(kHash)}; }},
    {"HGET", 1, kRead, [](Ctx& c) { return Cmd{"HGET", c.key(kHash), c.field()}; }},
    {"HMGET", 1, kRead, [](Ctx& c) { return Cmd{"HMGET", c.key(kHash), c.field(), c.field()}; }},
    {"HRANDFIELD", 2, kRead, [](Ctx& c) { return srandCount(c, "HRANDFIELD", kHash); }},
    {"HSCAN", 1, kRead, [](Ctx& c) { return Cmd{"HSCAN", c.key(kHash), "0"}; }},
    {"SMEMBERS", 2, kRead, [](Ctx& c) { return Cmd{"SMEMBERS", c.key(kSet)}; }},
    {"SISMEMBER", 1, kRead, [](Ctx& c) { return Cmd{"SISMEMBER", c.key(kSet), c.setMember()}; }},
    {"SRANDMEMBER", 3, kRead, [](Ctx& c) { return srandCount(c, "SRANDMEMBER", kSet); }},
    {"SINTER", 1, kRead, [](Ctx& c) { return Cmd{"SINTER"} + listKeys(c, kSet, 3); }},
    {"SUNION", 1, kRead, [](Ctx& c) { return Cmd{"SUNION"} + listKeys(c, kSet, 3); }},
    {"SDIFF", 1, kRead, [](Ctx& c) { return Cmd{"SDIFF"} + listKeys(c, kSet, 3); }},
    {"SSCAN", 1, kRead, [](Ctx& c) { return Cmd{"SSCAN", c.key(kSet), "0"}; }},
    {"ZRANGE", 2, kRead, [](Ctx& c) { return Cmd{"ZRANGE", c.key(kZset), "0", "-1", "WITHSCORES"}; }},
    {"ZSCORE", 1, kRead, [](Ctx& c) { return Cmd{"ZSCORE", c.key(kZset), c.member()}; }},
    {"ZRANDMEMBER", 2, kRead, [](Ctx& c) { return srandCount(c, "ZRANDMEMBER", kZset); }},
    {"ZRANGEBYSCORE", 1, kRead, [](Ctx& c) { return Cmd{"ZRANGEBYSCORE", c.key(kZset), "-inf", "+inf"}; }},
    {"ZDIFF", 1, kRead, [](Ctx& c) { return Cmd{"ZDIFF", "2", c.key(kZset), c.key(kZset)}; }},
    {"ZSCAN", 1, kRead, [](Ctx& c) { return Cmd{"ZSCAN", c.key(kZset), "0"}; }},
    {"GEOSEARCH", 2, kRead, [](Ctx& c) { return Cmd{"GEOSEARCH", c.key(kGeo)} + geoFrom(c) + geoBy(c); }},
    {"GEOPOS", 1, kRead, [](Ctx& c) { return Cmd{"GEOPOS", c.key(kGeo), c.member()}; }},
    {"GEODIST", 1, kRead, [](Ctx& c) { return Cmd{"GEODIST", c.key(kGeo), c.member(), c.member()}; }},
    {"XRANGE", 2, kRead, [](Ctx& c) { return Cmd{"XRANGE", c.key(kStream), "-", "+"}; }},
    {"XREVRANGE", 1, kRead, [](Ctx& c) { return Cmd{"XREVRANGE", c.key(kStream), "+", "-", "COUNT", "3"}; }},
    {"XLEN", 1, kRead, [](Ctx& c) { return Cmd{"XLEN", c.key(kStream)}; }},
    {"XREAD", 1, kRead, [](Ctx& c) { return Cmd{"XREAD", "COUNT", "3", "STREAMS", c.key(kStream), "0"}; }},
    {"XPENDING", 2, kRead, [](Ctx& c) { return Cmd{"XPENDING", c.key(kStream), c.group(), "-", "+", "10"}; }},
    {"XINFO", 2, kRead,
     [](Ctx& c) {
       // CONSUMERS alone needs a group name, so it is built apart from STREAM and GROUPS.
       if (c.rng.chance(50)) return Cmd{"XINFO", "CONSUMERS", c.key(kStream), c.group()};
       return Cmd{"XINFO", c.rng.chance(50) ? "STREAM" : "GROUPS", c.key(kStream)};
     }},
    {"RANDOMKEY", 1, kRead, [](Ctx&) { return Cmd{"RANDOMKEY"}; }},
    {"SCAN", 1, kRead, [](Ctx& c) { return Cmd{"SCAN", "0", "COUNT", c.num(5, 50)}; }},
};

// Where the workload limits a replicated command, and why. A command of
// the table without a generator fails the coverage test unless it is in
// kExclusions below, with its reason: FLUSHALL only.
//
// | command          | limit                                                |
// |------------------|------------------------------------------------------|
// | FLUSHDB          | last tenth only: earlier, it would empty the filler  |
// |                  | that keeps the save running and the evidence of what |
// |                  | went before                                          |
// | blocking pops,   | sent on their own connections, served by a later     |
// | XREADGROUP BLOCK | push; inside MULTI and scripts they answer at once   |
// | MIGRATE          | not from scripts: the event loop would wait on the   |
// |                  | sink server inside the script                        |
// | EVAL, EVALSHA,   | not nested in scripts                                |
// | SCRIPT           |                                                      |

const Exclusion kExclusions[] = {
    {"FLUSHALL",
     "stops the running save: run A would have no file to check, and a replica whose full sync it stops "
     "is left waiting, so run B would not end; it also empties every database, the evidence of all that "
     "went before. snapshot_test covers it"},
};

// A row without a condition passes that test, and skipped names are refused in scripts and outside
// alike. Outside scripts only blocking rows remain to be refused, since they would hold up the
// connection that sends plain commands. Inside, names in noScript and the script commands
// themselves are refused as well.
bool allowed(const Gen& g, const Ctx& c, bool inScript) {
  if ((g.allowed && !g.allowed(c)) || c.skip.count(g.name)) return false;
  if (!inScript) return g.kind != kBlocking;
  std::string n = g.name;
  if (g.kind == kBlocking || c.noScript.count(n) || n == "EVAL" || n == "EVALSHA" || n == "SCRIPT") return false;
  // Blocked in a script: a network call of the event loop to the sink.
  return n != "MIGRATE";
}

// Two passes: the first sums the permitted weights, the second walks the same rows until the draw
// is used up. With weights 10, 8 and 5 the total is 23; a draw of 12 passes the first row, becomes
// 2 and lands in the second. `ok` must answer alike in both passes, and at least one row must be
// permitted, or there is no range to draw from. The final return is not reached while the draw is
// below the total.
const Gen& pick(Ctx& c, bool (*ok)(const Gen&, const Ctx&, bool), bool inScript) {
  int total = 0;
  for (const Gen& g : kGens)
    if (ok(g, c, inScript)) total += g.weight;
  int r = c.rng.below(total);
  for (const Gen& g : kGens) {
    if (!ok(g, c, inScript)) continue;
    if (r < g.weight) return g;
    r -= g.weight;
  }
  return kGens[0];
}

// Leaves the kind unchecked, so blocking rows can be picked; the unused flag is there to match the
// signature pick() expects.
bool anyAllowed(const Gen& g, const Ctx& c, bool) { return (!g.allowed || g.allowed(c)) && !c.skip.count(g.name); }

}  // namespace

// Of 100 draws, 80 stay in the family asked for, 15 take a name from a random family and 5 a
// filler key. The result may therefore hold another type or not exist, and commands must be
// allowed to fail. With no filler its share goes to the random family, as there is no number to
// draw: 97 gives a name like f:412 with 1000 fillers, but one like h3 with none.
std::string Ctx::key(Fam f) {
  int r = rng.below(100);
  if (r < 80) return kNames[size_t(f)][size_t(rng.below(int(kNames[size_t(f)].size())))];
  if (r < 95 || filler == 0) {
    const auto& fam = kNames[size_t(rng.below(kFamCount))];
    return fam[size_t(rng.below(int(fam.size())))];
  }
  return "f:" + std::to_string(rng.below(filler));
}

// About a third of the targets are d names, which get reused, 30 in 100 are brand-new o names, and
// the rest come from key() and may overwrite live data or the source itself. The fresh counter is
// shared with ExpiringSource, so no o name is handed out twice as new.
std::string Ctx::dst(Fam f) {
  int r = rng.below(100);
  if (r < 35) return "d" + std::to_string(rng.below(int(kNames[kDst].size())));
  if (r < 65) return "o" + std::to_string(fresh++);
  return key(f);
}

// Mixes integers, a decimal and plain text, so arithmetic on a stored word works for 12 and fails
// for hello.
std::string Ctx::word() {
  static const char* kWords[] = {"a", "bb", "hello", "x1", "12", "7", "-3", "3.5", "zz", "m3", "e4"};
  return kWords[rng.below(int(std::size(kWords)))];
}

// Few distinct values, so equal scores are common and ties fall back to member order. The half is
// added as text: 3 becomes 3.5, and -2 becomes -2.5, not -1.5.
std::string Ctx::score() {
  int n = rng.between(-2, 12);
  return rng.chance(25) ? std::to_string(n) + ".5" : std::to_string(n);
}

// The span points at a static table, so it stays valid for the whole run.
std::span<const Gen> Generators() { return kGens; }

std::span<const Exclusion> Exclusions() { return kExclusions; }

// Covers the fixed names only; the o names made by dst() and the f: fillers are not among them, so
// a caller comparing whole databases must find those another way.
std::vector<std::string> ModelKeys() {
  std::vector<std::string> out;
  for (const auto& fam : kNames) out.insert(out.end(), fam.begin(), fam.end());
  return out;
}

// Walks the layout made by packed(). For 2 GET s1 3 DEL n0 n1, i starts at 1 and runs words 2 to
// 3, moves to 4 and runs 5 to 7, then stops at 8 and returns 2. pcall lets the rest go on after a
// failing command, which is still counted. EVALSHA finds a script by the digest of its text, so
// any edit here changes that digest.
const std::string& RunnerScript() {
  static const std::string body =
      "local i = 1\n"
      "local n = 0\n"
      "while i <= #ARGV do\n"
      "  local len = tonumber(ARGV[i])\n"
      "  pcall(dudod.call, unpack(ARGV, i + 1, i + len))\n"
      "  i = i + len + 1\n"
      "  n = n + 1\n"
      "end\n"
      "return n\n";
  return body;
}

// Blocking commands never come from here; with inScript set, the script commands and MIGRATE are
// held back too.
Cmd PlainCommand(Ctx& c, bool inScript) { return pick(c, allowed, inScript).make(c); }

// Returns the row instead of a finished command, so the caller can look at its kind before calling
// make, for instance to give a blocking one its own connection.
const Gen& PickGenerator(Ctx& c) { return pick(c, anyAllowed, false); }

// Expects a command made by one of the blocking rows and finds the awaited key by its place:
// second from the end for XREADGROUP, word 1 for the others. BLPOP l2 l4 0 is thus served by a
// push to l2, its first key.
Cmd ServingPush(Ctx& c, const Cmd& cmd) {
  const std::string& n = cmd[0];
  if (n == "XREADGROUP") return {"XADD", cmd[cmd.size() - 2], c.newStreamId(), c.field(), c.word()};
  if (n == "BZPOPMIN" || n == "BZPOPMAX") return {"ZADD", cmd[1], c.score(), c.member()};
  return {c.rng.chance(50) ? "RPUSH" : "LPUSH", cmd[1], c.elem()};
}

namespace {

// A command that reads `k` as a source and replaces `to` with the result.
Cmd storeFrom(Ctx& c, const std::string& k, const std::string& to) {
  // The type is judged from the first letter of the name, because key() may have returned another
  // family than the one asked for. Names such as d2 or f:17 tell nothing about their type and take
  // the default.
  switch (k[0]) {
    case 's': case 'n': case 'b': return {"BITOP", "OR", to, k};
    case 'l': return c.rng.chance(50) ? Cmd{"SORT", k, "ALPHA", "STORE", to} : Cmd{"LMOVE", k, to, "LEFT", "RIGHT"};
    case 't': return c.rng.chance(50) ? Cmd{"SUNIONSTORE", to, k} : Cmd{"SORT", k, "ALPHA", "STORE", to};
    case 'z': return c.rng.chance(50) ? Cmd{"ZUNIONSTORE", to, "1", k} : Cmd{"ZRANGESTORE", to, k, "0", "-1"};
    case 'g': return {"GEOSEARCHSTORE", to, k, "FROMLONLAT", "13.5", "38.5", "BYRADIUS", "500", "km"};
    case 'p': return {"PFMERGE", to, k};
    default: return {"SORT", k, "ALPHA", "STORE", to};
  }
}

}  // namespace

// Makes a target that exists, gives the source 1 to 3 ms to live, and queues a store from that
// source for later. If the source has expired by then, a store that finds it empty deletes the
// target, which shows only because PFADD created it first. The returned pair is half of the work;
// the rest waits in c.later.
std::vector<Cmd> ExpiringSource(Ctx& c) {
  std::string k = c.key(Fam(c.rng.below(kFamCount)));
  std::string to = "o" + std::to_string(c.fresh++);
  c.later.push_back({2, storeFrom(c, k, to)});
  return {{"PFADD", to, c.word()}, {"PEXPIRE", k, c.num(1, 3)}};
}

// Gives the starting data for each family except the d names, which begin absent so that stores
// create them.
std::vector<Cmd> Population(Ctx& c) {
  std::vector<Cmd> out;
  // `head` is a copy that grows into one command with n elements. When n is 0 nothing is sent,
  // since a push or add without elements is an error, and that key starts out missing.
  auto fill = [&](Cmd head, int n, Cmd (*one)(Ctx&)) {
    for (int i = 0; i < n; i++) head = head + one(c);
    if (n > 0) out.push_back(head);
  };
  for (const auto& k : kNames[kStr]) out.push_back({"SET", k, c.word()});
  for (const auto& k : kNames[kNum]) out.push_back({"SET", k, c.num(0, 100)});
  for (const auto& k : kNames[kBit]) out.push_back({"SETBIT", k, c.num(0, 100), "1"});
  for (const auto& k : kNames[kList]) fill({"RPUSH", k}, c.rng.between(0, 12), [](Ctx& d) { return Cmd{d.elem()}; });
  for (const auto& k : kNames[kHash])
    fill({"HSET", k}, c.rng.between(0, 8), [](Ctx& d) { return Cmd{d.field(), d.word()}; });
  for (const auto& k : kNames[kSet]) fill({"SADD", k}, c.rng.between(6, 16), [](Ctx& d) { return Cmd{d.setMember()}; });
  for (const auto& k : kNames[kZset])
    fill({"ZADD", k}, c.rng.between(0, 14), [](Ctx& d) { return Cmd{d.score(), d.member()}; });
  for (const auto& k : kNames[kGeo])
    fill({"GEOADD", k}, c.rng.between(1, 10), [](Ctx& d) { return Cmd{d.lon(), d.lat(), d.member()}; });
  // pfaddCmd chooses a key of its own, so word 1 is replaced to make sure each of these keys gets
  // filled.
  for (const auto& k : kNames[kHll]) {
    Cmd add = pfaddCmd(c);
    add[1] = k;
    out.push_back(add);
  }
  // The order matters: at least one XADD creates the stream, because XGROUP CREATE without
  // MKSTREAM fails on a missing key.
  for (const auto& k : kNames[kStream]) {
    for (int i = c.rng.between(1, 8); i > 0; i--) out.push_back({"XADD", k, c.newStreamId(), c.field(), c.word()});
    // Both groups start at 0, so the entries just added count as undelivered to them.
    out.push_back({"XGROUP", "CREATE", k, "g0", "0"});
    out.push_back({"XGROUP", "CREATE", k, "g1", "0"});
    // Leaves up to three entries pending for c0 in g0, which gives XACK, XCLAIM and XAUTOCLAIM
    // something to work on from the start; g1 has none pending yet.
    out.push_back({"XREADGROUP", "GROUP", "g0", "c0", "COUNT", "3", "STREAMS", k, ">"});
  }
  // key() may return a name of another family or one that was not filled, in which case EXPIRE
  // changes some other key or nothing.
  out.push_back({"EXPIRE", c.key(kList), "9000"});
  out.push_back({"EXPIRE", c.key(kStr), "9000"});
  return out;
}

}  // namespace velk::model

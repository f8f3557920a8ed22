// The rows of the value type command families: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/types/bitmap.h"
#include "engine/types/geo.h"
#include "engine/types/hash.h"
#include "engine/types/lcs.h"
#include "engine/types/list.h"
#include "engine/types/loglog.h"
#include "engine/types/set.h"
#include "engine/types/sort.h"
#include "engine/types/stream.h"
#include "engine/types/string.h"
#include "engine/types/zset.h"

namespace velk::engine {

// Declares the command rows of each value type family and hands them to AddCommandRows, one
// function per family. A row ties a name to its handler and to facts that can be read without
// running it: argument count, flags and key positions. Counts include the command name, and a
// negative one is a minimum. Positions are first key, last key and step, with -1 for the last
// argument, so MSET a 1 b 2 has keys at 1 and 3. Rows whose keys have no fixed place, such as
// STRALGO, use zeros and name a key function instead.
void RegisterStringCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {  1, "APPEND", 3, "write deny-oom fast @string", 1, 1, 1, execAppend, nullptr},
      { 26, "DECR", 2, "write deny-oom fast @string", 1, 1, 1, execDecr, nullptr},
      { 27, "DECRBY", 3, "write deny-oom fast @string", 1, 1, 1, execDecrBy, nullptr},
      { 49, "GET", 2, "readonly fast @string", 1, 1, 1, execGet, nullptr},
      { 50, "GETEX", -2, "write fast @string", 1, 1, 1, execGetex, nullptr},
      { 51, "GETDEL", 2, "write fast @string", 1, 1, 1, execGetDel, nullptr},
      { 52, "GETRANGE", 4, "readonly @string", 1, 1, 1, execGetRange, nullptr},
      { 53, "GETSET", 3, "write deny-oom fast @string", 1, 1, 1, execGetSet, nullptr},
      { 71, "INCR", 2, "write deny-oom fast @string", 1, 1, 1, execIncr, nullptr},
      { 72, "INCRBY", 3, "write deny-oom fast @string", 1, 1, 1, execIncrBy, nullptr},
      { 73, "INCRBYFLOAT", 3, "write deny-oom fast @string", 1, 1, 1, execIncrByFloat, nullptr},
      { 91, "MGET", -2, "readonly fast @string", 1, -1, 1, execMGet, nullptr},
      { 95, "MSET", -3, "write deny-oom @string", 1, -1, 2, execMSet, nullptr},
      { 96, "MSETNX", -3, "write deny-oom @string", 1, -1, 2, execMSetNX, nullptr},
      {108, "PSETEX", 4, "write deny-oom @string", 1, 1, 1, execPSetEx, nullptr},
      {132, "SET", -3, "write deny-oom @string", 1, 1, 1, execSet, nullptr},
      {134, "SETEX", 4, "write deny-oom @string", 1, 1, 1, execSetEx, nullptr},
      {135, "SETNX", 3, "write deny-oom fast @string", 1, 1, 1, execSetNx, nullptr},
      {136, "SETRANGE", 4, "write deny-oom @string", 1, 1, 1, execSetRange, nullptr},
      {150, "STRALGO", -2, "readonly @string", 0, 0, 0, execStrAlgo, stralgoGetKeys},
      {151, "STRLEN", 2, "readonly fast @string", 1, 1, 1, execStrLen, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// BITOP starts its keys at 2 because argument 1 is the operation: in BITOP AND dest a b the keys
// are arguments 2 to 4, destination included. Flags belong to the row and not to the single call,
// so BITFIELD counts as a write even when it only reads fields; BITFIELD_RO is a separate readonly
// row with its own handler. Keep the flags and the handler of these two in step when either
// changes.
void RegisterBitmapCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {  5, "BITCOUNT", -2, "readonly @bitmap", 1, 1, 1, execBitCount, nullptr},
      {  6, "BITFIELD_RO", -2, "readonly @bitmap", 1, 1, 1, execBitFieldRO, nullptr},
      {  7, "BITFIELD", -2, "write deny-oom @bitmap", 1, 1, 1, execBitField, nullptr},
      {  8, "BITOP", -4, "write deny-oom @bitmap", 2, -1, 1, execBitOp, nullptr},
      {  9, "BITPOS", -3, "readonly @bitmap", 1, 1, 1, execBitPos, nullptr},
      { 10, "GETBIT", 3, "readonly fast @bitmap", 1, 1, 1, execGetBit, nullptr},
      {133, "SETBIT", 4, "write deny-oom @bitmap", 1, 1, 1, execSetBit, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// Arity here is only a first filter. GEOADD accepts 5 or more arguments, but execGeoAdd also wants
// whole triples after the key, so 6 arguments pass the row and get a syntax error. Likewise
// GEODIST takes at least 4 and its handler refuses more than 5. execGeoAdd turns its call into
// ZADD and switches the client to that row, which works with the key at position 1 in both.
// GEOSEARCHSTORE has two keys, destination and source, hence the range 1 to 2.
void RegisterGeoCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 41, "GEOADD", -5, "write deny-oom @geo", 1, 1, 1, execGeoAdd, nullptr, nullptr, nullptr, {4}},
      { 42, "GEODIST", -4, "readonly @geo", 1, 1, 1, execGeodist, nullptr},
      { 43, "GEOHASH", -2, "readonly @geo", 1, 1, 1, execGeohash, nullptr},
      { 44, "GEOPOS", -2, "readonly @geo", 1, 1, 1, execGeopos, nullptr},
      { 45, "GEORADIUS", -6, "write deny-oom @geo", 1, 1, 1, execGeoradius, georadiusGetKeys},
      { 46, "GEORADIUSBYMEMBER", -5, "write deny-oom @geo", 1, 1, 1, execGeoradiusbymember, georadiusGetKeys},
      { 47, "GEOSEARCH", -7, "readonly @geo", 1, 1, 1, execGeosearch, nullptr},
      { 48, "GEOSEARCHSTORE", -8, "write deny-oom @geo", 1, 2, 1, execGeosearchstore, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// Each hash command works on one key, so all positions are 1, 1, 1 and fields are never reported
// as keys. HSET and HMSET are two rows over one handler, so a change to execHSet reaches both
// names. Their arity of -4 asks for at least one field and value but cannot express pairing: HSET
// key f v g has 5 arguments and meets the minimum.
void RegisterHashCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 54, "HDEL", -3, "write fast @hash", 1, 1, 1, execHDel, nullptr},
      { 56, "HEXISTS", 3, "readonly fast @hash", 1, 1, 1, execHExists, nullptr},
      { 57, "HGET", 3, "readonly fast @hash", 1, 1, 1, execHGet, nullptr},
      { 58, "HGETALL", 2, "readonly random @hash", 1, 1, 1, execHGetAll, nullptr},
      { 59, "HINCRBY", 4, "write deny-oom fast @hash", 1, 1, 1, execHIncrBy, nullptr},
      { 60, "HINCRBYFLOAT", 4, "write deny-oom fast @hash", 1, 1, 1, execHIncrByFloat, nullptr},
      { 61, "HKEYS", 2, "readonly sort-for-script @hash", 1, 1, 1, execHKeys, nullptr},
      { 62, "HLEN", 2, "readonly fast @hash", 1, 1, 1, execHLen, nullptr},
      { 63, "HMGET", -3, "readonly fast @hash", 1, 1, 1, execHMGet, nullptr},
      { 64, "HRANDFIELD", -2, "readonly random @hash", 1, 1, 1, execHRandField, nullptr},
      { 65, "HSCAN", -3, "readonly random @hash", 1, 1, 1, execHScan, nullptr},
      { 66, "HSET", -4, "write deny-oom fast @hash", 1, 1, 1, execHSet, nullptr},
      { 67, "HMSET", -4, "write deny-oom fast @hash", 1, 1, 1, execHSet, nullptr},
      { 68, "HSETNX", 4, "write deny-oom fast @hash", 1, 1, 1, execHSetNX, nullptr},
      { 69, "HSTRLEN", 3, "readonly fast @hash", 1, 1, 1, execHStrlen, nullptr},
      { 70, "HVALS", 2, "readonly sort-for-script @hash", 1, 1, 1, execHVals, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// LMOVE and RPOPLPUSH name a source and a destination, so their key range is 1 to 2. For LMOVE the
// end must stay 2 and not -1, because LMOVE src dst LEFT RIGHT ends in two direction words that
// would otherwise be taken for keys. LPOP and RPOP use -2 so that a count may follow the key,
// while LINSERT needs exactly key, side, pivot and element after its name.
void RegisterListCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 77, "LINDEX", 3, "readonly @list", 1, 1, 1, execLIndex, nullptr},
      { 78, "LINSERT", 5, "write deny-oom @list", 1, 1, 1, execLInsert, nullptr},
      { 79, "LLEN", 2, "readonly fast @string", 1, 1, 1, execLLen, nullptr},
      { 80, "LMOVE", 5, "write @list", 1, 2, 1, execLMove, nullptr},
      { 82, "LPOP", -2, "write fast @list", 1, 1, 1, execLPop, nullptr},
      { 83, "LPOS", -3, "readonly @list", 1, 1, 1, execLPos, nullptr},
      { 84, "LPUSH", -3, "write deny-oom fast @list", 1, 1, 1, execLPush, nullptr},
      { 85, "LPUSHX", -3, "write deny-oom fast @list", 1, 1, 1, execLPushX, nullptr},
      { 86, "LRANGE", 4, "readonly @list", 1, 1, 1, execLRange, nullptr},
      { 87, "LREM", 4, "write @list", 1, 1, 1, execLRem, nullptr},
      { 88, "LSET", 4, "write deny-oom @list", 1, 1, 1, execLSet, nullptr},
      { 89, "LTRIM", 4, "write @list", 1, 1, 1, execLTrim, nullptr},
      {122, "RPOP", -2, "write fast @list", 1, 1, 1, execRPop, nullptr},
      {123, "RPOPLPUSH", 3, "write deny-oom @list", 1, 2, 1, execRPopLPush, nullptr},
      {124, "RPUSH", -3, "write deny-oom fast @list", 1, 1, 1, execRPush, nullptr},
      {125, "RPUSHX", -3, "write deny-oom fast @list", 1, 1, 1, execRPushX, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// PFDEBUG has its key at 2, after the subcommand, and its arity of 3 leaves room for nothing else.
// PFCOUNT and PFMERGE treat every argument as a key; for PFMERGE the first is the destination, and
// it may stand alone. PFSELFTEST takes no arguments, so its zero positions mean that it has no
// keys, with no key function to find others. PFCOUNT is readonly yet also marked may-replicate, so
// do not drop that flag as redundant.
void RegisterHyperLogLogCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {102, "PFADD", -2, "write deny-oom fast @hyperloglog", 1, 1, 1, execPfadd, nullptr},
      {103, "PFCOUNT", -2, "readonly may-replicate @hyperloglog", 1, -1, 1, execPfcount, nullptr},
      {104, "PFDEBUG", 3, "write deny-oom admin @hyperloglog", 2, 2, 1, execPfdebug, nullptr},
      {105, "PFMERGE", -2, "write deny-oom @hyperloglog", 1, -1, 1, execPfmerge, nullptr},
      {106, "PFSELFTEST", 1, "admin @hyperloglog", 0, 0, 0, execPfselftest, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// SMEMBERS runs execSInter, since the intersection of a single set is the set itself; its exact
// arity of 2 holds it to one key, while SINTER lets the range run to the last argument. A change
// to that handler therefore affects both. In the STORE rows the range from 1 covers the
// destination as well as the sources. SMOVE stops at 2 because its third argument is a member, not
// a key.
void RegisterSetCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {126, "SADD", -3, "write deny-oom fast @set", 1, 1, 1, execSAdd, nullptr},
      {129, "SCARD", 2, "readonly fast @set", 1, 1, 1, execSCard, nullptr},
      {138, "SMEMBERS", 2, "readonly sort-for-script @set", 1, 1, 1, execSInter, nullptr},
      {139, "SINTER", -2, "readonly sort-for-script @set", 1, -1, 1, execSInter, nullptr},
      {140, "SINTERSTORE", -3, "write deny-oom @set", 1, -1, 1, execSInterStore, nullptr},
      {141, "SISMEMBER", 3, "readonly fast @set", 1, 1, 1, execSIsMember, nullptr},
      {144, "SMOVE", 4, "write fast @set", 1, 2, 1, execSMove, nullptr},
      {146, "SPOP", -2, "write random fast @set", 1, 1, 1, execSPop, nullptr},
      {147, "SRANDMEMBER", -2, "readonly random @set", 1, 1, 1, execSRandMember, nullptr},
      {148, "SREM", -3, "write fast @set", 1, 1, 1, execSRem, nullptr},
      {149, "SSCAN", -3, "readonly random @set", 1, 1, 1, execSScan, nullptr},
      {153, "SDIFF", -2, "readonly sort-for-script @set", 1, -1, 1, execSDiff, nullptr},
      {154, "SDIFFSTORE", -3, "write deny-oom @set", 1, -1, 1, execSDiffStore, nullptr},
      {155, "SUNION", -2, "readonly sort-for-script @set", 1, -1, 1, execSUnion, nullptr},
      {156, "SUNIONSTORE", -3, "write deny-oom @set", 1, -1, 1, execSUnionStore, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// SORT is marked as a write because its STORE option saves the result, although a plain SORT only
// reads. The fixed positions cover just the key being sorted; the key function is there for a
// destination whose place depends on the options before it. The key-patterns flag matters because
// BY and GET build key names from the sorted elements, which no argument position can show.
void RegisterSortCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {145, "SORT", -2, "write deny-oom key-patterns @list @set @sortedset @dangerous", 1, 1, 1, execSort, sortInterGetKeys},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// XGROUP and XINFO take a subcommand first, so their key is argument 2; the minimum of 2 still
// admits a form without a key, such as XINFO HELP. XREAD and XREADGROUP share handler, key
// function and effects function, and differ in flags and arity: reading through a group changes
// the group's state, so that row is a write. Their positions are zero because keys follow the word
// STREAMS: in XREAD STREAMS a b 0 0 they are arguments 2 and 3, but options before that word move
// them.
void RegisterStreamCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {170, "XACK", -4, "write fast random @stream", 1, 1, 1, execXack, nullptr},
      {171, "XADD", -5, "write deny-oom fast random @stream", 1, 1, 1, execXAdd, nullptr},
      {172, "XAUTOCLAIM", -6, "write random fast @stream", 1, 1, 1, execXautoclaim, nullptr},
      {173, "XCLAIM", -6, "write random fast @stream", 1, 1, 1, execXclaim, nullptr},
      {174, "XDEL", -3, "write fast @stream", 1, 1, 1, execXdel, nullptr},
      {175, "XGROUP", -2, "write deny-oom @stream", 2, 2, 1, execXgroup, nullptr},
      {176, "XINFO", -2, "readonly random @stream", 2, 2, 1, execXinfo, nullptr},
      {177, "XLEN", 2, "readonly fast @stream", 1, 1, 1, execXlen, nullptr},
      {178, "XPENDING", -3, "readonly random @stream", 1, 1, 1, execXpending, nullptr},
      {179, "XRANGE", -4, "readonly @stream", 1, 1, 1, execXrange, nullptr},
      {180, "XREVRANGE", -4, "readonly @stream", 1, 1, 1, execXreverange, nullptr},
      {181, "XREAD", -4, "readonly blocks @stream @blocking", 0, 0, 0, execXread, xreadGetKeys, xreadEffects},
      {182, "XREADGROUP", -7, "write blocks @stream @blocking", 0, 0, 0, execXread, xreadGetKeys, xreadEffects},
      {183, "XSETID", 3, "write fast deny-oom @stream", 1, 1, 1, execXsetid, nullptr},
      {184, "XTRIM", -2, "write fast @stream", 1, 1, 1, execXtrim, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

// ZDIFF and the union, intersection and difference STORE rows carry a key count, so a key function
// must read it: in ZUNIONSTORE out 2 a b the keys are arguments 1, 3 and 4. The STORE forms use a
// different function from ZDIFF because the destination shifts the count by one. ZRANGESTORE needs
// none, as its two keys come first. Rows are filled by position, so those with a trailing brace
// group must spell out the nullptr slots before it. The ZADD row also serves GEOADD calls after
// their rewrite.
void RegisterSortedSetCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {185, "ZADD", -4, "write deny-oom fast @sortedset", 1, 1, 1, execZAdd, nullptr, nullptr, nullptr, {0, 1, true, false}},
      {186, "ZCARD", 2, "readonly fast @sortedset", 1, 1, 1, execZCard, nullptr},
      {187, "ZCOUNT", 4, "readonly fast @sortedset", 1, 1, 1, execZCount, nullptr},
      {188, "ZDIFF", -3, "readonly @sortedset", 0, 0, 0, execZdiff, zunionInterDiffGetKeys},
      {189, "ZDIFFSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZdiffStore, zunionInterDiffStoreGetKeys},
      {190, "ZINCRBY", 4, "write deny-oom fast @sortedset", 1, 1, 1, execZIncrBy, nullptr, nullptr, nullptr, {3, 0, true, true}},
      {191, "ZINTERSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZInterStore, zunionInterDiffStoreGetKeys},
      {192, "ZLEXCOUNT", 4, "readonly fast @sortedset", 1, 1, 1, execZLexCount, nullptr},
      {193, "ZMSCORE", -3, "readonly fast @sortedset", 1, 1, 1, execZmScore, nullptr, nullptr, nullptr, {2}},
      {194, "ZPOPMAX", -2, "write fast @sortedset", 1, 1, 1, execZPopMax, nullptr},
      {195, "ZPOPMIN", -2, "write fast @sortedset", 1, 1, 1, execZPopMin, nullptr},
      {196, "ZRANDMEMBER", -2, "readonly random @sortedset", 1, 1, 1, execZrandMember, nullptr},
      {197, "ZRANGE", -4, "readonly @sortedset", 1, 1, 1, execZRange, nullptr},
      {198, "ZRANGEBYLEX", -4, "readonly @sortedset", 1, 1, 1, execZRangeByLex, nullptr},
      {199, "ZRANGEBYSCORE", -4, "readonly @sortedset", 1, 1, 1, execZRangeByScore, nullptr},
      {200, "ZRANGESTORE", -5, "write deny-oom @sortedset", 1, 2, 1, execZrangeStore, nullptr},
      {201, "ZRANK", 3, "readonly fast @sortedset", 1, 1, 1, execZRank, nullptr, nullptr, nullptr, {2}},
      {202, "ZREM", -3, "write fast @sortedset", 1, 1, 1, execZRem, nullptr},
      {203, "ZREMRANGEBYLEX", 4, "write @sortedset", 1, 1, 1, execZRemRangeByLex, nullptr},
      {204, "ZREMRANGEBYRANK", 4, "write @sortedset", 1, 1, 1, execZRemRangeByRank, nullptr},
      {205, "ZREMRANGEBYSCORE", 4, "write @sortedset", 1, 1, 1, execZRemRangeByScore, nullptr},
      {206, "ZREVRANGE", -4, "readonly @sortedset", 1, 1, 1, execZRevRange, nullptr},
      {207, "ZREVRANGEBYLEX", -4, "readonly @sortedset", 1, 1, 1, execZRevRangeByLex, nullptr},
      {208, "ZREVRANGEBYSCORE", -4, "readonly @sortedset", 1, 1, 1, execZRevRangeByScore, nullptr},
      {209, "ZREVRANK", 3, "readonly fast @sortedset", 1, 1, 1, execZRevRank, nullptr, nullptr, nullptr, {2}},
      {210, "ZSCAN", -3, "readonly random @sortedset", 1, 1, 1, execZScan, nullptr},
      {211, "ZSCORE", 3, "readonly fast @sortedset", 1, 1, 1, execZScore, nullptr, nullptr, nullptr, {2}},
      {212, "ZUNIONSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZUnionStore, zunionInterDiffStoreGetKeys},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine

// String commands.
#include "engine/types/string.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/generic.h"
#include "engine/keyspace/signal.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "engine/types/loglog.h"
#include "util/shared.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_STRING;
using define::OBJ_ENCODING_EMBSTR;
using define::OBJ_ENCODING_RAW;
using define::OBJ_LOGLOG;
using define::OBJ_STRING;
using util::Shared;

namespace {

// Carries out the string commands: conditional and expiring writes, reads, in-place edits and
// counters. The write commands look the key up, check type and limits, change the database, then
// report the change for events and counting. SET, SETNX, SETEX and PSETEX share setGenericCommand,
// while GET, GETDEL and GETSET share getGenericCommand. Commands whose outcome depends on the
// clock, on a deletion or on float arithmetic replace their own argument vector, so that a replay
// repeats the result and not the calculation. HyperLogLog values have their own type, which SET
// can create and GET turns back into bytes.
constexpr std::string_view kNotInteger = "ERR value is not an integer or out of range";
constexpr std::string_view kNotFloat = "ERR value is not a valid float";


void replyInvalidExpire(Client* c) {
  AddReplyErrorFormat(c, "invalid expire time in %s", c->cmd ? c->cmd->name.c_str() : "set");
}

// The view may point into buf, so the reply has to be written while buf is still in scope.
void replyStringValue(Client* c, const DataEntry* o) {
  char buf[kLongStrSize];
  AddReplyBulkCBuffer(c, StringView(o, buf));
}

// The bytes of a HyperLogLog as GET shows them.
void replyLogLog(Client* c, const DataEntry* o) {
  AddReplyBulkCBuffer(c, hllToBytes(o->Value()));
}


}  // namespace

// Bytes become a HyperLogLog only if they are at least 17 long, start with HYLL and are accepted
// by hllFromBytes. Whatever fails one of these is stored as an ordinary string, without an error.
DataEntry* createStringValue(std::string_view bytes) {
  if (bytes.size() > 16 && bytes.substr(0, 4) == "HYLL") {
    if (void* counter = hllFromBytes(bytes)) return NewDataEntry(OBJ_LOGLOG, OBJ_ENCODING_RAW, counter);
  }
  return NewStringEntry(bytes, OBJ_ENCODING_RAW);
}

// Options.

int parseExtendedStringArgumentsOrReply(Client* c, int* flags, int* unit, int* expire, int mode) {
  // Options follow the key in GET mode, at argument 2, and the value in SET mode, at argument 3.
  int j = mode == COMMAND_GET ? 2 : 3;
  for (; j < c->argc; j++) {
    std::string_view opt = c->argv[j];
    bool hasNext = j + 1 < c->argc;
    // Each branch tests the flags gathered so far for conflicts, so EX 10 PX 5 falls through to
    // the syntax error, as does an EX with no time after it. Repeating the same option is
    // accepted: EX 10 EX 20 leaves expire at the index of 20. The unit is written only for PX and
    // PXAT, so callers must preset seconds.
    int f = *flags;
    if (util::EqualFold(opt, "nx") && mode == COMMAND_SET && !(f & (OBJ_SET_XX | OBJ_SET_GET))) {
      *flags |= OBJ_SET_NX;
    } else if (util::EqualFold(opt, "xx") && mode == COMMAND_SET && !(f & OBJ_SET_NX)) {
      *flags |= OBJ_SET_XX;
    } else if (util::EqualFold(opt, "get") && mode == COMMAND_SET && !(f & OBJ_SET_NX)) {
      *flags |= OBJ_SET_GET;
    } else if (util::EqualFold(opt, "keepttl") && mode == COMMAND_SET &&
               !(f & (OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PX | OBJ_PXAT))) {
      *flags |= OBJ_KEEPTTL;
    } else if (util::EqualFold(opt, "persist") && mode == COMMAND_GET &&
               !(f & (OBJ_EX | OBJ_EXAT | OBJ_PX | OBJ_PXAT | OBJ_KEEPTTL))) {
      *flags |= OBJ_PERSIST;
    } else if (util::EqualFold(opt, "ex") && hasNext && !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EXAT | OBJ_PX | OBJ_PXAT))) {
      *flags |= OBJ_EX;
      *expire = ++j;
    } else if (util::EqualFold(opt, "px") && hasNext && !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PXAT))) {
      *flags |= OBJ_PX;
      *unit = UNIT_MILLISECONDS;
      *expire = ++j;
    } else if (util::EqualFold(opt, "exat") && hasNext && !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_PX | OBJ_PXAT))) {
      *flags |= OBJ_EXAT;
      *expire = ++j;
    } else if (util::EqualFold(opt, "pxat") && hasNext && !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PX))) {
      *flags |= OBJ_PXAT;
      *unit = UNIT_MILLISECONDS;
      *expire = ++j;
    } else {
      AddReply(c, Shared.SyntaxErr);
      return define::C_ERR;
    }
  }
  return define::C_OK;
}

// SET and its relatives.

namespace {

// A relative expiry goes out as the absolute PXAT, so a replay never
// extends it: SET's EX/PX word and time are replaced, and SETEX or PSETEX
// becomes SET key value PXAT ms. SET's time follows its option word (from
// argument 4 on); SETEX and PSETEX have theirs at 2, under any name.
void propagateAbsolute(Client* c, int expire, int64_t when) {
  std::string ms = util::IntToByteArr(when);
  if (expire > 2) {
    // The copy starts at argument 1, so argument i sits at args[i - 1]. For SET k v EX 10 the time
    // is argument 4: args[2], the word EX, becomes PXAT and args[3] becomes the deadline.
    std::vector<std::string> args(c->argv + 1, c->argv + c->argc);
    args[size_t(expire) - 2] = "PXAT";
    args[size_t(expire) - 1] = ms;
    RewriteClientCommandVector(c, RowId::Set, std::move(args));
  } else {
    RewriteClientCommandVector(c, RowId::Set, {std::string(c->argv[1]), std::string(c->argv[3]), "PXAT", ms});
  }
}

}  // namespace

// Here expire is the index in argv of the time argument, with 0 for no expiry, and not the time
// itself. An empty okReply stands for OK and an empty abortReply for null. Validation and the
// conditions come before the write, so each early return leaves the key unchanged.
void setGenericCommand(Client* c, int flags, std::string_view key, std::string_view val, int unit,
                       int expire, std::string_view okReply, std::string_view abortReply) {
  DB* db = c->db;
  int64_t when = 0;
  if (expire) {
    int64_t t;
    if (getLongLongFromObjectOrReply(c, c->argv[expire], &t, kNotInteger) != define::C_OK) return;
    // A relative time is added to the current clock, an absolute one to 0. With the clock at 1000
    // ms, EX 10 gives a deadline of 11000. Zero and negative times are refused in both forms.
    bool relative = !(flags & (OBJ_EXAT | OBJ_PXAT));
    if (t <= 0 || !ExpireTimeToMs(relative ? util::MsTime() : 0, t, unit, &when)) {
      replyInvalidExpire(c);
      return;
    }
  }
  // Only the conditional forms need the old value before the write.
  bool needOld = flags & (OBJ_SET_NX | OBJ_SET_XX | OBJ_SET_GET | OBJ_KEEPTTL);
  DataEntry* old = needOld ? db->lookupKeyWrite(key) : nullptr;
  if ((flags & OBJ_SET_GET) && old && old->Type != OBJ_STRING && old->Type != OBJ_LOGLOG) {
    // GET refuses the old value: nothing is written.
    AddReply(c, Shared.WrongTypeErr);
    return;
  }
  bool abort = ((flags & OBJ_SET_NX) && old) || ((flags & OBJ_SET_XX) && !old);
  // The old value is sent before setKey replaces the entry that old points to.
  if (flags & OBJ_SET_GET) {
    if (!old)
      AddReplyNull(c);
    else if (old->Type == OBJ_LOGLOG)
      replyLogLog(c, old);
    else
      replyStringValue(c, old);
  }
  if (abort) {
    // GET has already sent its one reply, the old value or null, so a failed condition must not
    // add another.
    if (flags & OBJ_SET_GET) return;
    if (!abortReply.empty())
      AddReply(c, abortReply);
    else
      AddReplyNull(c);
    return;
  }
  // The time to live is read before the overwrite and set again after it; -1 means there is
  // nothing to restore.
  int64_t keptTTL = (flags & OBJ_KEEPTTL) && old ? db->getExpire(key) : -1;
  db->setKey(key, createStringValue(val));
  // Counted before the expiry, which may fail to allocate.
  KeyChangedNoEvent(c, key);
  if (expire)
    db->setExpire(c, key, when);
  else if (keptTTL >= 0)
    db->setExpire(c, key, keptTTL);
  KeyEvent(c, NOTIFY_STRING, "set", key);
  if (expire) KeyEvent(c, NOTIFY_GENERIC, "expire", key);
  // EXAT and PXAT already carry a fixed deadline and can be replayed as they are.
  if (expire && !(flags & (OBJ_EXAT | OBJ_PXAT))) propagateAbsolute(c, expire, when);
  if (flags & OBJ_SET_GET) return;
  AddReply(c, okReply.empty() ? Shared.OK : okReply);
}

void execSet(Client* c) {
  int flags = OBJ_NO_FLAGS, unit = UNIT_SECONDS, expire = 0;
  if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_SET) != define::C_OK) return;
  setGenericCommand(c, flags, c->argv[1], c->argv[2], unit, expire, {}, {});
}

void execSetNx(Client* c) {
  setGenericCommand(c, OBJ_SET_NX, c->argv[1], c->argv[2], UNIT_SECONDS, 0, Shared.One, Shared.Zero);
}

// The time is argument 2, ahead of the value. That index is also what makes propagateAbsolute
// build a fresh SET instead of patching the option words.
void execSetEx(Client* c) {
  setGenericCommand(c, OBJ_EX, c->argv[1], c->argv[3], UNIT_SECONDS, 2, {}, {});
}

void execPSetEx(Client* c) {
  setGenericCommand(c, OBJ_PX, c->argv[1], c->argv[3], UNIT_MILLISECONDS, 2, {}, {});
}

// Reads.

bool getGenericCommand(Client* c) {
  // The result tells GETDEL and GETSET whether to go on. It is false only when the type was
  // refused; a missing key gets a null reply and still counts as true.
  const DataEntry* o = c->db->lookupKeyRead(c->argv[1]);
  if (!o) {
    AddReplyNull(c);
    return true;
  }
  if (o->Type == OBJ_STRING) {
    replyStringValue(c, o);
    return true;
  }
  if (o->Type == OBJ_LOGLOG) {
    replyLogLog(c, o);
    return true;
  }
  AddReply(c, Shared.WrongTypeErr);
  return false;
}

void execGet(Client* c) { getGenericCommand(c); }

void execGetex(Client* c) {
  Engine& e = *c->engine;
  DB* db = c->db;
  // An owned copy, because the key is still needed after the argument vector has been rewritten.
  std::string key(c->argv[1]);
  int flags = OBJ_NO_FLAGS, unit = UNIT_SECONDS, expire = 0;
  if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_GET) != define::C_OK) return;
  const DataEntry* o = db->lookupKeyRead(key);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (o->Type != OBJ_STRING) {
    AddReply(c, Shared.WrongTypeErr);
    return;
  }
  int64_t milliseconds = 0, relative = 0;
  bool absolute = flags & (OBJ_EXAT | OBJ_PXAT);
  if (expire) {
    int64_t t;
    if (getLongLongFromObjectOrReply(c, c->argv[expire], &t, {}) != define::C_OK) return;
    // The time is first scaled to milliseconds from zero and then added to the clock, so either
    // step can reject an overflow. EX 10 gives 10000 and then now + 10000; for EXAT and PXAT both
    // bases are 0.
    if (t <= 0 || !ExpireTimeToMs(0, t, unit, &relative) ||
        !ExpireTimeToMs(absolute ? 0 : util::MsTime(), relative, UNIT_MILLISECONDS, &milliseconds) ||
        milliseconds <= 0) {
      replyInvalidExpire(c);
      return;
    }
  }
  // The reply comes first, since the branch below may delete the entry o points to.
  replyStringValue(c, o);
  bool replica = !e.master_host.empty();
  // An absolute deadline that has already passed deletes the key at once. With a master
  // configured, the expiry is set instead.
  if (expire && absolute && milliseconds <= util::MsTime() && !replica) {
    bool lazy = LoopKeyspaceSettings().lazyExpire;
    if (lazy)
      db->dbAsyncDelete(key);
    else
      db->dbSyncDelete(key);
    RewriteClientCommandVector(c, lazy ? RowId::Unlink : RowId::Del, {key});
    KeyChanged(c, NOTIFY_GENERIC, "del", key);
  } else if (expire) {
    db->setExpire(c, key, milliseconds);
    // Sent on as an absolute deadline, so a later replay does not lengthen the key's life.
    RewriteClientCommandVector(c, RowId::Pexpireat, {key, util::IntToByteArr(milliseconds)});
    KeyChanged(c, NOTIFY_GENERIC, "expire", key);
  } else if ((flags & OBJ_PERSIST) && db->removeExpire(key)) {
    RewriteClientCommandVector(c, RowId::Persist, {key});
    KeyChanged(c, NOTIFY_GENERIC, "persist", key);
  }
}

void execGetDel(Client* c) {
  if (!getGenericCommand(c)) return;
  DB* db = c->db;
  std::string key(c->argv[1]);
  bool lazy = LoopKeyspaceSettings().lazyUserDel;
  bool deleted = lazy ? db->dbAsyncDelete(key) : db->dbSyncDelete(key);
  // For a missing key the null reply is already out, and nothing is rewritten or signalled.
  if (!deleted) return;
  RewriteClientCommandVector(c, lazy ? RowId::Unlink : RowId::Del, {key});
  KeyChanged(c, NOTIFY_GENERIC, "del", key);
}

void execGetSet(Client* c) {
  if (!getGenericCommand(c)) return;
  c->db->setKey(c->argv[1], NewStringEntry(c->argv[2], OBJ_ENCODING_RAW));
  KeyChanged(c, NOTIFY_STRING, "set", c->argv[1]);
}

void execMGet(Client* c) {
  AddReplyArrayLen(c, c->argc - 1);
  for (int j = 1; j < c->argc; j++) {
    const DataEntry* o = c->db->lookupKeyRead(c->argv[j]);
    // One element was promised per key, so another type yields a null in its place instead of an
    // error.
    if (o && o->Type == OBJ_STRING)
      replyStringValue(c, o);
    else
      AddReplyNull(c);
  }
}

void msetGenericCommand(Client* c, bool nx) {
  // The count includes the command name: MSET a 1 b 2 has 5 arguments, and an even count means a
  // key without a value.
  if (c->argc % 2 == 0) {
    AddReplyError(c, "wrong number of arguments for MSET");
    return;
  }
  DB* db = c->db;
  // Every key is checked before the first write, so one existing key leaves them all unset. A key
  // named twice in the command does not block itself; its later value wins.
  if (nx) {
    for (int j = 1; j < c->argc; j += 2) {
      if (db->lookupKeyWrite(c->argv[j])) {
        AddReply(c, Shared.Zero);
        return;
      }
    }
  }
  for (int j = 1; j < c->argc; j += 2) {
    db->setKey(c->argv[j], NewStringEntry(c->argv[j + 1], OBJ_ENCODING_EMBSTR));
    // The final 0 keeps this call from counting a change; the total is added once after the loop.
    KeyChanged(c, NOTIFY_STRING, "set", c->argv[j], 0);
  }
  // Counted once all are in.
  CountChanges(c, (c->argc - 1) / 2);
  AddReply(c, nx ? Shared.One : Shared.OK);
}

void execMSet(Client* c) { msetGenericCommand(c, false); }
void execMSetNX(Client* c) { msetGenericCommand(c, true); }

// In-place changes.

namespace {

// The result of an append would pass the largest bulk a request may carry.
// What the server replays (its file set, its master's stream) was taken
// once already and is never held to a limit lowered since.
bool appendTooLong(const Engine& e, size_t have, size_t add) {
  if (e.loading || (e.current_client && (e.current_client->flags & CLIENT_MASTER))) return false;
  auto cf = CurrentConf();
  // A missing configuration or a limit of zero falls back to STRING_MAX_SIZE.
  const uint64_t limit = cf && cf->ProtoMaxBulkLen ? cf->ProtoMaxBulkLen : STRING_MAX_SIZE;
  return static_cast<uint64_t>(have) + add > limit;
}

}  // namespace

void execAppend(Client* c) {
  DB* db = c->db;
  std::string_view key = c->argv[1];
  DataEntry* o = db->lookupKeyWrite(key);
  size_t totlen;
  if (!o) {
    db->dbAdd(key, NewStringEntry(c->argv[2], OBJ_ENCODING_RAW));
    totlen = c->argv[2].size();
  } else {
    if (o->Type != OBJ_STRING) {
      AddReply(c, Shared.WrongTypeErr);
      return;
    }
    if (appendTooLong(*c->engine, StringLen(o), c->argv[2].size())) {
      AddReplyError(c, "ERR string exceeds maximum allowed size (512MB)");
      return;
    }
    // Room is secured before any byte is appended, so a refusal ends the command with the old
    // content in place.
    if (!ReserveString(c, o, StringLen(o) + c->argv[2].size(), true, c->argv[2].size())) return;
    std::string& s = StringMutable(o);
    s.append(c->argv[2]);
    totlen = s.size();
  }
  KeyChanged(c, NOTIFY_STRING, "append", key);
  AddReplyLongLong(c, static_cast<int64_t>(totlen));
}

void execSetRange(Client* c) {
  DB* db = c->db;
  std::string_view key = c->argv[1];
  std::string_view value = c->argv[3];
  int64_t offset;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &offset, kNotInteger) != define::C_OK) return;
  if (offset < 0) {
    AddReplyError(c, "ERR offset is out of range");
    return;
  }
  // The size is subtracted from the limit instead of added to the offset, because an offset near
  // INT64_MAX would overflow the sum.
  auto tooLong = [&] { return offset > STRING_MAX_SIZE - static_cast<int64_t>(value.size()); };
  DataEntry* o = db->lookupKeyWrite(key);
  if (!o) {
    // Writing nothing to a missing key must not create it.
    if (value.empty()) {
      AddReply(c, Shared.Zero);
      return;
    }
    if (tooLong()) {
      AddReplyError(c, "ERR string exceeds maximum allowed size (512MB)");
      return;
    }
    if (!AdmitGrowth(c, static_cast<size_t>(offset) + value.size())) return;
    // One zero-filled buffer of the final size, taken over by the value.
    std::string bytes(static_cast<size_t>(offset) + value.size(), '\0');
    // Bytes before the offset stay zero: offset 5 with a 2-byte value makes 7 bytes, the first
    // five of them zero.
    std::memcpy(bytes.data() + offset, value.data(), value.size());
    // Taken now because the buffer is moved away on the next line.
    size_t len = bytes.size();
    db->dbAdd(key, NewStringEntryTaking(std::move(bytes)));
    KeyChanged(c, NOTIFY_STRING, "setrange", key);
    AddReplyLongLong(c, static_cast<int64_t>(len));
    return;
  }
  if (o->Type != OBJ_STRING) {
    AddReply(c, Shared.WrongTypeErr);
    return;
  }
  // An empty value changes nothing, whatever the offset, and so is answered before the size limit
  // is tested.
  if (value.empty()) {
    AddReplyLongLong(c, static_cast<int64_t>(StringLen(o)));
    return;
  }
  if (tooLong()) {
    AddReplyError(c, "ERR string exceeds maximum allowed size (512MB)");
    return;
  }
  size_t need = static_cast<size_t>(offset) + value.size();
  if (!ReserveString(c, o, need, false, 0)) return;
  std::string& s = StringMutable(o);
  // The string only ever grows here. A 3-byte value written at offset 5 with 2 bytes is extended
  // to 7, with bytes 3 and 4 zero; a write inside a longer string keeps its tail.
  if (s.size() < need) s.resize(need, '\0');
  std::memcpy(s.data() + offset, value.data(), value.size());
  KeyChanged(c, NOTIFY_STRING, "setrange", key);
  AddReplyLongLong(c, static_cast<int64_t>(s.size()));
}

void execGetRange(Client* c) {
  int64_t start, end;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &start, {}) != define::C_OK) return;
  if (getLongLongFromObjectOrReply(c, c->argv[3], &end, {}) != define::C_OK) return;
  const DataEntry* o = c->db->lookupKeyRead(c->argv[1]);
  if (!o) {
    AddReply(c, Shared.EmptyBulk);
    return;
  }
  if (o->Type != OBJ_STRING) {
    AddReply(c, Shared.WrongTypeErr);
    return;
  }
  char buf[kLongStrSize];
  std::string_view s = StringView(o, buf);
  int64_t n = static_cast<int64_t>(s.size());
  // This has to precede the clamping below. With 3 bytes, the range -5 to -10 would clamp to 0 and
  // 0 and wrongly return the first byte.
  if (start < 0 && end < 0 && start > end) {
    AddReply(c, Shared.EmptyBulk);
    return;
  }
  // Negative positions count from the end and stop at 0. With 5 bytes, -3 to -1 becomes 2 to 4,
  // which is three bytes since the end is inclusive. A start past the last byte is left alone and
  // ends up greater than end, giving an empty reply.
  if (end < 0) end = end < -n ? 0 : n + end;
  if (end >= n) end = n - 1;
  if (start < 0) start = start < -n ? 0 : n + start;
  if (start > end || n == 0) {
    AddReply(c, Shared.EmptyBulk);
    return;
  }
  AddReplyBulkCBuffer(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
}

void execStrLen(Client* c) {
  const DataEntry* o = c->db->lookupKeyRead(c->argv[1]);
  if (!o) {
    AddReply(c, Shared.Zero);
    return;
  }
  if (o->Type != OBJ_STRING) {
    AddReply(c, Shared.WrongTypeErr);
    return;
  }
  AddReplyLongLong(c, static_cast<int64_t>(StringLen(o)));
}

// Counters.

void incrDecrCommand(Client* c, int64_t incr) {
  DB* db = c->db;
  std::string_view key = c->argv[1];
  DataEntry* o = db->lookupKeyWrite(key);
  int64_t value = 0;
  if (o) {
    if (o->Type != OBJ_STRING) {
      AddReply(c, Shared.WrongTypeErr);
      return;
    }
    // A value held as an integer is read directly; other strings must parse in full as a 64-bit
    // integer. A missing key counts as 0.
    if (!StringIsInt(o, &value)) {
      char buf[kLongStrSize];
      std::string_view s = StringView(o, buf);
      if (!util::String2ll(s, &value)) {
        AddReplyError(c, kNotInteger);
        return;
      }
    }
  }
  // The test runs before the addition, as signed overflow is undefined. At INT64_MAX - 1 an
  // increment of 2 exceeds the remaining 1 and is refused. Operands of opposite sign cannot
  // overflow.
  if ((incr < 0 && value < 0 && incr < INT64_MIN - value) ||
      (incr > 0 && value > 0 && incr > INT64_MAX - value)) {
    AddReplyError(c, "ERR increment or decrement would overflow");
    return;
  }
  value += incr;
  DataEntry* n = NewIntStringEntry(value, OBJ_ENCODING_RAW);
  if (o)
    db->dbOverwrite(key, n);
  else
    db->dbAdd(key, n);
  KeyChanged(c, NOTIFY_STRING, "incrby", key);
  AddReplyLongLong(c, value);
}

void execIncr(Client* c) { incrDecrCommand(c, 1); }
void execDecr(Client* c) { incrDecrCommand(c, -1); }

void execIncrBy(Client* c) {
  int64_t incr;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, kNotInteger) != define::C_OK) return;
  incrDecrCommand(c, incr);
}

void execDecrBy(Client* c) {
  int64_t incr;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, kNotInteger) != define::C_OK) return;
  // Two's complement negation: the most negative value stays itself.
  incrDecrCommand(c, static_cast<int64_t>(0 - static_cast<uint64_t>(incr)));
}

void execIncrByFloat(Client* c) {
  DB* db = c->db;
  std::string key(c->argv[1]);
  double incr, value = 0;
  if (!ParseDecimalDouble(c->argv[2], &incr)) {
    AddReplyError(c, kNotFloat);
    return;
  }
  DataEntry* o = db->lookupKeyWrite(key);
  if (o) {
    if (o->Type != OBJ_STRING) {
      AddReply(c, Shared.WrongTypeErr);
      return;
    }
    char buf[kLongStrSize];
    if (!ParseDecimalDouble(StringView(o, buf), &value)) {
      AddReplyError(c, kNotFloat);
      return;
    }
  }
  value += incr;
  // Doubles do not wrap: a sum that is too large becomes infinity, and is rejected here before
  // anything is stored.
  if (std::isnan(value) || std::isinf(value)) {
    AddReplyError(c, "ERR increment would produce NaN or Infinity");
    return;
  }
  // This one text is stored, sent as the reply and put in the rewritten SET, so a replay takes
  // over the exact digits without adding floats again.
  std::string text = util::FormatFloat(value);
  DataEntry* n = NewStringEntry(text, OBJ_ENCODING_RAW);
  if (o)
    db->dbOverwrite(key, n);
  else
    db->dbAdd(key, n);
  AddReplyBulkCBuffer(c, text);
  KeyChanged(c, NOTIFY_STRING, "incrbyfloat", key);
  // KEEPTTL: a replayed SET must not drop the key's time to live.
  RewriteClientCommandVector(c, RowId::Set, {key, text, "KEEPTTL"});
}

}  // namespace velk::engine

// OBJECT, DUMP and RESTORE, and the DUMP payload.
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "conf/conf.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/generic.h"
#include "engine/keyspace/signal.h"
#include "engine/keyspace/notify.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/persist.h"
#include "util/crc64.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

// Payload.

bool createDumpPayload(const DataEntry* e, std::string* out, std::string* err) {
  // Serializes the value as a type byte and body, then appends a 10-byte footer: two version bytes
  // and eight checksum bytes, both low byte first. On failure only *err is set and *out keeps its
  // old content.
  rio r = NewRioWithBuffer();
  r.buffer->ptr.reserve(64);
  r.compress = LoopConf().RdbCompression;
  if (rdbSaveObjectType(r, e) < 0 || rdbSaveObject(r, e) < 0) {
    *err = r.err.Text();
    return false;
  }
  std::string& b = r.buffer->ptr;
  b.push_back(char(RDB_VERSION & 0xff));
  b.push_back(char(RDB_VERSION >> 8));
  // The version bytes are already in the buffer, so the checksum covers them too.
  // verifyDumpPayload depends on this order.
  uint64_t crc = util::Crc64(0, b.data(), b.size());
  for (int i = 0; i < 8; i++) b.push_back(char(crc >> (8 * i)));
  *out = std::move(b);
  return true;
}

// Returns 0 for an acceptable payload and -1 otherwise. For 25 bytes the footer starts at 15: the
// version is read from bytes 15 and 16, the checksum from 17 to 24, and the checksum is computed
// over the first 17 bytes.
int verifyDumpPayload(std::string_view p) {
  if (p.size() < 10) return -1;
  size_t footer = p.size() - 10;
  unsigned version = uint8_t(p[footer]) | unsigned(uint8_t(p[footer + 1])) << 8;
  if (version > RDB_VERSION) return -1;
  uint64_t want = 0;
  // Walks from the highest byte down, undoing the low-byte-first order in which createDumpPayload
  // wrote the checksum.
  for (int i = 7; i >= 0; i--) want = (want << 8) | uint8_t(p[p.size() - 8 + size_t(i)]);
  return util::Crc64(0, p.data(), p.size() - 8) == want ? 0 : -1;
}

// OBJECT.

namespace {

constexpr std::string_view kLfuSelected =
    "An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching between "
    "policies at runtime LRU and LFU data will take some time to adjust.";
constexpr std::string_view kLfuNotSelected =
    "An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when switching "
    "between policies at runtime LRU and LFU data will take some time to adjust.";

const char* encodingName(int enc) {
  switch (enc) {
    case define::OBJ_ENCODING_RAW: return "raw";
    case define::OBJ_ENCODING_INT: return "int";
    case define::OBJ_ENCODING_HT: return "hashtable";
    case define::OBJ_ENCODING_LINKEDLIST: return "linkedlist";
    case define::OBJ_ENCODING_ZIPLIST: return "ziplist";
    case define::OBJ_ENCODING_INTSET: return "intset";
    case define::OBJ_ENCODING_SKIPLIST: return "skiplist";
    case define::OBJ_ENCODING_EMBSTR: return "embstr";
    case define::OBJ_ENCODING_QUICKLIST: return "quicklist";
    case define::OBJ_ENCODING_STREAM: return "stream";
  }
  return "unknow";
}

// The key's value without expiry check, access stamp or statistics; only
// read.
const DataEntry* peekKey(Client* c, std::string_view key) {
  // A lookup that stamped the access would disturb the very idle time or frequency OBJECT is about
  // to report.
  const dict::DictEntry* de = c->db->dict->Find(key);
  return de ? static_cast<const DataEntry*>(de->GetVal()) : nullptr;
}

void objectHelp(Client* c) {
  AddReplyHelp(c, {
      "ENCODING <key>",
      "    Return the kind of internal representation used in order to store the value",
      "    associated with a <key>.",
      "FREQ <key>",
      "    Return the access frequency index of the <key>. The returned integer is",
      "    proportional to the logarithm of the recent access frequency of the key.",
      "IDLETIME <key>",
      "    Return the idle time of the <key>, that is the approximated number of",
      "    seconds elapsed since the last access to the key.",
      "REFCOUNT <key>",
      "    Return the number of references of the value associated with the specified",
      "    <key>.",
  });
}

}  // namespace

void execObject(Client* c) {
  std::string sub = util::ToLower(c->argv[1]);
  if (c->argc == 2 && sub == "help") {
    objectHelp(c);
    return;
  }
  // Past this check the subcommand is one of three, which is why the last branch below can take
  // "freq" for granted.
  if (c->argc < 3 || (sub != "encoding" && sub != "idletime" && sub != "freq")) {
    AddReplySubcommandSyntaxError(c);
    return;
  }
  const DataEntry* o = peekKey(c, c->argv[2]);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (sub == "encoding") {
    AddReplyBulkCString(c, encodingName(o->Encoding));
  } else if (sub == "idletime") {
    if (LFUPolicy()) {
      AddReplyError(c, kLfuSelected);
      return;
    }
    // Whole seconds are reported, rounded down: 12500 becomes 12.
    AddReplyLongLong(c, int64_t(estimateObjectIdleTime(o) / 1000));
  } else {
    if (!LFUPolicy()) {
      AddReplyError(c, kLfuNotSelected);
      return;
    }
    AddReplyLongLong(c, int64_t(LFUDecrAndReturn(o)));
  }
}

// DUMP.

void execDump(Client* c) {
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  std::string payload, err;
  if (!createDumpPayload(o, &payload, &err)) {
    AddReplyError(c, err);
    return;
  }
  AddReplyBulkCBuffer(c, payload);
}

// RESTORE.

namespace {

// The value -1 means "not given" for the three numbers. At most one of lfu_freq and lru_idle is
// ever set, and lru_clock is set only together with lru_idle.
struct RestoreOpts {
  bool replace = false, absttl = false;
  int64_t lfu_freq = -1, lru_idle = -1, lru_clock = -1;
};

bool parseRestoreOpts(Client* c, RestoreOpts* o) {
  // Options follow the key, TTL and payload, so they start at argument 4.
  for (int j = 4; j < c->argc; j++) {
    std::string_view w = c->argv[j];
    // IDLETIME or FREQ as the last word has no value to read, so it falls through to the syntax
    // error. So does either one once the other was given.
    bool more = j + 1 < c->argc;
    if (util::EqualFold(w, "replace")) {
      o->replace = true;
    } else if (util::EqualFold(w, "absttl")) {
      o->absttl = true;
    } else if (util::EqualFold(w, "idletime") && more && o->lfu_freq == -1) {
      if (getLongLongFromObjectOrReply(c, c->argv[++j], &o->lru_idle) != define::C_OK) return false;
      if (o->lru_idle < 0) {
        AddReplyError(c, "Invalid IDLETIME value, must be >= 0");
        return false;
      }
      o->lru_clock = int64_t(c->engine->lruclock.load());
    } else if (util::EqualFold(w, "freq") && more && o->lru_idle == -1) {
      if (getLongLongFromObjectOrReply(c, c->argv[++j], &o->lfu_freq) != define::C_OK) return false;
      if (o->lfu_freq < 0 || o->lfu_freq > 255) {
        AddReplyError(c, "Invalid FREQ value, must be >= 0 and <= 255");
        return false;
      }
    } else {
      AddReply(c, Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

// The value of a checked payload; null when it does not decode.
DataEntry* decodePayload(std::string_view payload) {
  // The payload must have passed verifyDumpPayload, which guarantees the 10 footer bytes cut off
  // here.
  rio r = NewRioWithBuffer(std::string(payload.substr(0, payload.size() - 10)));
  int type = rdbLoadObjectType(r);
  if (type == -1) return nullptr;
  return rdbLoadObject(r, type);
}

// A key the command made and then lost again (a new container whose first
// add failed) changed nothing.
bool keyExists(Engine& e, int dbid, std::string_view key) {
  // Looks without touching, so the probe does not count as an access to the key.
  DB* db = e.GetDB(dbid);
  return db && db->LookupKey(key, LOOKUP_NOTOUCH | LOOKUP_NOHOLD);
}

// A key's state as the command that makes it: DEL, or RESTORE of the value.
void propagateKeyState(Engine& e, int dbid, std::string_view key) {
  DB* db = e.GetDB(dbid);
  const DataEntry* v = db ? db->LookupKey(key, LOOKUP_NOTOUCH) : nullptr;
  if (!v) {
    const std::string_view del[] = {"DEL", key};
    Propagate(e, RowCommand(RowId::Del), Argv(del), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
    return;
  }
  std::string payload, err;
  // An encoding failure is raised as an allocation failure so that PropagateKeyStates catches it
  // and reports false.
  if (!createDumpPayload(v, &payload, &err)) throw std::bad_alloc();
  const int64_t when = db->getExpire(key);
  // RESTORE reads a TTL of 0 as no expiry.
  const std::string ttl = when > 0 ? std::to_string(when) : "0";
  // REPLACE lets the command overwrite whatever state the receiver has for the key, and ABSTTL
  // marks the TTL as a point in time, so a late replay does not extend it.
  const std::string_view restore[] = {"RESTORE", key, ttl, payload, "REPLACE", "ABSTTL"};
  Propagate(e, RowCommand(RowId::Restore), Argv(restore), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
}

}  // namespace

// Propagates the final state of each key touched from index `from` on, instead of the command that
// changed them. False means the states are incomplete: the touched list was lost or memory ran
// out, possibly after some keys were already propagated.
bool PropagateKeyStates(Engine& e, size_t from) {
  const TouchedKeys& t = e.touched;
  if (t.lost) return false;
  try {
    for (size_t i = from; i < t.n; i++) {
      bool seen = false;
      // A key touched several times is sent once, at its first position, because its current state
      // already includes later changes. For a, b, a the third entry matches the first and is
      // skipped. The same name in another database counts as a different key.
      for (size_t j = from; j < i && !seen; j++) seen = t.dbs[j] == t.dbs[i] && t.keys[j] == t.keys[i];
      // Only keys marked as added are skipped when absent. A key that existed before and is now
      // gone must still go out as DEL.
      if (seen || (t.added[i] && !keyExists(e, t.dbs[i], t.keys[i]))) continue;
      propagateKeyState(e, t.dbs[i], t.keys[i]);
      CountChanges(e, 1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void execRestore(Client* c) {
  Engine& e = *c->engine;
  DB* db = c->db;
  RestoreOpts opt;
  if (!parseRestoreOpts(c, &opt)) return;
  // A copy, because the argument vector may be rewritten below while the key is still needed.
  std::string key(c->argv[1]);
  // With REPLACE an existing key is not looked up here; it is deleted only after the new value has
  // been checked and decoded.
  if (!opt.replace && db->lookupKeyWrite(key)) {
    AddReply(c, Shared.BusyKeyErr);
    return;
  }
  int64_t ttl;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &ttl) != define::C_OK) return;
  if (ttl < 0) {
    AddReplyError(c, "Invalid TTL value, must be >= 0");
    return;
  }
  std::string_view payload = c->argv[3];
  if (verifyDumpPayload(payload) == -1) {
    AddReplyError(c, "DUMP payload version or checksum are wrong");
    return;
  }
  EntryPtr obj(decodePayload(payload));
  if (!obj) {
    AddReplyError(c, "Bad data format");
    return;
  }
  // The last exit before the delete: up to here, a refused RESTORE with REPLACE leaves the old
  // value in place.
  if (!AdmitBuiltValue(c, obj)) return;
  bool deleted = opt.replace && db->dbDelete(key);
  // From here on a positive ttl is an absolute time in milliseconds.
  if (ttl > 0 && !opt.absttl) ttl += util::MsTime();
  // The time has already passed, for example ABSTTL 4000 at clock 5000, so nothing is stored. An
  // engine with a master set skips this branch and stores the key with its past expiry.
  if (ttl > 0 && util::MsTime() >= ttl && e.master_host.empty()) {
    obj.reset();
    // Only a removed old value is a change worth passing on, and it goes out as DEL since no new
    // value took its place.
    if (deleted) {
      RewriteClientCommandVector(c, RowId::Del, {key});
      KeyChanged(c, define::NOTIFY_GENERIC, "del", key);
    }
    AddReply(c, Shared.OK);
    return;
  }
  objectSetLRUOrLFU(obj.get(), opt.lfu_freq, opt.lru_idle, opt.lru_clock);
  // The key is absent at this point, through either the busy check or the delete. The value is
  // handed over here, so its access data is set beforehand.
  db->dbAdd(key, std::move(obj));
  if (ttl > 0) db->setExpire(c, key, ttl);
  if (ttl > 0 && !opt.absttl) {
    // Propagated with the absolute time, so a replay never extends it.
    std::vector<std::string> args(c->argv + 1, c->argv + c->argc);
    // The copy leaves out the command name, so index 1 is the TTL. RESTORE k 1000 at clock 5000
    // becomes k 6000 with ABSTTL appended.
    args[1] = util::IntToByteArr(ttl);
    args.emplace_back("ABSTTL");
    RewriteClientCommandVector(c, *c->cmd, std::move(args));
  }
  KeyChangedNoEvent(c, key);
  AddReply(c, Shared.OK);
}

}  // namespace velk::engine

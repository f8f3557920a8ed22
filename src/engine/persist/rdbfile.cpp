// The snapshot file: header, aux records, databases, end and checksum; the
// foreground save and the loader.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/entrypool.h"
#include "engine/keyspace/generic.h"
#include "engine/persist/rdb.h"
#include "log/log.h"
#include "util/crc64.h"
#include "util/util.h"
#include "util/sanitizer.h"

namespace velk::engine {

namespace {

bool checksumOn() {
  auto c = CurrentConf();
  return c && c->RdbCheckSum;
}

}  // namespace

// Records.

RecordStamp rdbRecordStamp(const Engine&, const DataEntry* v) {
  auto c = CurrentConf();
  return rdbRecordStampFor(c ? c->MaxMemoryPolicy : 0, v);
}

RecordStamp rdbRecordStampFor(int64_t policy, const DataEntry* v) {
  RecordStamp s;
  if (policy & define::MAXMEMORY_FLAG_LRU) s.idle = int64_t(estimateObjectIdleTime(v) / 1000);
  else if (policy & define::MAXMEMORY_FLAG_LFU) s.freq = int(LFUDecrAndReturn(v));
  return s;
}

AuxFacts rdbTakeAuxFacts(const Engine& e, const rdbSaveInfo* rsi) {
  AuxFacts a;
  a.ctime = util::MsTime() / 1000;
  a.used_mem = e.usedMemory;
  if (rsi) {
    a.with_repl = true;
    a.repl_stream_db = rsi->repl_stream_db;
    a.repl_id = e.replid;
    a.repl_offset = e.master_repl_offset;
  }
  return a;
}

int64_t rdbSaveAuxField(rio& r, std::string_view name, std::string_view value) {
  RdbByteSum s;
  s.add(rdbSaveType(r, RDB_OPCODE_AUX)) && s.add(rdbSaveRawString(r, name)) && s.add(rdbSaveRawString(r, value));
  return s.total;
}

int64_t rdbSaveAuxFieldStrInt(rio& r, std::string_view name, int64_t value) {
  return rdbSaveAuxField(r, name, std::to_string(value));
}

int64_t rdbSaveInfoAuxFields(rio& r, const AuxFacts& a) {
  RdbByteSum s;
  if (!s.add(rdbSaveAuxFieldStrInt(r, "ctime", a.ctime)) ||
      !s.add(rdbSaveAuxFieldStrInt(r, "used-mem", int64_t(a.used_mem))))
    return -1;
  if (a.with_repl) {
    s.add(rdbSaveAuxFieldStrInt(r, "repl-stream-db", a.repl_stream_db)) &&
        s.add(rdbSaveAuxField(r, "repl-id", a.repl_id)) && s.add(rdbSaveAuxFieldStrInt(r, "repl-offset", a.repl_offset));
  }
  return s.total;
}

int64_t rdbSaveHeader(rio& r, const AuxFacts& aux, bool checksum) {
  if (checksum) r.update_cksum = rioGenericUpdateChecksum;
  char magic[16];
  std::snprintf(magic, sizeof(magic), "%s%04d", RDB_SIGNATURE.data(), RDB_VERSION);
  RdbByteSum s;
  s.add(rdbWriteRaw(r, magic, 9)) && s.add(rdbSaveInfoAuxFields(r, aux));
  return s.total;
}

int64_t rdbSaveKeyValuePair(rio& r, std::string_view key, const DataEntry* v, int64_t expire,
                            const RecordStamp& stamp) {
  RdbByteSum s;
  if (expire != -1 && (!s.add(rdbSaveType(r, RDB_OPCODE_EXPIRETIME_MS)) || !s.add(rdbSaveMillisecondTime(r, expire))))
    return -1;
  if (stamp.idle >= 0 && (!s.add(rdbSaveType(r, RDB_OPCODE_IDLE)) || !s.add(rdbSaveLen(r, uint64_t(stamp.idle)))))
    return -1;
  if (stamp.freq >= 0) {
    uint8_t f = uint8_t(stamp.freq);
    if (!s.add(rdbSaveType(r, RDB_OPCODE_FREQ)) || !s.add(rdbWriteRaw(r, &f, 1))) return -1;
  }
  s.add(rdbSaveObjectType(r, v)) && s.add(rdbSaveRawString(r, key)) && s.add(rdbSaveObject(r, v));
  return s.total;
}

int64_t rdbSaveTrailer(rio& r) {
  if (rdbSaveType(r, RDB_OPCODE_EOF) < 0) return -1;
  uint64_t crc = r.cksum;
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = uint8_t(crc >> (8 * i));
  if (rdbWriteRaw(r, b, 8) < 0) return -1;
  return 9;
}

util::Error rdbSaveRio(rio& r, Engine& e, const rdbSaveInfo* rsi) {
  auto c = CurrentConf();
  r.compress = c && c->RdbCompression;
  int64_t policy = c ? c->MaxMemoryPolicy : 0;
  if (rdbSaveHeader(r, rdbTakeAuxFacts(e, rsi), checksumOn()) < 0) return r.err;
  for (int j = 0; j < e.dbNum; j++) {
    DB* db = e.GetDB(j);
    if (!db) continue;
    if (rdbSaveType(r, RDB_OPCODE_SELECTDB) < 0 || rdbSaveLen(r, uint64_t(j)) < 0 ||
        rdbSaveType(r, RDB_OPCODE_RESIZEDB) < 0 || rdbSaveLen(r, db->dict->Size()) < 0 ||
        rdbSaveLen(r, db->expires->Size()) < 0)
      return r.err;
    dict::DictIterator it = db->dict->GetSafeIterator();
    bool ok = true;
    while (dict::DictEntry* de = it.Next()) {
      auto* v = static_cast<DataEntry*>(de->GetVal());
      if (rdbSaveKeyValuePair(r, de->Key(), v, db->getExpire(de->Key()), rdbRecordStampFor(policy, v)) < 0) {
        ok = false;
        break;
      }
      v->ID = NextDataEntryID();
    }
    it.ReleaseIterator();
    if (!ok) return r.err;
  }
  if (rdbSaveTrailer(r) < 0) return r.err;
  return {};
}

util::Error rdbSaveRioWithEOFMark(rio& r, Engine& e, const rdbSaveInfo* rsi) {
  std::string mark = util::GetRandomHexChars(RDB_EOF_MARK_SIZE, false);
  std::string head = "$EOF:" + mark + "\r\n";
  if (util::Error err = rioWrite(r, head.data(), head.size()); !err.ok()) return err;
  r.cksum = 0;
  if (util::Error err = rdbSaveRio(r, e, rsi); !err.ok()) return err;
  r.update_cksum = nullptr;
  return rioWrite(r, mark.data(), mark.size());
}

std::string rdbTempFileName(int pid) {
  auto c = CurrentConf();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "/temp-%d.rdb", pid);
  return (c ? c->Dir : std::string(".")) + buf;
}

// Without allocating: it runs where a save ends for want of memory.
void rdbRemoveTempFile(int pid) {
  auto c = CurrentConf();
  char path[PATH_MAX];
  const int n = std::snprintf(path, sizeof(path), "%s/temp-%d.rdb", c ? c->Dir.c_str() : ".", pid);
  if (n > 0 && size_t(n) < sizeof(path)) ::unlink(path);
}

namespace {

// The writer's process id in "temp-<pid>.rdb" or "temp-<time>.<pid>.rdb";
// -1 for any other name.
int64_t tempFileWriter(std::string_view n) {
  if (!n.starts_with("temp-") || !n.ends_with(".rdb")) return -1;
  n = n.substr(5, n.size() - 9);
  size_t dot = n.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 18 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dot != std::string_view::npos) {
    if (!digits(n.substr(0, dot))) return -1;
    n = n.substr(dot + 1);
  }
  if (!digits(n)) return -1;
  int64_t pid = 0;
  for (char ch : n) pid = pid * 10 + (ch - '0');
  return pid;
}

}  // namespace

void rdbRemoveStaleTempFiles(const std::string& dir, std::string_view keep) {
  std::vector<std::string> paths;
  if (!util::ListDir(dir, &paths).ok()) return;
  const int64_t self = ::getpid();
  for (const std::string& path : paths) {
    std::string_view n(path);
    n.remove_prefix(n.rfind('/') + 1);  // the listing holds whole paths
    int64_t writer = tempFileWriter(n);
    // Another live process (a server sharing the directory) may be writing it.
    if (writer < 0 || n == keep || (writer != self && util::ProcessAlive(writer))) continue;
    if (::unlink(path.c_str()) == 0)
      log::Infof("Removed the stale temporary snapshot file %s", path.c_str());
    else
      log::Warnf("Can't remove the stale temporary snapshot file %s: %s", path.c_str(), std::strerror(errno));
  }
}

util::Error rdbOpenTempFile(RdbTempFile* out) {
  std::string path = rdbTempFileName(int(::getpid()));
  out->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out->fd.valid()) return util::ErrnoError(errno);
  out->path = util::TempFile(std::move(path));
  return {};
}

util::Error rdbFinishFile(rio& r, RdbTempFile&& tmp, const std::string& file) {
  RdbTempFile f = std::move(tmp);
  if (util::Error err = rioFlush(r); !err.ok()) return err;  // f closes and removes the file
  std::string path = f.path.path();
  f.path.Keep();  // the commit renames the file, or removes it when it fails
  return util::CommitFile(f.fd.release(), path, file);
}

util::Error rdbCheckDirFree(const std::string& file) { return util::CheckNotInHeldSet(file); }

util::Error rdbSave(Engine& e, const std::string& file, rdbSaveInfo* rsi) {
  if (util::Error err = rdbCheckDirFree(file); !err.ok()) {
    log::Errorf("Can't save the DB: %s", err.Text().c_str());
    return err;
  }
  RdbTempFile tmp;
  if (util::Error err = rdbOpenTempFile(&tmp); !err.ok()) {
    log::Errorf("Failed opening the RDB file %s (in server root dir %s) for saving: %s",
                rdbTempFileName(int(::getpid())).c_str(), CurrentConf()->Dir.c_str(), err.Text().c_str());
    return err;
  }
  rio r = NewRioWithFile(tmp.fd.get());
  util::Error err = rdbSaveRio(r, e, rsi);
  if (!err.ok())
    rioFlush(r);  // the file closes and goes with tmp
  else
    err = rdbFinishFile(r, std::move(tmp), file);
  if (!err.ok()) {
    log::Errorf("Write error saving DB on disk: %s", err.Text().c_str());
    return err;
  }
  log::Info("DB saved on disk.");
  e.lastSave = util::MsTime() / 1000;
  e.dirtyInBgsave = e.dirty;
  e.dirty = 0;
  e.lastBgSaveStatus = define::C_OK;
  return {};
}

// Loading.

namespace {

struct Pending {
  int64_t expire = -1, idle = -1, freq = -1;
};

bool shortRead() {
  log::Error("Short read or OOM loading DB.");
  return false;
}

int shortReadFail() {
  shortRead();
  return -1;
}

void applyAux(const std::string& name, const std::string& value, rdbSaveInfo* rsi) {
  int64_t v;
  if (util::EqualFold(name, "repl-stream-db")) {
    if (rsi && ParseLongLong(value, &v)) rsi->repl_stream_db = int(v);
  } else if (util::EqualFold(name, "repl-id")) {
    if (rsi && value.size() == 40) {
      rsi->repl_id = value;
      rsi->repl_id_is_set = true;
    }
  } else if (util::EqualFold(name, "repl-offset")) {
    if (rsi && ParseLongLong(value, &v)) rsi->repl_offset = v;
  } else if (!util::EqualFold(name, "lua")) {
    log::Debugf("Unrecognized RDB AUX field: '%s'", name.c_str());
  }
}

// The heap the loaded records land in, grown in runs advised for huge pages:
// each fresh 4 KiB page costs a fault, and a load touches every record's
// memory once. A run is a large block taken from the heap, advised and
// given back; the records allocated next are carved from it. Only with the
// C library's allocator, whose main heap grows at the program break.
struct HugeHeap {
#if defined(__GLIBC__) && !defined(VELK_SANITIZED_HEAP)
  static constexpr size_t kRun = size_t(24) << 20;  // below the largest mmap threshold
  static constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  char* end = nullptr;  // the break after the last run

  void step() {
    if (static_cast<char*>(::sbrk(0)) <= end) return;
    // A first block of this size is mapped on its own; freeing it raises the
    // allocator's mapping threshold above the run, so the next comes from
    // the heap.
    for (int tries = 0; tries < 2; tries++) {
      void* p = std::malloc(kRun);
      if (!p) return;
      char* brk = static_cast<char*>(::sbrk(0));
      bool inHeap = static_cast<char*>(p) + kRun <= brk;
      if (inHeap) {
        uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + kRun) & ~(kHuge - 1);
        if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
      }
      std::free(p);
      end = static_cast<char*>(::sbrk(0));
      if (inHeap) return;
    }
  }
#else
  void step() {}
#endif
};

// Key records decoded ahead and added together, so that the table's cache
// misses of a batch overlap. The key strings keep their room across batches.
struct LoadBatch {
  static constexpr size_t N = 16;
  HugeHeap heap;
  DB* db = nullptr;
  size_t n = 0;
  std::string keys[N];
  DataEntry* vals[N] = {};
  Pending p[N];
  uint64_t hash[N] = {};
};

// One key record after its type byte into the batch; false on a failure
// (logged).
bool loadKey(rio& r, DB* db, int type, const Pending& p, LoadBatch& b) {
  std::string& key = b.keys[b.n];
  if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &key)) return shortRead();
  DataEntry* v = rdbLoadObject(r, type);
  if (!v) return shortRead();
  if (!db) {
    FreeDataEntry(v);
    log::Error("rdb file format error, no RDB_OPCODE_SELECTDB before");
    return false;
  }
  b.db = db;
  b.vals[b.n] = v;
  b.p[b.n] = p;
  b.n++;
  return true;
}

void addLoaded(Engine& e, DB* db, const std::string& key, DataEntry* v, const Pending& p, int64_t now,
               uint32_t clock, bool aof) {
  if (e.master_host.empty() && !aof && p.expire != -1 && p.expire < now) {
    FreeDataEntry(v);
    return;
  }
  if (!db->dbAdd(key, v)) {  // the value is freed
    log::Warnf("Duplicate key '%s' in the RDB file: the record is dropped", key.c_str());
    return;
  }
  if (p.expire != -1) db->setExpire(nullptr, key, p.expire);
  objectSetLRUOrLFU(v, p.freq, p.idle, int64_t(clock));
}

// Adds the batch in file order, its buckets and chain heads prefetched first.
void addBatch(Engine& e, LoadBatch& b, int64_t now, uint32_t clock, bool aof) {
  if (b.n == 0) return;
  b.heap.step();
  dict::Dict* d = b.db->dict.get();
  for (size_t i = 0; i < b.n; i++) {
    b.hash[i] = d->KeyHash(b.keys[i]);
    d->PrefetchBucket(b.hash[i]);
  }
  for (size_t i = 0; i < b.n; i++) d->PrefetchChainHead(b.hash[i], b.keys[i].size());
  for (size_t i = 0; i < b.n; i++) addLoaded(e, b.db, b.keys[i], b.vals[i], b.p[i], now, clock, aof);
  b.n = 0;
}

// The signature and the version: the version, or -1 (logged).
int loadHeader(rio& r) {
  // The checksum setting cannot change at run time: decided once.
  r.update_cksum = checksumOn() ? rioGenericUpdateChecksum : nullptr;
  r.max_processing_chunk = loading_process_events_interval_bytes;
  char hdr[10] = {};
  if (!rdbLoadRaw(r, hdr, 9)) return shortReadFail();
  if (std::string_view(hdr, RDB_SIGNATURE.size()) != RDB_SIGNATURE) {
    log::Error("Wrong signature trying to load DB from file");
    return -1;
  }
  int version = 0;
  for (int i = 5; i < 9; i++) version = hdr[i] >= '0' && hdr[i] <= '9' ? version * 10 + (hdr[i] - '0') : -1000;
  if (version < 1 || version > RDB_VERSION) {
    log::Errorf("Can't handle RDB format version %d", version);
    return -1;
  }
  return version;
}

// The sizes of the selected database: its tables grow at once, as far as
// the input can still hold keys. 0, or -1 (logged).
int loadResizeDb(rio& r, DB* db) {
  uint64_t n = rdbLoadLen(r), x = rdbLoadLen(r);
  if (n == RDB_LENERR || x == RDB_LENERR) return shortReadFail();
  if (!db) {
    log::Error("rdb file format error, no RDB_OPCODE_SELECTDB before");
    return -1;
  }
  uint64_t room = uint64_t(rioRemaining(r));
  db->dict->Expand(std::min(n, room));
  db->expires->Expand(std::min(x, room));
  return 0;
}

// The database the next keys go to. 0, or -1 (logged).
int loadSelectDb(rio& r, Engine& e, bool fromMaster, DB** db) {
  uint64_t id = rdbLoadLen(r);
  if (id == RDB_LENERR) return shortReadFail();
  if (id >= uint64_t(e.dbNum)) {
    // A master's bad snapshot fails the sync; the replica goes on.
    if (fromMaster) {
      log::Errorf("Data file was created with a server configured to handle more than %d databases", e.dbNum);
      return -1;
    }
    log::Errorf("FATAL: Data file was created with a server configured to handle more than %d databases. Exiting\n",
                e.dbNum);
    ExitProcess(1);
  }
  *db = e.GetOrInitDB(int(id));
  return 0;
}

// The checksum after the end mark (version 5 on). 0, or -1 (logged).
int loadTrailer(rio& r, int version) {
  if (version < 5) return 0;
  uint64_t expected = r.cksum;
  uint8_t b[8];
  if (!rdbLoadRaw(r, b, 8)) return shortReadFail();
  uint64_t stored = 0;
  for (int i = 7; i >= 0; i--) stored = (stored << 8) | b[i];
  if (!checksumOn()) return 0;
  if (stored == 0) {
    log::Error("RDB file was saved with checksum disabled: no check performed.");
  } else if (stored != expected) {
    log::Error("Wrong RDB checksum. Aborting now.");
    return -1;
  }
  return 0;
}

// An opcode that only describes the next key (idle time, frequency,
// expiry) into `p`, or an aux field. 1 when `op` was one, 0 when not, -1 on
// a failure (logged).
int loadKeyPrefix(rio& r, uint8_t op, Pending& p, rdbSaveInfo* rsi) {
  switch (op) {
    case RDB_OPCODE_MODULE_AUX:
      return 1;
    case RDB_OPCODE_IDLE: {
      uint64_t idle = rdbLoadLen(r);
      if (idle == RDB_LENERR) return shortReadFail();
      p.idle = int64_t(idle);
      return 1;
    }
    case RDB_OPCODE_FREQ: {
      uint8_t f;
      if (!rdbLoadRaw(r, &f, 1)) return shortReadFail();
      p.freq = f;
      return 1;
    }
    case RDB_OPCODE_EXPIRETIME_MS:
      p.expire = rdbLoadMillisecondTime(r);
      return 1;
    case RDB_OPCODE_EXPIRETIME:
      p.expire = rdbLoadTime(r) * 1000;
      return 1;
    case RDB_OPCODE_AUX: {
      std::string name, value;
      if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &name) ||
          !rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &value))
        return shortReadFail();
      applyAux(name, value, rsi);
      return 1;
    }
    default:
      return 0;
  }
}

int loadRecords(rio& r, Engine& e, rdbSaveInfo* rsi, bool aof, bool fromMaster, LoadBatch& batch) {
  const int version = loadHeader(r);
  if (version < 0) return -1;
  int64_t now = util::MsTime();
  uint32_t clock = e.lruclock.load();
  DB* db = nullptr;
  Pending p;
  for (;;) {
    uint8_t op;
    if (!rdbLoadType(r, &op)) return shortReadFail();
    if (batch.n == LoadBatch::N || op == RDB_OPCODE_SELECTDB || op == RDB_OPCODE_RESIZEDB)
      addBatch(e, batch, now, clock, aof);
    if (int got = loadKeyPrefix(r, op, p, rsi); got != 0) {
      if (got < 0) return -1;
      continue;
    }
    switch (op) {
      case RDB_OPCODE_RESIZEDB:
        if (loadResizeDb(r, db) < 0) return -1;
        continue;
      case RDB_OPCODE_SELECTDB:
        if (loadSelectDb(r, e, fromMaster, &db) < 0) return -1;
        continue;
      case RDB_OPCODE_EOF:
        return loadTrailer(r, version);
      default:
        if (op > 15 || op == 8) return shortReadFail();
        if (!loadKey(r, db, op, p, batch)) return -1;
        p = Pending{};
    }
  }
}

}  // namespace

int rdbLoadRio(rio& r, Engine& e, rdbSaveInfo* rsi, bool aof, bool fromMaster) {
  LoadBatch batch;
  int res = loadRecords(r, e, rsi, aof, fromMaster, batch);
  addBatch(e, batch, util::MsTime(), e.lruclock.load(), aof);
  return res;
}

int rdbLoad(Engine& e, const std::string& file, rdbSaveInfo* rsi, bool fromMaster) {
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  rio r = NewRioWithFile(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) == 0) r.input_limit = st.st_size;
  return rdbLoadRio(r, e, rsi, false, fromMaster);
}

}  // namespace velk::engine

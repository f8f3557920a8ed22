// Start-up loading, BGSAVE, and the installation of the persistence
// feed into the request path and of the keyspace hooks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/persist.h"
#include "engine/core/upcalls.h"
#include "engine/persist/aofstate.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/util.h"

namespace velk::engine {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file begins as every snapshot does.
bool startsAsSnapshot(const std::string& path) {
  char head[RDB_SIGNATURE.size()];
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && ::read(fd.get(), head, sizeof head) == ssize_t(sizeof head) &&
         std::string_view(head, sizeof head) == RDB_SIGNATURE;
}

// A snapshot that did not load is kept aside, so no save overwrites it.
// Only a snapshot is moved: never a directory, a link, a device or a file
// of another kind, which may be another program's.
void moveAside(const std::string& file) {
  if (!isRegularFile(file)) {
    log::Errorf("The RDB file %s failed to load and is not a regular file: left where it is", file.c_str());
    ExitProcess(1);
  }
  if (!startsAsSnapshot(file)) {
    log::Errorf("The RDB file %s is not a snapshot: left where it is", file.c_str());
    ExitProcess(1);
  }
  std::string aside = file + ".bad-" + std::to_string(util::MsTime() / 1000);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    log::Errorf("Can't move the RDB file %s that failed to load aside to %s: %s", file.c_str(), aside.c_str(),
                util::ErrnoText(errno).c_str());
    ExitProcess(1);
  }
  log::Warnf("The RDB file %s failed to load and was moved to %s", file.c_str(), aside.c_str());
}

// A snapshot's replication facts become the cached master, on the
// snapshot's database.
void cacheMasterFromSnapshot(Engine& e, int dbid) {
  if (util::Error err = up::replicationCacheMasterUsingMyself(e); !err.ok()) {
    log::Errorf("Can't keep the snapshot's replication state: %s", err.Text().c_str());
    return;
  }
  if (util::Error err = e.cached_master->SelectDB(dbid); !err.ok()) log::Error(err.Text());
}

util::Error loadRdbFile(Engine& e, const std::string& file) {
  auto start = std::chrono::steady_clock::now();
  rdbSaveInfo rsi;
  if (rdbLoad(e, file, &rsi) != 0) {
    moveAside(file);
    return util::MakeError("ERR Fatal error loading the RDB file");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  log::Infof("DB loaded from disk: %.3f seconds", took.count());
  if (!e.master_host.empty() && rsi.repl_id_is_set && rsi.repl_offset != -1 && rsi.repl_stream_db != -1) {
    e.replid = rsi.repl_id;
    e.master_repl_offset = rsi.repl_offset;
    cacheMasterFromSnapshot(e, rsi.repl_stream_db);
  }
  return {};
}

// The append-only set when the file is on and a set exists, else the
// snapshot: with no set yet (the file just switched on) the snapshot holds
// the data, and the set's first base is made from it.
util::Error loadData(Engine& e) {
  auto c = CurrentConf();
  // Its files are another server's: none is loaded, moved or removed.
  if (util::Error err = rdbCheckDirFree(c->Dir + "/" + c->DbFileName); !err.ok()) {
    log::Errorf("Can't start: %s", err.Text().c_str());
    ExitProcess(1);
  }
  rdbRemoveStaleTempFiles(c->Dir, c->DbFileName);
  const bool aofOn = c->AppendOnly.load() == AOF_ON;
  if (aofOn && exists(c->Dir)) {
    int res = e.aof->aof_manifest ? loadAppendOnlyFiles(e, *e.aof->aof_manifest) : AOF_NOT_EXIST;
    if (res == AOF_OPEN_ERR || res == AOF_FAILED) {
      log::Error("Fatal error: the append only files could not be loaded, exiting.");
      ExitProcess(1);
    }
    if (res != AOF_NOT_EXIST) return {};
  }
  const std::string file = c->Dir + "/" + c->DbFileName;
  if (!exists(file)) return {};
  if (aofOn) log::Infof("No append-only files yet: loading the RDB file %s, the base of the new set", file.c_str());
  return loadRdbFile(e, file);
}

}  // namespace

util::Error LoadDataFromDisk(Engine& e) {
  e.loading = true;
  util::Error err = loadData(e);
  e.loading = false;
  return err;
}

void execBGSave(Client* c) {
  Engine& e = *c->engine;
  if (e.rdbChildPid.load() != -1) {
    AddReplyError(c, "Background save already in process");
    return;
  }
  auto cf = CurrentConf();
  rdbSaveInfo rsi;
  rdbSaveInfo* rsiptr = rdbPopulateSaveInfo(e, &rsi);
  if (util::Error err = rdbSaveBackground(e, cf->Dir + "/" + cf->DbFileName, rsiptr); !err.ok()) {
    AddReplyError(c, err.Text());
    return;
  }
  AddReplyStatus(c, "Background saving started");
}

void InstallPersistServices() {
  KeyspaceHooks& h = GetKeyspaceHooks();
  h.freeObjAsync = freeObjAsync;
  h.beforeKeyChange = bgsaveBeforeKeyChange;
  h.handOverTables = bgsaveHandOverTables;
}

}  // namespace velk::engine

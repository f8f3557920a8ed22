#pragma once
// The append-only file: a directory of one base file and incremental files
// listed in a manifest (aof_manifest.cpp), the feed of propagated commands
// and its sync policies (aof_write.cpp), loading at start (aof_load.cpp),
// and the rewrite that compacts the set on the background-save record
// stream (aof_rewrite.cpp, with the command form in aof_rewrite_cmds.cpp).
// Everything runs on the event-loop thread except the rewrite task, which
// only writes bytes the event loop encoded for it.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/net/client.h"
#include "util/error.h"
#include "util/joined_thread.h"
#include "util/tempfile.h"

namespace velk::engine {

struct Engine;
struct DataEntry;
struct rio;
struct BgsaveState;

inline constexpr int AOFCHILDPID = 5768;
inline constexpr int AOF_REWRITE_ITEMS_PER_CMD = 64;
inline constexpr size_t AOF_ANNOTATION_LINE_MAX_LEN = 1024;
// Sequence numbers of the file set stay below this, so the next one exists.
inline constexpr int64_t AOF_SEQ_LIMIT = INT64_MAX;

// Load statuses.
inline constexpr int AOF_OK = 0;
inline constexpr int AOF_NOT_EXIST = 1;
inline constexpr int AOF_EMPTY = 2;
inline constexpr int AOF_OPEN_ERR = 3;
inline constexpr int AOF_FAILED = 4;
inline constexpr int AOF_TRUNCATED = 5;

inline constexpr char AOF_FILE_TYPE_BASE = 'b';
inline constexpr char AOF_FILE_TYPE_HIST = 'h';
inline constexpr char AOF_FILE_TYPE_INCR = 'i';

// One file of the set.
struct aofInfo {
  std::string file_name;
  int64_t file_seq = 0;
  char file_type = 0;
};

// The whole set; copying it copies every record.
struct aofManifest {
  std::unique_ptr<aofInfo> base_aof_info;
  std::list<aofInfo> incr_aof_list;
  std::list<aofInfo> history_aof_list;  // most recently retired first
  int64_t curr_base_file_seq = 0;
  int64_t curr_incr_file_seq = 0;
  bool dirty = false;
};

// The background rewrite task and what it reports.
struct AofRewriteState {
  util::JoinedThread task;        // joined by the destructor, after its gate is told
  BgsaveState* stream = nullptr;  // the record stream it reads
  // Its temporary base file: removed with the record unless installed.
  util::TempFile tmpBase;
  std::atomic<int> outcome{0};    // 0 success, 1 failure, 2 stopped
  // Started from a schedule (a change the file missed waits for it): one
  // that fails is scheduled again.
  bool owed = false;
  // Engine::aof_changes_lost at its cut: the changes lost up to there are
  // in its base.
  uint64_t lostAtCut = 0;
  // The task is made before the rewrite changes anything and waits here
  // until it is told to go (true) or to end unstarted (false).
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> go;
  std::vector<std::pair<uint64_t, uint64_t>> sizes;  // of the cut: keys, expiring per database
  ~AofRewriteState();
};

// Manifest and file set.
std::unique_ptr<aofManifest> aofManifestDup(const aofManifest& am);
// Parses manifest text; the failure reason in *reason.
bool aofParseManifest(std::string_view text, aofManifest* am, std::string* reason);
std::string getAofManifestAsString(const aofManifest& am);
int writeAofManifestFile(Engine& e, const std::string& text);
int persistAofManifest(Engine& e, aofManifest& am);
std::string getNewBaseFileNameAndMarkPreAsHistory(Engine& e, aofManifest& am);
std::string getNewIncrAofName(Engine& e, aofManifest& am);
std::string getLastIncrAofName(Engine& e, aofManifest& am);
void markRewrittenIncrAofAsHistory(Engine& e, aofManifest& am);
void aofUpgradePrepare(Engine& e, aofManifest& am);
void AofLoadManifestFromDisk(Engine& e);
// Reads the manifest file into *out (an empty set when there is none):
// AOF_OK, AOF_NOT_EXIST, or AOF_OPEN_ERR / AOF_FAILED with *reason.
int aofReadManifest(Engine& e, std::unique_ptr<aofManifest>* out, std::string* reason);
int AofDelHistoryFiles(Engine& e);
void aofDelTempIncrAofFile(Engine& e);
// Removes the name now; the blocks of a large file are freed when the
// close worker closes the descriptor kept open, off the event loop.
void aofUnlinkInBackground(const std::string& path);
bool aofFileExist(Engine& e, const std::string& name);
// Replaces the engine's manifest.
void aofInstallManifest(Engine& e, std::unique_ptr<aofManifest> am);
std::string aofPath(const Engine& e, const std::string& name);
std::string tempIncrAofName(const Engine& e);
// Creates the directory when missing; false with *err.
bool aofMakeDir(const Engine& e, util::Error* err);

// One server per file set. True when this server holds the set's lock,
// now or already; false (logged, the reason in aof_lock_err) when another
// process holds it or it cannot be taken.
bool aofLockSet(Engine& e);
bool aofHoldsSet(const Engine& e);
// Gives the set back when the file is off and no rewrite runs.
void aofReleaseSetIfIdle(Engine& e);
// Start-up, before the set is read: with the file on the set must be this
// server's (else the process ends); with it off it is taken when free, for
// the clean-up.
void AofLockSetAtStart(Engine& e);

// Writing.
void AofOpenIfNeededOnServerStart(Engine& e);
void feedAppendOnlyFile(Engine& e, int dbid, Argv argv, define::COMMAND_FLAG cmdFlags);
// The one door of a change the file misses for want of memory (the buffer
// could not take it, or its record could not be made): with the file on, a
// rewrite is scheduled, and the replies of writes, the current client's
// first, wait until one whose cut came after it is installed.
void AofChangeLost(Engine& e);
void catAppendOnlyGenericCommand(std::string& out, Argv argv);
void flushAppendOnlyFile(Engine& e, bool force);
// Whether a pass's replies may leave right after the read: no append-only
// bytes wait to be written and no sync has to go before them (appendfsync
// always syncs in the pass before sleep, ahead of any reply).
bool RepliesMayLeaveNow(const Engine& e);
int openNewIncrAofForAppend(Engine& e);
// Writes the buffer and syncs the file, after every file written before it
// (switching off, shutdown): an error when the buffer could not be written
// or the file not synced.
util::Error aofFlushAndSync(Engine& e);
// Writes what the buffer holds with force; false when some of it could not
// be written and is still held.
bool aofWriteHeld(Engine& e);
// Whether the buffer holds bytes a write could not put in the file (writes
// are refused until one can).
bool aofWritesFail(const Engine& e);
// Switches the file off; the buffer is written first. When it cannot be,
// `keepUnwritten` leaves the file on (false returned), otherwise its bytes
// are dropped (the data set that wrote them is about to be replaced).
bool stopAppendOnly(Engine& e, bool keepUnwritten);
int64_t getAppendOnlyFileSize(Engine& e, const std::string& name, int* status);
// Data sync of the file: 0, or the errno (a test hook can fail it).
int aofFsync(int fd);
// Under always, writes and syncs what the file owes before data leaves the
// server another way (a replica's snapshot, MIGRATE).
void aofSyncBeforeShipping(Engine& e);

// Loading.
int loadAppendOnlyFiles(Engine& e, aofManifest& am);
int loadSingleAppendOnlyFile(Engine& e, const std::string& name);

// Rewrite.
int rewriteAppendOnlyFile(Engine& e, const std::string& dest);
int rewriteAppendOnlyFileBackground(Engine& e);
void backgroundRewriteDoneHandler(Engine& e, int exitcode, int bysignal);
int startAppendOnly(Engine& e);
void BgRewriteAof(Engine& e, Client* c);
void execBgRewriteAof(Client* c);
// Stops a running rewrite: it installs nothing and leaves nothing queued.
void stopRewrite(Engine& e);
// Stops the running rewrite as failed (for want of memory): it is started
// again after the pause that follows any failed rewrite.
void failRewrite(Engine& e);
// At shutdown: a rewrite is stopped (one that ended but was not installed is
// dropped; the set stays whole without it) and every thread of the
// persistence side is joined: the rewrite's, the saver's and the sync worker's.
void StopPersistThreads(Engine& e);
// Removes the temporary base files of rewrites whose writer is gone; a file
// the manifest lists stays.
void aofRemoveTempBases(Engine& e);

// Command form of a key (RESP): false for an impossible type or encoding,
// or a write error (r.err set).
bool rewriteKeyCommands(rio& r, std::string_view key, const DataEntry* v, int64_t expire);
// The whole dataset as commands (foreground walk): 0 or -1.
int rewriteAppendOnlyFileRio(Engine& e, rio& r);

}  // namespace velk::engine

// The append-only manifest, the command feed with its absolute expiry
// forms, and the command form of a rewritten base, on an in-process engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastruct/stream/stream.h"
#include "engine/core/eventloop.h"
#include "engine/net/batchio.h"
#include "engine/net/replygate.h"
#include "engine/persist/aof.h"
#include "engine/persist/aof_sync.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/persist.h"
#include "engine/persist/rio.h"
#include "engine/types/types_fixture.h"
#include "engine/core/aofstate.h"
#include "engine/repl/repl.h"
#include "support/failed_alloc.h"
#include "util/util.h"

namespace velk::engine {
namespace {

using testing::TypesTest;

struct ManifestCase {
  const char* name;
  std::string text;
  const char* reason;  // empty: accepted
};

TEST(AofManifest, ReaderCases) {
  const std::vector<ManifestCase> cases = {
      {"empty file", "", "Found an empty AOF manifest"},
      {"no line feed", "file a seq 1 type b", "Invalid AOF manifest file format"},
      {"comments only", "# one\n# two\n", ""},
      {"blank line", "\n", "Invalid AOF manifest file format"},
      {"five words", "file a seq 1 type\n", "Invalid AOF manifest file format"},
      {"seven words", "file a seq 1 type b x\n", "Invalid AOF manifest file format"},
      {"path", "file a/b seq 1 type b\n", "File can't be a path, just a filename"},
      {"backslash", "file a\\b seq 1 type b\n", "File can't be a path, just a filename"},
      {"bad seq", "file a seq x1 type b\n", "invalide file seq"},
      {"seq zero", "file a seq 0 type b\n", "Invalid AOF manifest file format"},
      {"upper-case keys", "FILE a SEQ 1 TYPE b\n", "Invalid AOF manifest file format"},
      {"extra pair", "file a seq 1 type b size 10\n", ""},
      {"any order, CRLF", "type i seq 2 file a.2.incr.aof\r\n", ""},
      {"two bases", "file a seq 1 type b\nfile b seq 2 type b\n", "Found duplicate base file information"},
      {"non-monotonic", "file a seq 3 type i\nfile b seq 2 type i\n", "Found a non-monotonic sequence number"},
      {"negative incr", "file a seq -1 type i\n", "Found a non-monotonic sequence number"},
      {"unknown type", "file a seq 1 type x\n", "Unknown AOF file type"},
      {"history repeats", "file a seq 1 type h\nfile a seq 1 type h\n", "Found duplicate AOF file information"},
      {"tail without line feed refused", "file a seq 1 type b\nfile b seq 2 type i",
       "Invalid AOF manifest file format"},
  };
  for (const auto& tc : cases) {
    aofManifest am;
    std::string reason;
    bool ok = aofParseManifest(tc.text, &am, &reason);
    EXPECT_EQ(ok, std::string(tc.reason).empty()) << tc.name;
    if (!ok) {
      EXPECT_EQ(reason, tc.reason) << tc.name;
    }
  }
}

TEST(AofManifest, ReaderFillsTheSet) {
  aofManifest am;
  std::string reason;
  ASSERT_TRUE(aofParseManifest("file b.3 seq 3 type b\nfile h.1 seq 1 type h\nfile i.4 seq 4 type i\n"
                               "file i.6 seq 6 type i\n",
                               &am, &reason))
      << reason;
  ASSERT_TRUE(am.base_aof_info);
  EXPECT_EQ(am.base_aof_info->file_name, "b.3");
  EXPECT_EQ(am.curr_base_file_seq, 3);
  EXPECT_EQ(am.curr_incr_file_seq, 6);
  EXPECT_EQ(am.history_aof_list.size(), 1u);
  EXPECT_EQ(am.incr_aof_list.back().file_name, "i.6");
  EXPECT_FALSE(am.dirty);
}

// The command text appended to a buffer: lengths across digit counts, empty
// and binary arguments, and what the buffer already held is kept.
TEST(AofFeed, CommandTextAppendsToTheBuffer) {
  auto reference = [](const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
  };
  std::vector<std::string> many(12, "x");
  many[0] = "RPUSH";
  // Every length from 0 to 40, distinct bytes: short copies overlap.
  std::vector<std::string> lengths = {"MSET"};
  for (size_t n = 0; n <= 40; n++) {
    std::string a(n, ' ');
    for (size_t i = 0; i < n; i++) a[i] = char('A' + (n + i) % 58);
    lengths.push_back(a);
  }
  const std::vector<std::vector<std::string>> cases = {
      {"PING"},
      {"SET", "k", ""},
      {"SET", std::string(9, 'a'), std::string(10, 'b')},
      {"SET", std::string(99, 'c'), std::string(100, 'd')},
      {"APPEND", "k", std::string(1000, 'e')},
      {"SET", std::string("a\0b\r\n", 5), std::string(100000, 'f')},
      many,
      lengths,
  };
  EXPECT_EQ(reference({"SET", "k", "v"}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
  std::string buf = "held";
  std::string want = "held";
  for (const auto& args : cases) {
    std::vector<std::string_view> views(args.begin(), args.end());
    catAppendOnlyGenericCommand(buf, Argv(views));
    want += reference(args);
    EXPECT_EQ(buf, want) << args[0] << " of " << args.size() << " arguments";
  }
}

// Whether some descriptor of this process still refers to `path`.
bool openDescriptorTo(const std::string& path) {
  std::vector<std::string> fds;
  if (!util::ListDir("/proc/self/fd", &fds).ok()) return false;
  for (const std::string& fd : fds) {
    char target[512];
    ssize_t n = ::readlink(fd.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, size_t(n)).find(path) != std::string::npos) return true;
  }
  return false;
}

// A retired file loses its name at once, and no descriptor is left holding
// its blocks, with the close worker running or not.
TEST(AofFiles, RemovedInTheBackgroundLeavesNoDescriptor) {
  for (bool workers : {true, false}) {
    if (workers) BioInit();
    char path[] = "/tmp/velk-aof-retired-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "*1\r\n$4\r\nPING\r\n", 14), 14);
    ::close(fd);
    aofUnlinkInBackground(path);
    EXPECT_NE(::access(path, F_OK), 0) << "workers " << workers;
    while (workers && BioPendingJobsOfType(BIO_CLOSE_FILE) > 0) BioWaitStepOfType(BIO_CLOSE_FILE);
    EXPECT_FALSE(openDescriptorTo(path)) << "workers " << workers;
    if (workers) BioKillThreads();
  }
}

// A file handed to the sync worker to be synced and closed is closed once
// the jobs queued before it have run, with the workers running or not.
TEST(AofFiles, SyncedAndClosedInQueueOrder) {
  for (bool workers : {true, false}) {
    if (workers) BioInit();
    char path[] = "/tmp/velk-aof-switched-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "*1\r\n$4\r\nPING\r\n", 14), 14);
    BioCreateFileJob(BIO_AOF_FSYNC, fd);
    BioSyncAndCloseFile(fd);
    BioDrainType(BIO_AOF_FSYNC);
    EXPECT_EQ(BioPendingJobsOfType(BIO_AOF_FSYNC), 0) << "workers " << workers;
    EXPECT_FALSE(openDescriptorTo(path)) << "workers " << workers;
    EXPECT_EQ(BioAofFsyncError(), 0) << "workers " << workers;
    ::unlink(path);
    if (workers) BioKillThreads();
  }
}

// A sync the worker failed stays recorded: the worker is not idle, and
// pointing it at a file again (a later sync on the loop that succeeds, as a
// writeback error is reported once) keeps the failure.
TEST(AofSyncWorker, AFailedSyncStaysRecorded) {
  std::string why;
  std::unique_ptr<EventLoop> el = NewEventLoop(64, &why);
  ASSERT_TRUE(el) << why;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // a pipe cannot be synced: the one sync fails
  char path[] = "/tmp/velk-aof-sync-XXXXXX";
  int good = ::mkstemp(path);
  ASSERT_GE(good, 0);
  {
    AofSyncer s;
    ASSERT_TRUE(AofSyncerStart(s, el.get(), [](void*) {}, nullptr));
    AofSyncerReset(s, p[1], 0);
    AofSyncerAdvance(s, 10);
    AofSyncerWait(s);
    int err = 0;
    AofSyncerDurable(s, &err);
    EXPECT_NE(err, 0);
    EXPECT_FALSE(AofSyncerIdle(s));
    AofSyncerReset(s, good, 10);
    err = 0;
    EXPECT_EQ(AofSyncerDurable(s, &err), 10);
    EXPECT_NE(err, 0);
    EXPECT_FALSE(AofSyncerIdle(s));
  }
  ::close(p[0]);
  ::close(p[1]);
  ::close(good);
  ::unlink(path);
}

// A worker that cannot start for want of memory leaves nothing registered
// with the loop: the descriptor number it had serves the loop again.
TEST(AofSyncWorker, StartThatFailsLeavesNoLoopSlot) {
  std::string why;
  std::unique_ptr<EventLoop> el = NewEventLoop(64, &why);
  ASSERT_TRUE(el) << why;
  auto noop = [](EventLoop*, int, void*, int) {};
  auto attempt = [&](int budget) {
    int used = 0;
    bool started = false;
    auto s = std::make_unique<AofSyncer>();
    const bool completed = velk::testing::CompletesWith(budget, [&] {
      started = AofSyncerStart(*s, el.get(), [](void*) {}, nullptr);
      used = budget - velk::testing::AllocationsLeft();
    });
    if (started) {
      el->DeleteFileEvent(s->wakeFd.get(), AE_READABLE);
      EXPECT_TRUE(completed);
    }
    s.reset();  // as the caller's holder drops a worker that did not start
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(el->CreateFileEvent(fd, AE_READABLE, noop, nullptr), 0) << "started " << started;
    el->DeleteFileEvent(fd, AE_READABLE);
    ::close(fd);
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
}

struct AofEngine : TypesTest {
  std::string dir;
  void SetUp() override {
    TypesTest::SetUp();
    char tmpl[] = "/tmp/velk-aof-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cf->Dir = dir;
    cf->AofUseRdbPreamble = true;
    e->aof.dirname = dir + "/appendonlydir/";
    aofInstallManifest(*e, std::make_unique<aofManifest>());
  }
  void TearDown() override {
    aofInstallManifest(*e, nullptr);
    e->aof.state = AOF_OFF;
    cf->AppendOnly.store(AOF_OFF);
    RefreshLoopConf();
    (void)!std::system(("rm -rf " + dir).c_str());
    TypesTest::TearDown();
  }
  void FeedOn() {
    cf->AppendOnly.store(AOF_ON);
    RefreshLoopConf();
    e->aof.state = AOF_ON;
    upcalls_detail::table.feedAppendOnlyFile = feedAppendOnlyFile;
    e->aof.buf.clear();
  }
};

TEST_F(AofEngine, WrittenOrderAndNames) {
  aofManifest am;
  getNewBaseFileNameAndMarkPreAsHistory(*e, am);  // 1
  getNewBaseFileNameAndMarkPreAsHistory(*e, am);  // 2, 1 retired
  getNewBaseFileNameAndMarkPreAsHistory(*e, am);  // 3, 2 retired last
  am.curr_incr_file_seq = 3;
  EXPECT_EQ(getNewIncrAofName(*e, am), "apendonly.4.incr.aof");
  EXPECT_EQ(getAofManifestAsString(am),
            "file apendonly.3.base.rdb seq 3 type b\n"
            "file apendonly.2.base.rdb seq 2 type h\n"
            "file apendonly.1.base.rdb seq 1 type h\n"
            "file apendonly.4.incr.aof seq 4 type i\n");
  cf->AofUseRdbPreamble = false;
  EXPECT_EQ(getNewBaseFileNameAndMarkPreAsHistory(*e, am), "apendonly.4.base.aof");
  EXPECT_EQ(am.history_aof_list.front().file_name, "apendonly.3.base.rdb");
}

TEST_F(AofEngine, RetiringIncrFilesKeepsTheOpenTail) {
  aofManifest am;
  for (int i = 0; i < 3; i++) getNewIncrAofName(*e, am);
  auto copy = aofManifestDup(am);
  e->aof.fd = 99;  // a file open for appending
  markRewrittenIncrAofAsHistory(*e, am);
  e->aof.fd = -1;
  ASSERT_EQ(am.incr_aof_list.size(), 1u);
  EXPECT_EQ(am.incr_aof_list.front().file_seq, 3);
  ASSERT_EQ(am.history_aof_list.size(), 2u);
  EXPECT_EQ(am.history_aof_list.front().file_seq, 1);  // oldest first
  EXPECT_EQ(am.history_aof_list.front().file_type, AOF_FILE_TYPE_HIST);
  markRewrittenIncrAofAsHistory(*e, *copy);  // none open: all retire
  EXPECT_TRUE(copy->incr_aof_list.empty());
  EXPECT_EQ(copy->history_aof_list.size(), 3u);
}

// A process holding `path` locked until its pipe closes; its pid.
pid_t holdLock(const std::string& path, int* release) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  char c = 'n';
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(hold[0]);
  *release = hold[1];
  return c == 'y' ? pid : -1;
}

// The set held by another process is refused with its directory named; the
// lock goes with that process; an idle set is given back.
TEST_F(AofEngine, OneProcessHoldsTheSet) {
  util::Error err;
  ASSERT_TRUE(aofMakeDir(*e, &err));
  const std::string lockFile = e->aof.dirname + "apendonly.lock";
  int release = -1;
  pid_t other = holdLock(lockFile, &release);
  ASSERT_GT(other, 0);
  EXPECT_FALSE(aofLockSet(*e));
  EXPECT_FALSE(aofHoldsSet(*e));
  EXPECT_NE(e->aof.lock_err.find(dir), std::string::npos) << e->aof.lock_err;
  ::close(release);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(aofLockSet(*e));
  EXPECT_TRUE(e->aof.lock_err.empty());
  e->aof.state = AOF_ON;
  aofReleaseSetIfIdle(*e);
  EXPECT_TRUE(aofHoldsSet(*e));  // in use
  other = holdLock(lockFile, &release);
  EXPECT_EQ(other, -1);
  ::close(release);
  ::wait(nullptr);
  e->aof.state = AOF_OFF;
  aofReleaseSetIfIdle(*e);
  EXPECT_FALSE(aofHoldsSet(*e));
  other = holdLock(lockFile, &release);
  EXPECT_GT(other, 0);
  ::close(release);
  ::waitpid(other, nullptr, 0);
}

TEST_F(AofEngine, PersistWritesOnlyWhenDirtyAndRoundTrips) {
  util::Error err;
  ASSERT_TRUE(aofMakeDir(*e, &err));
  aofManifest am;
  EXPECT_EQ(persistAofManifest(*e, am), 0);
  EXPECT_FALSE(util::PathExists(e->aof.dirname + "apendonly.manifest"));
  getNewBaseFileNameAndMarkPreAsHistory(*e, am);
  getNewIncrAofName(*e, am);
  ASSERT_EQ(persistAofManifest(*e, am), 0);
  EXPECT_FALSE(am.dirty);
  std::ifstream f(e->aof.dirname + "apendonly.manifest");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "file apendonly.1.base.rdb seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
}

TEST_F(AofEngine, SelectOnlyOnADatabaseChange) {
  FeedOn();
  Run({"SELECT", "3"});
  Run({"SET", "a", "1"});
  Run({"SET", "b", "2"});
  EXPECT_EQ(e->aof.buf,
            "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n"
            "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n");
  // Off: the database is noted, nothing is kept.
  e->aof.state = AOF_OFF;
  e->aof.buf.clear();
  Run({"SELECT", "12"});
  Run({"SET", "a", "1"});
  EXPECT_EQ(e->aof.buf, "");
  EXPECT_EQ(e->aof.selected_db, 12);
}

// Bytes waiting in a non-blocking pipe, read off.
size_t drainPipe(int fd) {
  size_t total = 0;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) total += size_t(n);
  return total;
}

// A short write met by failed allocations: once bytes reached the file the
// failure is recorded whole (the buffer kept for the next try, the write
// status failed, the torn tail noted as a pipe cannot be cut back), whichever
// allocation fails.
TEST_F(AofEngine, ShortWriteIsRecordedWhicheverAllocationFails) {
  FeedOn();
  cf->AppendFSync = AOF_FSYNC_EVERYSEC;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const std::string pending(64 * 1024, 'x');
  e->aof.fd = p[1];
  int shortWrites = 0;
  auto attempt = [&](int budget) {
    e->aof.buf = pending;
    e->aof.last_write_status = define::C_OK;
    e->aof.unwritten = e->aof.torn = false;
    e->aof.last_write_err = {};
    int used = 0;
    const bool completed = velk::testing::CompletesWith(budget, [&] {
      flushAppendOnlyFile(*e, true);
      used = budget - velk::testing::AllocationsLeft();
    });
    if (drainPipe(p[0]) > 0) {
      shortWrites++;
      EXPECT_TRUE(completed);
      EXPECT_EQ(e->aof.last_write_status, define::C_ERR);
      EXPECT_TRUE(e->aof.unwritten);
      EXPECT_TRUE(e->aof.torn);
      EXPECT_FALSE((e->aof.last_write_err).ok());
      EXPECT_EQ(e->aof.buf, pending);
    }
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
  EXPECT_GT(shortWrites, 1);
  e->aof.fd = -1;
  e->aof.buf.clear();
  ::close(p[0]);
  ::close(p[1]);
}

// The file switched on: its first rewrite runs on the record stream, up to
// the point where the task has reported and the completion is due.
struct AofRewriteRun : AofEngine {
  KeyspaceHooks savedHooks;
  void SetUp() override {
    AofEngine::SetUp();
    conf::PublishConf(cf);
    savedHooks = GetKeyspaceHooks();
    InstallPersistServices();
    BioInit();
    init_BgsaveG(*e);
  }
  void TearDown() override {
    if (e->aof.state != AOF_OFF) stopAppendOnly(*e, false);
    stopRewrite(*e);
    e->bgsave.reset();
    e->haveBgsaveG = false;
    BioKillThreads();
    GetKeyspaceHooks() = savedHooks;
    AofEngine::TearDown();
  }
  void SwitchOnUntilReported() {
    e->aof.rewrite_retry_at = 0;
    e->aof.lastbgrewrite_status = define::C_OK;
    e->aof.rewrite_scheduled = false;
    ASSERT_EQ(startAppendOnly(*e), 0);
    UntilReported();
  }
  // The running rewrite fed its records until its task has reported.
  void UntilReported() {
    ASSERT_EQ(e->aof.child_pid, AOFCHILDPID);
    for (int i = 0; i < 20000 && e->aof.rewrite_done.load() == 0; i++) {
      sendBgsaveData(*e);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(e->aof.rewrite_done.load(), 1);
  }
  // Base files in the directory the manifest does not list (as its base,
  // or as history the next rewrite removes).
  std::vector<std::string> UnlistedBases() {
    std::vector<std::string> names, out;
    util::ListDir(e->aof.dirname, &names);
    for (const std::string& path : names) {
      const std::string n = path.substr(path.rfind('/') + 1);
      const aofManifest* am = e->aof.manifest;
      bool listed = am && am->base_aof_info && am->base_aof_info->file_name == n;
      for (const aofInfo& h : am ? am->history_aof_list : std::list<aofInfo>{}) listed = listed || h.file_name == n;
      if ((n.find(".base.") != std::string::npos || n.starts_with("temp-rewriteaof")) && !listed) out.push_back(n);
    }
    return out;
  }
  // The manifest file agrees with the one in memory, and every file it
  // lists is there: a restart loads the set the server writes to.
  void ExpectManifestOnDiskAsInMemory() {
    std::ifstream f(e->aof.dirname + e->aof.filename + ".manifest");
    std::stringstream text;
    text << f.rdbuf();
    aofManifest disk;
    std::string reason;
    ASSERT_TRUE(aofParseManifest(text.str(), &disk, &reason)) << reason;
    const aofManifest* mem = e->aof.manifest;
    ASSERT_TRUE(mem && mem->base_aof_info && disk.base_aof_info);
    EXPECT_EQ(disk.base_aof_info->file_name, mem->base_aof_info->file_name);
    ASSERT_EQ(disk.incr_aof_list.size(), mem->incr_aof_list.size());
    EXPECT_EQ(disk.incr_aof_list.back().file_name, mem->incr_aof_list.back().file_name);
    std::vector<std::string> listed{disk.base_aof_info->file_name};
    for (const aofInfo& ai : disk.incr_aof_list) listed.push_back(ai.file_name);
    for (const std::string& n : listed)
      EXPECT_TRUE(util::PathExists(e->aof.dirname + n)) << n << " is listed but gone";
  }
};

// The completion of a rewrite meeting a failed allocation at each point in
// turn: the file is switched on with the new base installed, or the rewrite
// failed and is scheduled again after the pause; no base is left unlisted,
// and the manifest on disk names what the one in memory does.
TEST_F(AofRewriteRun, CompletionInstallsOrFailsWhicheverAllocationFails) {
  for (int i = 0; i < 20; i++) Run({"SET", "k" + std::to_string(i), "v"});
  int failed = 0;
  auto attempt = [&](int budget) {
    SwitchOnUntilReported();
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      backgroundRewriteDoneHandler(*e, 0, 0);
      used = budget - velk::testing::AllocationsLeft();
    });
    EXPECT_EQ(e->aof.child_pid, -1);
    EXPECT_FALSE(e->aof.rewrite);
    if (e->aof.state == AOF_ON) {
      EXPECT_EQ(e->aof.lastbgrewrite_status, define::C_OK);
    } else {
      failed++;
      EXPECT_EQ(e->aof.state, AOF_WAIT_REWRITE);
      EXPECT_EQ(e->aof.lastbgrewrite_status, define::C_ERR);
      EXPECT_GT(e->aof.rewrite_retry_at, 0);
      EXPECT_TRUE(e->aof.rewrite_scheduled);
    }
    EXPECT_EQ(UnlistedBases(), std::vector<std::string>{});
    ExpectManifestOnDiskAsInMemory();
    EXPECT_TRUE(stopAppendOnly(*e, false));
    return used;
  };
  // A first completion installs the first base: every later one, counted
  // and swept alike, has a base to retire.
  attempt(1 << 30);
  failed = 0;
  int installed = 0;
  const int used = velk::testing::ForEveryAllocationCount([&](int budget) {
    const int n = attempt(budget);
    installed += budget < n ? 0 : 1;
    return n;
  });
  EXPECT_GT(failed, 0);
  EXPECT_GT(used, 0);
  EXPECT_GT(installed, 1) << "the sweep never reached the install's end";
  // History files left by a failed removal go with the next completion.
  attempt(1 << 30);
  EXPECT_TRUE(e->aof.manifest->history_aof_list.empty());
}

// A record of the rewrite that cannot be made for want of memory: the
// rewrite stops as failed, tried again after the pause.
TEST_F(AofRewriteRun, ProducerOutOfMemoryFailsTheRewrite) {
  for (int i = 0; i < 20; i++) Run({"SET", "k" + std::to_string(i), "v"});
  e->aof.rewrite_retry_at = 0;
  ASSERT_EQ(startAppendOnly(*e), 0);
  ASSERT_EQ(e->aof.child_pid, AOFCHILDPID);
  EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { sendBgsaveData(*e); }));
  EXPECT_EQ(e->aof.child_pid, -1);
  EXPECT_EQ(e->aof.state, AOF_WAIT_REWRITE);
  EXPECT_EQ(e->aof.lastbgrewrite_status, define::C_ERR);
  EXPECT_GT(e->aof.rewrite_retry_at, e->unixtime.load());
  EXPECT_TRUE(e->aof.rewrite_scheduled);
}

// A write whose change the append-only buffer could not take for want of
// memory is in the file only once a rewrite cut after it is installed:
// its reply, and the replies of the writes after it, wait until then.
// Whichever allocation of the request fails, a write answered is in the
// file.
TEST_F(AofRewriteRun, AWriteIsAnsweredOnceItsChangeIsInTheFileWhicheverAllocationFails) {
  SwitchOnUntilReported();
  backgroundRewriteDoneHandler(*e, 0, 0);
  ASSERT_EQ(e->aof.state, AOF_ON);
  FeedOn();
  upcalls_detail::table.AofChangeLost = AofChangeLost;
  upcalls_detail::table.ReplicaChangeLost = ReplicaChangeLost;
  int peer = -1, otherPeer = -1;
  Client* w = NewTestClient(&peer);
  Client* other = NewTestClient(&otherPeer);
  auto received = [](int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, size_t(n));
    return out;
  };
  // The end of a pass: the buffer written, the replies let out.
  auto endPass = [&] {
    flushAppendOnlyFile(*e, false);
    ReleaseWrittenReplies(*e);
    handleClientsWithPendingWrites(*e);
  };
  auto request = [](Client* to, const std::vector<std::string>& words) {
    const std::string bytes = testing::Encode(words);
    QueryBuf& qb = *to->querybuf;
    qb.MakeRoomFor(bytes.size());
    std::memcpy(qb.data + qb.len, bytes.data(), bytes.size());
    qb.len += bytes.size();
  };
  int lost = 0;
  auto attempt = [&](int budget) {
    const std::string value = "v" + std::to_string(budget);
    std::string().swap(e->aof.buf);  // adding to it allocates
    request(w, {"SET", "k", value});
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      processInputBuffer(w);
      used = budget - velk::testing::AllocationsLeft();
    });
    const bool fed = e->aof.buf.find(value) != std::string::npos;
    const bool applied = Run({"GET", "k"}) == "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    endPass();
    std::string got = received(peer);
    if (applied && !fed) {
      lost++;
      EXPECT_EQ(got, "") << "answered before its change reached the file";
      request(other, {"SET", "after", value});
      processInputBuffer(other);
      endPass();
      EXPECT_EQ(received(otherPeer), "") << "a write after it was answered first";
      EXPECT_EQ(rewriteAppendOnlyFileBackground(*e), 0);
      UntilReported();
      backgroundRewriteDoneHandler(*e, 0, 0);
      endPass();
      got = received(peer);
      EXPECT_EQ(received(otherPeer), "+OK\r\n");
    }
    if (applied) {
      EXPECT_EQ(got, "+OK\r\n") << budget;
    }
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
  EXPECT_GT(lost, 0) << "no allocation of the buffer failed";
}

// The propagated form of a relative expiry: its absolute time sits in the
// window of the command's run.
struct AbsCase {
  std::vector<std::string> cmd;
  std::string head;  // bytes before the time
  int64_t ttlMs;
  std::string tail;  // bytes after the time
};

TEST_F(AofEngine, RelativeExpiriesGoOutAbsolute) {
  FeedOn();
  Run({"SET", "g", "v"});
  Run({"SET", "r", "v"});
  std::string dump = Run({"DUMP", "r"});
  std::string payload = dump.substr(dump.find("\r\n") + 2);
  payload.resize(payload.size() - 2);
  auto bulk = [](const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; };
  const std::vector<AbsCase> cases = {
      {{"EXPIRE", "g", "100"}, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\ng\r\n", 100000, ""},
      {{"PEXPIRE", "g", "5000"}, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\ng\r\n", 5000, ""},
      {{"SET", "k", "v", "EX", "10"}, "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$4\r\nPXAT\r\n", 10000, ""},
      {{"set", "k", "v", "px", "700", "NX"}, "", 0, ""},  // NX refused: nothing
      {{"SET", "k", "v", "PX", "700", "XX"},
       "*6\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$4\r\nPXAT\r\n", 700, "$2\r\nXX\r\n"},
      {{"SETEX", "k", "20", "w"}, "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nw\r\n$4\r\nPXAT\r\n", 20000, ""},
      {{"PSETEX", "k", "900", "w"}, "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nw\r\n$4\r\nPXAT\r\n", 900, ""},
      {{"GETEX", "k", "PX", "3000"}, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n", 3000, ""},
      {{"RESTORE", "q", "4000", payload}, "*5\r\n$7\r\nRESTORE\r\n$1\r\nq\r\n", 4000, bulk(payload) + bulk("ABSTTL")},
  };
  for (const auto& tc : cases) {
    e->aof.buf.clear();
    int64_t before = util::MsTime();
    Run(tc.cmd);
    int64_t after = util::MsTime();
    const std::string& out = e->aof.buf;
    if (tc.head.empty()) {
      EXPECT_EQ(out, "") << tc.cmd[0];
      continue;
    }
    ASSERT_EQ(out.compare(0, tc.head.size(), tc.head), 0) << tc.cmd[0] << ": " << out;
    std::string rest = out.substr(tc.head.size());
    size_t nl = rest.find("\r\n");
    ASSERT_NE(nl, std::string::npos);
    size_t len = std::stoul(rest.substr(1, nl - 1));
    int64_t ms = std::stoll(rest.substr(nl + 2, len));
    EXPECT_GE(ms, before + tc.ttlMs) << tc.cmd[0];
    EXPECT_LE(ms, after + tc.ttlMs) << tc.cmd[0];
    EXPECT_EQ(rest.substr(nl + 2 + len + 2), tc.tail) << tc.cmd[0];
  }
}

// The command form of single keys.
struct RewriteForm : AofEngine {
  std::string Form(const std::string& key) {
    rio r = NewRioWithBuffer();
    const DataEntry* v = Db()->lookupKeyRead(key);
    EXPECT_TRUE(v);
    if (!v) return {};
    EXPECT_TRUE(rewriteKeyCommands(r, key, v, Db()->getExpire(key)));
    return r.buffer->ptr;
  }
  // Array headers in order.
  static std::vector<std::string> Headers(const std::string& text, const std::string& cmd) {
    std::vector<std::string> out;
    std::string needle = "$" + std::to_string(cmd.size()) + "\r\n" + cmd + "\r\n";
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      size_t star = text.rfind('*', at);
      out.push_back(text.substr(star, text.find("\r\n", star) - star));
    }
    return out;
  }
};

TEST_F(RewriteForm, CollectionsSplitIntoCommandsOf64) {
  std::vector<std::string> push = {"RPUSH", "l"};
  for (int i = 0; i < 130; i++) push.push_back("e" + std::to_string(i));
  Run(push);
  EXPECT_EQ(Headers(Form("l"), "RPUSH"), (std::vector<std::string>{"*66", "*66", "*4"}));
  std::vector<std::string> hset = {"HSET", "h"};
  for (int i = 0; i < 65; i++) {
    hset.push_back("f" + std::to_string(i));
    hset.push_back("v");
  }
  Run(hset);
  EXPECT_EQ(Headers(Form("h"), "HMSET"), (std::vector<std::string>{"*130", "*4"}));
  Run({"ZADD", "z", "1.5", "a", "2", "b"});
  EXPECT_EQ(Form("z"), "*6\r\n$4\r\nZADD\r\n$1\r\nz\r\n$3\r\n1.5\r\n$1\r\na\r\n$1\r\n2\r\n$1\r\nb\r\n");
  Run({"SADD", "s", "7"});
  EXPECT_EQ(Form("s"), "*3\r\n$4\r\nSADD\r\n$1\r\ns\r\n$1\r\n7\r\n");
}

TEST_F(RewriteForm, StringsAndExpiry) {
  Run({"SET", "n", "12345"});
  Run({"PEXPIREAT", "n", "99999999999999"});
  EXPECT_EQ(Form("n"),
            "*3\r\n$3\r\nSET\r\n$1\r\nn\r\n$5\r\n12345\r\n"
            "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nn\r\n$14\r\n99999999999999\r\n");
  Run({"PFADD", "p", "a", "b"});
  std::string form = Form("p");
  EXPECT_NE(form.find("HYLL"), std::string::npos);
}

TEST_F(RewriteForm, Streams) {
  Run({"XADD", "x", "5-1", "f", "v"});
  Run({"XDEL", "x", "5-1"});
  EXPECT_EQ(Form("x"),
            "*7\r\n$4\r\nXADD\r\n$1\r\nx\r\n$6\r\nMAXLEN\r\n$1\r\n0\r\n$3\r\n5-1\r\n$1\r\nx\r\n$1\r\ny\r\n"
            "*3\r\n$6\r\nXSETID\r\n$1\r\nx\r\n$3\r\n5-1\r\n");
  // One that never held an entry: XADD refuses 0-0.
  Run({"XGROUP", "CREATE", "e", "g", "$", "MKSTREAM"});
  EXPECT_EQ(Form("e").substr(0, 95),
            "*7\r\n$4\r\nXADD\r\n$1\r\ne\r\n$6\r\nMAXLEN\r\n$1\r\n0\r\n$3\r\n0-1\r\n$1\r\nx\r\n$1\r\ny\r\n"
            "*3\r\n$6\r\nXSETID\r\n$1\r\ne\r\n$3\r\n0-0\r\n");
  Run({"XADD", "y", "2-0", "a", "1"});
  Run({"XGROUP", "CREATE", "y", "g", "0"});
  Run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "y", ">"});
  Run({"XADD", "y", "3-0", "a", "2"});
  Run({"XGROUP", "SETID", "y", "g", "3-0"});
  std::string form = Form("y");
  EXPECT_NE(form.find("*5\r\n$4\r\nXADD\r\n$1\r\ny\r\n$3\r\n2-0\r\n$1\r\na\r\n$1\r\n1\r\n"), std::string::npos);
  EXPECT_NE(form.find("*5\r\n$6\r\nXGROUP\r\n$6\r\nCREATE\r\n$1\r\ny\r\n$1\r\ng\r\n$3\r\n3-0\r\n"), std::string::npos);
  EXPECT_NE(form.find("*12\r\n$6\r\nXCLAIM\r\n$1\r\ny\r\n$1\r\ng\r\n$1\r\nc\r\n$1\r\n0\r\n$3\r\n2-0\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velk::engine

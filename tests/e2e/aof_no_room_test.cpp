// Append-only writes that meet a full disk or a file-size limit: the set on
// disk always loads, every write answered OK reaches the file once the disk
// allows, and a shutdown that would lose some is refused until then. A
// write whose bytes wait in the buffer is not answered until they are in
// the file: whatever ends the server meanwhile, every write it answered OK
// is there after the restart, and reads and INFO are answered all along.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/aof_dir_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

enum class FullBy { FileSizeLimit, FullDisk };
enum class StopBy { Shutdown, ShutdownSave, Sigterm };

struct NoRoomCase {
  const char* name;
  FullBy full;
  bool loadTruncated;  // the setting while the server runs
  StopBy stop;
};

void PrintTo(const NoRoomCase& k, std::ostream* os) { *os << k.name; }

// Step i: a string write on even steps, a counter step on odd ones, so a
// write lost and a write applied twice both show.
std::string stepValue(int i) { return std::string(300, char('a' + i % 26)) + std::to_string(i); }

std::vector<std::string> stepCommand(int i) {
  if (i % 2) return {"INCR", "c"};
  return {"SET", "w:" + std::to_string(i), stepValue(i)};
}

bool answeredOk(const Reply& r) { return (r.type == '+' && r.str == "OK") || r.type == ':'; }

enum class Answer { Ok, Refused, Held };

// The server refuses writes (or is gone): the disk said no.
bool writesFail(RespClient& watch) {
  Reply r = watch.Cmd({"INFO", "persistence"});
  return !r.ok() || InfoField(r.str, "aof_last_write_status") == "err";
}

// The next reply of `c`: Held when none comes while the server refuses
// writes. The refusal is seen after the pass that met the disk wrote what
// it answered, so an answer sent with it is there by then.
Answer nextAnswer(RespClient& c, RespClient& watch, Reply* got = nullptr) {
  c.timeoutMs = 50;
  for (;;) {
    Reply r = c.Read();
    if (!r.ok() && writesFail(watch)) {
      c.timeoutMs = 20;
      r = c.Read();
      if (!r.ok()) return Answer::Held;
    }
    if (!r.ok()) continue;
    if (got) *got = r;
    if (answeredOk(r)) return Answer::Ok;
    EXPECT_TRUE(Has(r.str, "MISCONF")) << Show(r);
    return Answer::Refused;
  }
}

// Runs steps until one is refused or held; the number answered OK, and
// whether the next one waits for the disk.
int stepUntilRefused(RespClient& c, RespClient& watch, bool* held) {
  for (int i = 0; i < 20000; i++) {
    EXPECT_TRUE(c.Send(stepCommand(i)));
    Answer a = nextAnswer(c, watch);
    if (a == Answer::Ok) continue;
    *held = a == Answer::Held;
    return i;
  }
  ADD_FAILURE() << "no write was refused";
  return 0;
}

// Every one of the first `applied` steps holds, and none twice.
void expectSteps(RespClient& c, int applied) {
  for (int i = 0; i < applied; i += 2)
    ASSERT_EQ(Show(c.Cmd({"GET", "w:" + std::to_string(i)})), "\"" + stepValue(i) + "\"") << i;
  EXPECT_EQ(Show(c.Cmd({"GET", "c"})), "\"" + std::to_string(applied / 2) + "\"");
}

// A data directory that fills up: a 1 MiB file system of its own, or a
// file-size limit on the server.
struct NoRoomDir : AofDirTest {
  bool mounted = false;
  std::string filler = data + "/filler";

  void TearDown() override {
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
    AofDirTest::TearDown();
  }
  // A 1 MiB file system under the data directory.
  bool mountSmall() {
    mounted = ::mount("none", data.c_str(), "tmpfs", 0, "size=1m") == 0;
    return mounted;
  }
  // Leaves about `room` bytes free on the data directory's file system.
  void fillDisk(size_t room) {
    struct statvfs fs;
    ASSERT_EQ(::statvfs(data.c_str(), &fs), 0);
    const size_t avail = size_t(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(avail, room);
    WriteFile(filler, std::string(avail - room, 'f'));
  }
  void makeFull(const ServerProcess& s, FullBy full) {
    if (full == FullBy::FullDisk) return fillDisk(48 << 10);
    rlimit cap{64 << 10, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &cap, nullptr), 0);
  }
  void freeSpace(const ServerProcess& s, FullBy full) {
    if (full == FullBy::FullDisk) {
      ASSERT_EQ(::unlink(filler.c_str()), 0);
      return;
    }
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &none, nullptr), 0);
  }
};

struct AofNoRoom : NoRoomDir, ::testing::WithParamInterface<NoRoomCase> {
  // Asks the server to stop the way the case does.
  void askToStop(ServerProcess& s, RespClient& c) {
    switch (GetParam().stop) {
      case StopBy::Shutdown: c.Send({"SHUTDOWN"}); break;
      case StopBy::ShutdownSave: c.Send({"SHUTDOWN", "SAVE"}); break;
      case StopBy::Sigterm: ASSERT_TRUE(s.Signal(SIGTERM)); break;
    }
  }
  // A copy of the set as it stands loads with the default settings.
  void expectCopyLoads(int acked) {
    const std::string copy = MakeTempDir();
    ASSERT_EQ(system(("cp -r '" + adir + "' '" + copy + "/appendonlydir'").c_str()), 0);
    ServerProcess s;
    const bool up = s.Start(AofYaml(), {{"RDB_DIR", copy}});
    (void)!system(("rm -rf '" + copy + "'").c_str());
    ASSERT_TRUE(up) << s.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    EXPECT_LE(std::stoi(Show(c.Cmd({"DBSIZE"}))), acked);
  }
};

TEST_P(AofNoRoom, NothingAnsweredOkIsLost) {
  const NoRoomCase& k = GetParam();
  if (k.full == FullBy::FullDisk && !mountSmall()) GTEST_SKIP() << "no small file system can be mounted here";
  ServerProcess s;
  const std::string truncated = k.loadTruncated ? "yes" : "no";
  ASSERT_TRUE(s.Start(AofYaml("  AofLoadTruncated: \"" + truncated + "\"\n"), env())) << s.Stdout();
  makeFull(s, k.full);
  RespClient c, admin;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(admin.Connect("127.0.0.1", s.port));
  bool held = false;
  int acked = stepUntilRefused(c, admin, &held);
  ASSERT_GT(acked, 0);
  // The step whose bytes could not be written ran, unanswered.
  EXPECT_TRUE(held) << "the write the disk refused was answered";
  EXPECT_TRUE(Has(s.Stdout(), "Error writing to the AOF file")) << s.Stdout();
  expectCopyLoads(acked);

  // Neither a rewrite, nor switching the file off, nor a shutdown goes
  // ahead while the buffer waits.
  EXPECT_TRUE(admin.Cmd({"BGREWRITEAOF"}).isError());
  EXPECT_TRUE(admin.Cmd({"CONFIG", "SET", "appendonly", "no"}).isError());
  EXPECT_EQ(Show(admin.Cmd({"CONFIG", "GET", "appendonly"})), "[\"AppendOnly\", \"yes\"]");
  askToStop(s, admin);
  if (k.stop == StopBy::Sigterm) {
    ASSERT_TRUE(s.WaitForOutput("can't exit")) << s.Stdout();
  } else {
    EXPECT_TRUE(admin.Read().isError());
  }
  // It serves on, every step that ran in memory.
  expectSteps(admin, held ? acked + 1 : acked);

  freeSpace(s, k.full);
  // Once the disk allows, the held step is answered.
  if (held) {
    c.timeoutMs = kWaitMs;
    Reply r = c.Read();
    ASSERT_TRUE(answeredOk(r)) << Show(r);
    acked++;
  }
  // A second signal exits at once: it goes once the loop has written what
  // it held, which it does on its own when the disk allows.
  if (k.stop == StopBy::Sigterm) {
    ASSERT_TRUE(Eventually([&] { return InfoField(admin, "aof_last_write_status") == "ok"; })) << s.Stdout();
  }
  askToStop(s, admin);
  ASSERT_TRUE(s.Wait(kWaitMs)) << s.Stdout();
  EXPECT_EQ(s.result.status, 0) << s.Stdout();

  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(), env())) << again.Stdout();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", again.port));
  expectSteps(d, acked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AofNoRoom,
    ::testing::Values(NoRoomCase{"FileSizeLimitShutdown", FullBy::FileSizeLimit, false, StopBy::Shutdown},
                      NoRoomCase{"FileSizeLimitTruncatedSigterm", FullBy::FileSizeLimit, true, StopBy::Sigterm},
                      NoRoomCase{"FullDiskShutdownSave", FullBy::FullDisk, false, StopBy::ShutdownSave},
                      NoRoomCase{"FullDiskTruncatedShutdown", FullBy::FullDisk, true, StopBy::Shutdown}),
    [](const ::testing::TestParamInfo<NoRoomCase>& i) { return std::string(i.param.name); });

// Under everysec a write put off behind a sync still running is answered
// only once it is in the file: the writer's reply, and the reply of a
// waiter its push served.
struct AofPutOff : AofDirTest {};

TEST_F(AofPutOff, AWriteBehindASlowSyncIsAnsweredOnceWritten) {
  ServerProcess s;
  ASSERT_TRUE(s.Start(AofYaml(), env({{"VELK_TEST_AOF_FSYNC_DELAY_US", "500000"}}))) << s.Stdout();
  RespClient waiter, pusher, watch;
  for (RespClient* c : {&waiter, &pusher, &watch}) ASSERT_TRUE(c->Connect("127.0.0.1", s.port));
  ASSERT_TRUE(waiter.Send({"BLPOP", "q", "0"}));
  // A sync is running: writes meanwhile wait in the buffer.
  ASSERT_TRUE(Eventually([&] {
    watch.Cmd({"SET", "tick", "x"});
    return InfoField(watch, "aof_pending_bio_fsync") == "1";
  })) << s.Stdout();
  ASSERT_TRUE(pusher.Send({"LPUSH", "q", "pushed"}));
  ASSERT_TRUE(pusher.Send({"SET", "after", "x"}));
  const std::string incr = adir + "apendonly.1.incr.aof";
  const std::vector<std::pair<RespClient*, std::string>> answers = {
      {&pusher, "pushed"}, {&pusher, "$5\r\nafter\r\n"}, {&waiter, "$4\r\nLPOP\r\n$1\r\nq\r\n"}};
  for (const auto& [c, bytes] : answers) {
    Reply r = c->Read();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(Has(ReadFile(incr), bytes)) << "answered before the file held it: " << Show(r);
  }
}

// The server ends while answers wait for the disk: by a kill, SHUTDOWN
// NOSAVE or a second SIGTERM (or, under always, on its own at the failed
// write). Under everysec and no a run meets the full disk twice: the
// writers of the first phase get their held answers once room is made, the
// others are held when the server ends. The writers of a phase are one
// client writing one at a time, or four pipelining.
enum class EndBy { Kill, ShutdownNoSave, SecondSigterm, OwnExit };

struct EndCase {
  const char* name;
  FullBy full;
  const char* fsync;
  std::vector<bool> pipelined;  // per phase
  EndBy end;
};

void PrintTo(const EndCase& k, std::ostream* os) { *os << k.name; }

std::string valueOf(const std::string& key) { return key + std::string(300, '.'); }

// A writer: its connection, the keys it sent in order, how many of them
// were answered OK, and whether it has stopped (refused or held).
struct Writer {
  RespClient c;
  std::vector<std::string> sent;
  size_t answered = 0;
  bool stopped = false, held = false;
};

struct AofNoRoomEnd : NoRoomDir, ::testing::WithParamInterface<EndCase> {
  std::vector<std::unique_ptr<Writer>> writers;
  rlimit cap{0, RLIM_INFINITY};

  // The disk fills again a little further on.
  void fillAgain(const ServerProcess& s) {
    if (GetParam().full == FullBy::FullDisk) return fillDisk(48 << 10);
    cap.rlim_cur += 64 << 10;
    ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &cap, nullptr), 0);
  }
  // The writers of a phase: `n` new connections.
  size_t connectWriters(const ServerProcess& s, int n) {
    const size_t from = writers.size();
    for (int i = 0; i < n; i++) {
      writers.push_back(std::make_unique<Writer>());
      EXPECT_TRUE(writers.back()->c.Connect("127.0.0.1", s.port));
    }
    return from;
  }
  // Each writer from `from` on sends `batch` SETs of keys of its own, then
  // every answer is read in turn, until every one is refused or held.
  void writeUntilStopped(RespClient& watch, size_t from, int batch) {
    for (int round = 0; round < 1000; round++) {
      bool any = false;
      for (size_t w = from; w < writers.size(); w++) {
        Writer& wr = *writers[w];
        if (wr.stopped) continue;
        any = true;
        std::string wire;
        for (int j = 0; j < batch; j++) {
          wr.sent.push_back("k" + std::to_string(w) + ":" + std::to_string(wr.sent.size()));
          wire += EncodeCommand({"SET", wr.sent.back(), valueOf(wr.sent.back())});
        }
        ASSERT_TRUE(wr.c.SendRaw(wire));
      }
      if (!any) return;
      for (size_t w = from; w < writers.size(); w++) {
        Writer& wr = *writers[w];
        while (!wr.stopped && wr.answered < wr.sent.size()) {
          Answer a = nextAnswer(wr.c, watch);
          if (a == Answer::Ok) wr.answered++;
          wr.stopped = a != Answer::Ok;
          wr.held = a == Answer::Held;
        }
      }
    }
    ADD_FAILURE() << "the writes were never refused";
  }
  // Room is made: the held writes are answered OK, each in its turn.
  void expectHeldAnswered(size_t from) {
    for (size_t w = from; w < writers.size(); w++) {
      Writer& wr = *writers[w];
      wr.c.timeoutMs = kWaitMs;
      for (bool more = wr.held; more && wr.answered < wr.sent.size();) {
        Reply r = wr.c.Read();
        more = answeredOk(r);
        if (more) {
          wr.answered++;
        } else {
          EXPECT_TRUE(Has(r.str, "MISCONF")) << Show(r);
        }
      }
    }
  }
  // Answers that came after all once the server ended (none should): they
  // count as answered.
  void takeLateAnswers() {
    for (auto& wp : writers) {
      Writer& wr = *wp;
      wr.c.timeoutMs = 200;
      while (wr.held && wr.answered < wr.sent.size()) {
        Reply r = wr.c.Read();
        if (!answeredOk(r)) break;
        ADD_FAILURE() << "an answer left while its write waited for the disk: " << wr.sent[wr.answered];
        wr.answered++;
      }
    }
  }
  // While writes wait for the disk, reads, admin commands and INFO are
  // answered whatever fsync policy is asked for; always is refused.
  void expectServedWhileHeld(const ServerProcess& s) {
    RespClient fresh;
    ASSERT_TRUE(fresh.Connect("127.0.0.1", s.port));
    fresh.timeoutMs = 2000;
    const std::string& key = writers[0]->sent[0];
    for (const char* mode : {"no", "everysec", "always"}) {
      SCOPED_TRACE(mode);
      Reply r = fresh.Cmd({"CONFIG", "SET", "appendfsync", mode});
      if (std::string(mode) == "always") {
        EXPECT_TRUE(r.isError() && Has(r.str, "appendfsync")) << Show(r);
      } else {
        EXPECT_EQ(Show(r), "OK");
      }
      // PING is refused like a write, but answered.
      EXPECT_TRUE(Has(Show(fresh.Cmd({"PING"})), "MISCONF"));
      EXPECT_EQ(Show(fresh.Cmd({"GET", key})), "\"" + valueOf(key) + "\"");
      EXPECT_EQ(InfoField(fresh.Cmd({"INFO", "persistence"}).str, "aof_last_write_status"), "err");
    }
    EXPECT_EQ(Show(fresh.Cmd({"CONFIG", "SET", "appendfsync", GetParam().fsync})), "OK");
  }
  void end(ServerProcess& s) {
    switch (GetParam().end) {
      case EndBy::Kill: ASSERT_TRUE(s.Signal(SIGKILL)); break;
      case EndBy::ShutdownNoSave: {
        RespClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
        c.Send({"SHUTDOWN", "NOSAVE"});
        break;
      }
      case EndBy::SecondSigterm:
        ASSERT_TRUE(s.Signal(SIGTERM));
        ASSERT_TRUE(s.WaitForOutput("can't exit")) << s.Stdout();
        ASSERT_TRUE(s.Signal(SIGTERM));
        break;
      case EndBy::OwnExit:
        // Under always a write that cannot reach the file ends the process.
        break;
    }
    ASSERT_TRUE(s.Wait(kWaitMs)) << s.Stdout();
    const int status[] = {128 + SIGKILL, 0, 0, 1};
    EXPECT_EQ(s.result.status, status[int(GetParam().end)]) << s.Stdout();
  }
  // After a restart every write answered OK holds its value.
  void expectAnsweredThere(ServerProcess& again) {
    RespClient d;
    ASSERT_TRUE(d.Connect("127.0.0.1", again.port));
    size_t acked = 0, sent = 0;
    for (auto& wp : writers) {
      std::vector<std::vector<std::string>> gets;
      for (size_t i = 0; i < wp->answered; i++) gets.push_back({"GET", wp->sent[i]});
      std::vector<Reply> got = d.Pipeline(gets);
      for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(Show(got[i]), "\"" + valueOf(wp->sent[i]) + "\"") << "answered OK, then lost: " << wp->sent[i];
      }
      acked += wp->answered;
      sent += wp->sent.size();
    }
    EXPECT_GT(acked, 0u);
    const size_t keys = std::stoul(Show(d.Cmd({"DBSIZE"})));
    EXPECT_GE(keys, acked);
    EXPECT_LE(keys, sent);
  }
};

TEST_P(AofNoRoomEnd, EveryWriteAnsweredOkIsThereAfterTheRestart) {
  const EndCase& k = GetParam();
  if (k.full == FullBy::FullDisk && !mountSmall()) GTEST_SKIP() << "no small file system can be mounted here";
  ServerProcess s;
  ASSERT_TRUE(s.Start(AofYaml("  AppendFSync: \"" + std::string(k.fsync) + "\"\n"), env())) << s.Stdout();
  RespClient watch;
  ASSERT_TRUE(watch.Connect("127.0.0.1", s.port));
  size_t from = 0;
  for (size_t phase = 0; phase < k.pipelined.size(); phase++) {
    if (phase > 0) {
      freeSpace(s, k.full);
      expectHeldAnswered(from);
      ASSERT_TRUE(Eventually([&] { return !writesFail(watch); })) << s.Stdout();
    }
    fillAgain(s);
    from = connectWriters(s, k.pipelined[phase] ? 4 : 1);
    writeUntilStopped(watch, from, k.pipelined[phase] ? 24 : 1);
  }
  if (k.end != EndBy::OwnExit) expectServedWhileHeld(s);
  end(s);
  takeLateAnswers();

  if (k.full == FullBy::FullDisk) {
    ASSERT_EQ(::unlink(filler.c_str()), 0);
  }
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(), env())) << again.Stdout();
  expectAnsweredThere(again);
}

// Every policy meets each full disk, one client and pipelined clients, and
// each way to end the server.
INSTANTIATE_TEST_SUITE_P(
    Cases, AofNoRoomEnd,
    ::testing::Values(EndCase{"FullDiskEverysecKill", FullBy::FullDisk, "everysec", {true, false}, EndBy::Kill},
                      EndCase{"FullDiskNoSigterm", FullBy::FullDisk, "no", {false, true}, EndBy::SecondSigterm},
                      EndCase{"FileSizeEverysecNoSave", FullBy::FileSizeLimit, "everysec", {false, true},
                              EndBy::ShutdownNoSave},
                      EndCase{"FileSizeNoKill", FullBy::FileSizeLimit, "no", {true, false}, EndBy::Kill},
                      EndCase{"FullDiskAlwaysPipelined", FullBy::FullDisk, "always", {true}, EndBy::OwnExit},
                      EndCase{"FileSizeAlwaysOne", FullBy::FileSizeLimit, "always", {false}, EndBy::OwnExit}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velk::test

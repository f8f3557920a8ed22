// Append-only writes that meet a full disk or a file-size limit: the set on
// disk always loads, every write answered OK reaches the file once the disk
// allows, and a shutdown that would lose some is refused until then.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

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

// Runs steps until one is refused; the number answered OK.
int stepUntilRefused(RespClient& c) {
  for (int i = 0; i < 20000; i++) {
    Reply r = c.Cmd(stepCommand(i));
    if (answeredOk(r)) continue;
    EXPECT_TRUE(Has(r.str, "MISCONF")) << Show(r);
    return i;
  }
  ADD_FAILURE() << "no write was refused";
  return 0;
}

// Every one of the first `acked` steps holds, and none twice.
void expectSteps(RespClient& c, int acked) {
  for (int i = 0; i < acked; i += 2)
    ASSERT_EQ(Show(c.Cmd({"GET", "w:" + std::to_string(i)})), "\"" + stepValue(i) + "\"") << i;
  EXPECT_EQ(Show(c.Cmd({"GET", "c"})), "\"" + std::to_string(acked / 2) + "\"");
}

struct AofNoRoom : AofDirTest, ::testing::WithParamInterface<NoRoomCase> {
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
  void makeFull(const ServerProcess& s) {
    if (GetParam().full == FullBy::FullDisk) return fillDisk(48 << 10);
    rlimit cap{64 << 10, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &cap, nullptr), 0);
  }
  void freeSpace(const ServerProcess& s) {
    if (GetParam().full == FullBy::FullDisk) {
      ASSERT_EQ(::unlink(filler.c_str()), 0);
      return;
    }
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &none, nullptr), 0);
  }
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
  makeFull(s);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  const int acked = stepUntilRefused(c);
  ASSERT_GT(acked, 0);
  EXPECT_TRUE(Has(s.Stdout(), "Error writing to the AOF file")) << s.Stdout();
  expectCopyLoads(acked);

  // Neither a rewrite, nor switching the file off, nor a shutdown goes
  // ahead while the buffer waits.
  EXPECT_TRUE(c.Cmd({"BGREWRITEAOF"}).isError());
  EXPECT_TRUE(c.Cmd({"CONFIG", "SET", "appendonly", "no"}).isError());
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "GET", "appendonly"})), "[\"AppendOnly\", \"yes\"]");
  askToStop(s, c);
  if (k.stop == StopBy::Sigterm) {
    ASSERT_TRUE(s.WaitForOutput("can't exit")) << s.Stdout();
  } else {
    EXPECT_TRUE(c.Read().isError());
  }
  // It serves on, every answered write in memory.
  expectSteps(c, acked);

  freeSpace(s);
  // A second signal exits at once: it goes once the loop has written what
  // it held, which it does on its own when the disk allows.
  if (k.stop == StopBy::Sigterm) {
    ASSERT_TRUE(Eventually([&] { return InfoField(c, "aof_last_write_status") == "ok"; })) << s.Stdout();
  }
  askToStop(s, c);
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

}  // namespace
}  // namespace velk::test

// The owning types of the failure vocabulary: each undoes on every way out
// of its scope, and only there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "support/server.h"
#include "util/fd.h"
#include "util/joined_thread.h"
#include "util/scope.h"
#include "util/tempfile.h"

namespace velk::util {
namespace {

namespace fs = std::filesystem;

// open() hands out the lowest free number, so a closed descriptor's number may come back with the
// next open. Each check therefore has to run before anything else is opened, or a reused number
// would read as still open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(FdTest, ClosesOnScopeResetAndMoveOnto) {
  int a = openNull();
  { Fd f(a); }
  EXPECT_FALSE(isOpen(a)) << "scope end";

  int b = openNull(), c = openNull();
  Fd f(b);
  // reset closes the descriptor held so far, then f owns c.
  f.reset(c);
  EXPECT_FALSE(isOpen(b)) << "reset";
  EXPECT_EQ(f.get(), c);

  int d = openNull();
  Fd g(d);
  // Ownership of c passes to g and leaves f empty, so c is closed once, by g at the end of the
  // test.
  g = std::move(f);
  EXPECT_FALSE(isOpen(d)) << "moved onto";
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(g.get(), c);
  EXPECT_TRUE(isOpen(c));
}

TEST(FdTest, ReleaseHandsOverAndCloseReportsItsError) {
  int a = openNull();
  {
    Fd f(a);
    EXPECT_EQ(f.release(), a);
    EXPECT_FALSE(f.valid());
  }
  EXPECT_TRUE(isOpen(a)) << "released, not closed";

  Fd ok(a);
  EXPECT_TRUE(ok.Close().ok());
  EXPECT_FALSE(isOpen(a));
  EXPECT_FALSE(ok.valid());
  EXPECT_TRUE(ok.Close().ok()) << "nothing held, nothing to fail";

  // A descriptor closed behind the owner's back: close fails with EBADF.
  int b = openNull();
  Fd gone(b);
  ::close(b);
  // Nothing may be opened between the raw close and this call: the number could be handed out
  // again, and the close would then succeed.
  Error err = gone.Close();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.code, EBADF);
}

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = velk::test::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir); }
  // Creates the file with the single byte "x", which lets a test recognise the content after a
  // rename, and returns its full path.
  std::string file(const char* name) {
    std::string p = dir + "/" + name;
    velk::test::WriteFile(p, "x");
    return p;
  }
  std::string dir;
};

TEST_F(TempFileTest, UnlinksUnlessKeptOrRenamed) {
  const std::string dropped = file("dropped"), kept = file("kept"), moved = file("moved");
  {
    TempFile a(dropped), b(kept), c(moved);
    b.Keep();
    // A successful rename ends ownership, so the destructor of c has nothing to unlink and the
    // final file survives the block.
    EXPECT_TRUE(c.RenameTo(dir + "/final").ok());
    EXPECT_FALSE(c.owned());
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(velk::test::ReadFile(dir + "/final"), "x");
}

TEST_F(TempFileTest, FailedRenameStillOwnsAndMoveCarriesTheFile) {
  const std::string p = file("tmp");
  TempFile outer;
  {
    TempFile t(p);
    // The target's parent directory does not exist, so the rename fails with ENOENT and the source
    // stays where it was, still to be cleaned up by t.
    Error err = t.RenameTo(dir + "/no/such/dir/final");
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.code, ENOENT);
    EXPECT_TRUE(t.owned());
    outer = std::move(t);
  }
  EXPECT_TRUE(fs::exists(p)) << "moved out before its scope ended";
  // The new file is created before the assignment, which unlinks p and leaves outer owning
  // "other".
  outer = TempFile(file("other"));
  EXPECT_FALSE(fs::exists(p)) << "moved onto: the old file goes";
  outer.Remove();
  EXPECT_FALSE(fs::exists(dir + "/other"));
}

TEST(ScopeExitTest, RunsOnReturnAndThrowUnlessDismissed) {
  int undone = 0;
  auto work = [&](bool fail, bool succeed) {
    ScopeExit undo([&]() noexcept { undone++; });
    // The throw comes before Dismiss, so the guard is still armed while the stack unwinds.
    if (fail) throw std::runtime_error("failed");
    if (succeed) undo.Dismiss();
  };
  work(false, false);
  EXPECT_EQ(undone, 1) << "plain return";
  EXPECT_THROW(work(true, false), std::runtime_error);
  EXPECT_EQ(undone, 2) << "exception";
  work(false, true);
  EXPECT_EQ(undone, 2) << "dismissed";
}

TEST(JoinedThreadTest, ScopeEndAndRestartWaitForTheThread) {
  // Atomic because other threads increment it. It is declared before both JoinedThread objects and
  // so outlives the threads that hold it by reference.
  std::atomic<int> done{0};
  {
    JoinedThread t([&] { done++; });
    EXPECT_TRUE(t.running());
  }
  EXPECT_EQ(done.load(), 1) << "joined at scope end";

  JoinedThread t;
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.Start([&] { done++; }).ok());
  EXPECT_TRUE(t.Start([&] { done++; }).ok());
  EXPECT_EQ(done.load(), 2) << "the first joined before the second started";
  t.Join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(t.running());
}

}  // namespace
}  // namespace velk::util

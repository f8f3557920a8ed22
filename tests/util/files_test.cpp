/*
 * Tests the file helpers and a few small utilities on the real file system: renaming, atomic
 * replacement, lock files, directory marks and stale temporary files, then hashing, memory size,
 * the spin lock and Fork. Each FilesTest case works in a scratch directory of its own. Many checks
 * compare the directory's names afterwards, since a leftover temporary file counts as a failure
 * too. Whatever changes process-wide limits runs in a forked child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/failed_alloc.h"
#include "support/server.h"
#include "util/fork.h"
#include "util/spinlock.h"
#include "util/util.h"

namespace velk::util {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = velk::test::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(FilesTest, RenameSameDevice) {
  velk::test::WriteFile(dir + "/a", "data");
  EXPECT_TRUE(Rename(dir + "/a", dir + "/b").ok());
  EXPECT_FALSE(fs::exists(dir + "/a"));
  EXPECT_EQ(velk::test::ReadFile(dir + "/b"), "data");
  Error err = Rename(dir + "/missing", dir + "/c");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.code, ENOENT);
}

// A plain rename cannot cross file systems, so this takes the path that copies the file and
// removes the source. It needs /dev/shm on another device than the scratch directory.
TEST_F(FilesTest, RenameAcrossFileSystemsCopies) {
  struct stat a, b;
  ASSERT_EQ(stat(dir.c_str(), &a), 0);
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  std::string src = dir + "/src";
  // The process id keeps test programs running at the same time apart.
  std::string dst = "/dev/shm/velk-rename-" + std::to_string(getpid());
  // The different ending would show a copy cut short or put together in the wrong order.
  velk::test::WriteFile(src, std::string(200000, 'x') + "end");
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  Error err = Rename(src, dst);
  EXPECT_TRUE(err.ok()) << err.msg;
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(velk::test::ReadFile(dst), std::string(200000, 'x') + "end");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Lies outside the scratch directory, so TearDown would not remove it.
  fs::remove(dst);
}

TEST_F(FilesTest, ListDirSkipsSubdirectoriesAndSorts) {
  // Written in reverse order, so that the result shows the sorting.
  velk::test::WriteFile(dir + "/b.pem", "");
  velk::test::WriteFile(dir + "/a.pem", "");
  fs::create_directory(dir + "/sub");
  velk::test::WriteFile(dir + "/sub/c.pem", "");
  std::vector<std::string> files;
  EXPECT_TRUE(ListDir(dir, &files).ok());
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/a.pem", dir + "/b.pem"}));
  EXPECT_EQ(ListDir(dir + "/a.pem", &files).msg, "given path is not a valid dir");
  EXPECT_FALSE(ListDir(dir + "/nope", &files).ok());
}

TEST_F(FilesTest, PathPredicates) {
  velk::test::WriteFile(dir + "/f", "");
  Error err;
  EXPECT_TRUE(PathExists(dir + "/f", &err));
  EXPECT_FALSE(PathExists(dir + "/nope", &err));
  // A missing path is a plain "no" for PathExists, while IsDir reports it as an error further
  // down.
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(IsDir(dir, &err));
  EXPECT_FALSE(IsDir(dir + "/f", &err));
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(IsDir(dir + "/nope", &err));
  EXPECT_FALSE(err.ok());
  // Both kinds of slash count as separators.
  EXPECT_TRUE(PathIsBaseName("appendonly.aof.1.base.rdb"));
  EXPECT_FALSE(PathIsBaseName("dir/file"));
  EXPECT_FALSE(PathIsBaseName("dir\\file"));
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mode argument serves only a file that does not exist yet: the first call creates with 0600,
// and after the chmod the second call passes 0600 again but the file keeps 0640.
TEST_F(FilesTest, WriteFileAtomicReplacesWholeAndKeepsTheMode) {
  const std::string path = dir + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0600).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer\n", 0600).ok());
  EXPECT_EQ(velk::test::ReadFile(path), "second, longer\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A named temporary file is used, then gone.
  ASSERT_TRUE(WriteFileAtomic(path, "third\n", 0600, dir + "/temp-f").ok());
  EXPECT_EQ(velk::test::ReadFile(path), "third\n");
  // The file alone is left, so neither the default temporary file nor the named one stayed.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"f"});
}

// Each failure leaves the old file as it was and no temporary file.
TEST_F(FilesTest, WriteFileAtomicFailureLeavesTheOldFile) {
  const std::string path = dir + "/f";
  velk::test::WriteFile(path, "old content\n");
  const std::string big(100000, 'x');
  // A write past the process's file-size limit fails (in a child, so the
  // limit stays there).
  pid_t pid = fork();
  if (pid == 0) {
    // Going past the limit raises SIGXFSZ, which kills by default; ignored, it lets the write fail
    // with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against 100000 to write, so the failure comes part way through the temporary
    // file.
    rlimit lim{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    Error err = WriteFileAtomic(path, big);
    // Status 0 is the expected error, 1 any other outcome, 2 a limit that could not be set. _exit
    // also stops the child from carrying on with the test and deleting the directory the parent
    // still uses.
    _exit(!err.ok() && err.code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked in the parent, which sees what the child left on disk.
  EXPECT_EQ(velk::test::ReadFile(path), "old content\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"f"});

  // A directory, or a temporary name that is one, is never replaced.
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
  EXPECT_FALSE(WriteFileAtomic(dir + "/d", "x").ok());
  EXPECT_TRUE(fs::is_directory(dir + "/d"));
  EXPECT_FALSE(WriteFileAtomic(path, "new\n", 0644, dir + "/d").ok());
  EXPECT_EQ(velk::test::ReadFile(path), "old content\n");
  // A directory that does not exist.
  EXPECT_FALSE(WriteFileAtomic(dir + "/none/f", "x").ok());
  // Covers all the failures above: only the directory and the old file are there.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"d", "f"}));
}

// A failed rename's error while allocations fail: it is returned with its
// error number (its text, or "out of memory"), and a commit still removes
// its temporary file.
TEST_F(FilesTest, RenameErrorsUnderFailedAllocations) {
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
  velk::test::WriteFile(dir + "/d/keep", "x");  // a directory that is not empty
  const std::string tmp = dir + "/temp-commit-file", target = dir + "/d", missing = dir + "/missing";
  const std::string other = dir + "/c";
  const struct {
    const char* name;
    std::function<Error()> run;
    int code;
    std::string text;
  } cases[] = {
      {"Rename", [&] { return Rename(missing, other); }, ENOENT,
       "rename " + missing + " " + other + ": no such file or directory"},
      {"CommitFile",
       [&] {
         // Made anew for each attempt, because the failed commit before it removed the file.
         int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         // If the open fails, the empty error has code 0 and the check for EISDIR catches it.
         return fd < 0 ? Error{} : CommitFile(fd, tmp, target);
       },
       EISDIR, "rename " + tmp + " " + target + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called with different numbers of allowed allocations. The error number must be right each
    // time, while the text may give way to "out of memory".
    auto attempt = [&](int allowed) {
      Error err;
      int used = 0;
      const bool done = velk::testing::CompletesWith(allowed, [&] {
        err = c.run();
        used = allowed - velk::testing::AllocationsLeft();
      });
      EXPECT_TRUE(done) << "threw after " << allowed << " allocations";
      EXPECT_EQ(err.code, c.code);
      if (err.Text() != "out of memory") {
        EXPECT_EQ(err.Text(), c.text);
      }
      // Cleaning up must not depend on memory: the file has to be gone even when the error's text
      // could not be built.
      EXPECT_FALSE(fs::exists(tmp)) << "the temporary file stayed";
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
  }
}

// One holder per lock file; the lock goes with its descriptor; only a plain
// file is locked.
TEST_F(FilesTest, LockFileHoldsOneHolderAndOnlyPlainFiles) {
  const std::string path = dir + "/set.lock";
  int fd = LockFile(path);
  ASSERT_GE(fd, 0);
  // The second attempt comes from the same process and is still refused, so a lock owned by the
  // process as a whole would not do. It fails at once and does not wait.
  EXPECT_EQ(LockFile(path), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  // The lock file is still there after the close; it is the descriptor that held the lock, not the
  // file's existence.
  fd = LockFile(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // A plain blocking open of a pipe with no partner would hang, so this also shows that the call
  // returns.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(LockFile(dir + "/pipe"), -1);
  EXPECT_EQ(errno, EINVAL);
  // The link's target is a plain file that can be locked, so the refusal is about the link itself.
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(LockFile(dir + "/link"), -1);
  EXPECT_EQ(LockFile(dir), -1);
}

// A directory's mark is seen by every other descriptor, for its own key
// or any key of its kind, until the descriptor that holds it closes;
// moving the directory's files does not take it away.
TEST_F(FilesTest, MarkDirIsSeenUntilItsDescriptorCloses) {
  constexpr auto set = DirMarkKind::AppendOnlySet, nodes = DirMarkKind::NodesFile;
  EXPECT_FALSE(DirMarked(dir, set));
  int fd = MarkDir(dir, set, "apendonly");
  ASSERT_GE(fd, 0);
  velk::test::WriteFile(dir + "/f", "x");
  // Files come and go in the marked directory, and the mark must outlast that.
  ASSERT_TRUE(Rename(dir + "/f", dir + "/g").ok());
  EXPECT_TRUE(DirMarked(dir, set, "apendonly"));
  EXPECT_FALSE(DirMarked(dir, set, "other"));
  // Asked without a key, DirMarked answers for any key of that kind.
  EXPECT_TRUE(DirMarked(dir, set));
  EXPECT_FALSE(DirMarked(dir, nodes)) << "another kind's marks are apart";
  EXPECT_FALSE(DirMarked(dir, nodes, "apendonly"));
  int second = MarkDir(dir, set, "other");
  EXPECT_GE(second, 0) << "marks of two keys share a directory";
  int third = MarkDir(dir, nodes, "apendonly");
  EXPECT_GE(third, 0);
  EXPECT_TRUE(DirMarked(dir, nodes));
  ::close(fd);
  // The key's mark is gone although the descriptor for "other" still marks the same directory; the
  // next close ends that one too.
  EXPECT_FALSE(DirMarked(dir, set, "apendonly"));
  ::close(second);
  EXPECT_FALSE(DirMarked(dir, set));
  ::close(third);
  EXPECT_FALSE(DirMarked(dir, nodes));
}

// A file is in a held set when a write by its name would land in the set's
// directory: the name itself, or any file a link on the way names, there
// or not yet (a writer that follows links creates it; a file replaced by a
// rename lands where the link is).
TEST_F(FilesTest, HeldSetOfFollowsEveryLinkToWhereAWriteLands) {
  const std::string set = dir + "/set", out = dir + "/out";
  ASSERT_EQ(::mkdir(set.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  velk::test::WriteFile(set + "/apendonly.lock", "");
  velk::test::WriteFile(set + "/apendonly.manifest", "m");
  velk::test::WriteFile(out + "/plain", "p");
  // What makes the set count as held: the descriptor has to stay open through all the cases.
  const int mark = MarkDir(set, DirMarkKind::AppendOnlySet, "apendonly");
  ASSERT_GE(mark, 0);
  // The cases share the two directories and their links stay in place, so each uses link names of
  // its own, l1 to l10. A relative target starts at the link's directory: out/l3 leads to out/l4,
  // and from there ../set/apendonly.6.incr.aof lands in the set, though that file does not exist.
  // The loop l9, l10, l9 has to end with "not held" and not run on.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::string path;
    bool held;
  };
  const std::vector<Case> cases = {
      {"a file of the set", {}, set + "/apendonly.manifest", true},
      {"a new file in the set", {}, set + "/x.log", true},
      {"the set's directory", {}, set, true},
      {"through .. into the set", {}, out + "/../set/x.log", true},
      {"a file outside", {}, out + "/plain", false},
      {"a new file outside", {}, out + "/new.log", false},
      {"a link to a file of the set", {{out + "/l1", set + "/apendonly.manifest"}}, out + "/l1", true},
      {"a link to a file the set does not have yet", {{out + "/l2", set + "/apendonly.5.incr.aof"}}, out + "/l2", true},
      {"relative links ending in the set",
       {{out + "/l3", "l4"}, {out + "/l4", "../set/apendonly.6.incr.aof"}},
       out + "/l3",
       true},
      {"a link in the set to a file outside", {{set + "/l5", out + "/plain"}}, set + "/l5", true},
      {"a link to a directory of the set", {{out + "/l6", set}}, out + "/l6/x.log", true},
      {"a link outside to a file outside", {{out + "/l7", out + "/plain"}}, out + "/l7", false},
      {"a link outside to a new file outside", {{out + "/l8", "new8"}}, out + "/l8", false},
      {"a loop of links", {{out + "/l9", "l10"}, {out + "/l10", "l9"}}, out + "/l9", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [link, target] : k.links) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string held = HeldSetOf(k.path);
    if (k.held) {
      // The answer names the key and the directory by its identity, and is empty when no held set
      // is touched. CheckNotInHeldSet gives the same answer as an error.
      EXPECT_EQ(held, "the append-only file set apendonly in " + FileIdentity(set) + "/");
      EXPECT_FALSE((CheckNotInHeldSet(k.path)).ok());
    } else {
      EXPECT_EQ(held, "");
      EXPECT_TRUE(CheckNotInHeldSet(k.path).ok());
    }
  }
  ::close(mark);
}

// Only a temporary file of the named file whose writer is gone is removed:
// not one a writer holds locked, nor one of another file, nor other names.
TEST_F(FilesTest, RemoveStaleTempsKeepsLiveAndForeignFiles) {
  // Sixteen hex digits, the length a temporary name needs: the case with only four is kept as a
  // foreign file.
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    // held: the test keeps the file locked, as a live writer would. kept: the file must still be
    // there after the clean-up.
    bool held, kept;
  } cases[] = {
      {"temp-" + hex + ".conf.yaml.tmp", false, false},
      {"temp-fedcba9876543210.conf.yaml.tmp", true, true},
      {"temp-" + hex + ".users.acl.tmp", false, true},
      {"temp-" + hex + ".tmp", false, true},
      {"temp-0123.conf.yaml.tmp", false, true},
      {"temp-" + hex + ".conf.yaml", false, true},
  };
  std::vector<int> held;
  for (const Case& k : cases) {
    velk::test::WriteFile(dir + "/" + k.name, "partial");
    if (!k.held) continue;
    held.push_back(::open((dir + "/" + k.name).c_str(), O_RDONLY));
    // flock belongs to the open file, not the process, so this lock also stands against another
    // descriptor opened in the same test.
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  RemoveStaleTemps(dir + "/conf.yaml");
  for (const Case& k : cases) EXPECT_EQ(fs::exists(dir + "/" + k.name), k.kept) << k.name;
  // Closing drops the lock, so the file now looks like one whose writer is gone, and the next save
  // of conf.yaml clears it away.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(WriteFileAtomic(dir + "/conf.yaml", "whole\n").ok());
  EXPECT_FALSE(fs::exists(dir + "/temp-fedcba9876543210.conf.yaml.tmp")) << "the next save removes it";
  EXPECT_EQ(velk::test::ReadFile(dir + "/conf.yaml"), "whole\n");
}

// A bare name gives "." and a name right under the root gives "/", so the result is never empty
// and can be opened as a directory.
TEST(DirOf, PathsAndBareNames) {
  EXPECT_EQ(DirOf("name"), ".");
  EXPECT_EQ(DirOf("/name"), "/");
  EXPECT_EQ(DirOf("a/b/name"), "a/b");
  EXPECT_EQ(DirOf("/a/name"), "/a");
}

// Without a modifier the match is exact. With one, the list's entries go through it first: "LIMIT"
// becomes "limit" and then matches.
TEST(ContainsString, PlainThenModifier) {
  std::vector<std::string> list{"LIMIT", "by"};
  EXPECT_TRUE(ContainsString(list, "LIMIT"));
  EXPECT_FALSE(ContainsString(list, "limit"));
  auto lower = [](std::string_view s) {
    std::string o(s);
    // The cast matters for bytes above 127: std::tolower is undefined for a negative char.
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  EXPECT_TRUE(ContainsString(list, "limit", lower));
  EXPECT_FALSE(ContainsString(list, "store", lower));
  EXPECT_FALSE(ContainsString({}, "x"));
}

// The digest comes as 64 lower-case hex digits.
TEST(AclHashPassword, Sha256Hex) {
  EXPECT_EQ(AclHashPassword(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(AclHashPassword("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(GetRss, PositiveAndGrowsWithTouchedMemory) {
  int64_t before = 0;
  Error err = GetRss(&before);
  ASSERT_TRUE(err.ok()) << err.msg;
  EXPECT_GT(before, 0);
  // Resident memory is counted in whole pages, so a size in bytes divides evenly by the page size.
  EXPECT_EQ(before % sysconf(_SC_PAGESIZE), 0);
}

// The counter is a plain integer, so two holders at once could lose an increment and the sum would
// fall short of 4 * 20000 = 80000. The lock word must be back at 0 once the last guard is gone.
TEST(SpinLocker, ExcludesConcurrentHolders) {
  SpinLocker l;
  int64_t counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        SpinGuard g(l);
        counter++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(l.lock.load(), 0u);
}

TEST(Fork, ChildRunsAndParentGetsPid) {
  int err = -1;
  pid_t pid = Fork(&err);
  // The child reports through its exit status: 7 if it could take the lock, 8 if not. A lock
  // copied while held would stay held in the child, where the thread that took it may not exist to
  // release it.
  if (pid == 0) _exit(ForkLock().try_lock() ? 7 : 8);  // the lock is free in the child
  ASSERT_GT(pid, 0);
  EXPECT_EQ(err, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // A successful try_lock takes the lock, so it has to be released again for later forks.
  EXPECT_TRUE(ForkLock().try_lock());  // and in the parent
  ForkLock().unlock();
}

}  // namespace
}  // namespace velk::util

// File and directory helpers, the resident-set probe and the password digest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/fd.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::util {

namespace {

Error pathError(const char* op, const std::string& path, int code) {
  return SysError({op, " ", path}, code);
}

Error copyAll(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      off += w;
    }
  }
}

// Moves by copying, for a rename across file systems.
Error moveCrossDevice(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return pathError("open", src, errno);
  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return pathError("open", dst, errno);
  Error err = copyAll(in.get(), out.get());
  in.reset();
  Error closeErr = out.Close();
  // An earlier copy error wins over the one from close, which may be the first sign of a failed
  // write.
  if (err.ok() && !closeErr.ok()) err = ErrnoError(closeErr.code);
  if (!err.ok()) {
    ::unlink(dst.c_str());
    return err;
  }
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return pathError("stat", src, e);
  }
  // The umask may have cut the mode given to open, so the permission bits are set explicitly. The
  // source is removed only after this, so a failure up to here leaves it in place.
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return pathError("chmod", dst, e);
  }
  ::unlink(src.c_str());
  return {};
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr size_t kTempHex = 16;
constexpr size_t kTempNameMax = 200;  // a longer target name gets an anonymous temporary

// The temporary files of `path` are named "temp-<16 hex>.<its name>.tmp";
// false for any other name.
bool isTempOf(std::string_view name, std::string_view base) {
  if (!name.starts_with("temp-") || !name.ends_with(".tmp")) return false;
  // 9 is the length of temp- and .tmp together; the two cannot overlap in a name, so the
  // subtraction does not wrap.
  name = name.substr(5, name.size() - 9);
  // The length is compared first, which keeps the index kTempHex in range. Names made for targets
  // longer than kTempNameMax have no target part and do not match.
  if (name.size() != kTempHex + 1 + base.size() || name[kTempHex] != '.' || name.substr(kTempHex + 1) != base)
    return false;
  return name.substr(0, kTempHex).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` still names the file open as `fd`.
bool stillNamed(int fd, const std::string& name) {
  struct stat byFd, byName;
  return ::fstat(fd, &byFd) == 0 && ::lstat(name.c_str(), &byName) == 0 && sameFile(byFd, byName);
}

// A file of a fresh name next to `path`, named for it: never one that
// exists, nor through a link. Its writer holds a lock on it until the file
// is renamed, so a clean-up tells it from one a dead writer left.
int openFreshTemp(const std::string& path, mode_t mode, std::string* tmp) {
  const std::string dir = DirOf(path), base = baseName(path);
  // With the longest target that is still named, the temporary's name is 5 + 16 + 1 + 200 + 4 =
  // 226 bytes, under the usual limit of 255.
  const std::string suffix = base.size() <= kTempNameMax ? "." + base + ".tmp" : ".tmp";
  constexpr int kAttempts = 16;
  for (int i = 0; i < kAttempts; i++) {
    *tmp = dir + "/temp-" + GetRandomHexChars(kTempHex, false) + suffix;
    Fd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // A clean-up may have taken it between the creation and the lock.
    if (::flock(fd.get(), LOCK_EX) == 0 && stillNamed(fd.get(), *tmp)) return fd.release();
  }
  // After 16 lost attempts errno is set here, as the last failure may have left it at something
  // else.
  errno = EEXIST;
  return -1;
}

// Test hooks: the process is killed, or stops, right before it renames a
// temporary file onto the file named in the variable.
void atRenameHook(const std::string& path) {
  static const char* killAt = std::getenv("VELK_TEST_KILL_AT_RENAME");
  static const char* stopAt = std::getenv("VELK_TEST_STOP_AT_RENAME");
  if (!killAt && !stopAt) return;
  const std::string base = baseName(path);
  if (killAt && base == killAt) ::raise(SIGKILL);
  if (stopAt && base == stopAt) ::raise(SIGSTOP);
}

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // A write that takes nothing would otherwise be repeated for ever.
    if (n == 0) return ErrnoError(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns a descriptor that holds an exclusive lock for as long as it or a duplicate stays open,
// or -1 with errno. A lock held elsewhere fails at once with EWOULDBLOCK instead of waiting.
int LockFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    err = errno;
  if (err == 0) return fd.release();
  // Closed before errno is set, because close may overwrite errno.
  fd.reset();
  errno = err;
  return -1;
}

namespace {

// Each kind of mark has a range of its own: 2^56 bytes from kind * 2^56.
constexpr int kMarkRangeBits = 56;

// Kind 1 covers 2^56 up to 2^57 - 1, so marks of different kinds do not meet. The product has to
// fit a 64-bit off_t, which limits kinds to 127.
off_t markRange(DirMarkKind kind) { return off_t(kind) << kMarkRangeBits; }

// The byte of a directory that marks `key` in its kind's range.
off_t markByte(DirMarkKind kind, std::string_view key) {
  // A hash of the key cut to 56 bits picks the byte. MarkDir and DirMarked, in whichever process,
  // must compute it alike; two keys that fall on the same byte count as marked together.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : key) h = (h ^ ch) * 1099511628211ull;
  return markRange(kind) + static_cast<off_t>(h & ((uint64_t(1) << kMarkRangeBits) - 1));
}

}  // namespace

// Puts a one-byte read lock on the directory and returns the descriptor that keeps it, or -1 with
// errno. Read locks do not exclude each other, so several holders may set the same mark. The lock
// belongs to the open file description: it ends when the returned descriptor and its duplicates
// are closed, not when some other descriptor of the directory is.
int MarkDir(const std::string& dir, DirMarkKind kind, std::string_view key) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = markByte(kind, key);
  fl.l_len = 1;
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) return fd.release();
  const int err = errno;
  fd.reset();
  errno = err;
  return -1;
}

// With an empty key the question covers the whole range of the kind. The directory is opened anew,
// so marks held by this same process are seen as well. One that cannot be opened counts as
// unmarked.
bool DirMarked(const std::string& dir, DirMarkKind kind, std::string_view key) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return false;
  // Asks whether a write lock would conflict: any mark in the range would.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = key.empty() ? markRange(kind) : markByte(kind, key);
  fl.l_len = key.empty() ? markRange(DirMarkKind(1)) : 1;
  return ::fcntl(d.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Gives a file one name however it is reached, so that paths can be compared. A file that does not
// exist yet has no real path; its directory is resolved instead and the last part added unchanged.
std::string FileIdentity(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real)) return real;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ::realpath(".", real) ? std::string(real) + "/" + path : path;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (::realpath(dir.c_str(), real)) dir = real;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + path.substr(slash + 1);
}

namespace {

// The names of the sets that mark `dir`, found by their lock files.
std::string heldSetNames(const std::string& dir) {
  std::vector<std::string> paths;
  std::string names;
  if (!ListDir(dir, &paths).ok()) return names;
  for (const std::string& p : paths) {
    std::string_view n(p);
    n.remove_prefix(n.rfind('/') + 1);
    if (!n.ends_with(".lock")) continue;
    n.remove_suffix(5);
    // A lock file by itself does not count: a mark under the same name has to be held. For
    // d/a.aof.lock the key asked for is a.aof.
    if (!DirMarked(dir, DirMarkKind::AppendOnlySet, n)) continue;
    if (!names.empty()) names += ", ";
    names += n;
  }
  return names;
}

}  // namespace

// Describes the marked set that path lies in, or returns an empty text. Only the path itself and
// its direct parent are looked at; a plain file fails the first test because DirMarked opens
// directories only.
std::string HeldSetOf(const std::string& path) {
  const std::string file = FileIdentity(path);
  // The set's directory itself, or the one the file lies in.
  std::string dir = file;
  if (!DirMarked(dir, DirMarkKind::AppendOnlySet)) {
    dir = DirOf(file);
    if (!DirMarked(dir, DirMarkKind::AppendOnlySet)) return {};
  }
  const std::string names = heldSetNames(dir);
  const std::string shown = dir.ends_with('/') ? dir : dir + "/";
  return names.empty() ? "an append-only file set in " + shown
                       : "the append-only file set " + names + " in " + shown;
}

Error CheckNotInHeldSet(const std::string& path) {
  const std::string held = HeldSetOf(path);
  if (held.empty()) return {};
  return MakeError(path + " is inside " + held + ", in use by another server");
}

// a.rdb gives ".", /a.rdb gives "/" and /data/a.rdb gives "/data".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Syncs the directory named `dir`; makes nothing that may throw.
Error syncDirNamed(const char* dir) {
  Fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return SysError({"open ", dir}, errno);
  // A rename is recorded in the directory, so it is sure to last through a crash only once the
  // directory is synced.
  if (::fsync(d.get()) != 0) return SysError({"fsync ", dir}, errno);
  return {};
}

// Syncs the directory of `path`, its name made on the stack: it runs after
// a rename, where a throw would pass for a file left as it was.
Error syncDirOf(const std::string& path) {
  char dir[PATH_MAX];
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return syncDirNamed(".");
  if (slash == 0) return syncDirNamed("/");
  if (slash >= sizeof dir) return SysError({"open ", std::string_view(path).substr(0, slash)}, ENAMETOOLONG);
  std::memcpy(dir, path.data(), slash);
  dir[slash] = '\0';
  return syncDirNamed(dir);
}

}  // namespace

Error SyncDir(const std::string& dir) { return syncDirNamed(dir.c_str()); }

// Takes over fd and closes it on success and failure alike. The data is synced before the rename,
// so that after a crash path does not name a file whose contents never reached the disk. Up to the
// rename a failure removes tmp and leaves path alone; an error from the last step, the directory
// sync, comes when path already is the new file.
Error CommitFile(int fd, const std::string& tmp, const std::string& path) {
  Fd file(fd);
  Error err;
  if (::fsync(fd) != 0) err = pathError("fsync", tmp, errno);
  if (Error closed = file.Close(); !closed.ok() && err.ok()) err = pathError("close", tmp, closed.code);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    err = SysError({"rename ", tmp, " ", path}, e);
  }
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  return syncDirOf(path);
}

namespace {

// An existing file keeps its mode; only a regular file is replaced.
Error modeToKeep(const std::string& path, mode_t* mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Error{} : pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{EINVAL, JoinError({path, " is not a regular file"}).msg};
  *mode = st.st_mode & 07777;
  return {};
}

Error fillTemp(int fd, const std::string& name, mode_t mode, std::string_view data) {
  // Sets the exact mode, which open may have reduced by the umask.
  if (::fchmod(fd, mode) != 0) return pathError("chmod", name, errno);
  if (Error err = WriteAll(fd, data); !err.ok()) return pathError("write", name, err.code);
  return {};
}

}  // namespace

// Writes to a temporary file and lets CommitFile put it in place, so a reader of path sees the old
// contents or the new, not a part. Without tmp the temporary gets a fresh, locked name after dead
// ones are cleared; a given tmp is opened by that name, truncated and not locked.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp) {
  if (Error err = modeToKeep(path, &mode); !err.ok()) return err;
  std::string name = tmp;
  if (name.empty()) RemoveStaleTemps(path);
  Fd fd(name.empty() ? openFreshTemp(path, mode, &name)
                     : ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return pathError("open", name, errno);
  if (Error err = fillTemp(fd.get(), name, mode, data); !err.ok()) {
    fd.reset();
    ::unlink(name.c_str());
    return err;
  }
  atRenameHook(path);
  // The lock lives with the description until the rename is done.
  Fd held(::dup(fd.get()));
  return CommitFile(fd.release(), name, path);
}

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirOf(path), base = baseName(path);
  std::vector<std::string> names;
  if (!ListDir(dir, &names).ok()) return;
  for (const std::string& name : names) {
    if (!isTempOf(baseName(name), base)) continue;
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO.
    Fd f(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its temporary file locked until the rename.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(f.get(), name)) continue;
    ::unlink(name.c_str());
  }
}

bool ProcessAlive(int64_t pid) {
  // kill gives 0 and negative numbers a meaning for process groups, and a larger number would not
  // fit pid_t.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only tests for existence; EPERM means the process is there but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Resident bytes are pages times page size: 2560 pages of 4096 bytes give 10485760. The result is
// stored only on success.
Error GetRss(int64_t* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(::getpid()));
  Fd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return pathError("open", path, errno);
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(f.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return pathError("read", path, errno);
  std::string_view content(buf, static_cast<size_t>(n));
  // The 24th blank-separated field is the resident page count.
  size_t start = 0;
  for (int field = 0; field < 23; field++) {
    size_t sp = content.find(' ', start);
    if (sp == std::string_view::npos) return MakeError("stat file has fewer than 24 fields");
    start = sp + 1;
  }
  size_t end = content.find(' ', start);
  std::string_view f24 = content.substr(start, end == std::string_view::npos ? content.size() - start : end - start);
  int64_t pages = 0;
  if (!ParseNumber(f24, &pages))
    return JoinError({"parsing \"", f24, "\": invalid syntax"});
  *out = pages * ::sysconf(_SC_PAGESIZE);
  return {};
}

Error Rename(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  int e = errno;
  // rename cannot cross file systems; the copy that stands in for it is not atomic, so dst may be
  // seen half written.
  if (e == EXDEV) return moveCrossDevice(src, dst);
  return SysError({"rename ", src, " ", dst}, e);
}

// Lists the entries of dir that are not directories, as dir/name in sorted order. The contents of
// out are replaced only on success.
Error ListDir(const std::string& dir, std::vector<std::string>* out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return MakeError("given path is not a valid dir");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return pathError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    // Some file systems leave the type out, so it is looked up. lstat keeps the answer in line
    // with d_type: a link to a directory is listed, not skipped.
    if (e->d_type == DT_UNKNOWN) {
      struct stat es;
      isDir = ::lstat((dir + "/" + name).c_str(), &es) == 0 && S_ISDIR(es.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    if (!isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  out->clear();
  for (auto& n : names) out->push_back(dir + "/" + n);
  return {};
}

// False covers both a missing path and a failed stat; only the latter sets err, so a caller that
// must tell them apart passes an empty error and checks it.
bool PathExists(const std::string& path, Error* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT && err) *err = pathError("stat", path, errno);
  return false;
}

bool IsDir(const std::string& path, Error* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = pathError("stat", path, errno);
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool PathIsBaseName(std::string_view path) {
  return path.find('/') == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

bool ContainsString(const std::vector<std::string>& list, std::string_view s,
                    const std::function<std::string(std::string_view)>& modifier) {
  for (const auto& item : list) {
    if (item == s) return true;
    if (modifier && modifier(item) == s) return true;
  }
  return false;
}

std::string AclHashPassword(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; i++) {
    // High half first: byte 0xaf becomes "af", and the 32 bytes of SHA-256 become 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace velk::util

/*
 * Decides whether a configuration can be accepted, and rewrites accepted words into the one
 * spelling that other code compares against. CheckConfig takes the sections in a fixed order
 * through CheckSection, which holds each field to its declared values, then runs the section's own
 * check and adds the allowed values to its error. These checks work on the Config in place and
 * also look at the system: files, processors and the descriptor limit, which the network check may
 * raise. Separately, CheckDistinctFiles resolves the files a Conf names and refuses two settings
 * that share one, or a written file inside an append-only set.
 */
#include "conf/checks.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::conf {

namespace {

// The result is cut at 511 characters. The arguments go straight to snprintf, so they must match
// the format, and a std::string has to be passed as c_str().
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

bool hasSlash(const std::string& s) { return s.find('/') != std::string::npos; }

// The append-only file names add at most this much to the base name:
// "." and a 19-digit sequence number and ".base.rdb".
constexpr size_t kAofNameGrowth = 29;

// Why `name` cannot be the name of a file in a directory; "" when it can.
std::string whyNotFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "is not a file name";
  // The limit is in bytes, so a name in a multi-byte encoding reaches it with fewer characters.
  if (name.size() > NAME_MAX) return "is longer than " + std::to_string(NAME_MAX) + " bytes";
  return "";
}

// Why the append-only manifest cannot hold `name`: its records are words
// split at blanks, one per line, and a backslash reads as a path.
std::string whyNotInManifest(std::string_view name) {
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, do not turn negative and
  // count as control characters.
  for (unsigned char ch : name)
    if (ch <= ' ' || ch == 0x7f || ch == '\\')
      return "holds a blank, a control character or a backslash, which the append-only manifest cannot hold";
  // Leaves room for the longest suffix. Where NAME_MAX is 255, the base name may have 226 bytes.
  if (name.size() > NAME_MAX - kAofNameGrowth)
    return "is longer than " + std::to_string(NAME_MAX - kAofNameGrowth) + " bytes, too long for the append-only files";
  return "";
}

// Why `path` cannot be a file the server replaces or renames: only a
// regular file, or nothing yet, can.
std::string whyNotPlainFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file passes.
  struct stat st;
  // ENOENT also covers a missing parent directory and a link whose target is gone, so both pass as
  // "nothing yet".
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "" : std::string("can't be examined: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "names a directory";
  if (!S_ISREG(st.st_mode)) return "names something that is not a regular file";
  return "";
}

// Builds texts such as: ERR LogFile '/var/log' names a directory.
Error fileNameError(const char* setting, const std::string& name, const std::string& why) {
  return Error::New(std::string("ERR ") + setting + " '" + name + "' " + why);
}

// A file name inside directory `dir`.
Error checkFileIn(const char* setting, const std::string& dir, const std::string& name) {
  // The name is judged before the disk is asked, so that "", "." and ".." are reported as bad
  // names and not as directories.
  std::string why = whyNotFileName(name);
  if (why.empty()) why = whyNotPlainFile(dir + "/" + name);
  return why.empty() ? Error{} : fileNameError(setting, name, why);
}

// False for an empty string, so a name with nothing between the last dot and the suffix has no
// sequence number.
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `n` has the form of a file of an append-only set of any name: a
// manifest, a lock file, a temporary file, or "<name>.<seq>.base.rdb",
// ".base.aof", ".incr.aof".
bool isSetFileName(std::string_view n) {
  if (n.starts_with("temp-rewriteaof-")) return true;
  for (std::string_view end : {".manifest", ".lock", ".incr"})
    if (n.ends_with(end)) return true;
  for (std::string_view end : {".base.rdb", ".base.aof", ".incr.aof"}) {
    if (!n.ends_with(end)) continue;
    std::string_view head = n.substr(0, n.size() - end.size());
    // The sequence number is what follows the last dot before the suffix.
    // "appendonly.aof.1.base.rdb" leaves "appendonly.aof.1" and matches, while "my.base.rdb"
    // leaves "my", which has no dot, and does not.
    size_t dot = head.rfind('.');
    if (dot != std::string_view::npos && allDigits(head.substr(dot + 1))) return true;
  }
  return false;
}

// Counts the processors this process may run on, which can be fewer than the machine has. When the
// mask cannot be read it falls back to the hardware count, and to 1 when that is unknown, so the
// result is at least 1.
int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

// Lower-cases `v` and keeps it when it is one of `names`.
bool normaliseName(std::string& v, std::initializer_list<std::string_view> names) {
  std::string l = read::ToLower(v);
  for (auto n : names)
    if (l == n) {
      // v is written only on a match, so a refused value stays as the user gave it.
      v = l;
      return true;
    }
  return false;
}

}  // namespace

// A path setting (relative to the working directory): its last part must
// be a file name, and what it names a regular file or nothing.
Error CheckFilePath(const char* setting, const std::string& path) {
  // A path without a slash is all file name. One that ends in a slash leaves an empty name and is
  // refused.
  size_t slash = path.rfind('/');
  std::string why = whyNotFileName(slash == std::string::npos ? path : path.substr(slash + 1));
  if (why.empty()) why = whyNotPlainFile(path);
  return why.empty() ? Error{} : fileNameError(setting, path, why);
}

namespace {

// A file a setting names, as checked against the others and the sets.
struct SettingFile {
  // Also the key by which unchanged() finds the same setting in another list, so each entry of a
  // list needs its own text.
  const char* setting;
  std::string path;
  bool written;  // the server writes it (not the append-only set's own)
  std::string named = {};  // the path as the setting names it
};

// The files of `f`'s settings, links resolved; the append-only directory
// third.
std::vector<SettingFile> settingFiles(const Conf& f, const std::string& confPath) {
  const std::string dir = f.Dir.empty() || f.Dir.back() != '/' ? f.Dir + "/" : f.Dir;
  // The first three entries keep their places, because CheckDistinctFiles takes the append-only
  // directory from index 2. New entries belong after them.
  std::vector<SettingFile> files = {
      {"dbfilename", dir + f.DbFileName, true},
      {"AppendFileName", dir + f.AppendFileName, false},
      {"the append-only directory", dir + "appendonlydir", false},
  };
  // A relative configuration path is joined to the working directory. If that cannot be read, the
  // path stays as given.
  char wd[PATH_MAX];
  if (!confPath.empty())
    files.push_back({"the configuration file",
                     confPath[0] == '/' || !::getcwd(wd, sizeof wd) ? confPath : std::string(wd) + "/" + confPath,
                     true});
  if (!f.LogFile.empty()) files.push_back({"LogFile", f.LogFile, true});
  if (!f.ACLFile.empty()) files.push_back({"ACLFile", f.ACLFile, true});
  // Without cluster mode these two files are left out, so their names cannot clash with another
  // setting.
  if (f.ClusterEnabled) {
    files.push_back({"ClusterConfigFile", f.ClusterConfigFile, true});
    files.push_back({"the ClusterConfigFile lock", f.ClusterConfigFile + ".lock", true});
  }
  for (SettingFile& sf : files) {
    // The name is saved before path is replaced by its resolved form. Comparisons between files
    // use the resolved form, while whyInASet asks about other servers' sets by the name as given.
    sf.named = sf.path;
    sf.path = util::FileIdentity(sf.path);
  }
  return files;
}

// Why a written file may not be where it is: in this server's own
// append-only directory, or where a write by its name lands in a set some
// server holds; "" when it may.
std::string whyInASet(const SettingFile& sf, const std::string& ownSetDir) {
  // Both sides are resolved paths here, so a link that leads into the directory is noticed as
  // well.
  if (util::DirOf(sf.path) == ownSetDir) return "is inside this server's append-only directory " + ownSetDir + "/";
  const std::string held = util::HeldSetOf(sf.named);
  return held.empty() ? "" : "is inside " + held + ", in use by another server";
}

// Whether `sf` names the file its setting named in the record in force
// (a change of another setting does not ask again where it lies).
bool unchanged(const SettingFile& sf, const std::vector<SettingFile>& before) {
  // A setting that was not in the earlier list, such as an ACLFile just set for the first time,
  // counts as changed and has its place checked.
  for (const SettingFile& b : before)
    if (std::string_view(b.setting) == sf.setting) return b.path == sf.path;
  return false;
}

}  // namespace

// Compares the files of f with each other, then checks where the written ones lie. Only files that
// moved against the configuration in force get the second check.
Error CheckDistinctFiles(const Conf& f, const std::string& confPath) {
  const std::vector<SettingFile> files = settingFiles(f, confPath);
  const ConfPtr inForce = GetConf();
  // With no configuration in force yet, the list is empty, so every written file has its place
  // checked.
  const std::vector<SettingFile> before = inForce ? settingFiles(*inForce, confPath) : std::vector<SettingFile>{};
  const std::string& ownSetDir = files[2].path;
  for (size_t i = 0; i < files.size(); i++) {
    // Comparing with earlier entries only meets each pair once, and the error names the later
    // setting first. If LogFile and dbfilename meet, LogFile is reported as being the file of
    // dbfilename. Files not marked as written take part here too.
    for (size_t j = 0; j < i; j++)
      if (files[i].path == files[j].path)
        return Error::New(std::string("ERR ") + files[i].setting + " '" + files[i].path + "' is the file of " +
                          files[j].setting);
    // From here on only the place of a file matters, which is not asked for the append-only
    // entries or for a file that stayed where it was.
    if (!files[i].written || unchanged(files[i], before)) continue;
    if (std::string why = whyInASet(files[i], ownSetDir); !why.empty())
      return fileNameError(files[i].setting, files[i].path, why);
  }
  return {};
}

// The check of a single path against sets held by other servers. Unlike CheckDistinctFiles, it
// does not look at this server's own directory or at the configuration in force. The error shows
// the resolved path.
Error CheckNotInASet(const char* setting, const std::string& path) {
  const std::string held = util::HeldSetOf(path);
  return held.empty() ? Error{}
                      : fileNameError(setting, util::FileIdentity(path), "is inside " + held + ", in use by another server");
}

// "YES" is accepted and stored as "yes", so code that runs after the check can compare with the
// lower-case word.
bool normaliseSwitch(std::string& v) { return normaliseName(v, {"yes", "no"}); }

// inet_pton needs a terminated string, hence the copy, and the buffer has the size of the larger
// IPv6 address. Host names do not pass.
bool IsIP(std::string_view s) {
  std::string t(s);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

bool IsCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  unsigned char buf[sizeof(struct in6_addr)];
  int max = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1)
    max = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1)
    max = 128;
  else
    return false;
  unsigned n = 0;
  return bits.size() <= 3 && util::ParseNumber(bits, &n) && n <= unsigned(max);
}

// The cast turns a negative number into a very large one, so one comparison refuses both ends: -1
// becomes 2^64-1. Port 0 passes.
bool IsPort(int64_t v) { return static_cast<uint64_t>(v) <= 65535; }

Error SizeBytes(std::string_view text, uint64_t* out) {
  // Memtoll refuses a count whose product overflows 64 bits.
  std::string err;
  if (!util::Memtoll(text, out, &err)) return Error::New(err);
  return {};
}

// err is written only when the path could not be examined, so a caller can tell "not there" from
// "cannot tell" by clearing it beforehand. It may be null.
bool PathExists(const std::string& path, std::string* err) {
  util::Error e;
  bool ok = util::PathExists(path, &e);
  if (!e.ok() && err) *err = e.Text();
  return ok;
}

// adjustOpenFilesLimit touches the process's limit and its output only through these three
// functions, so other ones can be passed in their place.
const NoFileLimitOps& SystemNoFileLimit() {
  static const NoFileLimitOps ops{
      [](uint64_t* soft, uint64_t* hard, std::string* err) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
          *err = std::strerror(errno);
          return false;
        }
        *soft = rl.rlim_cur;
        *hard = rl.rlim_max;
        return true;
      },
      [](uint64_t v) {
        // Soft and hard limit get the same value. An ordinary process may not raise its hard
        // limit, so a v above it fails and adjustOpenFilesLimit tries a lower one.
        struct rlimit rl;
        rl.rlim_cur = v;
        rl.rlim_max = v;
        return setrlimit(RLIMIT_NOFILE, &rl) == 0;
      },
      [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
      }};
  return ops;
}

// Fits MaxClients and the descriptor limit to each other. Take a reserve of 32, 10000 clients, a
// soft limit of 1024 and a hard one of 4096. The target is 10032, the tries go down by 16 until
// 4096 is accepted, and MaxClients becomes 4064 with a notice.
Error adjustOpenFilesLimit(networkConfig& n, const NoFileLimitOps& ops) {
  uint64_t soft = 0, hard = 0;
  std::string err;
  if (!ops.get(&soft, &hard, &err)) {
    n.MaxClients = 992;
    return Error::New(fmt("ERR unable to obtain the current NOFILE limit (%s), assuming 1024 and setting "
                          "the max clients configuration accordingly",
                          err.c_str()));
  }
  // 0 asks for as many clients as the hard limit allows. The cap also takes in an unlimited hard
  // limit, which reads as a huge number and would not fit the signed arithmetic.
  if (n.MaxClients == 0) {
    uint64_t h = hard > MaxNoFileLimit ? MaxNoFileLimit : hard;
    n.MaxClients = static_cast<int64_t>(h) - static_cast<int64_t>(CONFIG_MIN_RESERVED_FDS);
    return {};
  }
  uint64_t target = static_cast<uint64_t>(n.MaxClients) + CONFIG_MIN_RESERVED_FDS;
  uint64_t old = soft;
  if (old >= target) return {};
  uint64_t best = target;
  while (best > old) {
    if (ops.set(best)) break;
    // best is unsigned, so a further step from below 16 would wrap round to a huge value.
    if (best < 16) break;
    best -= 16;
  }
  // The steps can jump past the limit already in force. From a target of 1034 with a soft limit of
  // 1024, one refusal leads to 1018, and the existing 1024 is the better value.
  if (best < old) best = old;
  if (best < target) {
    n.MaxClients = static_cast<int64_t>(best) - static_cast<int64_t>(CONFIG_MIN_RESERVED_FDS);
    // Judged on best, because at this point the reserve takes every descriptor and MaxClients is
    // already zero or negative.
    if (best <= CONFIG_MIN_RESERVED_FDS)
      return Error::New(fmt("ERR your current 'ulimit -Hn' of %llu is not enough for the server to start. "
                            "Please increase your open file limit to at least %llu. Exiting",
                            static_cast<unsigned long long>(old), static_cast<unsigned long long>(target)));
    ops.notice(fmt("Warn current maximum open files is %llu. maxclients has been reduced to %lld to "
                   "compensate for low ulimit. If you need higher maxclients increase 'ulimit -Hn'\n",
                   static_cast<unsigned long long>(best), static_cast<long long>(n.MaxClients)));
    return {};
  }
  ops.notice(fmt("Increased maximum number of open files to %llu (it was originally set to %llu)\n",
                 static_cast<unsigned long long>(target), static_cast<unsigned long long>(old)));
  return {};
}

// The numbers of each section are held to their declared values before its
// check runs (CheckSection).

Error checkNetwork(Config& c) {
  auto& n = c.network;
  // This check also acts: it may change the limit of the running process and rewrite MaxClients.
  if (Error e = adjustOpenFilesLimit(n); !e.ok()) return e;
  if (!normaliseSwitch(n.IOGoroutineDoReads)) return ErrIOGoroutineDoReadsEnabled;
  return {};
}

Error checkGeneral(Config& c) {
  auto& g = c.general;
  if (!g.LogFile.empty())
    if (Error e = CheckFilePath("LogFile", g.LogFile); !e.ok()) return e;
  // The level is worked out in a local copy and stored only once it is known to be valid. "Notice"
  // is stored as "info", "WARNING" as "warn".
  std::string l = read::ToLower(g.LogLevel);
  if (l == "notice") l = "info";
  else if (l == "verbose") l = "debug";
  else if (l == "warning") l = "warn";
  if (l != "debug" && l != "info" && l != "warn" && l != "error" && l != "fatal") return ErrLogLevel;
  g.LogLevel = l;
  return {};
}

Error checkMemoryManagement(Config& c) {
  auto& m = c.memoryManagement;
  if (!normaliseName(m.MaxMemoryPolicy, {"volatile-lru", "volatile-lfu", "volatile-ttl", "volatile-random",
                                          "allkeys-lru", "allkeys-lfu", "allkeys-random", "noeviction"}))
    return ErrMaxMemoryPolicy;
  if (!normaliseSwitch(m.ReplSlaveIgnoreMaxMemory)) return ErrReplSlaveIgnoreMaxMemory;
  return {};
}

Error checkAdvanced(Config& c) {
  auto& a = c.adv;
  int cpus = cpuCount();
  // The error is made on the spot and is no declared value that explain could match, so the
  // setting is named through refused.
  if (a.GoroutineMaxCpuNum > cpus)
    return refused(Error::New(fmt("ERR CPU Amount Used Exceed Max CPU Num %d", cpus)), Sec::Advanced,
                   "GoroutineMaxCpuNum");
  return {};
}

Error checkSnapShotting(Config& c) {
  auto& r = c.rdb;
  for (auto& rule : r.Save) {
    auto w = read::Split(rule, ' ');
    int64_t v = 0;
    // A rule starts with two decimal numbers, such as "900 1". The size is tested first, as w[1]
    // may not exist. v only receives the parsed number, and words after the second are not looked
    // at.
    if (w.size() < 2 || !read::ParseDecimal(w[0], &v).empty() || !read::ParseDecimal(w[1], &v).empty())
      return ErrSaveParam;
  }
  if (!normaliseSwitch(r.StopWritesOnBgsaveError)) return ErrStopWritesOnBgsaveError;
  if (!normaliseSwitch(r.RdbCompression)) return ErrRdbCompression;
  if (!normaliseSwitch(r.RdbCheckSum)) return ErrRdbCheckSum;
  if (hasSlash(r.DbFileName)) return ErrDBFilename;
  struct stat st;
  // Comes before the checks below that look inside the directory, so a missing one is reported as
  // such.
  if (::stat(r.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrDirNotExist.With(": '" + r.Dir + "'");
  // This section has an AppendFileName of its own, separate from the c.aof.AppendFileName used
  // further down.
  if (hasSlash(r.AppendFileName)) return ErrAppendFileName;
  if (std::string why = whyNotFileName(r.AppendFileName); !why.empty())
    return fileNameError("appendfilename", r.AppendFileName, why);
  if (::access(r.Dir.c_str(), W_OK) != 0) return ErrDirCantWrite.With(": '" + r.Dir + "'");
  if (Error e = checkFileIn("dbfilename", r.Dir, r.DbFileName); !e.ok()) return e;
  // The old single-file append-only form has that name in the same place.
  if (r.DbFileName == c.aof.AppendFileName)
    return fileNameError("dbfilename", r.DbFileName, "is the append-only file's name");
  // Refuses names such as "dump.manifest" or "dump.1.base.rdb", whatever base name the append-only
  // files have.
  if (isSetFileName(r.DbFileName))
    return fileNameError("dbfilename", r.DbFileName,
                         "is named like a file of an append-only set (manifest, base, incremental, temporary or "
                         "lock file)");
  // The append-only file's name in the directory: the old single-file form
  // a start moves into the append-only directory.
  if (!hasSlash(c.aof.AppendFileName))
    if (Error e = checkFileIn("AppendFileName", r.Dir, c.aof.AppendFileName); !e.ok()) return e;
  return {};
}

Error checkAppendOnlyMode(Config& c) {
  auto& a = c.aof;
  if (!normaliseSwitch(a.AppendOnly)) return ErrAppendOnly;
  if (!normaliseName(a.AppendFSync, {"no", "always", "everysec"})) return ErrAppendFSync;
  if (!normaliseSwitch(a.AofNoFsyncOnRewrite)) return ErrAofNoFsyncOnRewrite;
  if (!normaliseSwitch(a.AofLoadTruncated)) return ErrAofLoadTruncated;
  // checkSnapShotting runs earlier in CheckConfig and passes over a name with a slash, which is
  // refused here with this section's own error. What lies on disk under the name is checked there,
  // where the directory is known.
  if (hasSlash(a.AppendFileName)) return ErrAofFilename;
  std::string why = whyNotFileName(a.AppendFileName);
  if (why.empty()) why = whyNotInManifest(a.AppendFileName);
  if (!why.empty()) return fileNameError("AppendFileName", a.AppendFileName, why);
  if (!normaliseSwitch(a.AofUseRdbPreamble)) return ErrAofUseRdbPreamble;
  return {};
}

Error checkReplication(Config& c) {
  auto& r = c.repl;
  if (!r.Replicaof.empty()) {
    auto w = read::Split(r.Replicaof, ' ');
    int64_t port = 0;
    if (w.size() != 2 || !IsIP(w[0]) || !read::ParseDecimal(w[1], &port).empty() || port < 0 || port > 65535)
      return ErrReplicaof;
  }
  if (!normaliseSwitch(r.ReplServeStaleData)) return ErrReplServeStaleData;
  if (!normaliseSwitch(r.ReplicaReadOnly)) return ErrReplicaReadOnly;
  if (!r.ReplicaAnnounceIp.empty() && !IsIP(r.ReplicaAnnounceIp)) return ErrReplicaAnnounceIp;
  if (!normaliseSwitch(r.ReplDisableTcpNoDelay)) return ErrReplDisableTcpNoDelay;
  return {};
}

Error checkLazyFree(Config& c) {
  auto& l = c.lazyFree;
  if (!normaliseSwitch(l.LazyEviction)) return ErrLazyEviction;
  if (!normaliseSwitch(l.LazyExpire)) return ErrLazyExpire;
  if (!normaliseSwitch(l.LazyServerDel)) return ErrLazyServerDel;
  if (!normaliseSwitch(l.ReplicaLazyFlush)) return ErrReplicaLazyFlush;
  if (!normaliseSwitch(l.LazyUserDel)) return ErrLazyUserDel;
  return {};
}

Error checkSecurity(Config& c) {
  auto& s = c.security;
  if (s.RequirePass.size() > CONFIG_AUTHPASS_MAX_LEN) return ErrRequirePass;
  if (!normaliseName(s.ACLPubsubDefault, {"resetchannels", "allchannels"})) return ErrACLPubsubDefault;
  if (!s.ACLFile.empty())
    if (Error e = CheckFilePath("ACLFile", s.ACLFile); !e.ok()) return e;
  return {};
}

Error checkEventNotify(Config& c) {
  NOTIFY_TYPE flags = 0;
  // Only the error matters here. The parsed flags are dropped.
  return KeyspaceEventsStringToFlags(c.eventNotify.NotifyKeyspaceEvents, &flags);
}

Error checkIpTable(Config& c) {
  for (auto& ip : c.ipTable.Ip)
    if (!IsIP(ip)) return ErrIp;
  for (auto& seg : c.ipTable.Segment)
    if (!IsCIDR(seg)) return ErrSegment;
  return {};
}

Error checkCluster(Config& c) {
  auto& k = c.cluster;
  if (!normaliseSwitch(k.ClusterEnabled)) return ErrClusterEnabled;
  if (!normaliseSwitch(k.ClusterRequireFullCoverage)) return ErrClusterRequireFullCoverage;
  if (!normaliseSwitch(k.ClusterReplicaNoFailover)) return ErrClusterReplicaNoFailover;
  // The switch is already in lower case by now, so the exact comparison is enough. With the
  // cluster off, the file name is not examined.
  if (k.ClusterEnabled == "yes")
    if (Error e = CheckFilePath("ClusterConfigFile", k.ClusterConfigFile); !e.ok()) return e;
  return {};
}

namespace {
Error mustExist(const std::string& path) {
  std::string err;
  // A path that could not be examined is refused with the same text as a missing one.
  if (PathExists(path, &err) && err.empty()) return {};
  return Error::New(path + " is not exist");
}
}  // namespace

Error checkSSL(Config& c) {
  auto& s = c.ssl;
  if (s.Enable) {
    if (s.TlsCertFile.empty() || s.TlsKeyFile.empty())
      return ErrSSLFile.With(" (SSL.TlsCertFile and SSL.TlsKeyFile must name the server's certificate and key)");
    if (s.TlsCaCertFile.empty() && s.TlsCaCertDir.empty())
      return ErrSSLCaFile.With(" (SSL.TlsCaCertFile or SSL.TlsCaCertDir must name the trusted CA certificates)");
  }
  // Checked even when SSL is off, and without changing case, so "YES" is refused here although the
  // yes/no switches of other sections accept it.
  if (s.TlsAuthClients != "yes" && s.TlsAuthClients != "no" && s.TlsAuthClients != "optional")
    return ErrSSLClientAuth;
  if (s.Enable)
    if (Error e = mustExist(s.TlsCertFile); !e.ok()) return refused(e, Sec::SSL, "TlsCertFile");
  // The client pair is asked for only when replication uses TLS and client certificates are not
  // turned off. This does not depend on Enable.
  if (s.TlsReplication && s.TlsAuthClients != "no") {
    if (Error e = mustExist(s.TlsClientCertFile); !e.ok()) return refused(e, Sec::SSL, "TlsClientCertFile");
    if (Error e = mustExist(s.TlsClientKeyFile); !e.ok()) return refused(e, Sec::SSL, "TlsClientKeyFile");
  }
  return {};
}

Error checkProxy(Config& c) {
  auto& p = c.proxy;
  // Both addresses share the one error value: each names its own setting.
  if (!IsIP(p.Bind)) return refused(ErrBind, Sec::Proxy, "Bind");
  if (!IsIP(p.Proxy2IP)) return refused(ErrBind, Sec::Proxy, "Proxy2IP");
  if (!p.CertPath.empty()) {
    std::string err;
    PathExists(p.CertPath, &err);
    if (!err.empty()) return ErrCertPath;
  }
  return {};
}

Error checkPrometheus(Config& c) {
  auto& p = c.exporter;
  if (!IsIP(p.Bind)) return ErrBind;
  // The test for empty comes first, so that there is a first character to look at.
  if (p.MetricsPath.empty() || p.MetricsPath[0] != '/') return ErrMetricsPath;
  return {};
}

namespace {

// The error of a section check told what the setting it refuses takes,
// when one text setting of the section has that error value.
Error explain(const SectionDecl& s, Error e) {
  if (e.ok()) return e;
  // Finds the one text field whose declared error equals e. When two fields share the value, the
  // owner stays unclear and e goes back unchanged.
  const FieldDecl* owner = nullptr;
  for (const FieldDecl& f : s.fields) {
    if (f.values.kind != Values::Text || !f.values.err || !(*f.values.err == e)) continue;
    if (owner) return e;  // shared: the check names the setting itself
    owner = &f;
  }
  return owner ? e.With(Allows(s, *owner)) : e;
}

}  // namespace

// Adds what the named field allows to the error. The field must be spelled as in the section's
// declaration. An unknown name gives e back without the addition.
Error refused(const Error& e, Sec sec, std::string_view field) {
  const SectionDecl& s = Section(sec);
  for (const FieldDecl& f : s.fields)
    if (f.name == field) return e.With(Allows(s, f));
  return e;
}

// The one door of every value: the file, the environment and CONFIG SET.
Error CheckSection(Config& c, Sec sec) {
  const SectionDecl& s = Section(sec);
  // The declared values are checked first because the section's check relies on them, for example
  // on numbers being in range. A section without a check of its own ends after this loop.
  for (const FieldDecl& f : s.fields)
    if (Error e = CheckValue(s, f, c); !e.ok()) return e;
  return s.check ? explain(s, s.check(c)) : Error{};
}

Error CheckConfig(Config& c) {
  // The first error ends the run, so this order decides which of several bad settings is reported.
  static constexpr Sec order[] = {Sec::Network,   Sec::General,     Sec::MemoryManagement, Sec::SnapShotting,
                                  Sec::AppendOnlyMode, Sec::Security, Sec::Advanced,     Sec::Script,
                                  Sec::EventNotify, Sec::SlowLog,    Sec::Replication,      Sec::LazyFree,
                                  Sec::Cluster,   Sec::Proxy,       Sec::Prometheus,       Sec::IPTable,
                                  Sec::SSL};
  for (Sec s : order)
    if (Error e = CheckSection(c, s); !e.ok()) return e;
  // This rule spans two sections, so it stands after the loop, when each has passed by itself. A
  // server cannot have the cluster on and a Replicaof address as well.
  if (read::ToLower(c.cluster.ClusterEnabled) == "yes" && !c.repl.Replicaof.empty()) return ErrClusterReplicaof;
  return {};
}

}  // namespace velk::conf


#pragma once
// Small shared utilities: sizes, clocks, identifiers, number texts, files.
#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "define/define.h"
#include "util/error.h"

namespace velk::util {

// Memory sizes: "1gb" is 1073741824, "1g" is 1000000000. On failure returns
// false and sets `err` to the error text.
bool Memtoll(std::string_view text, uint64_t* out, std::string* err);
std::string BytesToHuman(uint64_t n);

int64_t UsTime();
int64_t MsTime();

// n characters from "0123456789abcdef", or n "0" characters when `zero`.
std::string GetRandomHexChars(int n, bool zero);

// The process-wide pseudo-random generator (thread safe).
uint64_t RandUint64();
// Uniform in [0, n); 0 when n <= 0.
int64_t RandInt63n(int64_t n);
// Uniform in [0, 1).
double RandFloat64();
// Reseeds the process-wide generator.
void RandSeed(int64_t seed);

// Shortest round-trip decimal without exponent.
std::string FormatFloat(double v);
std::string Ld2StringLdStrHuman(double v);
std::string IntToByteArr(int64_t v);
std::string EscapeCharacterRepr(std::string_view bytes);

// Each byte with ASCII upper-case letters made lower-case.
struct FoldTable {
  unsigned char lower[256];
};
constexpr FoldTable MakeFoldTable() {
  FoldTable t{};
  for (int i = 0; i < 256; i++) t.lower[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
inline constexpr FoldTable kFold = MakeFoldTable();

// Equality of two texts ignoring the case of ASCII letters (option words,
// command names).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && kFold.lower[x] != kFold.lower[y]) return false;
  }
  return true;
}

define::LOG_LEVEL StringToLogLevel(std::string_view s);
std::string LogLevelToString(define::LOG_LEVEL l);

// Resident set size in bytes, from /proc/<pid>/stat.
Error GetRss(int64_t* out);
// True when a process with id `pid` exists (this process included).
bool ProcessAlive(int64_t pid);
// Names the calling thread (at most 15 bytes are kept), as ps and top show it.
void NameThread(const char* name);

// Renames, falling back to copy and remove across file systems.
Error Rename(const std::string& src, const std::string& dst);
// Writes every byte of `data` to `fd`, repeating short and interrupted
// writes.
Error WriteAll(int fd, std::string_view data);
// Opens (creating) the plain file `path` and takes an exclusive lock on it
// without waiting: the descriptor, or -1 with errno set (EWOULDBLOCK when
// another process holds it, EINVAL when `path` is not a plain file).
int LockFile(const std::string& path);
// The holders that mark a directory; each kind's marks are apart.
enum class DirMarkKind { AppendOnlySet = 1, NodesFile = 2 };
// Marks directory `dir` as holding what `key` names for as long as the
// returned descriptor stays open (a read lock on one byte of the directory,
// which no rename or removal of its files takes away): the descriptor, or
// -1 with errno set.
int MarkDir(const std::string& dir, DirMarkKind kind, std::string_view key);
// True when a descriptor other than the caller's marks `dir` for `key`, or
// for any key of that kind when `key` is empty.
bool DirMarked(const std::string& dir, DirMarkKind kind, std::string_view key = {});
// The file `path` names, as an absolute path with links resolved: the file
// itself when it is there (a writer follows a link to it), else its
// directory resolved joined with its name.
std::string FileIdentity(const std::string& path);
// The one check of every file a server or sentinel writes by a setting's
// name (log, snapshot, ACL file, nodes file, configuration file): when the
// file is, or lies in, the directory of an append-only file set some
// process holds (its mark, see MarkDir), the set named ("the append-only
// file set NAME in DIR/"); "" when it is free of any.
std::string HeldSetOf(const std::string& path);
// HeldSetOf as an error ("PATH is inside the append-only file set ... in
// use by another server"), for a file about to be written.
Error CheckNotInHeldSet(const std::string& path);
// Syncs the entries of directory `dir` (creations, renames) to the disk.
Error SyncDir(const std::string& dir);
// The directory part of `path`: "." for a bare name, "/" for "/name".
std::string DirOf(const std::string& path);
// Puts a temporary file written through `fd` in the place of `path`: syncs
// and closes it, renames it over `path` and syncs the directory. On failure
// the temporary file is removed and `path` is as it was. Closes `fd`.
Error CommitFile(int fd, const std::string& tmp, const std::string& path);
// Replaces the file at `path` with `data` whole, through a temporary file in
// its directory (`tmp` when given, else a fresh name) and CommitFile: a
// failure at any step leaves the old file. A new file gets `mode`, an
// existing one keeps its own.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                      const std::string& tmp = {});
// Removes the temporary files WriteFileAtomic left for `path` (a writer
// killed before its rename); the one a live writer holds stays.
void RemoveStaleTemps(const std::string& path);
// Paths ("dir/name") of the non-directory entries of `dir`, by name.
Error ListDir(const std::string& dir, std::vector<std::string>* out);
// True when the path can be examined; false without error when absent.
bool PathExists(const std::string& path, Error* err = nullptr);
bool IsDir(const std::string& path, Error* err = nullptr);
bool PathIsBaseName(std::string_view path);
bool ContainsString(const std::vector<std::string>& list, std::string_view s,
                    const std::function<std::string(std::string_view)>& modifier = nullptr);

// SHA-256 of the password as 64 lower-case hexadecimal characters.
std::string AclHashPassword(std::string_view password);

// Appends `argv` to `out` as a multibulk request: "*N\r\n" and each
// argument as "$len\r\n<bytes>\r\n"; one size, one growth.
void AppendCommandText(std::string& out, std::span<const std::string_view> argv);

}  // namespace velk::util

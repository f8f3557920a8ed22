// Loading the append-only set at start: the base (an RDB preamble or
// commands), then the incremental files, replayed by a client without a
// connection; transactions honoured, a truncated tail cut back when
// aof-load-truncated allows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "conf/conf.h"
#include "engine/command/callers.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/persist/aof.h"
#include "engine/persist/rdb.h"
#include "engine/persist/rio.h"
#include "engine/core/aofstate.h"
#include "log/log.h"
#include "util/check.h"
#include "util/fd.h"
#include "util/scope.h"
#include "util/strconv.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// A buffered reader over the file that knows its offset.
struct CmdReader {
  int fd;
  // Counts the bytes taken out of buf, not those read from fd, whose own position can be up to
  // 65536 bytes ahead. It has to start at the position fd was seeked to, because truncation
  // offsets are derived from it.
  int64_t offset;  // file offset of the next byte handed out
  int64_t size;
  std::vector<char> buf = std::vector<char>(65536);
  size_t pos = 0, len = 0;
  int err = 0;  // errno of a failed read

  // One byte; false at the end of the file or on a read error.
  bool fill() {
    // The buffer is refilled only once every byte in it was handed out, so unread bytes are not
    // overwritten. On false, err tells the two cases apart: 0 for the end of the file, an errno
    // for a failed read.
    if (pos < len) return true;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) return false;
      pos = 0;
      len = size_t(n);
      return true;
    }
  }
  // A line up to its LF, the CR before it dropped; false when the file ends
  // first. Lines longer than `max` are cut (the caller refuses them).
  bool line(std::string* out, size_t max) {
    out->clear();
    for (;;) {
      if (!fill()) return false;
      char* start = buf.data() + pos;
      auto* nl = static_cast<char*>(std::memchr(start, '\n', len - pos));
      size_t take = nl ? size_t(nl - start) + 1 : len - pos;
      // One byte more than max is kept. With max 32, a 32-byte line and its LF still fit, while a
      // longer one leaves at least 32 bytes, which parseCount refuses for its length. The excess
      // is still consumed, so offset stays exact.
      if (out->size() < max) out->append(start, std::min(take, max - out->size() + 1));
      pos += take;
      offset += int64_t(take);
      if (nl) break;
    }
    // The LF goes first, since the CR can only be last after that. A line ending in a bare LF is
    // accepted too.
    if (!out->empty() && out->back() == '\n') out->pop_back();
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
  }
  // Exactly n bytes; false when the file ends first.
  bool bytes(std::string* out, size_t n) {
    out->clear();
    // The loop joins pieces when the value crosses a buffer refill. With n = 0 it reads nothing
    // and succeeds, even at the end of the file.
    while (out->size() < n) {
      if (!fill()) return false;
      size_t take = std::min(n - out->size(), len - pos);
      out->append(buf.data() + pos, take);
      pos += take;
      offset += int64_t(take);
    }
    return true;
  }
};

// End is reported only between two commands and Truncated only inside one. Replay may cut the file
// back for these two, but BadFormat and Error stop the process and leave the file as it is.
enum class Read { Ok, End, Truncated, BadFormat, Error };

// The prefix, then at most 20 bytes of a decimal without '+' and above INT64_MIN.
bool parseCount(std::string_view s, char prefix, int64_t* out) {
  // The limit of 21 includes the prefix. "*3" gives 3, "$-1" gives -1 for the caller to refuse,
  // and a lone "*" or an empty line fails.
  if (s.size() < 2 || s[0] != prefix || s.size() > 21 || s[1] == '+') return false;
  int64_t v;
  if (!util::ParseInt64(s.substr(1), &v) || v == INT64_MIN) return false;
  *out = v;
  return true;
}

// Meant for use after line() or bytes() returned false, which they do alike for a failed read and
// for a file that ends early.
Read endOrError(const CmdReader& rd) { return rd.err ? Read::Error : Read::Truncated; }

// One command's arguments.
Read readCommand(CmdReader& rd, std::vector<std::string>* args) {
  std::string line;
  // Checked before the first byte of a command, the one place where the end of the file is a clean
  // end.
  if (!rd.fill()) return rd.err ? Read::Error : Read::End;
  if (!rd.line(&line, 32)) return endOrError(rd);
  int64_t argc;
  // Refusing counts below 1 guarantees that args[0] exists when replay looks up the command.
  if (!parseCount(line, '*', &argc) || argc < 1) return Read::BadFormat;
  args->clear();
  for (int64_t j = 0; j < argc; j++) {
    if (!rd.line(&line, 32)) return endOrError(rd);
    int64_t n;
    if (!parseCount(line, '$', &n) || n < 0) return Read::BadFormat;
    // Longer than what the file still holds: the file ends inside it.
    if (n > rd.size - rd.offset) return Read::Truncated;
    // The length was checked against the rest of the file first, so a header such as "$9000000000"
    // in a small file ends as Truncated before memory is taken for it. A length of 0 is valid and
    // gives an empty argument.
    args->emplace_back();
    std::string crlf;
    if (!rd.bytes(&args->back(), size_t(n)) || !rd.bytes(&crlf, 2)) return endOrError(rd);
  }
  return Read::Ok;
}

// With arg given, fmt must hold one %s. Callers may pass c_str() of a temporary, which lives until
// the call is over.
[[noreturn]] void fatal(const char* fmt, const char* arg = nullptr) {
  if (arg)
    log::Errorf(fmt, arg);
  else
    log::Error(fmt);
  ExitProcess(1);
  __builtin_unreachable();
}

bool arityOk(const Command* cmd, size_t argc) {
  // The command name counts as an argument. Arity 3 means exactly three words, arity -3 means
  // three or more.
  return cmd->arity > 0 ? int64_t(argc) == cmd->arity : int64_t(argc) >= -cmd->arity;
}

// The fake client runs one command straight through its handler, when the
// loader's rule lets a file hold it.
void runCommand(Client* c, Command* cmd, std::vector<std::string>& args, int64_t offset) {
  // The order matters: the views point into argvOwned, so they are built after the swap, and argv
  // points into the views. After the swap args holds the client's former strings, which
  // readCommand clears before the next command.
  c->argvOwned.swap(args);
  c->argvOwnedViews.assign(c->argvOwned.begin(), c->argvOwned.end());
  c->argv = c->argvOwnedViews.data();
  c->argc = int(c->argvOwnedViews.size());
  if (CallerVerdict(CallerOf(*c), RequestEffects(*cmd, *c)) != Verdict::Run) {
    log::Errorf("Bad file format reading the append only file: '%s' at offset %lld is not a command the file holds",
                log::EscapeControls(c->argv[0].substr(0, 64)).c_str(), static_cast<long long>(offset));
    ExitProcess(1);
  }
  c->cmd = cmd;
  // MULTI itself reaches its handler because the flag is not set yet. Commands after it are
  // queued, and EXEC has to get past the queue to run them.
  if (c->HasFlags(CLIENT_MULTI) && !cmd->HasFlags(define::CMD_TX_EXEC)) {
    up::QueueMultiCommand(c);
  } else {
    cmd->execFunc(c);
  }
  c->cmd = nullptr;
  // There is no connection to send replies to, so whatever the handler produced is dropped here;
  // otherwise it would pile up over the whole file.
  c->reply.clear();
  c->reply_bytes = 0;
  c->bufpos = 0;
}

// The truncated tail: fatal, or the file cut back to `offset`.
int truncatedTail(const std::string& path, int64_t offset) {
  if (!CurrentConf()->AofLoadTruncated) {
    log::Error(
        "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF file, then "
        "use ./dudod-check-aof --fix <filename>. 2) Alternatively you can set the 'aof-load-truncated' "
        "configuration option to yes and restart the e.");
    ExitProcess(1);
  }
  log::Error("Warning: short read while loading the AOF file");
  log::Errorf("Truncating the AOF at offset %lld", static_cast<long long>(offset));
  // The cut goes by path because the loader's descriptor is open for reading only, and ftruncate
  // needs one open for writing.
  if (::truncate(path.c_str(), offset) != 0) fatal("Error truncating the AOF file: %s", util::ErrnoText(errno).c_str());
  log::Warn("AOF loaded anyway because aof-load-truncated is enabled");
  return AOF_TRUNCATED;
}

// Replays the commands from the reader's position.
int replay(Client* c, CmdReader& rd, const std::string& path) {
  std::vector<std::string> args;
  // All offsets are positions in the file, so after a preamble of 1000 bytes they start at 1000.
  // valid is the end of the last command run or queued, txStart the start of the latest MULTI.
  int64_t valid = rd.offset, txStart = rd.offset, start = rd.offset, count = 0;
  for (;;) {
    Read res = readCommand(rd, &args);
    if (res == Read::End) {
      // A file ending on a command boundary is still incomplete while a transaction is open: its
      // commands were queued, not run, so the file is cut back to before the MULTI.
      if (!c->HasFlags(CLIENT_MULTI)) return AOF_OK;
      log::Error("Revert incomplete MULTI/EXEC transaction in AOF file");
      return truncatedTail(path, txStart);
    }
    // Suppose MULTI starts at 100, a queued command ends at 150 and the next one is torn. The cut
    // is at 100, since cutting at 150 would leave a MULTI without its EXEC. Outside a transaction
    // it would be at 150.
    if (res == Read::Truncated) return truncatedTail(path, c->HasFlags(CLIENT_MULTI) ? txStart : valid);
    // A failed read says nothing about where the data ends, so the file is not cut back for it.
    if (res == Read::Error) fatal("Unrecoverable error reading the append only file: %s", util::ErrnoText(rd.err).c_str());
    if (res == Read::BadFormat) fatal("Bad file format reading the append only file");
    // The file names each command by its own name; one written under a
    // renamed name still loads.
    std::string upper = util::ToUpper(args[0]);
    Command* cmd = LookupStreamCommand(upper);
    if (!cmd || !cmd->execFunc) fatal("Unknown command '%s' reading the append only file", args[0].c_str());
    if (!arityOk(cmd, args.size())) fatal("Bad file format reading the append only file");
    // valid moves on only after the command ran, so here it is still the offset at which this
    // MULTI begins.
    if (IsRow(cmd, RowId::Multi)) txStart = valid;
    runCommand(c, cmd, args, valid);
    valid = rd.offset;
    if (++count % 100000 == 0 && rd.size > 0) {
      char pct[32];
      std::snprintf(pct, sizeof(pct), "%.2f%%", double(rd.offset - start) * 100 / double(rd.size));
      if (std::strcmp(pct, "0.00%") != 0) log::Debugf("The AOF file is %s loaded.", pct);
    }
  }
}

int loadFromFd(Engine& e, int fd, int64_t size, const std::string& path) {
  // pread leaves the file position at 0, where the RDB reader has to start. A file shorter than
  // five bytes goes straight to the command reader.
  char head[5] = {};
  ssize_t got = ::pread(fd, head, 5, 0);
  if (got < 0) {
    log::Errorf("Unrecoverable error reading the append only file %s: %s", path.c_str(), util::ErrnoText(errno).c_str());
    return AOF_FAILED;
  }
  int64_t start = 0;
  if (got == 5 && std::memcmp(head, "DUDOD", 5) == 0) {
    log::Info("Reading RDB preamble from AOF file...");
    rio r = NewRioWithFile(fd);
    r.input_limit = size;
    if (rdbLoadRio(r, e, nullptr, true) != 0) {
      log::Error("Error reading the RDB preamble of the AOF file, AOF loading aborted");
      return AOF_FAILED;
    }
    log::Info("Reading the remaining AOF tail...");
    start = r.processed_bytes;
  }
  // The seek sets the position explicitly, wherever the preamble's reader left it, so that fd and
  // the offset given to CmdReader agree.
  if (::lseek(fd, start, SEEK_SET) != start) {
    log::Errorf("Unrecoverable error seeking in the append only file %s: %s", path.c_str(), util::ErrnoText(errno).c_str());
    return AOF_FAILED;
  }
  // Each file gets a client of its own, so transaction state does not pass from one file to the
  // next.
  Client* c = NewFakeClient(&e);
  c->AddFlags(define::CLIENT_LOADER);
  CmdReader rd{fd, start, size};
  int res = replay(c, rd, path);
  FreeFakeClient(c);
  return res;
}

}  // namespace

int loadSingleAppendOnlyFile(Engine& e, const std::string& name) {
  std::string path = aofPath(e, name);
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log::Errorf("Fatal error: can't open the append log file for reading: %s", util::ErrnoText(errno).c_str());
    ExitProcess(1);
  }
  struct stat st;
  std::string why;
  // Asked of the open descriptor, so the size and type belong to the very file that is read.
  if (::fstat(fd.get(), &st) != 0)
    why = util::ErrnoText(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  if (!why.empty()) {
    log::Errorf("Fatal error: can't load the append only file %s: %s", name.c_str(), why.c_str());
    return AOF_FAILED;
  }
  if (st.st_size == 0) return AOF_EMPTY;
  auto cf = CurrentConf();
  uint8_t was = cf->AppendOnly.load();
  cf->AppendOnly.store(AOF_OFF);
  // The setting is put back on each return below, failures included. Both stores go through cf, so
  // the value returns to the object it was taken from.
  util::ScopeExit restore([&]() noexcept { cf->AppendOnly.store(was); });
  int res = loadFromFd(e, fd.get(), int64_t(st.st_size), path);
  if (res == AOF_OK || res == AOF_TRUNCATED) log::Infof("The AOF file %s is loaded.", cf->AppendFileName.c_str());
  return res;
}

int loadAppendOnlyFiles(Engine& e, aofManifest& am) {
  std::string old = CurrentConf()->Dir + "/" + e.aof.filename;
  log::Infof("old aof file path:%s", old.c_str());
  bool noDir = !util::IsDir(e.aof.dirname);
  bool emptySet = !am.base_aof_info && am.incr_aof_list.empty();
  // This is the state left when the process stops inside aofUpgradePrepare after the manifest was
  // written but before the file was moved: the manifest names the old file, the directory lacks
  // it. Running the upgrade again completes the move.
  bool baseOnlyOld = am.base_aof_info && am.incr_aof_list.empty() && am.base_aof_info->file_name == e.aof.filename &&
                     !aofFileExist(e, e.aof.filename);
  // Only a regular file is taken for an old single-file AOF and moved.
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the old path does not count as an old
  // file.
  bool oldFile = ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (oldFile && (noDir || emptySet || baseOnlyOld)) aofUpgradePrepare(e, am);
  if (!am.base_aof_info && am.incr_aof_list.empty()) return AOF_NOT_EXIST;

  // Base first, then the incremental files in manifest order, which is the order of replay. The
  // pointers refer into am, so its records must stay in place until the load is over.
  std::vector<const aofInfo*> files;
  if (am.base_aof_info) files.push_back(am.base_aof_info.get());
  for (const aofInfo& ai : am.incr_aof_list) files.push_back(&ai);
  int64_t total = 0, baseSize = 0;
  for (const aofInfo* ai : files) {
    int st = AOF_OK;
    int64_t n = getAppendOnlyFileSize(e, ai->file_name, &st);
    // A listed file that is missing is a failure. Passing AOF_NOT_EXIST on would read as there
    // being no set at all.
    if (st != AOF_OK) return st == AOF_NOT_EXIST ? AOF_FAILED : AOF_OPEN_ERR;
    if (ai == am.base_aof_info.get()) baseSize = n;
    total += n;
  }
  if (total == 0) return AOF_EMPTY;

  // Set only after the early returns above; each return below has to clear it again.
  e.loading = true;
  int last = AOF_OK;
  for (size_t i = 0; i < files.size(); i++) {
    const aofInfo* ai = files[i];
    bool isBase = ai == am.base_aof_info.get();
    VELK_CHECK(ai->file_type == (isBase ? AOF_FILE_TYPE_BASE : AOF_FILE_TYPE_INCR),
               "the manifest reader files each record by its type");
    auto t0 = std::chrono::steady_clock::now();
    int res = loadSingleAppendOnlyFile(e, ai->file_name);
    if (res == AOF_OK || res == AOF_TRUNCATED || res == AOF_EMPTY) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      log::Infof(isBase ? "DB loaded from base file %s: %.3f seconds" : "DB loaded from incr file %s: %.3f seconds",
                 ai->file_name.c_str(), took.count());
    }
    // One empty file, such as a fresh incremental one, does not make the set empty; that case was
    // settled by total.
    if (res == AOF_EMPTY) res = AOF_OK;
    // A shortened file is tolerated only at the end, because later files build on the commands it
    // lost. Of three files, truncation in the second gives AOF_FAILED, in the third AOF_TRUNCATED.
    if (res == AOF_TRUNCATED && i + 1 != files.size()) {
      log::Warn("Fatal error: the truncated file is not the last file");
      res = AOF_FAILED;
    }
    if (res == AOF_FAILED) {
      e.loading = false;
      return AOF_FAILED;
    }
    last = res;
  }
  e.aof.current_size = total;
  e.aof.rewrite_base_size = baseSize;
  e.loading = false;
  return last;
}

}  // namespace velk::engine

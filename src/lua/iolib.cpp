// The io library: file handles over files, shell pipes and the standard
// streams, with a default input and output per state.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lua/libs.h"
#include "lua/argapi.h"
#include "lua/text.h"
#include "util/fd.h"

// Serves file handles to scripts: a userdata holds a shared lFile, which owns the descriptor, a
// read-ahead buffer and an optional write buffer. Methods and io functions turn an argument, or a
// slot of the defaults table, into an lFile and then share the same helpers for reading, writing,
// flushing and closing. The io functions carry that one table as upvalue 0, so a default changed
// by one is seen by the others. OpenIo has to store the metatable in the registry before it makes
// the first handle. System failures come back as nil and a message in some calls and are raised in
// others.
extern char** environ;

namespace velk::lua {

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr size_t kWriteBuffer = 4096;
constexpr int kDefOut = 1;
constexpr int kDefIn = 2;

std::string errText(int e) {
  std::string r = std::strerror(e);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] + 32);
  return r;
}

// Shared by pointer and not copyable: the reader keeps this object's address as its read context,
// and the descriptor has one owner.
struct lFile {
  std::string name;  // display name
  std::string path;  // as opened
  bool process = false;
  pid_t pid = -1;
  util::Fd fd;       // the file, or the pipe to or from the process
  bool readable = false;
  bool writable = false;
  bool closed = false;
  bool stdStream = false;  // descriptors 0 to 2: never closed
  std::unique_ptr<BufReader> reader;
  std::string lineSpill;  // a line read across buffer refills
  bool buffered = false;
  size_t wbufSize = kWriteBuffer;
  std::string wbuf;

  lFile() = default;
  lFile(const lFile&) = delete;
  ~lFile() {
    if (stdStream) fd.release();  // descriptors 0 to 2 stay open
    fd.reset();
    // WNOHANG keeps the destructor, which can run during a sweep, from blocking on a child that is
    // still running. closeFile sets pid to -1, so a child it has waited for is not waited for
    // again.
    if (process && pid > 0) waitpid(pid, nullptr, WNOHANG);
  }

  static long readSource(void* ctx, char* buf, size_t n) {
    auto* f = static_cast<lFile*>(ctx);
    for (;;) {
      ssize_t k = ::read(f->fd.get(), buf, n);
      if (k >= 0 || errno != EINTR) return static_cast<long>(k);
    }
  }
  void newReader() { reader = std::make_unique<BufReader>(parse::ByteReader{this, readSource}, kReadBuffer); }

  // 0 or the errno of a failed write.
  int writeRaw(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::write(fd.get(), s.data(), s.size());
      if (k < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      s.remove_prefix(static_cast<size_t>(k));
    }
    return 0;
  }
  int flushBuffer() {
    if (wbuf.empty()) return 0;
    int e = writeRaw(wbuf);
    // Cleared after a failure too, so the lost text is reported once and not written again by a
    // later flush.
    wbuf.clear();
    return e;
  }
  int write(std::string_view s) {
    if (!buffered) return writeRaw(s);
    wbuf.append(s);
    return wbuf.size() >= wbufSize ? flushBuffer() : 0;
  }
  // Moves the file position back over the bytes read ahead; 0 or errno.
  int abandonReadBuffer() {
    if (process || !reader) return 0;
    size_t ahead = reader->Buffered();
    int e = 0;
    // The descriptor stands past what the script has seen: with 4096 bytes fetched and 100
    // consumed, it goes back 3996.
    if (ahead > 0 && lseek(fd.get(), -static_cast<off_t>(ahead), SEEK_CUR) < 0) e = errno;
    newReader();
    return e;
  }
};

using FilePtr = std::shared_ptr<lFile>;

LValue newHandle(LState* L, FilePtr f) {
  LUserData* ud = L->NewUserData();
  ud->Value = std::move(f);
  ud->Metatable = L->G->Registry->RawGetString("FILE*");
  return LObject(LTUserData, ud);
}

// Gives null for other types and for userdata that holds something else. The pointer is borrowed
// and lives only as long as something still shares the file.
lFile* toFile(const LValue& v) {
  if (v.type != LTUserData) return nullptr;
  auto* p = std::any_cast<FilePtr>(&v.UserData()->Value);
  return p ? p->get() : nullptr;
}

lFile* checkFile(LState* L, int n) {
  LValue v = L->Get(n);
  if (v.type != LTUserData) TypeError(L, n, LTUserData);
  lFile* f = toFile(v);
  if (!f) ArgError(L, n, "file expected");
  return f;
}

lFile* checkOpen(LState* L, int n) {
  lFile* f = checkFile(L, n);
  if (f->closed) ArgError(L, n, "file is closed");
  return f;
}

int notAllowed(LState* L, const lFile* f, bool reading) {
  L->Push(LNil);
  L->PushString(f->name + (reading ? " is opened for only writing." : " is opened for only reading."));
  L->Push(LNumber(1));
  return 3;
}

int sysFail(LState* L, const std::string& text, bool withOne) {
  L->Push(LNil);
  L->PushString(text);
  if (!withOne) return 2;
  L->Push(LNumber(1));
  return 3;
}

// Returns the position in opts, which callers use directly as an index or as a constant, so the
// order of their lists matters.
size_t checkOption(LState* L, int n, std::initializer_list<const char*> opts) {
  std::string_view s = CheckString(L, n);
  size_t i = 0;
  std::string all;
  for (const char* o : opts) {
    if (s == o) return i;
    if (i++) all += ",";
    all += o;
  }
  ArgError(L, n, "invalid option: " + std::string(s) + " (must be one of " + all + ")");
}

struct OpenMode {
  int flags;
  bool readable, writable;
};

// Indexed by the position of the mode in ioOpen's list, with each binary form beside its text
// form: "a+" is at 10 and "ab+" at 11, both O_RDWR, O_CREAT and O_APPEND. ioInput and ioLines rely
// on entry 0, ioOutput on entry 2.
const OpenMode kModes[] = {
    {O_RDONLY, true, false},                      {O_RDONLY, true, false},
    {O_WRONLY | O_CREAT | O_TRUNC, false, true},  {O_WRONLY | O_CREAT | O_TRUNC, false, true},
    {O_WRONLY | O_CREAT | O_APPEND, false, true}, {O_WRONLY | O_CREAT | O_APPEND, false, true},
    {O_RDWR, true, true},                         {O_RDWR, true, true},
    {O_RDWR | O_CREAT | O_TRUNC, true, true},     {O_RDWR | O_CREAT | O_TRUNC, true, true},
    {O_RDWR | O_CREAT | O_APPEND, true, true},    {O_RDWR | O_CREAT | O_APPEND, true, true},
};

// A handle over path, or null with *err set.
FilePtr openFile(const std::string& path, const OpenMode& m, std::string* err) {
  // O_CLOEXEC keeps the descriptor out of commands started by ioPopen. 0600 applies only when the
  // open creates the file.
  util::Fd fd(::open(path.c_str(), m.flags | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *err = "open " + path + ": " + errText(errno);
    return nullptr;
  }
  auto f = std::make_shared<lFile>();
  f->fd = std::move(fd);
  f->path = path;
  f->name = "file " + path;
  f->readable = m.readable;
  f->writable = m.writable;
  if (f->readable) f->newReader();
  return f;
}

// Usable only in functions made with the defaults table as upvalue 0; the handle methods have no
// such upvalue.
LTable* defaults(LState* L) { return L->Get(UpvalueIndex(0)).Table(); }

// ---- reading ----

[[noreturn]] void raiseRead(LState* L, const std::string& err) { L->raiseError(1, err); }

// Reads one number as a formatted scan would; false at the end of input.
bool readNumber(LState* L, lFile* f, double* out) {
  std::string err;
  int c;
  // Peek gives the next byte without taking it, -1 at the end of input and -2 on a failed read.
  // Only blanks and tabs are skipped; a line break before the number raises.
  while ((c = f->reader->Peek(&err)) == ' ' || c == '\t') {
    char b;
    bool eof = false;
    f->reader->Read(&b, 1, &eof, &err);
  }
  if (c == -2) raiseRead(L, err);
  if (c == -1) return false;
  if (c == '\n' || c == '\r') raiseRead(L, "unexpected newline");
  std::string tok;
  // Takes a run of number-like characters, at most 512, and leaves the one that ends it: from
  // "12.5,7" it takes "12.5" and the comma stays. Input that ends right after the digits still
  // gives the number.
  while ((c = f->reader->Peek(&err)) >= 0 && tok.size() < 512 &&
         (std::isalnum(c) || c == '+' || c == '-' || c == '.' || c == '_')) {
    char b;
    bool eof = false;
    f->reader->Read(&b, 1, &eof, &err);
    tok.push_back(b);
  }
  if (c == -2) raiseRead(L, err);
  if (!StrToNumber(tok, out)) raiseRead(L, "strconv.ParseFloat: parsing \"" + tok + "\": invalid syntax");
  return true;
}

// Pushes the next line, or nil at the end (false then).
bool pushLine(LState* L, lFile* f) {
  std::string_view line;
  std::string err;
  int st = readBufioLineView(*f->reader, &line, f->lineSpill, &err);
  if (st < 0) raiseRead(L, err);
  if (st == 0) {
    L->Push(LNil);
    return false;
  }
  L->PushString(line);
  return true;
}

// Pushes the value of one letter format; false when it pushed the stopping nil.
bool readLetter(LState* L, lFile* f, char c) {
  switch (c) {
    case 'n': {
      double d;
      if (!readNumber(L, f, &d)) {
        L->Push(LNil);
        return false;
      }
      L->Push(LNumber(d));
      return true;
    }
    case 'a': {
      // The end flag is not looked at, so this format pushes a string, possibly empty, at the end
      // of input and the formats after it still run.
      ReadResult r = readBufioSize(*f->reader, INT64_MAX);
      if (!r.err.empty()) raiseRead(L, r.err);
      L->PushString(r.data);
      return true;
    }
    case 'l':
      return pushLine(L, f);
    default: ArgError(L, 2, std::string("invalid options:") + c);
  }
}

bool readCount(LState* L, lFile* f, int64_t n) {
  std::string err;
  if (n < 0) {
    L->Push(LNil);
    return false;
  }
  if (n == 0) {
    int c = f->reader->Peek(&err);
    if (c == -2) raiseRead(L, err);
    if (c == -1) {
      L->Push(LNil);
      return false;
    }
    L->PushString("");
    return true;
  }
  ReadResult r = readBufioSize(*f->reader, n);
  if (!r.err.empty()) raiseRead(L, r.err);
  if (r.eof) {
    L->Push(LNil);
    return false;
  }
  L->PushString(r.data);
  return true;
}

int readFormats(LState* L, lFile* f, int first) {
  if (!f->readable) return notAllowed(L, f, true);
  int top = L->GetTop();
  // Results go above the arguments, so their count is the growth of the stack. With top at 3 and
  // two values pushed, GetTop is 5 and 2 is returned; a stopping nil counts as a result.
  int base = top;
  if (top < first) {
    readLetter(L, f, 'l');
    return 1;
  }
  for (int i = first; i <= top; i++) {
    LValue v = L->Get(i);
    if (v.IsNumber()) {
      if (!readCount(L, f, TruncateInt64(v.Num()))) break;
    } else if (v.IsString()) {
      std::string_view s = v.StrView();
      if (s.empty() || s[0] != '*') ArgError(L, 2, "invalid options:" + std::string(s));
      bool more = true;
      // One string may hold several letters: "*nl" reads a number and then the rest of the line,
      // and stops early when the number is nil.
      for (size_t k = 1; k < s.size() && more; k++) more = readLetter(L, f, s[k]);
      if (!more) break;
    }
  }
  return L->GetTop() - base;
}

int writeValues(LState* L, lFile* f, int first) {
  if (!f->writable) return notAllowed(L, f, false);
  int top = L->GetTop();
  std::string text;
  for (int i = first; i <= top; i++) {
    LValue v = L->Get(i);
    // Arguments are checked one by one as they are written, so values before a bad one have
    // already gone to the file or its buffer when the error is raised.
    if (!v.IsNumber() && !v.IsString())
      ArgError(L, i, std::string("number or string expected, got ") + TypeName(v.type));
    int e;
    if (v.IsString()) {
      e = f->write(v.StrView());
    } else {
      text.clear();
      AppendNumberText(text, v.Num());
      e = f->write(text);
    }
    if (e) {
      f->abandonReadBuffer();
      return sysFail(L, "write " + f->path + ": " + errText(e), true);
    }
  }
  f->abandonReadBuffer();
  L->Push(LTrue);
  return 1;
}

int flushFile(LState* L, lFile* f) {
  if (!f->writable) return notAllowed(L, f, false);
  if (int e = f->flushBuffer()) return sysFail(L, "write " + f->path + ": " + errText(e), false);
  L->Push(LTrue);
  return 1;
}

int closeFile(LState* L, lFile* f) {
  bool again = f->closed;
  f->closed = true;
  if (int e = f->flushBuffer()) L->raiseError(1, "write " + f->path + ": " + errText(e));
  if (!again) f->abandonReadBuffer();
  if (f->process) {
    // Closing our end first lets a command that reads from us see the end of its input; waiting
    // before that could block for good.
    f->fd.reset();
    int status = 0;
    pid_t p = f->pid;
    // Cleared so that a second close returns 0 and the destructor does not wait for a pid already
    // collected.
    f->pid = -1;
    if (p <= 0) {
      L->Push(LNumber(0));
      return 1;
    }
    pid_t r;
    while ((r = waitpid(p, &status, 0)) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3, death by a signal gives -1, and a failed wait gives 0.
    double code = r < 0 ? 0 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    L->Push(LNumber(code));
    return 1;
  }
  if (again || !f->fd.valid()) L->raiseError(1, "close " + f->path + ": file already closed");
  if (!f->stdStream) {
    if (util::Error e = f->fd.Close(); !e.ok()) L->raiseError(1, "close " + f->path + ": " + errText(e.code));
  }
  L->Push(LTrue);
  return 1;
}

// ---- methods ----

int fileToString(LState* L) {
  lFile* f = checkFile(L, 1);
  std::string s = f->process ? "process" : "file";
  if (f->closed) s += " (closed)";
  L->PushString(s);
  return 1;
}

int fileRead(LState* L) { return readFormats(L, checkOpen(L, 1), 2); }
int fileWrite(LState* L) { return writeValues(L, checkOpen(L, 1), 2); }
int fileFlush(LState* L) { return flushFile(L, checkOpen(L, 1)); }
int fileClose(LState* L) { return closeFile(L, checkFile(L, 1)); }

int fileSeek(LState* L) {
  lFile* f = checkFile(L, 1);
  if (f->process) return sysFail(L, "can not seek a process.", false);
  // Pending text is written first so that it lands at the old position; then the read-ahead is
  // undone so that "cur" counts from what the script has consumed. After 100 of 4096 fetched
  // bytes, seeking 10 from "cur" gives 110.
  if (int e = f->flushBuffer()) return sysFail(L, "write " + f->path + ": " + errText(e), false);
  if (int e = f->abandonReadBuffer()) return sysFail(L, "seek " + f->path + ": " + errText(e), false);
  int64_t off = L->Get(3).IsNil() ? 0 : CheckInt(L, 3);
  // The positions 0, 1 and 2 in the list equal SEEK_SET, SEEK_CUR and SEEK_END.
  int whence = L->Get(2).IsNil() ? SEEK_CUR : static_cast<int>(checkOption(L, 2, {"set", "cur", "end"}));
  off_t r = lseek(f->fd.get(), static_cast<off_t>(off), whence);
  if (r < 0) return sysFail(L, "seek " + f->path + ": " + errText(errno), false);
  L->Push(LNumber(static_cast<double>(r)));
  return 1;
}

int fileSetVBuf(LState* L) {
  lFile* f = checkFile(L, 1);
  if (!f->writable) return notAllowed(L, f, false);
  size_t mode = checkOption(L, 2, {"no", "full", "line"});
  int64_t size = OptInt(L, 3, kWriteBuffer);
  // Text held under the old mode goes out before the mode changes; otherwise an unbuffered write
  // would overtake it.
  if (int e = f->flushBuffer()) return sysFail(L, "write " + f->path + ": " + errText(e), false);
  if (f->process) return sysFail(L, "setvbuf: can not change the buffering of a process", false);
  f->buffered = mode != 0;
  // A size of 0 or less falls back to 4096, and 1 << 26 is the ceiling: 100000000 becomes
  // 67108864.
  f->wbufSize = size <= 0 ? kWriteBuffer : static_cast<size_t>(std::min<int64_t>(size, 1 << 26));
  L->Push(LTrue);
  return 1;
}

// Reads the next line of the handle; nil at the end.
int readLine(LState* L, lFile* f) {
  if (f->closed) L->raiseError(1, "file is already closed");
  if (!f->readable) {
    L->Push(LNil);
    return 1;
  }
  pushLine(L, f);
  return 1;
}

int fileLinesIter(LState* L) {
  // A generic for passes nil here, so the handle normally comes from the upvalue, which also keeps
  // it alive while the iterator exists.
  lFile* f = toFile(L->Get(1));
  if (!f) f = toFile(L->Get(UpvalueIndex(0)));
  return readLine(L, f);
}

int fileLines(LState* L) {
  lFile* f = checkFile(L, 1);
  if (!f->readable) return 0;
  L->Push(LObject(LTFunction, L->NewClosure(fileLinesIter, {L->Get(1)})));
  return 1;
}

// ---- io functions ----

int ioOpen(LState* L) {
  std::string path(CheckString(L, 1));
  size_t m = 0;
  if (!L->Get(2).IsNil())
    m = checkOption(L, 2, {"r", "rb", "w", "wb", "a", "ab", "r+", "rb+", "w+", "wb+", "a+", "ab+"});
  std::string err;
  FilePtr f = openFile(path, kModes[m], &err);
  if (!f) return sysFail(L, err, true);
  L->Push(newHandle(L, std::move(f)));
  return 1;
}

int ioPopen(LState* L) {
  std::string cmd(CheckString(L, 1));
  size_t mode = L->Get(2).IsNil() ? 0 : checkOption(L, 2, {"r", "w"});
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return sysFail(L, "pipe: " + errText(errno), false);
  // For "r" the child gets the write end and the handle the read end; for "w" it is the reverse.
  util::Fd childEnd(mode == 0 ? p[1] : p[0]);
  util::Fd ours(mode == 0 ? p[0] : p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Must follow the three opens: it replaces the one /dev/null that the pipe takes over. The copy
  // made by dup2 survives the exec, while both original ends close there through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, childEnd.get(), mode == 0 ? 1 : 0);
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held its copy of the write end, reading the output would never reach the
  // end.
  childEnd.reset();
  if (rc != 0) return sysFail(L, "fork/exec /bin/sh: " + errText(rc), false);
  auto f = std::make_shared<lFile>();
  f->process = true;
  f->pid = pid;
  f->fd = std::move(ours);
  f->path = "/bin/sh";
  f->name = "process /bin/sh";
  f->readable = mode == 0;
  f->writable = mode == 1;
  if (f->readable) f->newReader();
  L->Push(newHandle(L, std::move(f)));
  return 1;
}

int ioTmpFile(LState* L) {
  std::string name = TempDir() + "/lua_XXXXXX";
  util::Fd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return sysFail(L, "open " + name + ": " + errText(errno), false);
  // The stream kept in tempFiles and the handle each need a descriptor of their own to close; the
  // duplicate shares the file position.
  util::Fd own(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  std::FILE* fp = own.valid() ? fdopen(own.get(), "w+") : nullptr;
  if (fp) own.release();  // the stream closes it
  if (!fp) {
    // Saved because unlink may change errno.
    int e = errno;
    ::unlink(name.c_str());
    return sysFail(L, "open " + name + ": " + errText(e), false);
  }
  L->G->tempFiles.push_back(TempFile{fp, name});
  auto f = std::make_shared<lFile>();
  f->fd = std::move(fd);
  f->path = name;
  f->name = "file " + name;
  f->readable = f->writable = true;
  f->newReader();
  L->Push(newHandle(L, std::move(f)));
  return 1;
}

int setDefault(LState* L, int slot, const OpenMode& mode) {
  LTable* d = defaults(L);
  LValue a = L->Get(1);
  if (a.IsNil()) {
    L->Push(d->RawGetInt(slot));
    return 1;
  }
  if (a.IsString()) {
    std::string err;
    FilePtr f = openFile(std::string(a.StrView()), mode, &err);
    if (!f) L->raiseError(1, err);
    a = newHandle(L, std::move(f));
  } else if (!toFile(a)) {
    ArgError(L, 1, std::string("string or file expedted, but got ") + TypeName(a.type));
  }
  d->RawSetInt(slot, a);
  L->Push(a);
  return 1;
}

int ioInput(LState* L) { return setDefault(L, kDefIn, kModes[0]); }
int ioOutput(LState* L) { return setDefault(L, kDefOut, kModes[2]); }

// OpenIo fills both slots and setDefault stores handles only, so callers use the pointer
// unchecked.
lFile* defaultFile(LState* L, int slot) { return toFile(defaults(L)->RawGetInt(slot)); }

int ioRead(LState* L) {
  lFile* f = defaultFile(L, kDefIn);
  if (f->closed) ArgError(L, 1, "file is closed");
  return readFormats(L, f, 1);
}

int ioWrite(LState* L) {
  lFile* f = defaultFile(L, kDefOut);
  if (f->closed) ArgError(L, 1, "file is closed");
  return writeValues(L, f, 1);
}

int ioFlush(LState* L) {
  lFile* f = defaultFile(L, kDefOut);
  if (f->closed) ArgError(L, 1, "file is closed");
  return flushFile(L, f);
}

int ioClose(LState* L) {
  if (L->Get(1).IsNil()) return closeFile(L, defaultFile(L, kDefOut));
  return closeFile(L, checkFile(L, 1));
}

int ioType(LState* L) {
  lFile* f = toFile(L->Get(1));
  if (!f) {
    L->Push(LNil);
    return 1;
  }
  L->PushString(f->closed ? "closed file" : "file");
  return 1;
}

// Upvalues: the handle to read and whether to close it at the end.
int ioLinesIter(LState* L) {
  lFile* f = toFile(L->Get(1));
  bool own = false;
  if (!f) {
    f = toFile(L->Get(UpvalueIndex(0)));
    own = L->Get(UpvalueIndex(1)).Truthy();
  }
  if (!f) L->raiseError(1, "file is already closed");
  readLine(L, f);
  // Only a file that ioLines opened from a path is closed at the end of input. The next call finds
  // closed set, and readLine raises.
  if (own && L->Get(-1).IsNil()) {
    f->closed = true;
    f->fd.reset();
  }
  return 1;
}

int ioLines(LState* L) {
  if (L->Get(1).IsNil()) {
    // No handle is captured: the default input is returned as the loop state, so each step passes
    // it back as argument 1, and a later change of the default does not affect the loop.
    L->Push(LObject(LTFunction, L->NewClosure(ioLinesIter, {LNil, LFalse})));
    L->Push(defaults(L)->RawGetInt(kDefIn));
    return 2;
  }
  std::string path(CheckString(L, 1));
  std::string err;
  FilePtr f = openFile(path, kModes[0], &err);
  if (!f) return 0;
  L->Push(LObject(LTFunction, L->NewClosure(ioLinesIter, {newHandle(L, std::move(f)), LTrue})));
  return 1;
}

FilePtr stdFile(int fd, const char* path, bool readable) {
  auto f = std::make_shared<lFile>();
  f->fd.reset(fd);
  f->stdStream = true;
  f->path = path;
  f->name = std::string("file ") + path;
  f->readable = readable;
  f->writable = !readable;
  if (readable) f->newReader();
  return f;
}

}  // namespace

int OpenIo(LState* L) {
  LTable* io = RegisterModule(L, "io", {});
  // An existing metatable is reused, so handles made earlier and later share one set of methods.
  LTable* mt = L->G->Registry->RawGetString("FILE*").IsTable() ? L->G->Registry->RawGetString("FILE*").Table()
                                                               : L->NewTable();
  L->G->Registry->RawSetString("FILE*", LObject(LTTable, mt));
  mt->RawSetString("__index", LObject(LTTable, mt));
  const LuaReg methods[] = {{"__tostring", fileToString}, {"write", fileWrite}, {"close", fileClose},
                              {"flush", fileFlush},         {"lines", fileLines}, {"read", fileRead},
                              {"seek", fileSeek},           {"setvbuf", fileSetVBuf}};
  for (const auto& m : methods) mt->RawSetString(m.name, LObject(LTFunction, L->NewFunction(m.fn)));
  // The same handle value is both io.stdout and the first default output, so closing it through
  // either marks both as closed.
  LValue out = newHandle(L, stdFile(1, "/dev/stdout", false));
  LValue in = newHandle(L, stdFile(0, "/dev/stdin", true));
  io->RawSetString("stdout", out);
  io->RawSetString("stdin", in);
  io->RawSetString("stderr", newHandle(L, stdFile(2, "/dev/stderr", false)));
  LTable* defs = L->CreateTable(2, 0);
  defs->RawSetInt(kDefOut, out);
  defs->RawSetInt(kDefIn, in);
  LValue dv = LObject(LTTable, defs);
  const LuaReg fns[] = {{"close", ioClose}, {"flush", ioFlush},   {"lines", ioLines},   {"input", ioInput},
                          {"output", ioOutput}, {"open", ioOpen},   {"popen", ioPopen},   {"read", ioRead},
                          {"type", ioType},     {"tmpfile", ioTmpFile}, {"write", ioWrite}};
  for (const auto& f : fns) io->RawSetString(f.name, LObject(LTFunction, L->NewClosure(f.fn, {dv})));
  L->Push(LObject(LTTable, io));
  return 1;
}

}  // namespace velk::lua

/*
 * Runs client connections in two styles over the same output buffer and reply reader. Blocking
 * callers write a command and read until its reply is whole. Asynchronous callers queue commands
 * with callbacks: routeCommand files each callback, the write handler sends obuf, and the read
 * handler feeds the reader and pairs replies with callbacks in order. Flags on the inner context
 * carry the state between these steps: connected, subscribed, inside a callback, being freed. A
 * free asked for inside a callback waits until that callback returns, and once a step has freed
 * the context, its callers must not touch it again.
 */
#include "hidudod/context.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "hidudod/net.h"
#include "hidudod/read.h"
#include "util/siphash.h"
#include "util/util.h"

namespace velk::hidudod {

// Plain sockets and TLS share the event handlers and differ only in how bytes are read and
// written. tlsHandshakeStep switches a context to the second table once the handshake is done.
const DudodContextFuncs dudodContextDefaultFuncs = {
    nullptr, DudodAsyncHandleRead, DudodAsyncHandleWrite, dudodNetRead, dudodNetWrite,
};
const DudodContextFuncs dudodContextSSLFuncs = {
    nullptr, DudodAsyncHandleRead, DudodAsyncHandleWrite, dudodSSLRead, dudodSSLWrite,
};

// Callback lists.

void dudodCallbackListPush(dudodCallbackList* list, const dudodCallback& cb) {
  // The list owns a copy with Next cleared, so cb may live on the caller's stack.
  auto* rec = new dudodCallback{nullptr, cb.Fn, cb.Privdata};
  if (list->Tail)
    list->Tail->Next = rec;
  else
    list->Head = rec;
  list->Tail = rec;
}

// Takes the oldest record off the list, copying it to out, or just dropping it when out is null.
// On an empty list it returns false and leaves out untouched, which dudodProcessCallbacks has to
// allow for.
bool dudodCallbackListShift(dudodCallbackList* list, dudodCallback* out) {
  dudodCallback* rec = list->Head;
  if (!rec) return false;
  list->Head = rec->Next;
  // Without this, the next push would write through a pointer to the deleted record.
  if (!list->Head) list->Tail = nullptr;
  if (out) {
    out->Fn = rec->Fn;
    out->Privdata = rec->Privdata;
    out->Next = nullptr;
  }
  delete rec;
  return true;
}

// The channel and pattern tables.

namespace {

// The package's own table seed, drawn once.
const uint8_t* dict_hash_function_seed() {
  // Drawn at the first use and then fixed: with a changed seed, names already in a table would
  // hash to other places and not be found.
  static const std::string seed = util::GetRandomHexChars(16, false);
  return reinterpret_cast<const uint8_t*>(seed.data());
}

uint64_t callbackHash(const char* key, size_t len) {
  return util::SipHash(key, len, dict_hash_function_seed());
}

// The table gets its own copy of the record, so routeCommand may pass the address of a short-lived
// one and file the same callback under several names.
dict::DictValue callbackValDup(void*, dict::DictValue v) {
  const auto* src = static_cast<const dudodCallback*>(v.ptr);
  return dict::ValPtr(new dudodCallback{nullptr, src->Fn, src->Privdata});
}

bool callbackKeyCompare(void*, std::string_view a, std::string_view b) { return a == b; }

// The table's copies of the records are its own to release.
void callbackValFree(void*, dict::DictValue v) { delete static_cast<dudodCallback*>(v.ptr); }

void dudodPushAutoFree(void*, DudodReply*) {
  // Replies stay owned by the client, which releases them after the call.
}

}  // namespace

const dict::DictType callbackDict = {
    callbackHash, callbackValDup, callbackKeyCompare, nullptr, callbackValFree,
};

// Contexts.

DudodContext::~DudodContext() { DudodFree(this); }

// Releases what the context holds, but not the object itself. The destructor calls it too, so fd
// and privdata are reset here: a second run neither closes the descriptor nor frees the private
// data again.
void DudodFree(DudodContext* c) {
  dudodReleaseTls(c);
  if (c->fd > 0) ::close(c->fd);
  c->fd = -1;
  c->obuf = sds::NewSDS();
  if (c->reader) DudodReaderFree(c->reader.get());
  c->connect_timeout.reset();
  c->command_timeout.reset();
  if (c->free_privdata && c->privdata) c->free_privdata(c->privdata);
  c->privdata = nullptr;
}

std::unique_ptr<DudodContext> DudodContextInit() {
  auto c = std::make_unique<DudodContext>();
  c->reader = NewReader();
  // ready() looks at this flag only when privctx is set. Whatever sets up TLS has to clear it, or
  // becomeReady would pass over the handshake.
  c->flags = DUDOD_TLS_CONNECTED;
  return c;
}

// Null is returned only for an unknown connection type; a connect that failed is told by err in
// the returned context. The context takes over privdata, so even on the null return free_privdata
// has been run on it.
std::unique_ptr<DudodContext> DudodConnectWithOptions(const DudodOptions& o) {
  auto c = DudodContextInit();
  if (!(o.options & DUDOD_OPT_NONBLOCK)) c->flags |= DUDOD_BLOCK;
  if (o.push_cb)
    c->push_cb = o.push_cb;
  else if (!(o.options & DUDOD_OPT_NO_PUSH_AUTOFREE))
    c->push_cb = dudodPushAutoFree;
  c->privdata = o.privdata;
  c->free_privdata = o.free_privdata;
  c->connect_timeout = o.connect_timeout;
  c->command_timeout = o.command_timeout;
  if (o.type_ == DUDOD_CONN_TCP) {
    _dudodContextConnectTcp(c.get(), o.tcp.ip, o.tcp.port, o.connect_timeout, o.tcp.source_addr);
  } else if (o.type_ == DUDOD_CONN_USERFD) {
    // The caller's descriptor counts as connected already, and DudodFree will close it.
    c->connection_type = DUDOD_CONN_USERFD;
    c->fd = o.fd;
    c->flags |= DUDOD_CONNECTED;
  } else {
    return nullptr;
  }
  if ((c->flags & DUDOD_BLOCK) && c->command_timeout && c->fd >= 0)
    dudodContextSetTimeout(c.get(), *c->command_timeout);
  return c;
}

// Takes over c and returns a context to be released with DudodAsyncFree. CONNECTED is cleared even
// if the connect is already finished, so that the first event goes through
// __dudodAsyncHandleConnect and onConnect is called.
DudodAsyncContext* dudodAsyncInitialize(std::unique_ptr<DudodContext> c) {
  auto ac = std::make_unique<DudodAsyncContext>();
  c->flags &= ~DUDOD_CONNECTED;
  ac->c = std::move(c);
  ac->sub.channels = dict::NewDict(&callbackDict);
  ac->sub.patterns = dict::NewDict(&callbackDict);
  return ac.release();
}

DudodAsyncContext* dudodAsyncConnectWithOptions(DudodOptions options) {
  // The plain push callback is not used here; async_push_cb takes its place below.
  options.push_cb = nullptr;
  options.options |= DUDOD_OPT_NONBLOCK | DUDOD_OPT_NO_PUSH_AUTOFREE;
  auto c = DudodConnectWithOptions(options);
  if (!c) return nullptr;
  std::unique_ptr<DudodAsyncContext> ac(dudodAsyncInitialize(std::move(c)));
  ac->push_cb = options.async_push_cb;
  // A connect that failed at once still returns a context, so callers must look at Err as well as
  // test for null.
  ac->Err = ac->c->err;
  ac->ErrStr = ac->c->errstr;
  return ac.release();
}

DudodAsyncContext* DudodAsyncConnectBind(const std::string& ip, int port,
                                         const std::string& source_addr) {
  DudodOptions o;
  o.type_ = DUDOD_CONN_TCP;
  o.tcp.ip = ip;
  o.tcp.port = port;
  o.tcp.source_addr = source_addr;
  return dudodAsyncConnectWithOptions(std::move(o));
}

DudodContext* GetDudodContext(DudodAsyncContext* ac) { return ac->c.get(); }

int DudodAsyncContextGetFd(const DudodAsyncContext* ac) { return ac->c->fd; }

// Hook calls.

namespace {

void refreshTimeout(DudodAsyncContext* ac) {
  const DudodContext* c = ac->c.get();
  // Until the connection stands the connect timeout applies, after that the command timeout. An
  // unset or zero timeout schedules nothing. Each arming of a read or write event comes through
  // here and so schedules the timer anew.
  const auto& tv = (c->flags & DUDOD_CONNECTED) ? c->command_timeout : c->connect_timeout;
  if (ac->ev.scheduleTimer && tv && (tv->sec || tv->usec)) ac->ev.scheduleTimer(ac->ev.data, *tv);
}

void _EL_ADD_READ(DudodAsyncContext* ac) {
  refreshTimeout(ac);
  if (ac->ev.addRead) ac->ev.addRead(ac->ev.data);
}

void _EL_ADD_WRITE(DudodAsyncContext* ac) {
  refreshTimeout(ac);
  if (ac->ev.addWrite) ac->ev.addWrite(ac->ev.data);
}

void _EL_DEL_WRITE(DudodAsyncContext* ac) {
  if (ac->ev.delWrite) ac->ev.delWrite(ac->ev.data);
}

// Once: the hooks' data is gone after it.
void _EL_CLEANUP(DudodAsyncContext* ac) {
  DudodEvents ev = ac->ev;
  // Cleared before the call, so a hook reached from within cleanup is null and does nothing.
  ac->ev = DudodEvents{};
  if (ev.cleanup) ev.cleanup(ev.data);
}

}  // namespace

int DudodRegisterEvents(DudodAsyncContext* ac, const DudodEvents& ev) {
  // A non-null data pointer marks the hooks as taken, so a second event loop cannot replace the
  // first before _EL_CLEANUP has run.
  if (ac->ev.data) return DUDOD_ERR;
  ac->ev = ev;
  return DUDOD_OK;
}

// The event hooks should be registered first, because _EL_ADD_WRITE does nothing without them. A
// second callback is refused and the first one stays.
int DudodAsyncSetConnectCallback(DudodAsyncContext* ac, dudodConnectCallback fn) {
  if (ac->onConnect) return DUDOD_ERR;
  ac->onConnect = fn;
  // The first writable event is how a finished connect is noticed.
  _EL_ADD_WRITE(ac);
  return DUDOD_OK;
}

int DudodAsyncSetDisconnectCallback(DudodAsyncContext* ac, dudodDisconnectCallback fn) {
  if (ac->onDisconnect) return DUDOD_ERR;
  ac->onDisconnect = fn;
  return DUDOD_OK;
}

// Formatting.

void DudodFormatCommandAppend(sds::SDS* out, const std::vector<std::string_view>& argv) {
  // Writes the argument count, then each argument with its length: GET a becomes
  // "*2\r\n$3\r\nGET\r\n$1\r\na\r\n". As lengths are explicit, arguments may hold any bytes. The
  // head needs at most a sign, 20 digits, the line end and a zero, 24 of the 32 bytes.
  char head[32];
  int n = std::snprintf(head, sizeof head, "*%zu\r\n", argv.size());
  out->CatLen(head, static_cast<size_t>(n));
  for (std::string_view a : argv) {
    n = std::snprintf(head, sizeof head, "$%zu\r\n", a.size());
    out->CatLen(head, static_cast<size_t>(n));
    out->CatLen(a.data(), a.size());
    out->CatLen("\r\n", 2);
  }
}

std::string DudodFormatCommandArgv(const std::vector<std::string_view>& argv) {
  sds::SDS s;
  DudodFormatCommandAppend(&s, argv);
  return std::string(s.View());
}

// Finds the next argument of a formatted command. In "*2\r\n$3\r\nGET\r\n$1\r\na\r\n" arg is "GET"
// and rest is "$1\r\na\r\n". found stays false when a header or its bytes are incomplete. The
// results point into bytes, so they last only until that buffer changes.
NextArgument nextArgument(std::string_view bytes) {
  NextArgument r;
  if (bytes.empty()) return r;
  size_t dollar = bytes.find('$');
  if (dollar == std::string_view::npos) return r;
  size_t cr = bytes.find('\r', dollar);
  if (cr == std::string_view::npos) return r;
  int64_t len = 0;
  std::string_view digits = bytes.substr(dollar + 1, cr - dollar - 1);
  if (String2ll(digits.data(), digits.size(), &len) != 0 || len < 0) return r;
  size_t start = cr + 2;
  // start is compared first, since the subtraction would wrap around if the buffer ended right
  // after the '\r'.
  if (start > bytes.size() || static_cast<size_t>(len) > bytes.size() - start) return r;
  r.found = true;
  r.arg = bytes.substr(start, static_cast<size_t>(len));
  // Skips the line end behind the argument; after the last argument rest is empty.
  size_t restAt = start + static_cast<size_t>(len) + 2;
  r.rest = restAt >= bytes.size() ? std::string_view() : bytes.substr(restAt);
  return r;
}

void __dudodAppendCommand(DudodContext* c, std::string_view cmd) { c->obuf.CatLen(cmd); }

// Submitting.

namespace {

// Marks a context whose free is under way, so that a callback run by the
// free cannot start a second one nor queue a command.
constexpr int DUDOD_FREE_RUNNING = 1 << 20;

// New commands are turned away once a disconnect or free is on its way, as their callbacks might
// never see a reply.
bool refusing(const DudodAsyncContext* ac) {
  return (ac->c->flags & (DUDOD_DISCONNECTING | DUDOD_FREEING | DUDOD_FREE_RUNNING)) != 0;
}

// Files the callback of the command formatted at obuf[start..]: in the
// subscription tables, in Replies or in sub.invalid. DUDOD_ERR (and the
// command is taken back out) for an unsubscribe without a subscription.
int routeCommand(DudodAsyncContext* ac, const dudodCallback& cb, int64_t start) {
  DudodContext* c = ac->c.get();
  std::string_view cmd = c->obuf.View().substr(static_cast<size_t>(start));
  NextArgument first = nextArgument(cmd);
  std::string_view name = first.arg;
  // A following '$' means another argument of this command; a '*' would start the next command in
  // the same buffer.
  bool hasNext = !first.rest.empty() && first.rest[0] == '$';
  // "psubscribe" is split into a pattern mark and "subscribe". Other names starting with p lose a
  // letter in base too, but base is compared only with the two subscription words.
  bool pvariant = !name.empty() && (name[0] == 'p' || name[0] == 'P');
  std::string_view base = pvariant ? name.substr(1) : name;
  if (util::EqualFold(base, "subscribe") && hasNext) {
    c->flags |= DUDOD_SUBSCRIBED;
    dict::Dict* table = pvariant ? ac->sub.patterns.get() : ac->sub.channels.get();
    // SUBSCRIBE a b files the callback under both a and b. A name already in the table gets the
    // new record in place of the old one.
    for (NextArgument a = nextArgument(first.rest); a.found; a = nextArgument(a.rest)) {
      table->Replace(a.arg, dict::ValPtr(const_cast<dudodCallback*>(&cb)));
      if (a.rest.empty() || a.rest[0] != '$') break;
    }
  } else if (util::EqualFold(base, "unsubscribe")) {
    // The callback of an unsubscribe is not filed: its confirmation goes to the record stored when
    // the name was subscribed.
    if (!(c->flags & DUDOD_SUBSCRIBED)) {
      // Cutting the buffer back to start removes just this command and keeps those queued before
      // it.
      c->obuf.len = start;
      return DUDOD_ERR;
    }
  } else if (util::EqualFold(name, "monitor")) {
    c->flags |= DUDOD_MONITORING;
    dudodCallbackListPush(&ac->Replies, cb);
  } else if (c->flags & DUDOD_SUBSCRIBED) {
    // While subscribed, messages arrive between replies, so ordinary commands wait in a list of
    // their own and take the replies that are no message.
    dudodCallbackListPush(&ac->sub.invalid, cb);
  } else {
    dudodCallbackListPush(&ac->Replies, cb);
  }
  _EL_ADD_WRITE(ac);
  return DUDOD_OK;
}

// A command formatted at obuf[start..] whose filing failed for want of
// memory is taken back out.
int queueOrTakeBack(DudodAsyncContext* ac, const dudodCallback& cb, int64_t start) {
  try {
    return routeCommand(ac, cb, start);
  } catch (const std::bad_alloc&) {
    ac->c->obuf.len = start;
    return DUDOD_ERR;
  }
}

}  // namespace

// cmd must already be in wire format, because routeCommand reads the command name from it through
// nextArgument.
int __dudodAsyncCommand(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                        std::string_view cmd) {
  dudodCallback cb{nullptr, fn, privdata};
  if (refusing(ac)) return DUDOD_ERR;
  // Kept as an offset, since appending may move the buffer.
  int64_t start = ac->c->obuf.Len();
  try {
    __dudodAppendCommand(ac->c.get(), cmd);
  } catch (const std::bad_alloc&) {
    return DUDOD_ERR;
  }
  return queueOrTakeBack(ac, cb, start);
}

int DudodAsyncCommandArgv(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                          const std::vector<std::string_view>& argv) {
  dudodCallback cb{nullptr, fn, privdata};
  // An empty argv has no command name to route by.
  if (refusing(ac) || argv.empty()) return DUDOD_ERR;
  int64_t start = ac->c->obuf.Len();
  try {
    DudodFormatCommandAppend(&ac->c->obuf, argv);
  } catch (const std::bad_alloc&) {
    // The command is appended in several pieces, so a failure may leave some of them behind; they
    // are cut off again.
    ac->c->obuf.len = start;
    return DUDOD_ERR;
  }
  return queueOrTakeBack(ac, cb, start);
}

int DudodAsyncCommand(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                      const std::vector<std::string>& argv) {
  // The views borrow the caller's strings only for this call, as the bytes are copied into obuf.
  std::vector<std::string_view> views;
  try {
    views.assign(argv.begin(), argv.end());
  } catch (const std::bad_alloc&) {
    return DUDOD_ERR;
  }
  return DudodAsyncCommandArgv(ac, fn, privdata, views);
}

// Buffered input and output.

int DudodBufferRead(DudodContext* c) {
  // An error once set sticks: no further reading or writing is tried on this context.
  if (c->err) return DUDOD_ERR;
  char buf[DUDOD_READ_CHUNK];
  int64_t n = c->funcs->Read(c, buf, sizeof buf);
  if (n < 0) return DUDOD_ERR;
  // Zero is taken as no data for now; failures come as a negative count.
  if (n == 0) return DUDOD_OK;
  if (DudodReaderFeed(c->reader.get(), buf, static_cast<size_t>(n)) != DUDOD_OK) {
    __dudodSetError(c, c->reader->err, c->reader->errstr);
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

int dudodBufferWrite(DudodContext* c, bool* done) {
  if (c->err) return DUDOD_ERR;
  if (c->obuf.Len() > 0) {
    int64_t n = c->funcs->Write(c);
    if (n < 0) return DUDOD_ERR;
    // After a partial write only the unsent tail stays: with 60 of 100 bytes written, Range keeps
    // the last 40.
    if (n >= c->obuf.Len())
      c->obuf.Clear();
    else if (n > 0)
      c->obuf.Range(n, -1);
  }
  if (done) *done = c->obuf.Len() == 0;
  return DUDOD_OK;
}

// OK with an empty reply means that the reader needs more bytes.
int dudodGetReplyFromReader(DudodContext* c, ReplyPtr* reply) {
  if (DudodReaderGetReply(c->reader.get(), reply) != DUDOD_OK) {
    __dudodSetError(c, c->reader->err, c->reader->errstr);
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

// A reply already waiting in the reader is returned without any input or output. Without
// DUDOD_BLOCK the call ends there, perhaps with an empty reply, and dudodProcessCallbacks uses it
// in this way to drain the reader.
int DudodGetReply(DudodContext* c, ReplyPtr* reply) {
  if (dudodGetReplyFromReader(c, reply) != DUDOD_OK) return DUDOD_ERR;
  if (*reply || !(c->flags & DUDOD_BLOCK)) return DUDOD_OK;
  bool done = false;
  // Everything is sent before the first read, since the server cannot answer a command it has not
  // received in full.
  do {
    if (dudodBufferWrite(c, &done) != DUDOD_OK) return DUDOD_ERR;
  } while (!done);
  do {
    if (DudodBufferRead(c) != DUDOD_OK) return DUDOD_ERR;
    if (dudodGetReplyFromReader(c, reply) != DUDOD_OK) return DUDOD_ERR;
  } while (!*reply);
  return DUDOD_OK;
}

// Takes the oldest unread reply, so replies to earlier appended commands must be read first or
// this call returns one of those. On a non-blocking context the command is only queued and the
// reply may be empty.
int DudodCommand(DudodContext* c, const std::vector<std::string_view>& argv, ReplyPtr* reply) {
  DudodFormatCommandAppend(&c->obuf, argv);
  return DudodGetReply(c, reply);
}

// Reply dispatch and tear-down.

namespace {

void __dudodAsyncFree(DudodAsyncContext* ac);

// While the flag is set, DudodAsyncFree only marks the context, so ac is still there after cb.Fn.
// Callers that go on using it must then look at DUDOD_FREEING.
void __dudodRunCallback(DudodAsyncContext* ac, const dudodCallback& cb, DudodReply* reply) {
  if (!cb.Fn) return;
  ac->c->flags |= DUDOD_IN_CALLBACK;
  cb.Fn(ac, reply, cb.Privdata);
  ac->c->flags &= ~DUDOD_IN_CALLBACK;
}

// The table leaves the context first, so no callback sees it change under
// the walk; nothing here allocates.
void runAndFreeTable(DudodAsyncContext* ac, std::unique_ptr<dict::Dict>* table) {
  std::unique_ptr<dict::Dict> t = std::move(*table);
  if (!t) return;
  dict::DictIterator it = t->GetIterator();
  while (dict::DictEntry* de = it.Next()) {
    dudodCallback cb = *static_cast<dudodCallback*>(de->GetVal());
    __dudodRunCallback(ac, cb, nullptr);
  }
  it.ReleaseIterator();
}

bool isText(const DudodReply* r) {
  return r->ReplyType == DUDOD_REPLY_STRING || r->ReplyType == DUDOD_REPLY_STATUS;
}

// A reply seen in subscribed or monitor mode: a message or confirmation
// takes its name's record; anything else the head of sub.invalid.
void __dudodGetSubscribeCallback(DudodAsyncContext* ac, const DudodReply* reply,
                                 dudodCallback* kept) {
  bool message = reply->ReplyType == DUDOD_REPLY_ARRAY && reply->Element.size() >= 2 &&
                 isText(reply->Element[0].get());
  std::string_view kind, base;
  if (message) {
    kind = reply->Element[0]->Str;
    bool pvariant = !kind.empty() && (kind[0] == 'p' || kind[0] == 'P');
    base = pvariant ? kind.substr(1) : kind;
    // An unsubscribe confirmation must carry the remaining count.
    if (util::EqualFold(base, "unsubscribe") &&
        (reply->Element.size() < 3 || reply->Element[2]->ReplyType != DUDOD_REPLY_INTEGER))
      message = false;
  }
  if (!message) {
    // With sub.invalid empty, kept stays as the caller set it. That is how a MONITOR line, which
    // is no array, reaches the callback taken from Replies.
    if (ac->sub.invalid.Head) dudodCallbackListShift(&ac->sub.invalid, kept);
    return;
  }
  // The sizes differ only when the leading p was cut off. A "pmessage" is therefore looked up
  // among the patterns, a "message" among the channels.
  bool pvariant = kind.size() != base.size();
  dict::Dict* table = pvariant ? ac->sub.patterns.get() : ac->sub.channels.get();
  const std::string& name = reply->Element[1]->Str;
  dict::DictEntry* de = table->Find(name);
  if (!de) return;
  const auto* rec = static_cast<const dudodCallback*>(de->GetVal());
  // Copied out before Delete below, which releases the record.
  kept->Fn = rec->Fn;
  kept->Privdata = rec->Privdata;
  if (util::EqualFold(base, "unsubscribe")) {
    table->Delete(name);
    // The count covers the subscriptions that remain. At zero the context leaves subscribed mode,
    // and later commands are filed in Replies again.
    if (reply->Element[2]->Integer == 0) ac->c->flags &= ~DUDOD_SUBSCRIBED;
  }
}

// Copies the error to ac, where the callbacks can read it, and then frees the context; ac is gone
// on return.
void __dudodAsyncDisconnect(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  ac->Err = c->err;
  ac->ErrStr = c->errstr;
  if (ac->Err)
    c->flags |= DUDOD_DISCONNECTING;
  else
    dudodCallbackListShift(&ac->Replies, nullptr);
  __dudodAsyncFree(ac);
}

// Calls onConnect as a callback, so a free asked inside waits for it.
void callOnConnect(DudodAsyncContext* ac, int status) {
  if (!ac->onConnect) return;
  ac->c->flags |= DUDOD_IN_CALLBACK;
  ac->onConnect(ac, status);
  ac->c->flags &= ~DUDOD_IN_CALLBACK;
}

void __dudodAsyncHandleConnectFailure(DudodAsyncContext* ac) {
  callOnConnect(ac, DUDOD_ERR);
  __dudodAsyncDisconnect(ac);
}

// Reports a finished connect; false when the callback asked for a free
// (the context is then gone).
bool connectDone(DudodAsyncContext* ac) {
  callOnConnect(ac, DUDOD_OK);
  if (!(ac->c->flags & DUDOD_FREEING)) return true;
  __dudodAsyncFree(ac);
  return false;
}

// Everyone still waiting is told first: reply callbacks and subscriptions get a null reply, then
// the event hooks are cleaned up, then onDisconnect runs, and only then is ac deleted, so all of
// them can still read it.
void __dudodAsyncFree(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  c->flags |= DUDOD_FREE_RUNNING;
  dudodCallback cb;
  while (dudodCallbackListShift(&ac->Replies, &cb)) __dudodRunCallback(ac, cb, nullptr);
  while (dudodCallbackListShift(&ac->sub.invalid, &cb)) __dudodRunCallback(ac, cb, nullptr);
  runAndFreeTable(ac, &ac->sub.channels);
  runAndFreeTable(ac, &ac->sub.patterns);
  _EL_CLEANUP(ac);
  // Taken first: called once, even when it fails.
  dudodDisconnectCallback onDisconnect = std::exchange(ac->onDisconnect, nullptr);
  // A connection that never stood is reported by onConnect instead. A free the user asked for
  // counts as a clean end whatever Err says.
  if (onDisconnect && (c->flags & DUDOD_CONNECTED)) {
    if (c->flags & DUDOD_FREEING)
      onDisconnect(ac, DUDOD_OK);
    else
      onDisconnect(ac, ac->Err == 0 ? DUDOD_OK : DUDOD_ERR);
  }
  // Tells guarded, further up the stack, that ac may no longer be used.
  if (ac->freed) *ac->freed = true;
  delete ac;
}

void dropCallbacks(dudodCallbackList* list) {
  while (dudodCallbackListShift(list, nullptr)) {
  }
}

// A handler met a failed allocation: the context is dropped where it
// stands. Its user hears of it (connect or disconnect callback, with
// DUDOD_ERR_OOM); the reply callbacks are not run, and nothing allocates.
void dropOutOfMemory(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  c->flags |= DUDOD_FREE_RUNNING;
  // An exception thrown out of a callback skips the line that clears this flag.
  c->flags &= ~DUDOD_IN_CALLBACK;
  c->err = DUDOD_ERR_OOM;
  ac->Err = DUDOD_ERR_OOM;
  ac->ErrStr.clear();
  ac->ErrStr.append("Out of memory");  // within the string's own room
  dropCallbacks(&ac->Replies);
  dropCallbacks(&ac->sub.invalid);
  ac->sub.channels.reset();
  ac->sub.patterns.reset();
  _EL_CLEANUP(ac);
  dudodDisconnectCallback onDisconnect = std::exchange(ac->onDisconnect, nullptr);
  if (c->flags & DUDOD_CONNECTED) {
    if (onDisconnect) onDisconnect(ac, DUDOD_ERR);
  } else if (ac->onConnect) {
    ac->onConnect(ac, DUDOD_ERR);
  }
  delete ac;
}

// Runs one event's work; a failed allocation in it drops the context,
// unless the work freed it already.
template <class Work>
void guarded(DudodAsyncContext* ac, Work&& work) {
  // The flag lives on this stack frame, so it can still be read after the work has deleted ac.
  bool freed = false;
  ac->freed = &freed;
  try {
    work();
  } catch (const std::bad_alloc&) {
    if (!freed) dropOutOfMemory(ac);
    return;
  }
  // The pointer must not outlive this frame, or a later free would write through it.
  if (!freed) ac->freed = nullptr;
}

// One step of the TLS handshake. While it is pending, the context waits
// only for what the step asked: a writable socket would otherwise wake the
// loop on every pass. Once done, queued commands go out on the next
// writable event.
int tlsHandshakeStep(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  if (isTlsConnected(c)) {
    // From here on bytes pass through TLS, so the functions are switched before any queued command
    // is written.
    c->funcs = &dudodContextSSLFuncs;
    c->flags |= DUDOD_TLS_CONNECTED;
    _EL_ADD_READ(ac);
    if (c->obuf.Len() > 0) _EL_ADD_WRITE(ac);
    return connectDone(ac) ? DUDOD_OK : DUDOD_ERR;
  }
  if (c->err == DUDOD_ERR_TLS) {
    __dudodAsyncHandleConnectFailure(ac);
    return DUDOD_ERR;
  }
  if (c->privctx->want == util::TLS_HS_WANT_READ) {
    _EL_DEL_WRITE(ac);
    _EL_ADD_READ(ac);
  } else {
    _EL_ADD_WRITE(ac);
  }
  return DUDOD_OK;
}

// The connect and, with TLS, the handshake; DUDOD_ERR when it failed (the
// context is then gone).
int __dudodAsyncHandleConnect(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  if (!(c->flags & DUDOD_CONNECTED)) {
    bool completed = false;
    if (dudodCheckConnectDone(c, &completed) != DUDOD_OK) {
      dudodCheckSocketError(c);
      __dudodAsyncHandleConnectFailure(ac);
      return DUDOD_ERR;
    }
    // Still connecting is no failure; becomeReady sees that the context is not ready and ends the
    // event.
    if (!completed) return DUDOD_OK;
    if (c->connection_type == DUDOD_CONN_TCP && dudodSetTcpNoDelay(c) != DUDOD_OK) {
      __dudodAsyncHandleConnectFailure(ac);
      return DUDOD_ERR;
    }
    // Set before onConnect runs, so a free asked for in it also reports the disconnect, and the
    // command timeout applies from now on.
    c->flags |= DUDOD_CONNECTED;
    if (!c->privctx) return connectDone(ac) ? DUDOD_OK : DUDOD_ERR;
    doTlsHandShake(c);
  }
  if (c->privctx && !(c->flags & DUDOD_TLS_CONNECTED)) return tlsHandshakeStep(ac);
  return DUDOD_OK;
}

bool ready(const DudodContext* c) {
  return (c->flags & DUDOD_CONNECTED) && (!c->privctx || (c->flags & DUDOD_TLS_CONNECTED));
}

// Runs the connection check when needed; false when the event ends here.
bool becomeReady(DudodAsyncContext* ac) {
  // False means either that the context is gone or that it still waits, so the handlers return
  // without touching it.
  if (ready(ac->c.get())) return true;
  if (__dudodAsyncHandleConnect(ac) != DUDOD_OK) return false;
  return ready(ac->c.get());
}

void dudodProcessCallbacks(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  // Declared outside the loop, because the MONITOR record pushed back below is the one used last.
  dudodCallback cb;
  ReplyPtr reply;
  int status;
  // The context is non-blocking, so this only takes complete replies from the reader. An empty
  // reply means that all of them are served.
  while ((status = DudodGetReply(c, &reply)) == DUDOD_OK) {
    if (!reply) {
      // A requested disconnect waits until all commands are sent and no reply is owed.
      if ((c->flags & DUDOD_DISCONNECTING) && c->obuf.Len() == 0 && !ac->Replies.Head) {
        __dudodAsyncDisconnect(ac);
        return;
      }
      // The MONITOR callback also serves the next batch of lines.
      if (c->flags & DUDOD_MONITORING) dudodCallbackListPush(&ac->Replies, cb);
      return;
    }
    // Replies come in the order of the commands, so the oldest callback belongs to this reply.
    bool queued = dudodCallbackListShift(&ac->Replies, &cb);
    // An error that answers no queued command is taken as the end of the connection, and its text
    // becomes the reason given.
    if (!queued && reply->ReplyType == DUDOD_REPLY_ERROR) {
      c->err = DUDOD_ERR_OTHER;
      c->errstr = reply->Str;
      reply.reset();
      __dudodAsyncDisconnect(ac);
      return;
    }
    if (c->flags & (DUDOD_SUBSCRIBED | DUDOD_MONITORING))
      __dudodGetSubscribeCallback(ac, reply.get(), &cb);
    else if (!queued)
      cb = dudodCallback{};  // a stray reply never reaches an earlier callback
    if (cb.Fn) {
      __dudodRunCallback(ac, cb, reply.get());
      reply.reset();
      // The free asked for inside the callback is carried out here, now that the callback has
      // returned.
      if (c->flags & DUDOD_FREEING) {
        __dudodAsyncFree(ac);
        return;
      }
    } else {
      reply.reset();
    }
  }
  // Reached only when the reader failed; the error is already set in c.
  __dudodAsyncDisconnect(ac);
}

}  // namespace

namespace {

void handleRead(DudodAsyncContext* ac) {
  if (!becomeReady(ac)) return;
  if (DudodBufferRead(ac->c.get()) != DUDOD_OK) {
    __dudodAsyncDisconnect(ac);
    return;
  }
  // Armed before the callbacks run, as dudodProcessCallbacks may free ac.
  _EL_ADD_READ(ac);
  dudodProcessCallbacks(ac);
}

void handleWrite(DudodAsyncContext* ac) {
  if (!becomeReady(ac)) return;
  bool done = false;
  if (dudodBufferWrite(ac->c.get(), &done) != DUDOD_OK) {
    __dudodAsyncDisconnect(ac);
    return;
  }
  // With nothing left to send, write events are switched off; otherwise the loop would be woken
  // for as long as the socket is writable.
  if (done)
    _EL_DEL_WRITE(ac);
  else
    _EL_ADD_WRITE(ac);
  _EL_ADD_READ(ac);
}

}  // namespace

void DudodAsyncHandleRead(DudodAsyncContext* ac) {
  guarded(ac, [ac] { handleRead(ac); });
}

void DudodAsyncHandleWrite(DudodAsyncContext* ac) {
  guarded(ac, [ac] { handleWrite(ac); });
}

// Outside a callback, ac is gone on return. Inside one, the request is only marked and carried out
// after the callback returns; during a running free nothing more is started.
void DudodAsyncFree(DudodAsyncContext* ac) {
  DudodContext* c = ac->c.get();
  c->flags |= DUDOD_FREEING;
  if (c->flags & (DUDOD_IN_CALLBACK | DUDOD_FREE_RUNNING)) return;
  __dudodAsyncFree(ac);
}

}  // namespace velk::hidudod

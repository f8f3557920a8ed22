#pragma once
// Client contexts: one connection each, with its output buffer and reply
// reader. DudodContext is the connection (blocking or not); DudodAsyncContext
// drives one without blocking through event hooks, queueing reply callbacks
// in sending order and routing publish/subscribe messages by name.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastruct/dict/dict.h"
#include "datastruct/sds/sds.h"
#include "hidudod/reader.h"
#include "hidudod/reply.h"
#include "util/socket.h"
#include "util/tls.h"

namespace velk::hidudod {

// Context flags.
inline constexpr int DUDOD_BLOCK = 1;
inline constexpr int DUDOD_CONNECTED = 2;
inline constexpr int DUDOD_DISCONNECTING = 4;
inline constexpr int DUDOD_FREEING = 8;
inline constexpr int DUDOD_IN_CALLBACK = 16;
inline constexpr int DUDOD_SUBSCRIBED = 32;
inline constexpr int DUDOD_MONITORING = 64;
inline constexpr int DUDOD_TLS_CONNECTED = 256;

inline constexpr int DUDOD_CONN_TCP = 0;
inline constexpr int DUDOD_CONN_UNIX = 1;
inline constexpr int DUDOD_CONN_USERFD = 2;

inline constexpr int DUDOD_OPT_NONBLOCK = 1;
inline constexpr int DUDOD_OPT_NO_PUSH_AUTOFREE = 8;

// Bytes taken by one buffered read.
inline constexpr size_t DUDOD_READ_CHUNK = 16384;

struct TimeVal {
  int64_t sec = 0;
  int64_t usec = 0;
};

struct DudodContext;
struct DudodAsyncContext;

using dudodCallbackFn = void (*)(DudodAsyncContext* ac, DudodReply* reply, void* privdata);
using dudodConnectCallback = void (*)(const DudodAsyncContext* ac, int status);
using dudodDisconnectCallback = void (*)(const DudodAsyncContext* ac, int status);
using dudodPushFn = void (*)(void* privdata, DudodReply* reply);
using dudodAsyncPushFn = void (*)(DudodAsyncContext* ac, DudodReply* reply);

// Per-context operations. Only Read and Write are called through the table.
struct DudodContextFuncs {
  void (*FreePrivctx)(void* privctx);
  void (*AsyncRead)(DudodAsyncContext* ac);
  void (*AsyncWrite)(DudodAsyncContext* ac);
  // Bytes read; 0 when nothing is available now; -1 with the error recorded.
  int64_t (*Read)(DudodContext* c, char* buf, size_t len);
  // Bytes written from obuf; 0 when it would block; -1 with the error recorded.
  int64_t (*Write)(DudodContext* c);
};

extern const DudodContextFuncs dudodContextDefaultFuncs;
extern const DudodContextFuncs dudodContextSSLFuncs;

// TLS of one context: the client connection and, while the handshake is
// pending, what its last step waits for. The handshake runs step by step on
// the context's own readiness events, on the event loop's thread.
struct DudodTls {
  std::unique_ptr<util::TlsConn> conn;
  bool started = false;
  int want = 0;           // util::TLS_HS_WANT_READ or _WRITE after a pending step
  int64_t deadline = 0;   // ms time by which the handshake must have ended
};

struct DudodContext {
  const DudodContextFuncs* funcs = &dudodContextDefaultFuncs;
  int err = 0;
  std::string errstr;
  int fd = -1;
  int flags = 0;
  sds::SDS obuf;
  std::unique_ptr<dudodReader> reader;
  int connection_type = DUDOD_CONN_TCP;
  std::optional<TimeVal> connect_timeout;
  std::optional<TimeVal> command_timeout;
  struct {
    std::string host;
    std::string source_addr;
    int port = 0;
  } tcp;
  struct {
    std::string path;
  } unix_sock;
  util::SockAddr saddr;
  socklen_t addrlen = 0;
  void* privdata = nullptr;
  void (*free_privdata)(void*) = nullptr;
  std::unique_ptr<DudodTls> privctx;
  dudodPushFn push_cb = nullptr;

  DudodContext() = default;
  DudodContext(const DudodContext&) = delete;
  DudodContext& operator=(const DudodContext&) = delete;
  ~DudodContext();

  const std::string& GetTcpHost() const { return tcp.host; }
  int GetTcpPort() const { return tcp.port; }
  int GetErr() const { return err; }
  const std::string& GetErrstr() const { return errstr; }
  int GetFD() const { return fd; }
  dudodReader* GetReader() const { return reader.get(); }
  void SetFlags(int f) { flags |= f; }
};

struct DudodOptions {
  int type_ = DUDOD_CONN_TCP;
  int options = 0;
  std::optional<TimeVal> connect_timeout;
  std::optional<TimeVal> command_timeout;
  struct {
    std::string source_addr;
    std::string ip;
    int port = 0;
  } tcp;
  std::string unix_socket;
  int fd = -1;
  void* privdata = nullptr;
  void (*free_privdata)(void*) = nullptr;
  dudodPushFn push_cb = nullptr;
  dudodAsyncPushFn async_push_cb = nullptr;
};

struct dudodCallback {
  dudodCallback* Next = nullptr;
  dudodCallbackFn Fn = nullptr;
  void* Privdata = nullptr;
};

// First in, first out: appended at Tail, taken from Head.
struct dudodCallbackList {
  dudodCallback* Head = nullptr;
  dudodCallback* Tail = nullptr;
};

// Appends a copy of `cb`.
void dudodCallbackListPush(dudodCallbackList* list, const dudodCallback& cb);
// Removes the head into `out` (when given); false when empty.
bool dudodCallbackListShift(dudodCallbackList* list, dudodCallback* out);

// Event hooks, each called with `data`; any may be absent.
struct DudodEvents {
  void* data = nullptr;
  void (*addRead)(void* data) = nullptr;
  void (*delRead)(void* data) = nullptr;
  void (*addWrite)(void* data) = nullptr;
  void (*delWrite)(void* data) = nullptr;
  void (*cleanup)(void* data) = nullptr;
  void (*scheduleTimer)(void* data, TimeVal tv) = nullptr;
};

struct DudodAsyncContext {
  std::unique_ptr<DudodContext> c;
  int Err = 0;
  std::string ErrStr;
  void* Data = nullptr;
  DudodEvents ev;
  dudodDisconnectCallback onDisconnect = nullptr;
  dudodConnectCallback onConnect = nullptr;
  dudodCallbackList Replies;
  void* sockaddr = nullptr;
  struct {
    dudodCallbackList invalid;
    std::unique_ptr<dict::Dict> channels;
    std::unique_ptr<dict::Dict> patterns;
  } sub;
  dudodAsyncPushFn push_cb = nullptr;
  // While an event handler runs: its flag, set when the context is freed.
  bool* freed = nullptr;
};

// Table type of the channel and pattern tables.
extern const dict::DictType callbackDict;

// Creating and connecting.
DudodAsyncContext* DudodAsyncConnectBind(const std::string& ip, int port,
                                         const std::string& source_addr);
DudodAsyncContext* dudodAsyncConnectWithOptions(DudodOptions options);
std::unique_ptr<DudodContext> DudodConnectWithOptions(const DudodOptions& options);
std::unique_ptr<DudodContext> DudodContextInit();
DudodAsyncContext* dudodAsyncInitialize(std::unique_ptr<DudodContext> c);

// Setting up.
DudodContext* GetDudodContext(DudodAsyncContext* ac);
int DudodAsyncContextGetFd(const DudodAsyncContext* ac);
int DudodRegisterEvents(DudodAsyncContext* ac, const DudodEvents& ev);
int DudodAsyncSetConnectCallback(DudodAsyncContext* ac, dudodConnectCallback fn);
int DudodAsyncSetDisconnectCallback(DudodAsyncContext* ac, dudodDisconnectCallback fn);

// Using. A command that cannot be queued (memory included) is DUDOD_ERR and
// leaves the context as it was.
int DudodAsyncCommand(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                      const std::vector<std::string>& argv);
// Submits an already formatted command.
int __dudodAsyncCommand(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                        std::string_view cmd);
int DudodAsyncCommandArgv(DudodAsyncContext* ac, dudodCallbackFn fn, void* privdata,
                          const std::vector<std::string_view>& argv);
// Event handlers. A failed allocation in one (in a callback too) drops the
// context: DUDOD_ERR_OOM, the connect or disconnect callback, then freed
// without running the reply callbacks.
void DudodAsyncHandleRead(DudodAsyncContext* ac);
void DudodAsyncHandleWrite(DudodAsyncContext* ac);
void DudodAsyncFree(DudodAsyncContext* ac);

// Command formatting and scanning.
std::string DudodFormatCommandArgv(const std::vector<std::string_view>& argv);
void DudodFormatCommandAppend(sds::SDS* out, const std::vector<std::string_view>& argv);
struct NextArgument {
  bool found = false;
  std::string_view arg;
  std::string_view rest;
};
NextArgument nextArgument(std::string_view bytes);

// Blocking and shared buffer operations.
int DudodBufferRead(DudodContext* c);
int dudodBufferWrite(DudodContext* c, bool* done);
void __dudodAppendCommand(DudodContext* c, std::string_view cmd);
int dudodGetReplyFromReader(DudodContext* c, ReplyPtr* reply);
int DudodGetReply(DudodContext* c, ReplyPtr* reply);
// Appends the command and waits for its reply (blocking contexts).
int DudodCommand(DudodContext* c, const std::vector<std::string_view>& argv, ReplyPtr* reply);
void DudodFree(DudodContext* c);

// Records an error: the kind always, the text only when not empty.
void __dudodSetError(DudodContext* c, int kind, const std::string& text);

}  // namespace velk::hidudod

#pragma once
// Reply values of the client, their type codes, and the reply factory table
// the reader builds them through.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk::hidudod {

inline constexpr int DUDOD_OK = 0;
inline constexpr int DUDOD_ERR = -1;

// Error kinds of a context or reader.
inline constexpr int DUDOD_ERR_IO = 1;
inline constexpr int DUDOD_ERR_OTHER = 2;
inline constexpr int DUDOD_ERR_EOF = 3;
inline constexpr int DUDOD_ERR_PROTOCOL = 4;
inline constexpr int DUDOD_ERR_OOM = 5;
inline constexpr int DUDOD_ERR_TIMEOUT = 6;
inline constexpr int DUDOD_ERR_TLS = -1;  // failed TLS handshake

inline constexpr int DUDOD_REPLY_STRING = 1;
inline constexpr int DUDOD_REPLY_ARRAY = 2;
inline constexpr int DUDOD_REPLY_INTEGER = 3;
inline constexpr int DUDOD_REPLY_NIL = 4;
inline constexpr int DUDOD_REPLY_STATUS = 5;
inline constexpr int DUDOD_REPLY_ERROR = 6;
inline constexpr int DUDOD_REPLY_DOUBLE = 7;
inline constexpr int DUDOD_REPLY_BOOL = 8;
inline constexpr int DUDOD_REPLY_MAP = 9;
inline constexpr int DUDOD_REPLY_SET = 10;
inline constexpr int DUDOD_REPLY_ATTR = 11;
inline constexpr int DUDOD_REPLY_PUSH = 12;
inline constexpr int DUDOD_REPLY_BIGNUM = 13;
inline constexpr int DUDOD_REPLY_VERB = 14;

struct DudodReply;

// Releases a reply tree without native recursion.
struct ReplyFree {
  void operator()(DudodReply* r) const;
};
using ReplyPtr = std::unique_ptr<DudodReply, ReplyFree>;

// One reply value. An aggregate announces `Elements` items; `Element` holds
// the items read so far (all of them once the reply is complete). A map of
// n pairs holds 2n elements, keys and values alternating.
struct DudodReply {
  int ReplyType = 0;
  std::string ValType;  // verbatim content type ("txt"), else empty
  double DoubleVal = 0;
  int64_t Integer = 0;
  std::string Str;
  int64_t Elements = 0;
  std::vector<ReplyPtr> Element;

  DudodReply() = default;
  DudodReply(const DudodReply&) = delete;
  DudodReply& operator=(const DudodReply&) = delete;
  ~DudodReply();
};

void FreeReplyObject(DudodReply* r);

struct dudodReadTask;

// The reply factory. Each constructor stores its reply into the parent's
// element slots when the task has a parent (the parent then owns it), and
// otherwise hands ownership to the caller. Null means out of memory.
struct dudodReplyObjectFunctions {
  DudodReply* (*createString)(const dudodReadTask* task, const char* str, size_t len);
  DudodReply* (*createArray)(const dudodReadTask* task, int64_t elements);
  DudodReply* (*createInteger)(const dudodReadTask* task, int64_t value);
  DudodReply* (*createDouble)(const dudodReadTask* task, double value, const char* str,
                              size_t len);
  DudodReply* (*createBool)(const dudodReadTask* task, int value);
  DudodReply* (*createNil)(const dudodReadTask* task);
  void (*freeObject)(DudodReply* reply);
};

extern const dudodReplyObjectFunctions defaultFunctions;

}  // namespace velk::hidudod

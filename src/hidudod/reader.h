#pragma once
// The reply reader: fed socket bytes in pieces of any size, hands out
// complete replies one at a time. A protocol error stops it for good.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datastruct/sds/sds.h"
#include "hidudod/reply.h"

namespace velk::hidudod {

inline constexpr int64_t DUDOD_READER_MAX_BUF = 16384;
inline constexpr int64_t DUDOD_READER_MAX_ARRAY_ELEMENTS = 2147483647;
inline constexpr int DUDOD_READER_STACK_SIZE = 9;
// Consumed input is dropped from the front once this much has piled up.
inline constexpr int64_t DUDOD_READER_TRIM = 1024;
inline constexpr size_t DUDOD_DOUBLE_MAX_LEN = 326;
// One reply under construction holds at most this many items (aggregates
// and their children at every depth) and this many bytes of input: past
// either the reader fails, so a peer cannot grow it without end.
inline constexpr int64_t DUDOD_READER_MAX_REPLY_ELEMENTS = 2 * 1024 * 1024;
inline constexpr int64_t DUDOD_READER_MAX_REPLY_BYTES = 512LL * 1024 * 1024;

// Aggregates nested deeper than this are refused: no reply the system
// asks for comes near it, and each level costs about 200 bytes.
inline constexpr int DUDOD_READER_MAX_DEPTH = 128;

// Memory several readers share: what each holds past its floor (input,
// items of the reply under way, its task stack) is charged here, and a
// reader whose charge would pass `limit` fails.
struct dudodBudget {
  int64_t limit = 0;
  int64_t used = 0;
};

// One level of nesting.
struct dudodReadTask {
  int tasktype = -1;      // reply type code, -1 before the type byte
  int64_t elements = -1;  // child count of an aggregate
  int64_t idx = -1;       // index inside the parent, -1 for a root
  DudodReply* obj = nullptr;
  dudodReadTask* parent = nullptr;
  void* privdata = nullptr;
};

struct dudodReader {
  int err = 0;
  std::string errstr;
  sds::SDS buf;
  int64_t pos = 0;
  int64_t len = 0;
  int64_t maxbuf = DUDOD_READER_MAX_BUF;
  int64_t maxelements = DUDOD_READER_MAX_ARRAY_ELEMENTS;
  int64_t maxreplyelements = DUDOD_READER_MAX_REPLY_ELEMENTS;
  int64_t maxreplybytes = DUDOD_READER_MAX_REPLY_BYTES;
  int maxdepth = DUDOD_READER_MAX_DEPTH;  // 0 or less: no bound
  // Estimated memory of the items of the reply under way.
  int64_t replymem = 0;
  // The shared budget, if any, the reader's floor and what it has charged.
  std::shared_ptr<dudodBudget> budget;
  int64_t budgetfloor = 0;
  int64_t charged = 0;
  // The reply under way: its items so far, and where its input begins
  // (bytes before `pos`, counted back from the trims).
  int64_t replyitems = 0;
  int64_t replystart = 0;
  // An open line at `linepos` holds no line end before `linescan`.
  int64_t linepos = -1;
  int64_t linescan = -1;
  std::vector<std::unique_ptr<dudodReadTask>> rstack;
  int ridx = -1;
  ReplyPtr reply;
  const dudodReplyObjectFunctions* fn = &defaultFunctions;
  void* privdata = nullptr;

  void SetMaxbuf(int64_t n) { maxbuf = n; }

  dudodReader() = default;
  dudodReader(const dudodReader&) = delete;
  dudodReader& operator=(const dudodReader&) = delete;
  ~dudodReader();  // gives the charge back
};

std::unique_ptr<dudodReader> NewReader();

// DUDOD_ERR when the reader is in error; an empty piece is ignored.
int DudodReaderFeed(dudodReader* r, const char* bytes, size_t len);
// The next complete reply into `reply` (none when not complete yet); with a
// null `reply` a completed reply is released. DUDOD_ERR once in error.
int DudodReaderGetReply(dudodReader* r, ReplyPtr* reply);
void DudodReaderFree(dudodReader* r);
// The memory the reader holds: its input buffer, the items of the reply
// under way and its task stack.
int64_t DudodReaderHolding(const dudodReader* r);
// Makes the reader charge what it holds past `floor` to `budget`.
void DudodReaderShareBudget(dudodReader* r, std::shared_ptr<dudodBudget> budget, int64_t floor);

void __dudodReaderSetError(dudodReader* r, int kind, const std::string& text);
void __dudodReaderSetErrorProtocolByte(dudodReader* r, unsigned char byte);
// A byte as the protocol-error message shows it, between double quotes.
std::string chrtos(unsigned char byte);

}  // namespace velk::hidudod

/*
 * Builds reply trees from input that may stop at any byte. DudodReaderFeed appends to `buf`;
 * DudodReaderGetReply runs processItem until the root item closes or the bytes run out. The place
 * reached is kept in `pos`, `ridx` and the task stack, so a later call goes on in mid-reply.
 * Memory is charged to the shared budget through settle. A failure ends in __dudodReaderSetError,
 * which frees the partial tree and the input; from then on `err` makes both entry points refuse.
 */
#include "hidudod/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "hidudod/read.h"
#include "util/util.h"

namespace velk::hidudod {

namespace {

// One step succeeded: a whole item, or just the header of an aggregate. That the reply is complete
// shows only in `ridx` being -1.
constexpr int ITEM_DONE = 0;
constexpr int ITEM_WAIT = -1;  // not all bytes arrived, or the reader failed

const char* errProtocolByte = "Protocol error, got %s as reply type byte";

int typeOfByte(unsigned char b) {
  switch (b) {
    case '$': return DUDOD_REPLY_STRING;
    case '*': return DUDOD_REPLY_ARRAY;
    case ':': return DUDOD_REPLY_INTEGER;
    case '_': return DUDOD_REPLY_NIL;
    case '+': return DUDOD_REPLY_STATUS;
    case '-': return DUDOD_REPLY_ERROR;
    case ',': return DUDOD_REPLY_DOUBLE;
    case '#': return DUDOD_REPLY_BOOL;
    case '%': return DUDOD_REPLY_MAP;
    case '~': return DUDOD_REPLY_SET;
    case '>': return DUDOD_REPLY_PUSH;
    case '=': return DUDOD_REPLY_VERB;
    default: return -1;
  }
}

dudodReadTask* current(dudodReader* r) { return r->rstack[static_cast<size_t>(r->ridx)].get(); }

// The type of -1 is what makes processItem read a fresh type byte for this slot.
void resetTask(dudodReadTask* t, int64_t idx, dudodReadTask* parent, void* privdata) {
  t->tasktype = -1;
  t->elements = -1;
  t->idx = idx;
  t->obj = nullptr;
  t->parent = parent;
  t->privdata = privdata;
}

// What one task of the stack and one item take, with their allocation
// and slot overheads; a string's own bytes come on top.
constexpr int64_t kTaskMemory = sizeof(dudodReadTask) + 16 + 2 * sizeof(std::unique_ptr<dudodReadTask>);
constexpr int64_t kItemMemory = sizeof(DudodReply) + 16 + 2 * sizeof(ReplyPtr);

// What the allocator holds for a request of n bytes, whatever the build:
// a chunk header and rounding to 16 bytes, or, for a request large enough
// to get pages of its own, the rounding to whole pages.
int64_t allocFootprint(int64_t n) {
  // Worked sizes: 100 bytes give (100 + 23) / 16 * 16 = 112; 131072 bytes give 33 pages, 135168.
  constexpr int64_t kPage = 4096, kOwnPages = 128 * 1024;
  if (n <= 0) return 0;
  if (n >= kOwnPages) return (n + 16 + kPage - 1) / kPage * kPage;
  return (n + 8 + 15) / 16 * 16;
}

// A string's own buffer (its bytes and the terminator) once it outgrew
// the inline room.
int64_t stringMemory(const std::string& s) {
  return s.capacity() > 15 ? allocFootprint(static_cast<int64_t>(s.capacity()) + 1) : 0;
}

int64_t itemMemory(const DudodReply* o) { return kItemMemory + stringMemory(o->Str) + stringMemory(o->ValType); }

void releaseCharge(dudodReader* r) {
  if (r->budget) r->budget->used -= r->charged;
  r->charged = 0;
}

// Brings the charge to the budget in line with what the reader holds;
// false, with the reader in error, when the budget cannot take it.
bool settle(dudodReader* r) {
  if (!r->budget) return true;
  // Only the difference to the last charge moves `used`: holding 5000 with a floor of 1000 and
  // 3000 charged adds 1000. A shrinking charge is accepted even when `used` stands above the
  // limit.
  int64_t want = std::max<int64_t>(0, DudodReaderHolding(r) - r->budgetfloor);
  if (want > r->charged && r->budget->used + (want - r->charged) > r->budget->limit) {
    __dudodReaderSetError(r, DUDOD_ERR_OOM,
                          "Replies under way hold more than the shared " + std::to_string(r->budget->limit) +
                              " bytes");
    return false;
  }
  r->budget->used += want - r->charged;
  r->charged = want;
  return true;
}

void growStack(dudodReader* r) {
  for (int i = 0; i < DUDOD_READER_STACK_SIZE; i++)
    r->rstack.push_back(std::make_unique<dudodReadTask>());
}

// Offset of the first "\r\n" at or after `from`, or -1.
int64_t seekNewline(const dudodReader* r, int64_t from) {
  const char* p = r->buf.Data();
  // The search stops one byte short of the end, so a '\r' that is the last byte waits for its
  // successor. A '\r' without '\n' after it is stepped over.
  for (int64_t i = from; i + 1 < r->len; i++) {
    const void* cr = std::memchr(p + i, '\r', static_cast<size_t>(r->len - 1 - i));
    if (!cr) return -1;
    i = static_cast<const char*>(cr) - p;
    if (p[i + 1] == '\n') return i;
  }
  return -1;
}

// The line at `pos` without moving past it; false when incomplete. A line
// still open is not searched again from its start on the next call, so a
// long one costs its length once, not once per read.
bool peekLine(dudodReader* r, std::string_view* line) {
  int64_t from = r->linepos == r->pos && r->linescan > r->pos ? r->linescan : r->pos;
  int64_t nl = seekNewline(r, from);
  if (nl < 0) {
    r->linepos = r->pos;
    // The last byte is searched again because it may be a '\r' whose '\n' is still to come. With
    // "+OK\r" and pos 1, linescan becomes 3; once '\n' arrives the search starts at 3 and finds
    // the end there.
    r->linescan = std::max(r->pos, r->len - 1);
    return false;
  }
  *line = std::string_view(r->buf.Data() + r->pos, static_cast<size_t>(nl - r->pos));
  return true;
}

bool readLine(dudodReader* r, std::string_view* line) {
  if (!peekLine(r, line)) return false;
  r->pos += static_cast<int64_t>(line->size()) + 2;
  return true;
}

// Moves to the next item: a sibling slot, or up to the parent, or done.
void moveToNextTask(dudodReader* r) {
  // Closing the last child closes its parent too, perhaps several levels in one call. In an array
  // of 2, the child with idx 1 equals elements - 1, so `ridx` drops to the root and then to -1:
  // reply complete.
  for (;;) {
    if (r->ridx == 0) {
      r->ridx = -1;
      return;
    }
    dudodReadTask* cur = current(r);
    dudodReadTask* prv = r->rstack[static_cast<size_t>(r->ridx - 1)].get();
    if (cur->idx == prv->elements - 1) {
      r->ridx--;
      continue;
    }
    resetTask(cur, cur->idx + 1, prv, r->privdata);
    return;
  }
}

// Counts a new item toward what the reader holds; false once in error.
bool accountItem(dudodReader* r, const DudodReply* obj) {
  r->replymem += itemMemory(obj);
  return settle(r);
}

int finishItem(dudodReader* r, DudodReply* obj) {
  if (!obj) {
    __dudodReaderSetError(r, DUDOD_ERR_OOM, "Out of memory");
    return ITEM_WAIT;
  }
  // A root aggregate is already in `reply`, and resetting a unique_ptr to the pointer it holds
  // would delete it. Items below the root were stored under their parent by the factory.
  if (r->ridx == 0 && r->reply.get() != obj) r->reply.reset(obj);
  // On failure the tree, `obj` included, has been freed and `ridx` is -1, so moving on would index
  // outside the stack.
  if (!accountItem(r, obj)) return ITEM_WAIT;
  moveToNextTask(r);
  return ITEM_DONE;
}

int protocolError(dudodReader* r, const std::string& text) {
  __dudodReaderSetError(r, DUDOD_ERR_PROTOCOL, text);
  return ITEM_WAIT;
}

int tooManyItems(dudodReader* r) {
  return protocolError(r, "Reply of more than " + std::to_string(r->maxreplyelements) + " items");
}

int tooManyBytes(dudodReader* r) {
  return protocolError(r, "Reply of more than " + std::to_string(r->maxreplybytes) + " bytes");
}

// The input the reply under way has taken or waits on.
int64_t replyBytes(const dudodReader* r) { return r->len - r->replystart; }

// A double line: decimal text or a spelling of infinity; NaN and values
// beyond a double's range are refused.
bool parseDouble(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (util::EqualFold(body, "inf")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // from_chars takes a '-' of its own, so without this test "--1" would pass as a number.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return false;
  // from_chars also reads "nan" and "infinity" as values; they are refused here. A number out of
  // range, such as 1e400, already failed through `ec`.
  if (std::isnan(v) || std::isinf(v)) return false;
  *out = neg ? -v : v;
  return true;
}

int processLineItem(dudodReader* r) {
  dudodReadTask* t = current(r);
  std::string_view line;
  if (!readLine(r, &line)) return ITEM_WAIT;
  const dudodReplyObjectFunctions* fn = r->fn;
  DudodReply* obj = nullptr;
  switch (t->tasktype) {
    case DUDOD_REPLY_INTEGER: {
      int64_t v = 0;
      if (String2ll(line.data(), line.size(), &v) != 0) return protocolError(r, "Bad integer value");
      obj = fn->createInteger(t, v);
      break;
    }
    case DUDOD_REPLY_DOUBLE: {
      if (line.size() > DUDOD_DOUBLE_MAX_LEN) return protocolError(r, "Double value is too large");
      double d = 0;
      if (!parseDouble(line, &d)) return protocolError(r, "Bad double value");
      obj = fn->createDouble(t, d, line.data(), line.size());
      break;
    }
    case DUDOD_REPLY_NIL:
      obj = fn->createNil(t);
      break;
    case DUDOD_REPLY_BOOL:
      obj = fn->createBool(t, !line.empty() && (line[0] == 't' || line[0] == 'T'));
      break;
    default:  // status, error
      obj = fn->createString(t, line.data(), line.size());
      break;
  }
  return finishItem(r, obj);
}

int processBulkItem(dudodReader* r) {
  dudodReadTask* t = current(r);
  std::string_view line;
  // The line is only peeked at: `pos` stays on the length until the whole body is there, so a
  // later call can start this item over. For "$5\r\nhello\r\n" `head` is 3 and 3 + 5 + 2 = 10
  // bytes must follow the type byte.
  if (r->pos >= r->len || !peekLine(r, &line)) return ITEM_WAIT;
  int64_t n = 0;
  if (String2ll(line.data(), line.size(), &n) != 0) return protocolError(r, "Bad bulk string length");
  if (n < -1 || n > INT32_MAX) return protocolError(r, "Bulk string length out of range");
  if (r->maxreplybytes > 0 && n > r->maxreplybytes) return tooManyBytes(r);
  int64_t head = static_cast<int64_t>(line.size()) + 2;
  if (n == -1) {
    r->pos += head;
    return finishItem(r, r->fn->createNil(t));
  }
  if (r->len - r->pos < head + n + 2) return ITEM_WAIT;
  const char* data = r->buf.Data() + r->pos + head;
  // "txt:abc" has n = 7 and passes; the factory then splits it into "txt" and "abc". Testing n
  // first keeps data[3] within the string.
  if (t->tasktype == DUDOD_REPLY_VERB && (n < 4 || data[3] != ':'))
    return protocolError(
        r, "Verbatim string 4 bytes of content type are missing or incorrectly encoded.");
  DudodReply* obj = r->fn->createString(t, data, static_cast<size_t>(n));
  if (obj) r->pos += head + n + 2;
  return finishItem(r, obj);
}

int processAggregateItem(dudodReader* r) {
  // `ridx` counts from 0, so a bound of 128 admits aggregates at 0 to 127 and refuses one at 128,
  // even an empty one.
  if (r->maxdepth > 0 && r->ridx >= r->maxdepth)
    return protocolError(r, "Reply nested deeper than " + std::to_string(r->maxdepth) + " levels");
  // The child needs a slot at ridx + 1. Growing moves only the unique_ptrs, so the tasks stay put
  // and the `parent` links hold.
  if (static_cast<size_t>(r->ridx) + 1 == r->rstack.size()) growStack(r);
  dudodReadTask* t = current(r);
  bool root = r->ridx == 0;
  std::string_view line;
  if (!readLine(r, &line)) return ITEM_WAIT;
  int64_t n = 0;
  if (String2ll(line.data(), line.size(), &n) != 0) return protocolError(r, "Bad multi-bulk length");
  if (n < -1 || n > INT32_MAX || (r->maxelements > 0 && n > r->maxelements))
    return protocolError(r, "Multi-bulk length out of range");
  if (n == -1) return finishItem(r, r->fn->createNil(t));
  // A header of 2 pairs means 4 children. The range check came first, so it bounds pairs, and the
  // doubled count fits in int64.
  if (t->tasktype == DUDOD_REPLY_MAP) n *= 2;
  DudodReply* obj = r->fn->createArray(t, n);
  if (!obj) return finishItem(r, obj);
  // Owned by the reader before any child is read, so an error in mid-reply frees the partial tree.
  if (root) r->reply.reset(obj);
  // An empty aggregate must close here: opening a child slot would take the next reply for its
  // content. finishItem does the accounting, hence the return before accountItem.
  if (n == 0) return finishItem(r, obj);
  if (!accountItem(r, obj)) return ITEM_WAIT;
  t->elements = n;
  // The factory appends children through parent->obj, so this must be set before the next item is
  // read.
  t->obj = obj;
  r->ridx++;
  resetTask(current(r), 0, t, r->privdata);
  return ITEM_DONE;
}

int processItem(dudodReader* r) {
  dudodReadTask* t = current(r);
  if (t->tasktype < 0) {
    if (r->pos >= r->len) return ITEM_WAIT;
    auto b = static_cast<unsigned char>(r->buf.Data()[r->pos]);
    int type = typeOfByte(b);
    if (type < 0) {
      __dudodReaderSetErrorProtocolByte(r, b);
      return ITEM_WAIT;
    }
    // Counted once per item, since a retry finds the type already set. With a bound of 0 or less
    // nothing is counted.
    if (r->maxreplyelements > 0 && ++r->replyitems > r->maxreplyelements) return tooManyItems(r);
    t->tasktype = type;
    r->pos++;
  }
  switch (t->tasktype) {
    case DUDOD_REPLY_STRING:
    case DUDOD_REPLY_VERB:
      return processBulkItem(r);
    case DUDOD_REPLY_ARRAY:
    case DUDOD_REPLY_MAP:
    case DUDOD_REPLY_SET:
    case DUDOD_REPLY_PUSH:
      return processAggregateItem(r);
    default:
      return processLineItem(r);
  }
}

// Two bytes are enough, as the caller passes a single byte value: 0xE9 becomes C3 A9.
void appendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::unique_ptr<dudodReader> NewReader() {
  auto r = std::make_unique<dudodReader>();
  growStack(r.get());
  return r;
}

int DudodReaderFeed(dudodReader* r, const char* bytes, size_t len) {
  if (r->err) return DUDOD_ERR;
  if (len == 0) return DUDOD_OK;
  // An idle reader gives back a large buffer.
  if (r->len == 0 && r->maxbuf != 0 && r->buf.Avail() > r->maxbuf) {
    // Nothing is lost, as `len` is 0. Input waiting for the rest of a reply keeps its buffer.
    r->buf = sds::NewSDS();
    r->pos = 0;
  }
  r->buf.CatLen(bytes, len);
  r->len = r->buf.Len();
  return settle(r) ? DUDOD_OK : DUDOD_ERR;
}

int DudodReaderGetReply(dudodReader* r, ReplyPtr* reply) {
  if (reply) reply->reset();
  if (r->err) return DUDOD_ERR;
  if (r->len == 0) return DUDOD_OK;
  if (r->ridx == -1) {
    // A null parent tells the factory to leave ownership with the reader.
    resetTask(r->rstack[0].get(), -1, nullptr, r->privdata);
    r->ridx = 0;
    r->replyitems = 0;
    r->replymem = 0;
    r->replystart = r->pos;
  }
  while (r->ridx >= 0) {
    if (processItem(r) != ITEM_DONE) break;
  }
  if (r->ridx != -1 && r->maxreplybytes > 0 && replyBytes(r) > r->maxreplybytes) tooManyBytes(r);
  if (r->err) return DUDOD_ERR;
  // Trimming in batches spares moving the buffer for each small reply. The other offsets must
  // shift before `pos` is cleared: pos 1500, len 2000 and linescan 1999 become 0, 500 and 499.
  if (r->pos >= DUDOD_READER_TRIM) {
    r->buf.Range(r->pos, -1);
    r->replystart -= r->pos;
    r->linepos -= r->pos;
    r->linescan -= r->pos;
    r->pos = 0;
    r->len = r->buf.Len();
  }
  if (r->ridx != -1) return settle(r) ? DUDOD_OK : DUDOD_ERR;
  if (reply)
    *reply = std::move(r->reply);
  else
    r->reply.reset();
  // The reply is the caller's now.
  r->replymem = 0;
  // Gives back the share of the finished reply's items.
  settle(r);
  return DUDOD_OK;
}

// Leaves `err` as it is, so a failed reader stays failed. The task stack is kept for reuse.
void DudodReaderFree(dudodReader* r) {
  r->reply.reset();
  r->buf = sds::NewSDS();
  r->pos = 0;
  r->len = 0;
  r->ridx = -1;
  r->linepos = -1;
  r->replymem = 0;
  releaseCharge(r);
}

dudodReader::~dudodReader() { releaseCharge(this); }

int64_t DudodReaderHolding(const dudodReader* r) {
  int64_t input = allocFootprint(r->buf.Len() + r->buf.Avail());
  return input + r->replymem + static_cast<int64_t>(r->rstack.size()) * kTaskMemory;
}

void DudodReaderShareBudget(dudodReader* r, std::shared_ptr<dudodBudget> budget, int64_t floor) {
  // Must come before the budget is replaced, or the old charge would stay on the old budget. If
  // the new one cannot take the charge, that shows only in `err`.
  releaseCharge(r);
  r->budget = std::move(budget);
  r->budgetfloor = floor;
  settle(r);
}

// Pointers into the reply tree are dead after this, so callers return at once.
void __dudodReaderSetError(dudodReader* r, int kind, const std::string& text) {
  DudodReaderFree(r);
  r->err = kind;
  r->errstr = text;
}

std::string chrtos(unsigned char b) {
  std::string s = "\"";
  switch (b) {
    case 7: s += "\\a"; break;
    case 8: s += "\\b"; break;
    case 9: s += "\\t"; break;
    case 10: s += "\\n"; break;
    case 13: s += "\\r"; break;
    case '"':
    case '\\':
      s.push_back('\\');
      s.push_back(static_cast<char>(b));
      break;
    default:
      // Printable Latin-1 goes out as UTF-8. Control bytes, 0x7F to 0xA0 and 0xAD (soft hyphen)
      // take the hex form, so byte 0 shows as "\x00".
      if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE) {
        appendUtf8(&s, b);
      } else {
        static const char hex[] = "0123456789abcdef";
        s += "\\x";
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
      }
  }
  s.push_back('"');
  return s;
}

void __dudodReaderSetErrorProtocolByte(dudodReader* r, unsigned char byte) {
  std::string msg = errProtocolByte;
  msg.replace(msg.find("%s"), 2, chrtos(byte));
  __dudodReaderSetError(r, DUDOD_ERR_PROTOCOL, msg);
}

}  // namespace velk::hidudod

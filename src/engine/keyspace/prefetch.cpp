// Memory hints for the keys of pipelined requests.
#include "engine/keyspace/prefetch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/command/commands.h"
#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/net/networking.h"
#include "datastruct/dict/dict.h"
#include "engine/keyspace/entry.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Requests with more arguments are not scanned for hints.
constexpr int64_t kScanMaxArgs = 64;

// scanHeader past its usual lines: the digits after the prefix at p.
[[gnu::noinline]] int64_t scanLongHeader(const char* p, const char* end, const char** next) {
  p++;
  int64_t v = 0;
  const char* digits = p;
  // At most 12 digits; the byte after them must then end the line.
  const char* limit = end - digits > 12 ? digits + 12 : end;
  for (unsigned d; p < limit && (d = static_cast<unsigned char>(*p) - '0') <= 9; p++) v = v * 10 + d;
  if (p == digits || end - p < 2 || p[0] != '\r' || p[1] != '\n') return -1;
  *next = p + 2;
  return v;
}

// A "<prefix><digits>\r\n" line at p (before end): its value, or -1 when the
// line is not complete or not of that form; *next gets the byte after it.
[[gnu::always_inline]] inline int64_t scanHeader(const char* p, const char* end, char prefix, const char** next) {
  // The shortest line is the prefix, one digit and CRLF.
  if (end - p < 4 || *p != prefix) return -1;
  // Lines of one or two digits, the usual ones, in a few compares.
  const unsigned d0 = static_cast<unsigned char>(p[1]) - '0';
  if (d0 <= 9) {
    if (p[2] == '\r' && p[3] == '\n') {
      *next = p + 4;
      return d0;
    }
    const unsigned d1 = static_cast<unsigned char>(p[2]) - '0';
    if (d1 <= 9 && end - p >= 5 && p[3] == '\r' && p[4] == '\n') {
      *next = p + 5;
      return d0 * 10 + d1;
    }
  }
  return scanLongHeader(p, end, next);
}

bool isAddOption(std::string_view a) {
  static constexpr std::string_view kOptions[] = {"NX", "XX", "GT", "LT", "CH", "INCR"};
  if (a.size() != 2 && a.size() != 4) return false;
  for (std::string_view o : kOptions)
    if (util::EqualFold(a, o)) return true;
  return false;
}

// The member position the command's row gives, by the name it is filed
// under.
MemberArg memberRule(std::string_view name) {
  const CommandTable& t = CmdTable();
  if (name.size() >= 64 || !((t.MemberNameLengths() >> name.size()) & 1)) return {};
  for (const CommandTable::MemberName& m : t.MemberNames())
    if (util::EqualFold(name, m.name)) return m.arg;
  return {};
}

// What a request names in a sorted set: its member and, for a plain
// one-member score write, the score argument.
struct MemberArgs {
  std::string_view member;
  std::string_view score;
  bool incr = false;
};

// Follows the arguments of one request to its member.
struct MemberFinder {
  MemberArg rule;
  bool active = false;
  int64_t at = -1;  // the member's index once known
  MemberArgs found;
  int64_t memberAt = 0;

  void Start(std::string_view name) {
    rule = memberRule(name);
    if (rule.at) at = rule.at;
    active = rule.at || rule.afterOpts;
  }
  void See(int64_t i, std::string_view arg) {
    if (at < 0 && i >= 2 && !isAddOption(arg)) at = i + rule.afterOpts;
    // Only "<cmd> key score member": no option words.
    if (rule.scored && i == 2 && at == 3) found.score = arg;
    if (i == at) {
      found.member = arg;
      memberAt = i;
    }
  }
  MemberArgs Result(int64_t argc) {
    if (argc != 4) found.score = {};
    found.incr = rule.incr;
    return found;
  }
};

// One complete multibulk request at p: its end, or null. *key gets its
// second argument (empty when it has fewer). With `out`, its arguments are
// laid out in `args` from `*used` while room remains.
const char* scanRequest(const char* begin, const char* p, const char* end, std::string_view* key,
                        MemberArgs* member, ScannedRequest* out, ScannedArg* args, size_t* used) {
  const char* start = p;
  int64_t argc = scanHeader(p, end, '*', &p);
  if (argc <= 0 || argc > kScanMaxArgs) return nullptr;
  *key = {};
  bool layOut = out && *used + static_cast<size_t>(argc) <= kScanArgSlots;
  uint32_t maxLen = 0;
  MemberFinder finder;
  for (int64_t i = 0; i < argc; i++) {
    int64_t len = scanHeader(p, end, '$', &p);
    if (len < 0 || end - p < len + 2 || p[len] != '\r' || p[len + 1] != '\n') return nullptr;
    std::string_view arg(p, static_cast<size_t>(len));
    if (i == 0)
      finder.Start(arg);
    else if (finder.active)
      finder.See(i, arg);
    if (i == 1) *key = arg;
    if (layOut) {
      args[*used + static_cast<size_t>(i)] = {static_cast<uint32_t>(p - begin), static_cast<uint32_t>(len)};
      maxLen = std::max(maxLen, static_cast<uint32_t>(len));
    }
    p += len + 2;
  }
  *member = finder.Result(argc);
  if (out) {
    *out = ScannedRequest{};
    out->start = static_cast<uint32_t>(start - begin);
    out->end = static_cast<uint32_t>(p - begin);
    if (layOut) {
      out->argc = static_cast<uint16_t>(argc);
      out->firstArg = static_cast<uint16_t>(*used);
      out->maxLen = maxLen;
      out->memberArg = static_cast<uint16_t>(finder.memberAt);
      *used += static_cast<size_t>(argc);
    }
  }
  return p;
}

// Bytes of the query buffer. Plain fields, so that the arrays below are
// not cleared on every scan.
struct Bytes {
  const char* p;
  size_t n;
  std::string_view View() const { return {p, n}; }
};

struct Hint {
  Bytes key;
  uint64_t hash;
  ScannedRequest* req;
  Bytes member;  // of a sorted-set command, else empty
  Bytes score;   // of a plain score write, else empty
  bool incr;
};

// A member hint: the member table it is looked up in.
struct MemberHint {
  const dict::Dict* table;
  Bytes member;
  uint64_t hash;
  size_t at;  // its request's hint
};

void prefetchValue(const dict::DictEntry* de) {
  if (!de) return;
  const auto* v = static_cast<const char*>(de->GetVal());
  if (!v) return;
  // The header and a short embedded string may straddle two lines.
  __builtin_prefetch(v);
  __builtin_prefetch(v + 63);
}

// The member table of the value under the entry, or null when its type has
// none (or it is empty).
const dict::Dict* memberTable(const dict::DictEntry* de) {
  const auto* v = static_cast<const DataEntry*>(de->GetVal());
  if (!v) return nullptr;
  const ValueOps* ops = GetValueOps(static_cast<define::OBJ_TYPE>(v->Type));
  if (!ops || !ops->MemberTable) return nullptr;
  const dict::Dict* t = ops->MemberTable(v->Value(), v->Encoding);
  return t && t->Size() ? t : nullptr;
}

// The values held through a pointer: their records, then what their
// type's hint fetches from those, one level at a time.
void prefetchPayloads(const dict::DictEntry* const* found, size_t n) {
  const DataEntry* vals[kPrefetchBatch];
  const ValueOps* ops[kPrefetchBatch];
  size_t m = 0;
  for (size_t i = 0; i < n; i++) {
    const auto* v = found[i] ? static_cast<const DataEntry*>(found[i]->GetVal()) : nullptr;
    if (!v || v->store != Store::Ptr || !v->Value()) continue;
    const ValueOps* o = GetValueOps(static_cast<OBJ_TYPE>(v->Type));
    if (!o || !o->Prefetch) continue;
    __builtin_prefetch(v->Value());
    vals[m] = v;
    ops[m++] = o;
  }
  for (int step = 0; step < 2; step++) {
    for (size_t j = 0; j < m; j++) ops[j]->Prefetch(vals[j]->Value(), vals[j]->Encoding, step);
  }
}

// The score writes among the member hints, handed to their value type
// together.
void prefetchUpdates(const Hint* hints, const dict::DictEntry* const* found, const MemberHint* members, size_t k) {
  MemberUpdateHint updates[kPrefetchBatch];
  const ValueOps* by = nullptr;
  size_t m = 0;
  for (size_t j = 0; j < k; j++) {
    const MemberHint& mh = members[j];
    const size_t i = mh.at;
    if (hints[i].score.n == 0) continue;
    const auto* v = static_cast<const DataEntry*>(found[i]->GetVal());
    const ValueOps* ops = GetValueOps(static_cast<OBJ_TYPE>(v->Type));
    if (!ops->PrefetchUpdates || (by && ops != by)) continue;
    by = ops;
    updates[m++] = {v->Value(), v->Encoding, hints[i].incr, mh.member.View(), mh.hash, hints[i].score.View()};
  }
  if (m > 1) by->PrefetchUpdates(updates, m);
}

}  // namespace

size_t PrefetchQueuedKeys(const Client* c, RequestScan* scan) {
  if (scan) scan->Clear();
  const QueryBuf* qb = c->querybuf.get();
  size_t from = static_cast<size_t>(c->qb_pos);
  // An I/O thread parsing ahead of the loop leaves the tables alone.
  if (!qb || !c->db || from >= qb->len || c->HasFlags(CLIENT_PENDING_READ)) return from;
  // Offsets are kept in 32 bits.
  if (qb->len > UINT32_MAX) scan = nullptr;
  const char* begin = qb->data;
  const char* end = qb->data + qb->len;
  const char* p = begin + from;
  Hint hints[kPrefetchBatch];
  size_t n = 0, requests = 0, used = 0, scored = 0;
  while (requests < kPrefetchBatch && p < end) {
    std::string_view key;
    MemberArgs member;
    ScannedRequest* out = scan ? &scan->reqs[requests] : nullptr;
    const char* next = scanRequest(begin, p, end, &key, &member, out, scan ? scan->args : nullptr, &used);
    if (!next) break;
    p = next;
    if (!key.empty()) {
      hints[n++] = {{key.data(), key.size()}, 0, out, {member.member.data(), member.member.size()},
                    {member.score.data(), member.score.size()}, member.incr};
      scored += !member.score.empty();
    }
    requests++;
  }
  if (scan) scan->count = requests;
  const dict::Dict* keys = c->db->dict.get();
  const bool hint = requests >= 2 && keys->Size() != 0;
  // The hash is the same in every table of keys, so the lookup reuses it.
  // Each bucket is on its way while the next keys hash.
  for (size_t i = 0; i < n; i++) {
    hints[i].hash = keys->KeyHash(hints[i].key.View());
    if (hint) keys->PrefetchBucket(hints[i].hash);
    if (hints[i].req) {
      hints[i].req->keyHash = hints[i].hash;
      hints[i].req->hashed = true;
    }
  }
  if (!hint) return static_cast<size_t>(p - begin);
  for (size_t i = 0; i < n; i++) keys->PrefetchChainHead(hints[i].hash, hints[i].key.n);
  const dict::DictEntry* found[kPrefetchBatch];
  for (size_t i = 0; i < n; i++) {
    found[i] = keys->Peek(hints[i].key.View(), hints[i].hash);
    prefetchValue(found[i]);
    if (hints[i].req) {
      hints[i].req->keyEntry = found[i];
      hints[i].req->table = keys;
      hints[i].req->removals = keys->removals;
    }
  }
  // A sorted-set command's member: the member table's bucket, then its chain.
  MemberHint members[kPrefetchBatch];
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    if (!found[i] || hints[i].member.n == 0) continue;
    const dict::Dict* table = memberTable(found[i]);
    if (!table) continue;
    uint64_t h = table->KeyHash(hints[i].member.View());
    table->PrefetchBucket(h);
    // The command's own lookup reuses the hash.
    if (hints[i].req && hints[i].req->memberArg) {
      hints[i].req->memberHash = h;
      hints[i].req->memberBy = table->Getdtype();
    }
    members[k++] = {table, hints[i].member, h, i};
  }
  for (size_t i = 0; i < k; i++) members[i].table->PrefetchChainHead(members[i].hash, members[i].member.n);
  // With up to one entry per bucket, a member is often second in its chain.
  for (size_t i = 0; i < k; i++) members[i].table->PrefetchChainNext(members[i].hash, members[i].member.n);
  prefetchPayloads(found, n);
  if (scored > 1) prefetchUpdates(hints, found, members, k);
  return static_cast<size_t>(p - begin);
}

}  // namespace velk::engine

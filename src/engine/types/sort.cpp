// SORT.
#include "engine/types/sort.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/keyspace/generic.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/set.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"
#include "util/pqsort.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_LIST;
using define::OBJ_HASH;
using define::OBJ_LIST;
using define::OBJ_SET;
using define::OBJ_STRING;
using define::OBJ_ZSET;
using util::EqualFold;

namespace {

constexpr std::string_view kNotInteger = "value is not an integer or out of range";

bool parseInt32(std::string_view s, int64_t* out) {
  int64_t v;
  if (!ParseLongLong(s, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

// The value of a key read through a pattern: a string's bytes, or false
// when the key is missing or holds another type.
bool readStringKey(DB* db, std::string_view key, std::string* out) {
  const DataEntry* o = db->lookupKeyRead(key);
  if (!o || o->Type != OBJ_STRING) return false;
  char buf[kLongStrSize];
  out->assign(StringView(o, buf));
  return true;
}

// The pattern with its first "*" (or, with `all`, every "*") replaced.
std::string substitute(std::string_view pattern, std::string_view elem, bool all) {
  std::string out;
  out.reserve(pattern.size() + elem.size());
  bool done = false;
  for (char ch : pattern) {
    if (ch == '*' && !done) {
      out += elem;
      done = !all;
    } else {
      out += ch;
    }
  }
  return out;
}

// Replaces the element's compare value by what the BY pattern finds: a
// string key, or a hash field with "key->field".
void byPattenUpdate(SortObject* so, std::string_view pattern, DB* db) {
  std::string name = substitute(pattern, so->obj, false);
  std::string found;
  bool ok = false;
  size_t arrow = name.find("->");
  if (arrow != std::string::npos && name.find("->", arrow + 2) == std::string::npos) {
    const DataEntry* h = db->lookupKeyRead(std::string_view(name).substr(0, arrow));
    HashValue hv;
    if (h && h->Type == OBJ_HASH && hashTypeGetValue(h, std::string_view(name).substr(arrow + 2), &hv)) {
      found.assign(hv.View());
      ok = true;
    }
  } else {
    ok = readStringKey(db, name, &found);
  }
  if (!ok) return;
  so->hasBy = true;
  so->score = sortScore(found);
  so->by = std::move(found);
}

SortObject newSortObject(std::string_view text) {
  SortObject so;
  so.obj.assign(text);
  so.score = sortScore(text);
  return so;
}

SortObject newSortObject(int64_t v) {
  char buf[kLongStrSize];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  SortObject so;
  so.obj.assign(buf, r.ptr);
  so.score = static_cast<double>(v);
  return so;
}

// Collects the elements of a list, set or sorted set; false for other types.
bool range2sv(const DataEntry* o, std::vector<SortObject>* sv) {
  if (o->Type == OBJ_LIST) {
    sv->reserve(listTypeLength(o));
    listTypeReadIterator li = NewListTypeReadIterator(o, 0, LIST_TAIL);
    ziplist::ZlRef entry;
    while (listTypeReadNext(&li, &entry)) {
      if (entry.isInt)
        sv->push_back(newSortObject(entry.lval));
      else
        sv->push_back(newSortObject(entry.sval));
    }
    return true;
  }
  if (o->Type == OBJ_SET) {
    sv->reserve(setTypeSize(o));
    setTypeIterator si = NewSetTypeInitIterator(o);
    std::string_view s;
    int64_t ll = 0;
    int enc;
    while ((enc = setTypeNext(&si, &s, &ll)) != -1)
      sv->push_back(enc == define::OBJ_ENCODING_INTSET ? newSortObject(ll) : newSortObject(s));
    setTypeReleaseIterator(&si);
    return true;
  }
  if (o->Type == OBJ_ZSET) {
    // Members in score order, the same on every server; the scores are not
    // compared.
    const zset* z = ZsetOf(o);
    sv->reserve(z->zsl.length);
    for (const skiplist::SkipListNode* n = ZsetFirst(z); n; n = ZsetNext(n)) sv->push_back(newSortObject(n->Ele));
    return true;
  }
  return false;
}

// A set has no order of its own (its table's differs per server): where the
// output is stored or feeds a script, unsorted members come in text order.
void textOrder(std::vector<SortObject>* sv) {
  std::sort(sv->begin(), sv->end(), [](const SortObject& a, const SortObject& b) { return a.obj < b.obj; });
}

// The sequence PqSort orders.
struct SortTask {
  std::vector<SortObject>* sv;
  const sortRequest* req;

  // Equal keys fall back to the elements' own text, so the order never
  // depends on the order the elements were collected in.
  bool Less(int64_t i, int64_t j) const {
    const SortObject& a = (*sv)[static_cast<size_t>(i)];
    const SortObject& b = (*sv)[static_cast<size_t>(j)];
    int cmp = req->IsAlpha ? a.CompareText().compare(b.CompareText()) : (a.score > b.score) - (a.score < b.score);
    if (cmp == 0) cmp = a.obj.compare(b.obj);
    return req->IsDesc ? cmp > 0 : cmp < 0;
  }
  void Swap(int64_t i, int64_t j) { std::swap((*sv)[static_cast<size_t>(i)], (*sv)[static_cast<size_t>(j)]); }
};

// Calls fn(text) for every output text of the window, in order, while fn
// returns true.
template <class Fn>
void svToStringSlice(DB* db, const sortRequest& req, const std::vector<SortObject>& sv, SortWindow w, Fn fn) {
  std::string found;
  for (int64_t i = w.start; i < w.end; i++) {
    const SortObject& so = sv[static_cast<size_t>(i)];
    if (req.GetPatternList.empty()) {
      if (!fn(std::string_view(so.obj))) return;
      continue;
    }
    for (std::string_view pat : req.GetPatternList) {
      std::string_view text = "(nil)";
      if (pat == "#") text = so.obj;
      else if (readStringKey(db, substitute(pat, so.obj, true), &found)) text = found;
      if (!fn(text)) return;
    }
  }
}

// Output bytes a stored list may gather before they are admitted against
// the memory limit: GET patterns can repeat a large value many times.
constexpr size_t kStoreAdmitStep = 1 << 20;

int64_t outputCount(const sortRequest& req, SortWindow w) {
  int64_t per = req.GetPatternList.empty() ? 1 : static_cast<int64_t>(req.GetPatternList.size());
  return (w.end - w.start) * per;
}

// STORE: the output replaces the destination; an empty output deletes it.
void storeOutput(Client* c, const sortRequest& req, const std::vector<SortObject>& sv, SortWindow w) {
  DB* db = c->db;
  int64_t n = outputCount(req, w);
  const StoreRule rule{NOTIFY_LIST, "sortstore"};
  if (n == 0) {
    StoreResult(c, req.StoreKey, nullptr, 0, rule);
    return;
  }
  EntryPtr list(createQuicklistObject());
  size_t unadmitted = 0;
  bool admitted = true;
  svToStringSlice(db, req, sv, w, [&](std::string_view s) {
    listTypePush(list.get(), s, LIST_TAIL);
    unadmitted += s.size();
    if (unadmitted < kStoreAdmitStep) return true;
    admitted = AdmitGrowth(c, std::exchange(unadmitted, 0));
    return admitted;
  });
  if (admitted) StoreResult(c, req.StoreKey, std::move(list), n, rule);
}

}  // namespace

double sortScore(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || std::isnan(v)) return 0;
  return v;
}

SortWindow sortWindow(int64_t n, int64_t offset, int64_t count) {
  SortWindow w;
  w.start = offset < 0 ? 0 : offset;
  if (w.start >= n) return {n, n};
  w.end = count < 0 ? n : std::min(n, w.start + count);
  return w;
}

std::string sortRequest::Parser(Argv argv) {
  key = argv[1];
  const size_t n = argv.size();
  for (size_t j = 2; j < n; j++) {
    std::string_view w = argv[j];
    bool more = j + 1 < n;
    if (EqualFold(w, "BY")) {
      if (!more) return "no pattern after BY";
      IsBy = true;
      ByPattern = argv[++j];
      IsNotSort = ByPattern.find('*') == std::string_view::npos;
    } else if (EqualFold(w, "LIMIT")) {
      if (j + 2 >= n) return "NO offset and count after LIMIT";
      if (!parseInt32(argv[j + 1], &Offset) || !parseInt32(argv[j + 2], &Count)) return std::string(kNotInteger);
      IsLimit = true;
      j += 2;
    } else if (EqualFold(w, "GET")) {
      if (!more) {
        if (!GetPatternList.empty()) continue;
        return "NO GET PATTERN FOUND ";
      }
      std::string_view p = argv[++j];
      if (EqualFold(p, "ASC") || EqualFold(p, "DESC") || EqualFold(p, "ALPHA") || EqualFold(p, "STORE"))
        return "syntax error";
      IsGet = true;
      GetPatternList.push_back(p);
    } else if (EqualFold(w, "ASC")) {
      IsDesc = false;
    } else if (EqualFold(w, "DESC")) {
      IsDesc = true;
    } else if (EqualFold(w, "ALPHA")) {
      IsAlpha = true;
    } else if (EqualFold(w, "STORE")) {
      if (!more) return "invalide STORE Key";
      IsStore = true;
      StoreKey = argv[++j];
    } else {
      return "syntax error";
    }
  }
  return {};
}

int sortUncheckedKeyPattern(Argv argv) {
  for (size_t j = 2; j + 1 < argv.size(); j++) {
    std::string_view w = argv[j];
    if (EqualFold(w, "BY")) {
      j++;
      if (argv[j].find('*') != std::string_view::npos) return static_cast<int>(j);
    } else if (EqualFold(w, "GET")) {
      j++;
      if (argv[j] != "#") return static_cast<int>(j);
    } else if (EqualFold(w, "LIMIT")) {
      j += 2;
    } else if (EqualFold(w, "STORE")) {
      j++;
    }
  }
  return -1;
}

void execSort(Client* c) {
  sortRequest req;
  if (std::string err = req.Parser(c->Args()); !err.empty()) {
    AddReplyError(c, err);
    return;
  }
  DB* db = c->db;
  std::vector<SortObject> sv;
  bool isSet = false;
  if (const DataEntry* o = db->lookupKeyRead(req.key)) {
    if (!range2sv(o, &sv)) {
      AddReply(c, util::Shared.WrongTypeErr);
      return;
    }
    isSet = o->Type == OBJ_SET;
  } else if (!req.IsStore) {
    AddReplyArrayLen(c, 0);
    return;
  }
  const int64_t n = static_cast<int64_t>(sv.size());
  if (isSet && req.IsNotSort && (req.IsStore || c->HasFlags(define::CLIENT_LUA))) textOrder(&sv);
  SortWindow w = sortWindow(n, req.Offset, req.Count);
  if (!req.IsNotSort && w.end > w.start) {
    if (req.IsBy)
      for (SortObject& so : sv) byPattenUpdate(&so, req.ByPattern, db);
    SortTask task{&sv, &req};
    util::PqSort(task, 0, n, w.start, w.end - 1);
  }
  if (req.IsStore) {
    storeOutput(c, req, sv, w);
    return;
  }
  AddReplyArrayLen(c, outputCount(req, w));
  svToStringSlice(db, req, sv, w, [&](std::string_view s) {
    if (ReplyBuildingStopped(c)) return false;
    AddReplyBulkCBuffer(c, s);
    return true;
  });
}

}  // namespace velk::engine

#include "datastruct/stream/stream.h"
#include "util/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace velk::stream {

uint32_t stream_node_max_bytes = STREAM_NODE_MAX_BYTES;
uint32_t stream_node_max_entries = STREAM_NODE_MAX_ENTRIES;

namespace {

// The most bytes one listpack element takes beyond its string: encoding
// header and back length, five bytes each at most.
constexpr size_t kMaxElementBytes = 10;

void freeListpack(void* p) { delete static_cast<Listpack*>(p); }
void freeGroup(void* p) { delete static_cast<ConsumerGroup*>(p); }

// Text equality of a listpack element (integers as their decimal form).
bool elementEquals(const uint8_t* p, std::string_view s) {
  uint8_t buf[listpack::LP_INTBUF_SIZE];
  int64_t len = 0;
  const uint8_t* e = listpack::LpGet(p, &len, buf);
  return size_t(len) == s.size() && (len == 0 || std::memcmp(e, s.data(), s.size()) == 0);
}

// The element after skipping `n` elements from p.
uint8_t* skipElements(Listpack* lp, uint8_t* p, uint64_t n) {
  while (n-- && p) p = lp->Next(p);
  return p;
}

}  // namespace

Stream::~Stream() {
  rx.Clear(freeListpack);
  if (cgroups) cgroups->Clear(freeGroup);
}

std::string_view Stream::AppendItem(const std::string_view* argv, int64_t numfields, ID* added,
                                    const ID* useId) {
  ID id = useId ? *useId : NextID(last_id);
  if (id.Compare(last_id) <= 0) return kErrIDTooSmall;

  uint64_t total = 0;
  for (int64_t i = 0; i < numfields * 2; i++) total += argv[i].size();
  if (total > STREAM_LISTPACK_MAX_SIZE) return kErrTooLarge;

  // The tail node, when it can take the entry.
  Listpack* lp = nullptr;
  uint8_t masterKey[STREAM_ID_KEY_LEN];
  {
    rax::Iterator ri;
    ri.Start(&rx);
    ri.Seek("$", nullptr, 0);
    // Release: a tail node of another key takes no entry; a new node does.
    if (ri.Next() &&
        VELK_CHECK(ri.KeyLen() == int64_t(STREAM_ID_KEY_LEN), "every stream node is keyed by its master ID")) {
      lp = static_cast<Listpack*>(ri.Data());
      std::memcpy(masterKey, ri.Key(), STREAM_ID_KEY_LEN);
    }
    ri.Stop();
  }
  if (lp) {
    uint8_t* p = lp->First();
    int64_t count = listpack::GetInteger(p);
    int64_t deleted = listpack::GetInteger(lp->Next(p));
    if (uint64_t(lp->GetTotalBytes()) + total >= stream_node_max_bytes) {
      lp = nullptr;
    } else if (count + deleted >= int64_t(stream_node_max_entries)) {
      lp->ShrinkToFit();
      lp = nullptr;
    }
  }

  // Every byte the entry (and a new node's master entry) can take is
  // allocated before the first change: a failed allocation leaves the
  // stream as it was, never a node with part of an entry.
  // Strings: a new node's master entry takes the names and the entry the
  // values; in a node, the entry takes the values and at most the names.
  // Elements: names, values and names again at most, and ten numbers.
  const size_t room = total + (size_t(numfields) * 3 + 10) * kMaxElementBytes;
  ID master;
  int64_t flags = STREAM_ITEM_FLAG_NONE;
  if (!lp) {
    master = id;
    auto fresh = std::make_unique<Listpack>(Listpack::NewlpWithCap(stream_node_max_bytes));
    fresh->Reserve(room);
    fresh->AppendInteger(1);
    fresh->AppendInteger(0);
    fresh->AppendInteger(numfields);
    for (int64_t i = 0; i < numfields; i++) fresh->Append(argv[i * 2]);
    fresh->AppendInteger(0);
    id.Encode(masterKey);
    rx.Insert(masterKey, STREAM_ID_KEY_LEN, fresh.get(), nullptr);
    lp = fresh.release();
    flags = STREAM_ITEM_FLAG_SAMEFIELDS;
  } else {
    lp->Reserve(room);
    master.Decode(masterKey);
    uint8_t* p = lp->First();
    lp->ReplaceInteger(&p, listpack::GetInteger(p) + 1);
    p = lp->Next(lp->Next(p));
    int64_t masterFields = listpack::GetInteger(p);
    if (masterFields == numfields) {
      bool same = true;
      for (int64_t i = 0; i < numfields && same; i++) {
        p = lp->Next(p);
        same = elementEquals(p, argv[i * 2]);
      }
      if (same) flags = STREAM_ITEM_FLAG_SAMEFIELDS;
    }
  }

  const bool samefields = flags & STREAM_ITEM_FLAG_SAMEFIELDS;
  lp->AppendInteger(flags);
  lp->AppendInteger(static_cast<int64_t>(id.ms - master.ms));
  lp->AppendInteger(static_cast<int64_t>(id.seq - master.seq));
  if (!samefields) lp->AppendInteger(numfields);
  for (int64_t i = 0; i < numfields; i++) {
    if (!samefields) lp->Append(argv[i * 2]);
    lp->Append(argv[i * 2 + 1]);
  }
  lp->AppendInteger(samefields ? numfields + 3 : numfields * 2 + 4);

  length++;
  last_id = id;
  if (added) *added = id;
  return {};
}

int64_t Stream::TrimByLength(int64_t maxlen, bool approx) {
  if (maxlen < 0 || uint64_t(maxlen) >= length) return 0;
  const uint64_t limit = uint64_t(maxlen);
  int64_t removed = 0;
  rax::Iterator ri;
  ri.Start(&rx);
  ri.Seek("^", nullptr, 0);
  while (length > limit && ri.Next()) {
    auto* lp = static_cast<Listpack*>(ri.Data());
    uint8_t* p = lp->First();
    const int64_t entries = listpack::GetInteger(p);

    if (length - uint64_t(entries) >= limit) {
      uint8_t key[STREAM_ID_KEY_LEN];
      std::memcpy(key, ri.Key(), STREAM_ID_KEY_LEN);
      delete lp;
      rx.Remove(key, STREAM_ID_KEY_LEN, nullptr);
      length -= uint64_t(entries);
      removed += entries;
      ri.Seek(">=", key, STREAM_ID_KEY_LEN);
      continue;
    }
    if (approx) break;

    // A flag keeps its size when marked; the two counts may grow, into
    // room taken before the first mark (and before any pointer into it).
    lp->Reserve(2 * kMaxElementBytes);
    p = lp->First();
    const uint64_t toDelete = length - limit;
    // Release: the node is left whole and the trim stops here.
    if (!VELK_CHECK(toDelete < uint64_t(entries), "a node trimmed in part keeps an entry")) break;
    uint8_t* q = lp->Next(lp->Next(p));
    const int64_t masterFields = listpack::GetInteger(q);
    q = skipElements(lp, q, uint64_t(masterFields) + 2);  // names, terminator, first flags
    int64_t marked = 0;
    while (q && length > limit) {
      int64_t flags = listpack::GetInteger(q);
      if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
        lp->ReplaceInteger(&q, flags | STREAM_ITEM_FLAG_DELETED);
        marked++;
        length--;
      }
      uint8_t* r = skipElements(lp, q, 2);  // seq-delta
      uint64_t values = uint64_t(masterFields);
      if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) {
        r = lp->Next(r);
        values = uint64_t(listpack::GetInteger(r)) * 2;
      }
      q = skipElements(lp, r, values + 2);  // values, back count, next flags
    }
    p = lp->First();
    lp->ReplaceInteger(&p, entries - marked);
    p = lp->Next(p);
    lp->ReplaceInteger(&p, listpack::GetInteger(p) + marked);
    removed += marked;
    break;
  }
  ri.Stop();
  return removed;
}

Stream* Stream::Copy(bool withGroups) const {
  auto* s = new Stream;
  rax::Iterator ri;
  ri.Start(&rx);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    auto* lp = new Listpack(static_cast<Listpack*>(ri.Data())->Copy());
    s->rx.Insert(ri.Key(), size_t(ri.KeyLen()), lp, nullptr);
  }
  ri.Stop();
  s->length = length;
  s->last_id = last_id;
  if (withGroups && cgroups) {
    s->cgroups = std::make_unique<rax::Rax>();
    rax::Iterator gi;
    gi.Start(cgroups.get());
    gi.Seek("^", nullptr, 0);
    while (gi.Next())
      s->cgroups->Insert(gi.Key(), size_t(gi.KeyLen()),
                         CopyGroup(*static_cast<const ConsumerGroup*>(gi.Data())), nullptr);
    gi.Stop();
  }
  return s;
}

uint64_t Stream::MemSize(uint64_t samples) const {
  const uint64_t keys = uint64_t(rx.numele);
  uint64_t size = 16 * keys + 128 * uint64_t(rx.numnodes);
  uint64_t sum = 0, k = 0, lastBytes = 0;
  {
    rax::Iterator ri;
    ri.Start(&rx);
    ri.Seek("^", nullptr, 0);
    while (k < samples && ri.Next()) {
      sum += static_cast<Listpack*>(ri.Data())->GetTotalBytes();
      k++;
    }
    if (k < keys) {
      ri.Seek("$", nullptr, 0);
      if (ri.Next()) lastBytes = static_cast<Listpack*>(ri.Data())->GetTotalBytes();
    }
    ri.Stop();
  }
  if (k >= keys) size += 2 * sum + 40;
  else size += sum + (k ? sum / k : 0) * (keys - 1) + lastBytes + 40;

  if (!cgroups) return size;
  rax::Iterator gi;
  gi.Start(cgroups.get());
  gi.Seek("^", nullptr, 0);
  while (gi.Next()) {
    auto* g = static_cast<ConsumerGroup*>(gi.Data());
    size += 128 * uint64_t(g->Pel.numnodes) + 40 * uint64_t(g->Pel.numele) + 32;
    rax::Iterator ci;
    ci.Start(&g->Consumers);
    ci.Seek("^", nullptr, 0);
    while (ci.Next()) {
      auto* c = static_cast<Consumer*>(ci.Data());
      size += 16 * uint64_t(c->Pel.numele) + 128 * uint64_t(c->Pel.numnodes) + c->Name.size() + 32;
    }
    ci.Stop();
  }
  gi.Stop();
  return size;
}

bool Stream::DeleteItem(const ID& id) {
  Iterator si;
  si.Start(this, &id, &id, false);
  ID found;
  int64_t n;
  bool deleted = false;
  if (si.GetID(&found, &n)) {
    si.RemoveEntry(found);
    deleted = true;
  }
  si.Stop();
  return deleted;
}

void Stream::LastValidID(ID* out) const {
  Iterator si;
  si.Start(this, nullptr, nullptr, true);
  int64_t n;
  si.GetID(out, &n);
  si.Stop();
}

bool Stream::EntryExists(const ID& id) const {
  Iterator si;
  si.Start(this, &id, &id, false);
  ID found;
  int64_t n;
  bool ok = si.GetID(&found, &n) && found == id;
  si.Stop();
  return ok;
}

const ConsumerGroup* Stream::LookupCG(std::string_view name) const {
  if (!cgroups) return nullptr;
  const void* v = cgroups->Find(name);
  return v == rax::raxNotFound ? nullptr : static_cast<const ConsumerGroup*>(v);
}

ConsumerGroup* Stream::LookupCG(std::string_view name) {
  return const_cast<ConsumerGroup*>(std::as_const(*this).LookupCG(name));
}

ConsumerGroup* Stream::CreateCG(std::string_view name, const ID& id) {
  if (!cgroups) cgroups = std::make_unique<rax::Rax>();
  if (cgroups->Find(name) != rax::raxNotFound) return nullptr;
  auto g = std::make_unique<ConsumerGroup>();
  g->Last_id = id;
  cgroups->Insert(name, g.get());
  return g.release();
}

bool Stream::DestroyCG(std::string_view name) {
  if (!cgroups) return false;
  void* old = nullptr;
  if (!cgroups->Remove(name, &old)) return false;
  delete static_cast<ConsumerGroup*>(old);
  return true;
}

}  // namespace velk::stream

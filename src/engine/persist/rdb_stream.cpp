// Snapshot body of a stream: its nodes as stored listpacks, length, last
// id, and every consumer group with its pending entries and consumers.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datastruct/listpack/listpack.h"
#include "datastruct/stream/stream.h"
#include "engine/keyspace/entry.h"
#include "engine/persist/rdb.h"
#include "engine/types/stream.h"
#include "log/log.h"

namespace velk::engine {

using stream::ConsumerGroup;
using stream::Consumer;
using stream::NACK;
using stream::Stream;

namespace {

// A view over the listpack's own bytes, with no copy, so it must not outlive the listpack or any
// change to it. The saver hands it to the string writer within one expression.
std::string_view lpBytes(const listpack::Listpack* lp) {
  return {reinterpret_cast<const char*>(lp->data.data()), lp->GetTotalBytes()};
}

// An id is two lengths, milliseconds and then sequence, the order loadID reads them in. The &&
// skips the second write once the first has failed.
int64_t saveID(rio& r, const stream::ID& id) {
  RdbByteSum s;
  s.add(rdbSaveLen(r, id.ms)) && s.add(rdbSaveLen(r, id.seq));
  return s.total;
}

// A pending-list tree: count, then raw ids, with delivery data for groups.
int64_t saveStreamPEL(rio& r, const rax::Rax* pel, bool nacks) {
  // With nacks set, each id is followed by its delivery time and count. A consumer's list is saved
  // without them, because the same records already stand in the group's list, where loadConsumer
  // finds them again by id.
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, uint64_t(pel->Size())))) return -1;
  rax::Iterator ri;
  ri.Start(pel);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    // Ids have a fixed width, so no length goes before them. A failed write leaves the loop by
    // break, not return, so that the iterator is still stopped.
    if (!s.add(rdbWriteRaw(r, ri.Key(), stream::STREAM_ID_KEY_LEN))) break;
    if (nacks) {
      const auto* nack = static_cast<const NACK*>(ri.Data());
      if (!s.add(rdbSaveMillisecondTime(r, nack->Delivery_time))) break;
      if (!s.add(rdbSaveLen(r, nack->Delivery_count))) break;
    }
  }
  ri.Stop();
  return s.total;
}

// Must be written after the group's own pending list, since the loader looks up each consumer's
// ids there.
int64_t saveStreamConsumers(rio& r, const ConsumerGroup* g) {
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, uint64_t(g->Consumers.Size())))) return -1;
  rax::Iterator ri;
  ri.Start(&g->Consumers);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    const auto* c = static_cast<const Consumer*>(ri.Data());
    if (!s.add(rdbSaveRawString(r, ri.KeyView()))) break;
    if (!s.add(rdbSaveMillisecondTime(r, c->Seen_time))) break;
    if (!s.add(saveStreamPEL(r, &c->Pel, false))) break;
  }
  ri.Stop();
  return s.total;
}

// Reports a failed stream load; the half-built value, owned by an
// EntryPtr, goes with the loader's return.
DataEntry* fail(rio& r, const char* why) {
  if (why) log::Errorf("%s", why);
  // An error that is already set is kept, as it lies closer to the cause. Callers may therefore
  // pass null after a helper that set its own, and r.err still never stays ok.
  if (r.err.ok()) r.err = util::MakeError(why ? why : "stream body");
  return nullptr;
}

// Both halves are read and tested before the id is touched, so on false it keeps its former value.
bool loadID(rio& r, stream::ID* id) {
  uint64_t ms = rdbLoadLen(r);
  if (ms == RDB_LENERR) return false;
  uint64_t seq = rdbLoadLen(r);
  if (seq == RDB_LENERR) return false;
  id->Set(ms, seq);
  return true;
}

// The node tree: validated nodes under 16-byte keys.
bool loadNodes(rio& r, Stream* s) {
  // A false return leaves the nodes inserted so far in the stream; the caller discards the whole
  // value.
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return false;
  std::string key, lp;
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &key)) {
      log::Errorf("Stream master ID loading failed: invalid encoding or I/O error.");
      return false;
    }
    if (key.size() != stream::STREAM_ID_KEY_LEN) {
      log::Errorf("Stream node key entry is not the size of a stream ID");
      r.err = util::MakeError("stream node key size");
      return false;
    }
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &lp)) return false;
    // A listpack header takes six bytes, so byte 6 is either the first element or the end mark.
    // The size test comes first because lp[6] must exist.
    if (lp.size() < 7 || uint8_t(lp[6]) == listpack::LP_EOF) {
      log::Errorf("Empty listpack inside stream");
      r.err = util::MakeError("empty listpack inside stream");
      return false;
    }
    std::string why;
    if (!stream::ValidateNode(key, reinterpret_cast<const uint8_t*>(lp.data()), lp.size(), &why)) {
      r.err = util::MakeError("invalid stream node: " + why);
      return false;
    }
    auto node = std::make_unique<listpack::Listpack>();
    node->data.assign(lp.begin(), lp.end());
    void* old = nullptr;
    // The tree stores a bare pointer, so the unique_ptr lets go only after Insert has returned. A
    // zero result means the key was present: the new node took its place and the old one comes
    // back to be freed here.
    const int added = s->rx.Insert(key, node.get(), &old);
    node.release();
    if (added == 0) {
      log::Errorf("Listpack re-added with existing key");
      delete static_cast<listpack::Listpack*>(old);
    }
  }
  return true;
}

// Live entries counted, ordered and within the last id.
bool checkEntries(rio& r, Stream* s) {
  // Needs s->length and s->last_id already set. The first element of each node is its count of
  // live entries, so two nodes with 100 and 20 call for a stored length of 120.
  uint64_t live = 0;
  rax::Iterator ri;
  ri.Start(&s->rx);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    auto* lp = static_cast<listpack::Listpack*>(ri.Data());
    int64_t count = 0;
    listpack::LpGet(lp->First(), &count, nullptr);
    live += uint64_t(count);
  }
  ri.Stop();
  std::string why;
  if (live != s->length) {
    r.err = util::MakeError("stream length does not match its entries");
    return false;
  }
  if (!stream::ValidateStream(s, &why)) {
    r.err = util::MakeError("stream entries out of order");
    return false;
  }
  stream::ID last{0, 0};
  s->LastValidID(&last);
  // A stream without entries may keep any last id, hence the length test. An entry 5-3 under a
  // last id of 5-2 is refused, because new ids follow on from the last id and could repeat an
  // existing one.
  if (s->length > 0 && last > s->last_id) {
    r.err = util::MakeError("stream entry above the last id");
    return false;
  }
  return true;
}

// The group's list does not say who owns an entry, so each record starts with a null consumer.
// loadConsumer fills it in, which is why this must run before the group's consumers are read.
bool loadGroupPEL(rio& r, ConsumerGroup* g) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return false;
  uint8_t raw[stream::STREAM_ID_KEY_LEN];
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbLoadRaw(r, raw, sizeof(raw))) return false;
    std::unique_ptr<NACK> nack(stream::CreateNACK(nullptr));
    nack->Delivery_time = rdbLoadMillisecondTime(r);
    nack->Delivery_count = rdbLoadLen(r);
    if (nack->Delivery_count == RDB_LENERR) return false;
    void* old = nullptr;
    const int added = g->Pel.Insert(raw, sizeof(raw), nack.get(), &old);
    nack.release();
    if (added == 0) {
      log::Errorf("Duplicated gobal PEL entry loading stream consumer group");
      delete static_cast<NACK*>(old);
    }
  }
  return true;
}

// One consumer and its pending ids; false with a message on a fault.
bool loadConsumer(rio& r, ConsumerGroup* g, const char** why) {
  std::string name;
  if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &name)) {
    *why = "Error reading the consumer name from Stream group";
    return false;
  }
  Consumer* c = g->LookupConsumer(name, stream::SLC_NOREFRESH);
  c->Seen_time = rdbLoadMillisecondTime(r);
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return false;
  uint8_t raw[stream::STREAM_ID_KEY_LEN];
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbLoadRaw(r, raw, sizeof(raw))) return false;
    // The id is resolved to the group's record instead of a new one, so both trees point at the
    // same NACK.
    void* v = g->Pel.Find(raw, sizeof(raw));
    if (v == rax::raxNotFound) {
      *why = "Consumer entry not found in group global PEL";
      return false;
    }
    auto* nack = static_cast<NACK*>(v);
    // An entry has one owner. The same consumer naming an id twice gets past this test and is only
    // logged below.
    if (nack->Consumer && nack->Consumer != c) {
      r.err = util::MakeError("pending entry listed by two consumers");
      return false;
    }
    nack->Consumer = c;
    if (c->Pel.TryInsert(raw, sizeof(raw), nack, nullptr) == 0)
      log::Errorf("Duplicated consumer PEL entry  loading a stream consumer group");
  }
  return true;
}

// Meaningful only once all consumers of the group are loaded; stops at the first record without an
// owner.
bool everyPendingOwned(ConsumerGroup* g) {
  bool ok = true;
  rax::Iterator ri;
  ri.Start(&g->Pel);
  ri.Seek("^", nullptr, 0);
  while (ok && ri.Next()) ok = static_cast<NACK*>(ri.Data())->Consumer != nullptr;
  ri.Stop();
  return ok;
}

}  // namespace

int64_t rdbSaveStream(rio& r, const DataEntry* e) {
  // The order of the writes below is the format: nodes, length, last id, group count, groups.
  // rdbGenericStreamObject reads in the same order, so the two must change together.
  const auto* s = static_cast<const Stream*>(e->Value());
  RdbByteSum sum;
  if (!sum.add(rdbSaveLen(r, uint64_t(s->rx.Size())))) return -1;
  rax::Iterator ri;
  ri.Start(&s->rx);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    if (!sum.add(rdbSaveRawString(r, ri.KeyView()))) break;
    if (!sum.add(rdbSaveRawString(r, lpBytes(static_cast<const listpack::Listpack*>(ri.Data()))))) break;
  }
  ri.Stop();
  // The break above only ends the loop. A negative total marks the failed write and has to stop
  // the save here, before more fields go out.
  if (sum.total < 0) return -1;
  if (!sum.add(rdbSaveLen(r, s->length)) || !sum.add(saveID(r, s->last_id))) return -1;
  if (!sum.add(rdbSaveLen(r, s->NumGroups()))) return -1;
  // The tree may be absent when there are no groups; the count has been written by then either
  // way.
  if (s->cgroups) {
    ri.Start(s->cgroups.get());
    ri.Seek("^", nullptr, 0);
    while (ri.Next()) {
      const auto* g = static_cast<const ConsumerGroup*>(ri.Data());
      if (!sum.add(rdbSaveRawString(r, ri.KeyView())) || !sum.add(saveID(r, g->Last_id)) ||
          !sum.add(saveStreamPEL(r, &g->Pel, true)) || !sum.add(saveStreamConsumers(r, g)))
        break;
    }
    ri.Stop();
  }
  return sum.total;
}

DataEntry* rdbGenericStreamObject(rio& r) {
  // The EntryPtr frees the partly built stream on each failing return; release at the end passes
  // it to the caller.
  EntryPtr o(createStreamObject());
  auto* s = static_cast<Stream*>(o->Value());
  if (!loadNodes(r, s)) return fail(r, nullptr);
  uint64_t length = rdbLoadLen(r);
  if (length == RDB_LENERR || !loadID(r, &s->last_id)) return fail(r, nullptr);
  s->length = length;
  if (!checkEntries(r, s)) return fail(r, nullptr);
  uint64_t ngroups;
  if (!rdbLoadCount(r, &ngroups)) return fail(r, nullptr);
  std::string name;
  for (uint64_t i = 0; i < ngroups; i++) {
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &name))
      return fail(r, "Error reading the consumer group name from Stream");
    stream::ID lastid;
    if (!loadID(r, &lastid)) return fail(r, nullptr);
    // A null result is taken as a name already in use, and unlike a repeated node it fails the
    // whole load.
    ConsumerGroup* g = s->CreateCG(name, lastid);
    if (!g) {
      log::Errorf("Duplicated consumer group name %s", name.c_str());
      return fail(r, nullptr);
    }
    if (!loadGroupPEL(r, g)) return fail(r, nullptr);
    uint64_t nconsumers;
    if (!rdbLoadCount(r, &nconsumers)) return fail(r, nullptr);
    for (uint64_t j = 0; j < nconsumers; j++) {
      const char* why = nullptr;
      if (!loadConsumer(r, g, &why)) return fail(r, why);
    }
    if (!everyPendingOwned(g)) {
      r.err = util::MakeError("pending entry without an owner");
      return fail(r, nullptr);
    }
  }
  return o.release();
}

}  // namespace velk::engine

/*
 * Tracks which entries are pending with which consumer, keeping one record in two radix trees: the
 * group's tree frees it, the owner's only points to it. CreateNACK builds a record without putting
 * it in either tree, MovePending changes its owner, and RemovePending and DelConsumer take it out
 * of both. CopyGroup rebuilds the same double index in a new group.
 */
#include "datastruct/stream/consumer.h"

#include <memory>

#include "util/util.h"

namespace velk::stream {

namespace {

void freeNACK(void* p) { delete static_cast<NACK*>(p); }
void freeConsumer(void* p) { delete static_cast<Consumer*>(p); }

Consumer* newConsumer(std::string_view name) {
  auto c = std::make_unique<Consumer>();
  c->Name.assign(name);
  c->Seen_time = util::MsTime();
  return c.release();
}

}  // namespace

NACK* CreateNACK(Consumer* owner) {
  auto* n = new NACK;
  n->Delivery_time = util::MsTime();
  n->Delivery_count = 1;
  n->Consumer = owner;
  return n;
}

void MovePending(NACK* nack, const uint8_t* key, Consumer* to) {
  // Without this return, the insert and the remove below would work on the same tree and drop the
  // key.
  if (nack->Consumer == to) return;
  to->Pel.Insert(key, STREAM_ID_KEY_LEN, nack, nullptr);
  if (nack->Consumer) nack->Consumer->Pel.Remove(key, STREAM_ID_KEY_LEN, nullptr);
  nack->Consumer = to;
}

ConsumerGroup::~ConsumerGroup() {
  // Records are freed through the group's tree alone, since the consumers' trees hold the same
  // pointers.
  Pel.Clear(freeNACK);
  Consumers.Clear(freeConsumer);
}

Consumer* ConsumerGroup::LookupConsumer(std::string_view name, int flags, bool* created) {
  if (created) *created = false;
  void* v = Consumers.Find(name);
  Consumer* c;
  if (v == rax::raxNotFound) {
    if (flags & SLC_NOCREAT) return nullptr;
    // The unique_ptr keeps the consumer until the tree holds it, so an Insert that throws leaks
    // nothing.
    std::unique_ptr<Consumer> fresh(newConsumer(name));
    Consumers.Insert(name, fresh.get());
    c = fresh.release();
    if (created) *created = true;
  } else {
    c = static_cast<Consumer*>(v);
  }
  // A consumer created above already has its Seen_time from newConsumer, even with SLC_NOREFRESH.
  if (!(flags & SLC_NOREFRESH)) c->Seen_time = util::MsTime();
  return c;
}

const Consumer* ConsumerGroup::FindConsumer(std::string_view name) const {
  const void* v = Consumers.Find(name);
  return v == rax::raxNotFound ? nullptr : static_cast<const Consumer*>(v);
}

Consumer* ConsumerGroup::CreateConsumer(std::string_view name) {
  std::unique_ptr<Consumer> c(newConsumer(name));
  if (!Consumers.TryInsert(name, c.get())) return nullptr;
  return c.release();
}

uint64_t ConsumerGroup::DelConsumer(std::string_view name) {
  void* v = Consumers.Find(name);
  if (v == rax::raxNotFound) return 0;
  auto* c = static_cast<Consumer*>(v);
  const uint64_t pending = static_cast<uint64_t>(c->Pel.Size());
  rax::Iterator ri;
  ri.Start(&c->Pel);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    void* old = nullptr;
    // Only the group's tree shrinks here; the consumer's tree, which ri walks, stays unchanged
    // until it is deleted whole.
    if (Pel.Remove(ri.Key(), size_t(ri.KeyLen()), &old)) delete static_cast<NACK*>(old);
  }
  ri.Stop();
  Consumers.Remove(name);
  delete c;
  return pending;
}

void ConsumerGroup::RemovePending(const uint8_t* key) {
  void* old = nullptr;
  if (!Pel.Remove(key, STREAM_ID_KEY_LEN, &old)) return;
  auto* nack = static_cast<NACK*>(old);
  // The owner is read from the record, so the record must outlive this step.
  if (nack->Consumer) nack->Consumer->Pel.Remove(key, STREAM_ID_KEY_LEN, nullptr);
  delete nack;
}

ConsumerGroup* CopyGroup(const ConsumerGroup& g) {
  auto* out = new ConsumerGroup;
  out->Last_id = g.Last_id;
  rax::Iterator ci;
  ci.Start(&g.Consumers);
  ci.Seek("^", nullptr, 0);
  while (ci.Next()) {
    const auto* c = static_cast<const Consumer*>(ci.Data());
    auto* copy = new Consumer;
    copy->Name = c->Name;
    copy->Seen_time = c->Seen_time;
    // Consumers are copied before pending entries, which look up their new owner by name.
    out->Consumers.Insert(copy->Name, copy);
  }
  ci.Stop();
  rax::Iterator pi;
  pi.Start(&g.Pel);
  pi.Seek("^", nullptr, 0);
  while (pi.Next()) {
    const auto* n = static_cast<const NACK*>(pi.Data());
    auto* copy = new NACK(*n);
    // The copied pointer still names the source group's consumer and must not stay in the new
    // group.
    copy->Consumer = nullptr;
    if (n->Consumer) {
      void* owner = out->Consumers.Find(n->Consumer->Name);
      if (owner != rax::raxNotFound) copy->Consumer = static_cast<Consumer*>(owner);
    }
    out->Pel.Insert(pi.Key(), size_t(pi.KeyLen()), copy, nullptr);
    if (copy->Consumer) copy->Consumer->Pel.Insert(pi.Key(), size_t(pi.KeyLen()), copy, nullptr);
  }
  pi.Stop();
  return out;
}

}  // namespace velk::stream

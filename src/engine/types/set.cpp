// The set commands.
#include "engine/types/set.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"
#include "engine/command/call.h"
#include "util/strconv.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_SET;
using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_INTSET;
using define::OBJ_SET;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;
using typecmd::kMaxNegativeCount;

namespace {

// Runs the set commands: they look their keys up, check the types, then reply, change a set or
// store a new one. Intersections, unions and differences go through two shared functions, where a
// null destination means reply and a given one hands the finished set to StoreResult. The popping
// commands first do what may allocate, the draw, the reply and the queued or rewritten command,
// and take the members out last. Random pops reach the append-only file and the replicas as SREM
// or DEL, so the same members go everywhere. Members travel as views that may point into a local
// buffer, so what must last is copied.
void walkReply(Client* c, const DataEntry* set) {
  AddReplySetLen(c, static_cast<int64_t>(setTypeSize(set)));
  setTypeIterator si = NewSetTypeInitIterator(set);
  std::string_view m;
  char buf[kLongStrSize];
  while (setTypeNextView(&si, &m, buf) && !ReplyBuildingStopped(c)) AddReplyBulkCBuffer(c, m);
  setTypeReleaseIterator(&si);
}

void addAllMembers(DataEntry* dst, const DataEntry* src);

// Sends every member of a set exactly as SUNION of that one key would: the
// members gathered into a fresh set (an intset while they are integers).
void replySetMembers(Client* c, const DataEntry* set) {
  if (set->Encoding == OBJ_ENCODING_INTSET) {
    walkReply(c, set);
    return;
  }
  // A table can hold nothing but integers: {1, 2, a} without "a" stays a table, since no set is
  // turned back into an intset. The fresh set becomes an intset again, so the members come in the
  // order SUNION would give.
  EntryPtr result(createIntsetObject());
  addAllMembers(result.get(), set);
  walkReply(c, result.get());
}

// Queues "SREM key member" for the append-only file and the replicas.
void propagateSrem(Client* c, std::string_view key, std::string_view member) {
  Engine& e = *c->engine;
  // Nothing is queued while the engine is loading.
  if (e.loading) return;
  dudodOp op;
  op.cmd = &RowCommand(RowId::Srem);
  // The operation owns copies of the key and the member, because it is queued past the life of the
  // views given here.
  op.argv = {"SREM", std::string(key), std::string(member)};
  op.dbid = c->db->id;
  op.target = define::PROPAGATE_AOF | define::PROPAGATE_REPL;
  e.also_propagate.ops.push_back(std::move(op));
}

// A random member's bytes; an intset member is written into buf.
std::string_view randomMember(const DataEntry* set, char (&buf)[kLongStrSize]) {
  std::string_view s;
  int64_t ll = 0;
  // The view points either into buf or into the table's own key, so it holds only until the next
  // draw into the same buf or until the member is removed.
  if (setTypeRandomElement(set, &s, &ll) == OBJ_ENCODING_INTSET) return util::IntView(ll, buf);
  return s;
}

// Drops the operations queued since there were `base` (without allocating).
void dropQueuedSince(Client* c, size_t base) {
  std::vector<dudodOp>& ops = c->engine->also_propagate.ops;
  // Only the tail from `base` on is erased, so operations queued earlier by others stay.
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(base), ops.end());
}

// Replies the members `walk` gives and queues the removal of each, whole
// with `change`, the step that takes them: memory running out leaves the
// reply, the queue and the set as they were.
template <class Walk, class Change>
void replyAndQueueRemovals(Client* c, std::string_view key, uint64_t count, Walk&& walk, Change&& change) {
  // Taken before the first SREM is queued, so that a failure can cut the queue back to exactly
  // this length.
  const size_t base = c->engine->also_propagate.ops.size();
  AddReplyWhole(c, [&] {
    try {
      AddReplySetLen(c, static_cast<int64_t>(count));
      walk([&](std::string_view member) {
        AddReplyBulkCBuffer(c, member);
        propagateSrem(c, key, member);
      });
      // Runs last, when the reply and the queue are complete; if it throws bad_alloc itself, the
      // queue is cut back as well.
      change();
    } catch (const std::bad_alloc&) {
      dropQueuedSince(c, base);
      // Thrown on so that AddReplyWhole and the caller learn of the failure too; swallowing it
      // here would let the command go on as if the members had been taken.
      throw;
    }
  });
}

// SPOP of a few: the members are drawn first (a set of their own tells a
// member drawn again), then replied in the order drawn and their removals
// queued, and last taken out, which allocates nothing.
void spopFew(Client* c, std::string_view key, DataEntry* set, uint64_t count) {
  char buf[kLongStrSize];
  EntryPtr seen;
  std::vector<std::string> drawn;
  drawn.reserve(count);
  // The loop ends only because the caller passes a count below the set's size; a larger one would
  // wait for a distinct member that does not exist.
  while (drawn.size() < count) {
    std::string_view member = randomMember(set, buf);
    if (!seen) seen.reset(setTypeCreate(member));
    // Only a member new to `seen` is kept, and as a string, since the next draw may overwrite buf.
    // Drawing 3, 5, 3 keeps 3 and 5 and draws again.
    if (setTypeAdd(seen.get(), member)) drawn.emplace_back(member);
  }
  auto walk = [&](auto&& fn) {
    for (const std::string& member : drawn) fn(member);
  };
  // The same walk serves twice: first to reply and queue each drawn member, then, as the change,
  // to remove each from the set.
  replyAndQueueRemovals(c, key, count, walk, [&] { walk([&](std::string_view m) { setTypeRemove(set, m); }); });
  CountChanges(c, static_cast<int64_t>(count));
}

// SPOP of most: the survivors go to a new set, the other members are
// replied and their removals queued, and last the new set replaces this
// one.
void spopMost(Client* c, std::string_view key, DataEntry* set, uint64_t remaining) {
  char buf[kLongStrSize];
  EntryPtr newset;
  // Draws survivors until `remaining` different ones are gathered; a member drawn twice does not
  // raise the size. The null test comes first because the set is made only once a first member
  // shows which encoding suits it.
  while (!newset || setTypeSize(newset.get()) < remaining) {
    std::string_view member = randomMember(set, buf);
    if (!newset) newset.reset(setTypeCreate(member));
    setTypeAdd(newset.get(), member);
  }
  std::vector<std::string> removed;
  removed.reserve(setTypeSize(set) - remaining);
  setTypeIterator si = NewSetTypeInitIterator(set);
  std::string_view m;
  // Whatever did not survive is what the client gets. The old set is only read here, so it is
  // still whole if copying a member fails.
  while (setTypeNextView(&si, &m, buf))
    if (!setTypeIsMember(newset.get(), m)) removed.emplace_back(m);
  setTypeReleaseIterator(&si);
  auto walk = [&](auto&& fn) {
    for (const std::string& member : removed) fn(member);
  };
  // The change is a single replacement of the key's value, not a removal per member; `newset` is
  // given away by it and must not be used after.
  replyAndQueueRemovals(c, key, removed.size(), walk, [&] { c->db->dbOverwrite(key, std::move(newset)); });
  CountChanges(c, static_cast<int64_t>(removed.size()));
}

// SPOP with a count picks one of three ways: the whole set goes, a few members are taken out, or
// the few survivors are moved to a new set. A negative count is refused before the key is looked
// up, so it is an error even for a missing key.
void spopWithCountCommand(Client* c) {
  Argv argv = c->Args();
  int64_t count;
  if (getLongLongFromObjectOrReply(c, argv[2], &count) != define::C_OK) return;
  if (count < 0) {
    AddReply(c, util::Shared.OutOfRangeErr);
    return;
  }
  // An own copy, because the whole-set case replaces the client's command vector while the key is
  // still needed for the delete and the events.
  std::string key(argv[1]);
  DataEntry* set = c->db->lookupKeyWrite(key);
  if (!set) {
    AddReplyNullSet(c);
    return;
  }
  if (WrongType(c, set, OBJ_SET)) return;
  // Tested after the type, so a count of 0 on a key of another type still gets the type error.
  if (count == 0) {
    AddReplyNullSet(c);
    return;
  }
  const uint64_t size = setTypeSize(set);
  const uint64_t ucount = static_cast<uint64_t>(count);
  // Every removal is queued for the file and the replicas before it is
  // made, and nothing counts as changed before a change: a failed
  // allocation part way leaves them and this set alike.
  if (ucount >= size) {
    // Taking everything is the same as deleting the key, so one DEL replaces the command instead
    // of an SREM for each member.
    RewriteClientCommandVector(c, RowId::Del, {key});
    AddReplyWhole(c, [&] {
      replySetMembers(c, set);
      c->db->dbDelete(key);
    });
    // The members and the deleted key are both counted: popping all of a set of 3 counts 4
    // changes.
    KeyChanged(c, NOTIFY_SET, "spop", key, static_cast<int64_t>(size) + 1);
    KeyEvent(c, NOTIFY_GENERIC, "del", key);
    return;
  }
  // The command itself must not be propagated: a replica running SPOP would draw members of its
  // own. The queued SREMs go out in its place.
  c->AddFlags(define::CLIENT_PREVENT_AOF_PROP | define::CLIENT_PREVENT_REPL_PROP);
  const uint64_t remaining = size - ucount;
  // With 100 members, a count of 80 leaves 20, and 80 < 20 * 5, so the 80 are drawn one by one. A
  // count of 90 leaves 10, and 90 is not below 50, so the 10 survivors are drawn instead.
  if (ucount < remaining * SPOP_MOVE_STRATEGY_MUL) spopFew(c, key, set, ucount);
  else spopMost(c, key, set, remaining);
  KeyChanged(c, NOTIFY_SET, "spop", key);
}

// SRANDMEMBER with a count: a negative one gives that many independent draws, a positive one gives
// different members, at most the whole set. The set is only read.
void srandmemberWithCountCommand(Client* c) {
  Argv argv = c->Args();
  int64_t l;
  if (getLongLongFromObjectOrReply(c, argv[2], &l) != define::C_OK) return;
  // The bound also keeps the negation below in range: the smallest 64-bit integer has no positive
  // counterpart and is refused here.
  if (l < -kMaxNegativeCount) {
    AddReplyError(c, "value is out of range");
    return;
  }
  const DataEntry* set = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, set, OBJ_SET, util::Shared.EmptyArray)) return;
  const uint64_t count = l < 0 ? static_cast<uint64_t>(-l) : static_cast<uint64_t>(l);
  if (count == 0) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  char buf[kLongStrSize];
  if (l < 0) {
    // The count can be sent ahead because repeats are allowed: -5 on a set of 2 members still
    // gives 5 replies.
    AddReplyArrayLen(c, static_cast<int64_t>(count));
    for (uint64_t i = 0; i < count && !ReplyBuildingStopped(c); i++) AddReplyBulkCBuffer(c, randomMember(set, buf));
    return;
  }
  const uint64_t size = setTypeSize(set);
  if (count >= size) {
    replySetMembers(c, set);
    return;
  }
  dict::Dict d(&dict::ObjectKeyPointerValueDictType);
  // With 10 members and a count of 4, 10 < 12, so all are copied and 6 random ones deleted, as
  // drawing would often hit members already taken. With a count of 3, 10 is not below 9, so
  // members are drawn until 3 differ.
  if (size < count * SRANDMEMBER_SUB_STRATEGY_MUL) {
    d.Expand(size);
    setTypeIterator si = NewSetTypeInitIterator(set);
    std::string_view m;
    while (setTypeNextView(&si, &m, buf)) d.AddRaw(m)->Value.u64 = 0;
    setTypeReleaseIterator(&si);
    while (d.Size() > count) d.Delete(d.GetRandomKey()->Key());
  } else {
    while (d.Size() < count) {
      // AddRaw gives null for a member already in the table, which leaves the size as it is and
      // makes the loop draw again. It ends because count is below the set's size here.
      if (dict::DictEntry* de = d.AddRaw(randomMember(set, buf))) de->Value.u64 = 0;
    }
  }
  AddReplyArrayLen(c, static_cast<int64_t>(count));
  dict::DictIterator it = d.GetIterator();
  while (dict::DictEntry* de = it.Next()) {
    if (ReplyBuildingStopped(c)) break;
    AddReplyBulkCBuffer(c, de->Key());
  }
  it.ReleaseIterator();
}

// Tells whether a member from setTypeNext is in another set. `enc` says which form is filled in:
// ll for an intset member, str for a table member. Two intsets compare integers directly;
// otherwise 7 from an intset is looked for as the text "7".
bool memberOfOther(const DataEntry* other, int enc, std::string_view str, int64_t ll) {
  if (enc == OBJ_ENCODING_INTSET) {
    if (other->Encoding == OBJ_ENCODING_INTSET) return static_cast<const intset::IntSet*>(other->Value())->Find(ll);
    char buf[kLongStrSize];
    return setTypeIsMember(other, util::IntView(ll, buf));
  }
  return setTypeIsMember(other, str);
}

// Walks one of the sets and keeps the members found in all the others. The result goes straight to
// the client, or into a new set when there is a destination key.
void sinterGenericCommand(Client* c, Argv keys, const std::string* dstkey) {
  std::vector<const DataEntry*> sets;
  sets.reserve(keys.size());
  for (std::string_view k : keys) {
    const DataEntry* o = dstkey ? c->db->lookupKeyWrite(k) : c->db->lookupKeyReadWithFlags(k, LOOKUP_NONE);
    // One missing key makes the intersection empty, so the command ends here, with an empty result
    // stored or replied, and the keys after it are not looked up.
    if (!o) {
      if (dstkey) {
        StoreResult(c, *dstkey, nullptr, 0, {NOTIFY_SET, "sinterstore"});
      } else {
        AddReplyNullSet(c);
      }
      return;
    }
    if (WrongType(c, o, OBJ_SET)) return;
    sets.push_back(o);
  }
  std::sort(sets.begin(), sets.end(),
            [](const DataEntry* a, const DataEntry* b) { return setTypeSize(a) > setTypeSize(b); });

  DeferredLen replylen;
  // The result is gathered apart from the sources, so the destination may be one of them: the old
  // value is still being read until StoreResult runs.
  EntryPtr dstset;
  if (dstkey) dstset.reset(createIntsetObject());
  else replylen = AddReplyDeferredLen(c);

  int64_t cardinality = 0;
  setTypeIterator si = NewSetTypeInitIterator(sets[0]);
  std::string_view str;
  int64_t ll = 0;
  int enc;
  char buf[kLongStrSize];
  while ((enc = setTypeNext(&si, &str, &ll)) != -1) {
    bool keep = true;
    for (size_t j = 1; j < sets.size() && keep; j++) {
      // The same key given twice yields the same entry, and a set holds all its own members, so
      // the lookup is skipped.
      if (sets[j] == sets[0]) continue;
      keep = memberOfOther(sets[j], enc, str, ll);
    }
    if (!keep) continue;
    std::string_view m = enc == OBJ_ENCODING_INTSET ? util::IntView(ll, buf) : str;
    if (dstkey) setTypeAdd(dstset.get(), m);
    else AddReplyBulkCBuffer(c, m);
    cardinality++;
  }
  setTypeReleaseIterator(&si);

  if (!dstkey) {
    SetDeferredSetLen(c, replylen, cardinality);
    return;
  }
  const auto size = static_cast<int64_t>(setTypeSize(dstset.get()));
  StoreResult(c, *dstkey, std::move(dstset), size, {NOTIFY_SET, "sinterstore"});
}

// Adds every member of src to dst, turning dst into a table when a member or the size calls for
// it. The two must be different sets, because src must not change during the walk.
void addAllMembers(DataEntry* dst, const DataEntry* src) {
  setTypeIterator si = NewSetTypeInitIterator(src);
  std::string_view m;
  char buf[kLongStrSize];
  while (setTypeNextView(&si, &m, buf)) setTypeAdd(dst, m);
  setTypeReleaseIterator(&si);
}

// Builds the union, or the first set less all the others, in a new set, then replies or stores it.
// A missing key stays null in `sets` and counts as empty. Types are checked for every key before
// anything is built.
void sunionDiffGenericCommand(Client* c, Argv keys, const std::string* dstkey, int op) {
  std::vector<const DataEntry*> sets(keys.size(), nullptr);
  for (size_t j = 0; j < keys.size(); j++) {
    const DataEntry* o = dstkey ? c->db->lookupKeyWrite(keys[j]) : c->db->lookupKeyReadWithFlags(keys[j], LOOKUP_NONE);
    if (WrongType(c, o, OBJ_SET)) return;
    sets[j] = o;
  }

  int diff_algo = 1;
  if (op == SET_OP_DIFF && sets[0]) {
    uint64_t work1 = 0, work2 = 0;
    for (const DataEntry* s : sets) {
      if (!s) continue;
      work1 += setTypeSize(sets[0]);
      work2 += setTypeSize(s);
    }
    // Way 1 looks each member of the first set up in the others; way 2 copies the first set and
    // removes the others' members. Sizes 100 and 10 give work1 200 and work2 110, and 110 >= 100
    // picks way 1. Sizes 100, 10 and 10 give 300 and 120, and 120 < 150 picks way 2.
    diff_algo = work2 >= work1 / 2 ? 1 : 2;
    if (diff_algo == 1 && sets.size() > 1) {
      std::sort(sets.begin() + 1, sets.end(), [](const DataEntry* a, const DataEntry* b) {
        return (a ? setTypeSize(a) : 0) < (b ? setTypeSize(b) : 0);
      });
    }
  }

  EntryPtr built(createIntsetObject());
  DataEntry* dstset = built.get();
  if (op == SET_OP_UNION) {
    for (const DataEntry* s : sets) {
      if (s) addAllMembers(dstset, s);
    }
  } else if (sets[0] && diff_algo == 1) {
    setTypeIterator si = NewSetTypeInitIterator(sets[0]);
    std::string_view m;
    char buf[kLongStrSize];
    while (setTypeNextView(&si, &m, buf)) {
      bool drop = false;
      for (size_t j = 1; j < sets.size() && !drop; j++) {
        if (!sets[j]) continue;
        // The first set named again takes away everything, so no lookup is needed for it.
        drop = sets[j] == sets[0] || setTypeIsMember(sets[j], m);
      }
      if (!drop) setTypeAdd(dstset, m);
    }
    setTypeReleaseIterator(&si);
  } else if (sets[0]) {
    // Removing works on a copy, so the source sets stay as they are, even when the first key is
    // named again. If the first set is missing, no branch runs and the result stays empty.
    addAllMembers(dstset, sets[0]);
    for (size_t j = 1; j < sets.size() && setTypeSize(dstset) > 0; j++) {
      if (!sets[j]) continue;
      setTypeIterator si = NewSetTypeInitIterator(sets[j]);
      std::string_view m;
      char buf[kLongStrSize];
      while (setTypeNextView(&si, &m, buf)) setTypeRemove(dstset, m);
      setTypeReleaseIterator(&si);
    }
  }

  if (!dstkey) {
    walkReply(c, dstset);
    return;
  }
  // An empty result still counts as a write of the destination.
  const auto size = static_cast<int64_t>(setTypeSize(dstset));
  const StoreRule rule{NOTIFY_SET, op == SET_OP_UNION ? "sunionstore" : "sdiffstore", 1, true};
  // The size is read beforehand, because the set is handed over here and `dstset` must not be used
  // afterwards.
  StoreResult(c, *dstkey, std::move(built), size, rule);
}

}  // namespace

void execSAdd(Client* c) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  DataEntry* set = c->db->lookupKeyWrite(key);
  if (WrongType(c, set, OBJ_SET)) return;
  // Adding the key noted its change already.
  const bool created = !set;
  if (created) {
    // The new set is empty and only suited to the first member; the loop below adds that member
    // too and so counts it.
    set = setTypeCreate(argv[2]);
    c->db->dbAdd(key, set);
  }
  int64_t added = 0;
  for (size_t j = 2; j < argv.size(); j++) {
    // Members already present are not counted: "SADD k a a b" on a new key replies 2.
    if (!setTypeAdd(set, argv[j])) continue;
    // A later member that fails leaves this one in.
    if (added++ == 0 && !created) MarkKeyChanged(c, key);
  }
  if (added) KeyChanged(c, NOTIFY_SET, "sadd", key, added);
  AddReplyLongLong(c, added);
}

void execSRem(Client* c) {
  Argv argv = c->Args();
  DataEntry* set = c->db->lookupKeyWrite(argv[1]);
  if (AbsentOrWrongType(c, set, OBJ_SET, util::Shared.Zero)) return;
  // The removal and size functions are passed in, so the shared member-removal code works on a set
  // without knowing its encoding.
  typecmd::RemoveMembers(c, set, argv, NOTIFY_SET, "srem", setTypeRemove, setTypeSize);
}

void execSCard(Client* c) { typecmd::ReplyLength(c, OBJ_SET, setTypeSize); }

void execSIsMember(Client* c) {
  Argv argv = c->Args();
  const DataEntry* set = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, set, OBJ_SET, util::Shared.Zero)) return;
  AddReply(c, setTypeIsMember(set, argv[2]) ? util::Shared.One : util::Shared.Zero);
}

// Moves one member between sets and replies 1, or 0 if the source lacks it. A missing source
// replies 0 before any type is checked, whatever the destination holds.
void execSMove(Client* c) {
  Argv argv = c->Args();
  std::string_view srckey = argv[1], dstkey = argv[2], ele = argv[3];
  DataEntry* src = c->db->lookupKeyWrite(srckey);
  DataEntry* dst = c->db->lookupKeyWrite(dstkey);
  if (!src) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  if (WrongType(c, src, OBJ_SET) || WrongType(c, dst, OBJ_SET)) return;
  // With one key as both source and destination nothing moves; adding and then removing would lose
  // the member, so only membership is answered.
  if (src == dst) {
    AddReply(c, setTypeIsMember(src, ele) ? util::Shared.One : util::Shared.Zero);
    return;
  }
  if (!setTypeIsMember(src, ele)) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  // The member enters the destination before it leaves the source, whose
  // removal allocates nothing: a failed allocation loses it from neither.
  if (!dst) {
    dst = setTypeCreate(ele);
    c->db->dbAdd(dstkey, dst);
  }
  const bool added = setTypeAdd(dst, ele);
  if (added) MarkKeyChanged(c, dstkey);
  setTypeRemove(src, ele);
  // Both keys count as changed, the destination even when it held the member.
  KeyChanged(c, NOTIFY_SET, "srem", srckey);
  // An emptied set is not kept as a key. Its "del" event follows "srem" and comes before the
  // destination's "sadd".
  if (setTypeSize(src) == 0) {
    c->db->dbDelete(srckey);
    KeyEvent(c, NOTIFY_GENERIC, "del", srckey);
  }
  if (added)
    KeyChanged(c, NOTIFY_SET, "sadd", dstkey);
  else
    KeyChangedNoEvent(c, dstkey, 0);
  AddReply(c, util::Shared.One);
}

void execSPop(Client* c) {
  Argv argv = c->Args();
  if (argv.size() == 3) {
    spopWithCountCommand(c);
    return;
  }
  if (argv.size() > 3) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  std::string key(argv[1]);
  DataEntry* set = c->db->lookupKeyWrite(key);
  if (!set) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, set, OBJ_SET)) return;
  char buf[kLongStrSize];
  // Copied out of the set, because the view may point at the table's own key, which the removal
  // takes away. The rewritten SREM names this member, so replicas do not draw another.
  std::string member(randomMember(set, buf));
  // Rewritten and replied before the member leaves, which allocates nothing.
  RewriteClientCommandVector(c, RowId::Srem, {key, member});
  AddReplyWhole(c, [&] { AddReplyBulkCBuffer(c, member); });
  setTypeRemove(set, member);
  KeyChanged(c, NOTIFY_SET, "spop", key);
  if (setTypeSize(set) == 0) {
    c->db->dbDelete(key);
    KeyEvent(c, NOTIFY_GENERIC, "del", key);
  }
}

void execSRandMember(Client* c) {
  Argv argv = c->Args();
  if (argv.size() == 3) {
    srandmemberWithCountCommand(c);
    return;
  }
  if (argv.size() > 3) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  const DataEntry* set = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!set) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, set, OBJ_SET)) return;
  char buf[kLongStrSize];
  AddReplyBulkCBuffer(c, randomMember(set, buf));
}

void execSInter(Client* c) { sinterGenericCommand(c, c->Args().subspan(1), nullptr); }

void execSInterStore(Client* c) {
  // The destination is argument 1 and the sources start at argument 2, so the destination's old
  // value is no source unless it is named again.
  std::string dst(c->Args()[1]);
  sinterGenericCommand(c, c->Args().subspan(2), &dst);
}

void execSUnion(Client* c) { sunionDiffGenericCommand(c, c->Args().subspan(1), nullptr, SET_OP_UNION); }

void execSUnionStore(Client* c) {
  std::string dst(c->Args()[1]);
  sunionDiffGenericCommand(c, c->Args().subspan(2), &dst, SET_OP_UNION);
}

void execSDiff(Client* c) { sunionDiffGenericCommand(c, c->Args().subspan(1), nullptr, SET_OP_DIFF); }

void execSDiffStore(Client* c) {
  std::string dst(c->Args()[1]);
  sunionDiffGenericCommand(c, c->Args().subspan(2), &dst, SET_OP_DIFF);
}

void execSScan(Client* c) {
  Argv argv = c->Args();
  uint64_t cursor;
  // The cursor is parsed before the lookup, so a bad one is an error even when the key is missing.
  if (parseScanCursorOrReply(c, argv[2], &cursor) != define::C_OK) return;
  const DataEntry* set = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, set, OBJ_SET, util::Shared.EmptyScan)) return;
  scanGenericCommand(c, set, cursor);
}

}  // namespace velk::engine

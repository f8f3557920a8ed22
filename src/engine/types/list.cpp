// The list commands.
#include "engine/types/list.h"

#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"
#include "engine/command/call.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_LIST;
using define::OBJ_LIST;
using typecmd::KeyChanged;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

namespace {

constexpr std::string_view kElementTooLarge = "Element too large";

// A true result means the error has been sent, so callers just return.
bool elementTooLarge(Client* c, std::string_view v) {
  if (v.size() > LIST_MAX_ITEM_SIZE) {
    AddReplyError(c, kElementTooLarge);
    return true;
  }
  return false;
}

std::string_view pushEvent(int where) { return where == LIST_HEAD ? "lpush" : "rpush"; }
std::string_view popEvent(int where) { return where == LIST_HEAD ? "lpop" : "rpop"; }

// The argument check, type check and creation come before the first push. `xx` is the form that
// pushes only to an existing list.
void pushGenericCommand(Client* c, int where, bool xx) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  if (!xx) {
    // All elements are measured before the key is looked up, so one that is too large rejects the
    // command with nothing pushed and no key created.
    for (size_t j = 2; j < argv.size(); j++) {
      if (elementTooLarge(c, argv[j])) return;
    }
  }
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (WrongType(c, o, OBJ_LIST)) return;
  // Adding the key noted its change already.
  const bool created = !o;
  if (created) {
    if (xx) {
      // The list does not exist and may not be created, so the reply is length 0.
      AddReply(c, util::Shared.Zero);
      return;
    }
    o = createQuicklistObject();
    c->db->dbAdd(key, o);
  }
  for (size_t j = 2; j < argv.size(); j++) {
    // Elements go in one at a time, so pushing a, b, c at the head leaves c, b, a.
    listTypePush(o, argv[j], where);
    // A later element that fails leaves this one in.
    if (j == 2 && !created) typecmd::MarkKeyChanged(c, key);
  }
  AddReplyLongLong(c, static_cast<int64_t>(listTypeLength(o)));
  // The change counts one per element: a push of three has 5 arguments, and 5 - 2 = 3.
  KeyChanged(c, NOTIFY_LIST, pushEvent(where), key, static_cast<int64_t>(argv.size()) - 2);
}

// Removes a list left empty: "del" first, then the key.
void deleteEmptiedList(Client* c, std::string_view key) {
  KeyEvent(c, NOTIFY_GENERIC, "del", key);
  c->db->dbDelete(key);
}

}  // namespace

// Replies with n elements from one end and then removes them. Callers pass n no larger than the
// list, since n is also the announced array length. With a key the reply is a pair of key and
// element, so n must be 1 then. Key events, change counts and deleting an emptied list are left to
// the caller.
void listTypePopReplied(Client* c, DataEntry* o, int where, uint64_t n, std::string_view key) {
  AddReplyWhole(c, [&] {
    if (!key.empty()) {
      AddReplyArrayLen(c, 2);
      AddReplyBulkCBuffer(c, key);
    } else if (n > 1) {
      AddReplyArrayLen(c, static_cast<int64_t>(n));
    }
    // Popping at the head reads from index 0 toward the tail; popping at the tail reads from -1
    // toward the head, so elements come out in the order they would be popped one by one.
    listTypeReadIterator li =
        NewListTypeReadIterator(o, where == LIST_HEAD ? 0 : -1, where == LIST_HEAD ? LIST_TAIL : LIST_HEAD);
    ziplist::ZlRef r;
    char buf[kLongStrSize];
    for (uint64_t i = 0; i < n && listTypeReadNext(&li, &r); i++) AddReplyBulkCBuffer(c, listRefView(r, buf));
    // The trim follows the reads because the entries are still in the list while they are replied;
    // a throw during the loop skips it and leaves the list whole. The two counts are what to cut
    // at the head and at the tail.
    listTypeTrim(o, where == LIST_HEAD ? n : 0, where == LIST_HEAD ? 0 : n);
  });
}

namespace {

void popGenericCommand(Client* c, int where) {
  Argv argv = c->Args();
  int64_t count = 1;
  bool hascount = argv.size() > 2;
  if (hascount) {
    if (getLongLongFromObjectOrReply(c, argv[2], &count) != define::C_OK) return;
    // The count is checked before the key is looked up, so a bad count is an error even when the
    // key is missing.
    if (count <= 0) {
      AddReplyError(c, "value is not an integer or out of range");
      return;
    }
  }
  std::string key(argv[1]);
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_LIST)) return;
  uint64_t len = listTypeLength(o);
  // Clamps the count to the list: asking for 10 of 3 elements pops 3.
  uint64_t n = static_cast<uint64_t>(count) < len ? static_cast<uint64_t>(count) : len;
  listTypePopReplied(c, o, where, n, {});
  // The change is recorded once for all n elements, while the loop below sends a separate event
  // for each.
  KeyChangedNoEvent(c, key, static_cast<int64_t>(n));
  for (uint64_t i = 0; i < n; i++) KeyEvent(c, NOTIFY_LIST, popEvent(where), key);
  // Deletion comes after the pop events, so "del" follows the last of them.
  if (listTypeLength(o) == 0) deleteEmptiedList(c, key);
}

// Looks at both keys before anything moves, so a destination of the wrong type leaves the source
// untouched. A missing destination is created by lmoveHandlePush.
void lmoveGenericCommand(Client* c, int wherefrom, int whereto) {
  Argv argv = c->Args();
  std::string srckey(argv[1]), dstkey(argv[2]);
  DataEntry* src = c->db->lookupKeyWrite(srckey);
  if (!src) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, src, OBJ_LIST)) return;
  if (listTypeLength(src) == 0) {
    AddReplyNull(c);
    return;
  }
  DataEntry* dst = c->db->lookupKeyWrite(dstkey);
  if (WrongType(c, dst, OBJ_LIST)) return;
  ListValue v;
  // Only reads the element; lmoveHandlePush removes it from the source after the push.
  listTypePeekEnd(src, wherefrom, &v);
  lmoveHandlePush(c, dstkey, dst, v.View(), whereto, src, srckey, wherefrom);
  KeyChanged(c, NOTIFY_LIST, popEvent(wherefrom), srckey);
  // Source and destination may be the same key. A list holding only x then becomes x, x and goes
  // back to x, so it is not empty here and is kept.
  if (listTypeLength(src) == 0) deleteEmptiedList(c, srckey);
}

// Normalises start/stop of LRANGE and LTRIM; false when the range is empty.
bool normaliseRange(int64_t* start, int64_t* stop, int64_t len) {
  // Negative positions count from the end: with length 5, -3..-1 becomes 2..4.
  if (*start < 0) *start += len;
  if (*stop < 0) *stop += len;
  // Only start is raised to 0. A stop still negative lies before the first element, and start >
  // stop then reports an empty range.
  if (*start < 0) *start = 0;
  if (*start > *stop || *start >= len) return false;
  // A stop past the end is cut to the last element, so 1..100 of a list of 5 becomes 1..4.
  if (*stop >= len) *stop = len - 1;
  return true;
}

}  // namespace

// On any other word it sends the syntax error itself and leaves *where unset, so the caller must
// return on false.
bool getListPositionFrom(Client* c, std::string_view arg, int* where) {
  if (typecmd::EqualFold(arg, "left")) *where = LIST_HEAD;
  else if (typecmd::EqualFold(arg, "right")) *where = LIST_TAIL;
  else {
    AddReply(c, util::Shared.SyntaxErr);
    return false;
  }
  return true;
}

// The element is pushed as a copy before it leaves the source, whose
// removal then cannot fail: memory running out drops no element and doubles
// none.
void lmoveHandlePush(Client* c, std::string_view dstkey, DataEntry* dst, std::string_view value, int where,
                     DataEntry* src, std::string_view srckey, int wherefrom) {
  // The destination is created only here, once the caller has found an element to move.
  if (!dst) {
    dst = createQuicklistObject();
    c->db->dbAdd(dstkey, dst);
  }
  listTypePush(dst, value, where);
  // Drops the element at the end it was read from. When both keys name one list and the ends
  // differ, the new copy sits at the other end and is not the one removed.
  listTypeDropEnd(src, wherefrom);
  // The caller signals the source after the reply.
  typecmd::MarkKeyChanged(c, srckey);
  KeyChanged(c, NOTIFY_LIST, pushEvent(where), dstkey, 0);  // the move counts once, at its source
  AddReplyBulkCBuffer(c, value);
}

void execLPush(Client* c) { pushGenericCommand(c, LIST_HEAD, false); }
void execRPush(Client* c) { pushGenericCommand(c, LIST_TAIL, false); }
void execLPushX(Client* c) { pushGenericCommand(c, LIST_HEAD, true); }
void execRPushX(Client* c) { pushGenericCommand(c, LIST_TAIL, true); }
void execLPop(Client* c) { popGenericCommand(c, LIST_HEAD); }
void execRPop(Client* c) { popGenericCommand(c, LIST_TAIL); }

void execLLen(Client* c) { typecmd::ReplyLength(c, OBJ_LIST, listTypeLength); }

void execLIndex(Client* c) {
  Argv argv = c->Args();
  int64_t index;
  // The index is parsed before the lookup, so a malformed one is an error even for a missing key.
  if (getLongLongFromObjectOrReply(c, argv[2], &index) != define::C_OK) return;
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_LIST)) return;
  ListValue v;
  if (!listTypeIndex(o, index, &v)) {
    AddReplyNull(c);
    return;
  }
  AddReplyBulkCBuffer(c, v.View());
}

void execLInsert(Client* c) {
  Argv argv = c->Args();
  int where;
  // The side is given as a direction from the pivot: after means toward the tail, before means
  // toward the head.
  if (typecmd::EqualFold(argv[2], "after")) where = LIST_TAIL;
  else if (typecmd::EqualFold(argv[2], "before")) where = LIST_HEAD;
  else {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  if (elementTooLarge(c, argv[4])) return;
  std::string_view key = argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_LIST, util::Shared.Zero)) return;
  listTypeIterator li = NewListTypeIterator(o, 0, LIST_TAIL);
  listTypeEntry entry;
  bool inserted = false;
  // Searches from the head and stops at the first element equal to the pivot, so later duplicates
  // get no insertion. Leaving the loop right after the insert also means the iterator is not
  // advanced over the changed list.
  while (listTypeNext(&li, &entry)) {
    if (listTypeEqual(&entry, argv[3])) {
      listTypeInsert(&entry, argv[4], where);
      inserted = true;
      break;
    }
  }
  listTypeReleaseIterator(&li);
  if (!inserted) {
    // -1 says the pivot was not found, while a missing key was answered with 0 above.
    AddReply(c, util::Shared.NegOne);
    return;
  }
  KeyChanged(c, NOTIFY_LIST, "linsert", key);
  AddReplyLongLong(c, static_cast<int64_t>(listTypeLength(o)));
}

void execLSet(Client* c) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_LIST, util::Shared.NoKeyErr)) return;
  int64_t index;
  if (getLongLongFromObjectOrReply(c, argv[2], &index) != define::C_OK) return;
  if (elementTooLarge(c, argv[3])) return;
  // The list reports false when no element has this index, and the client gets the out-of-range
  // error with no change recorded.
  if (!listTypeReplaceAtIndex(o, index, argv[3])) {
    AddReply(c, util::Shared.OutOfRangeErr);
    return;
  }
  // The key is marked as changed as soon as the element is replaced; the event and the change
  // count follow after the reply.
  typecmd::MarkKeyChanged(c, key);
  AddReply(c, util::Shared.OK);
  KeyChanged(c, NOTIFY_LIST, "lset", key, 1);
}

void execLRange(Client* c) {
  Argv argv = c->Args();
  int64_t start, stop;
  if (getLongLongFromObjectOrReply(c, argv[2], &start) != define::C_OK) return;
  if (getLongLongFromObjectOrReply(c, argv[3], &stop) != define::C_OK) return;
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_LIST, util::Shared.EmptyArray)) return;
  int64_t len = static_cast<int64_t>(listTypeLength(o));
  if (!normaliseRange(&start, &stop, len)) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  // Both ends are inclusive, so 2..4 is 3 elements. The range has been clamped to the list, which
  // lets the array length be sent before the elements.
  uint64_t n = static_cast<uint64_t>(stop - start + 1);
  AddReplyArrayLen(c, static_cast<int64_t>(n));
  listTypeRange(o, start, n, [c](std::string_view v) {
    // Returning false ends the walk early once the reply is no longer being built.
    if (ReplyBuildingStopped(c)) return false;
    AddReplyBulkCBuffer(c, v);
    return true;
  });
}

void execLTrim(Client* c) {
  Argv argv = c->Args();
  int64_t start, stop;
  if (getLongLongFromObjectOrReply(c, argv[2], &start) != define::C_OK) return;
  if (getLongLongFromObjectOrReply(c, argv[3], &stop) != define::C_OK) return;
  std::string key(argv[1]);
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_LIST, util::Shared.OK)) return;
  int64_t len = static_cast<int64_t>(listTypeLength(o));
  uint64_t ltrim, rtrim;
  if (!normaliseRange(&start, &stop, len)) {
    // An empty range keeps nothing, so the whole length is cut from the head.
    ltrim = static_cast<uint64_t>(len);
    rtrim = 0;
  } else {
    ltrim = static_cast<uint64_t>(start);
    // Turns the kept range into counts to remove: keeping 1..3 of 5 elements cuts 1 at the head
    // and 5 - 3 - 1 = 1 at the tail.
    rtrim = static_cast<uint64_t>(len - stop - 1);
  }
  listTypeTrim(o, ltrim, rtrim);
  // Recorded as one change however many elements went, and even when the range covered the whole
  // list.
  KeyChanged(c, NOTIFY_LIST, "ltrim", key, 1);
  if (listTypeLength(o) == 0) {
    c->db->dbDelete(key);
    KeyEvent(c, NOTIFY_GENERIC, "del", key);
  }
  AddReply(c, util::Shared.OK);
}

void execLRem(Client* c) {
  Argv argv = c->Args();
  if (elementTooLarge(c, argv[3])) return;
  int64_t count;
  if (getLongLongFromObjectOrReply(c, argv[2], &count) != define::C_OK) return;
  std::string key(argv[1]);
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_LIST, util::Shared.Zero)) return;
  int64_t removed = static_cast<int64_t>(listTypeRemove(o, argv[3], count));
  // With no match there is no event and no recorded change, and the reply is 0.
  if (removed) KeyChanged(c, NOTIFY_LIST, "lrem", key, removed);
  if (listTypeLength(o) == 0) {
    c->db->dbDelete(key);
    KeyEvent(c, NOTIFY_GENERIC, "del", key);
  }
  AddReplyLongLong(c, removed);
}

void execLPos(Client* c) {
  Argv argv = c->Args();
  // The lookup comes first, but its result is judged only after the options are read, so a bad
  // option is reported ahead of a missing key or a wrong type.
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  int64_t rank = 1, count = -1, maxlen = 0;
  for (size_t j = 3; j < argv.size(); j++) {
    std::string_view opt = argv[j];
    bool moreargs = j + 1 < argv.size();
    if (typecmd::EqualFold(opt, "rank") && moreargs) {
      j++;
      if (getLongLongFromObjectOrReply(c, argv[j], &rank) != define::C_OK) return;
      if (rank == 0) {
        AddReplyError(c, "RANK can't be zero: use 1 to start from the first match, 2 from the second, ...");
        return;
      }
    } else if (typecmd::EqualFold(opt, "count") && moreargs) {
      j++;
      if (getLongLongFromObjectOrReply(c, argv[j], &count, "COUNT can't be negative") != define::C_OK) return;
      if (count < 0) {
        AddReplyError(c, "COUNT can't be negative");
        return;
      }
    } else if (typecmd::EqualFold(opt, "maxlen") && moreargs) {
      j++;
      if (getLongLongFromObjectOrReply(c, argv[j], &maxlen) != define::C_OK) return;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
  }
  // -1 can only be the default, since a negative COUNT was refused above. COUNT makes the reply an
  // array, even an empty one; without it the reply is one position or null.
  const bool hascount = count != -1;
  if (!o) {
    if (hascount) AddReply(c, util::Shared.EmptyArray);
    else AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_LIST)) return;

  const int direction = rank < 0 ? LIST_HEAD : LIST_TAIL;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // negation does not fit the signed type.
  const uint64_t want_rank = rank < 0 ? 0 - static_cast<uint64_t>(rank) : static_cast<uint64_t>(rank);
  const int64_t llen = static_cast<int64_t>(listTypeLength(o));
  std::vector<int64_t> positions;
  if (maxlen >= 0) {
    listTypeReadIterator li = NewListTypeReadIterator(o, direction == LIST_HEAD ? -1 : 0, direction);
    ziplist::ZlRef entry;
    char buf[kLongStrSize];
    uint64_t matches = 0;
    int64_t index = 0;
    // MAXLEN bounds the elements compared, not the matches found; 0 means no bound.
    while (listTypeReadNext(&li, &entry) && (maxlen == 0 || index < maxlen)) {
      if (listRefView(entry, buf) == argv[2]) {
        matches++;
        // Matches before the wanted rank are only counted. With RANK 2 the first is skipped and
        // the second and later ones are collected.
        if (matches >= want_rank) {
          // index counts steps from where the scan began. A scan from the tail is turned back into
          // a position from the head: in a list of 5, step 1 is 5 - 1 - 1 = 3.
          positions.push_back(direction == LIST_TAIL ? index : llen - index - 1);
          // Without COUNT the first hit ends the scan, and COUNT 0 collects all matches.
          if (!hascount || (count != 0 && static_cast<int64_t>(positions.size()) == count)) break;
        }
      }
      index++;
    }
  }
  if (positions.empty() && !hascount) {
    AddReplyNull(c);
    return;
  }
  AddReplyArrayLen(c, static_cast<int64_t>(positions.size()));
  for (int64_t p : positions) {
    if (ReplyBuildingStopped(c)) break;
    AddReplyLongLong(c, p);
  }
}

void execLMove(Client* c) {
  Argv argv = c->Args();
  int wherefrom, whereto;
  // Both directions are parsed before a key is touched, so a bad word changes nothing.
  if (!getListPositionFrom(c, argv[3], &wherefrom)) return;
  if (!getListPositionFrom(c, argv[4], &whereto)) return;
  lmoveGenericCommand(c, wherefrom, whereto);
}

void execRPopLPush(Client* c) {
  Argv argv = c->Args();
  std::string srckey(argv[1]), dstkey(argv[2]);
  // Taken before the move, so comparing it afterwards shows whether an element really moved. A
  // null or error reply leaves the count as it was, and the command is not rewritten.
  const int64_t before = ChangeCount(c);
  lmoveGenericCommand(c, LIST_TAIL, LIST_HEAD);
  // Served at once on behalf of BRPOPLPUSH: propagate the plain command.
  if (ChangeCount(c) != before && c->cmd && c->cmd->name == "BRPOPLPUSH") {
    RewriteClientCommandVector(c, RowId::Rpoplpush, {srckey, dstkey});
  }
}

}  // namespace velk::engine

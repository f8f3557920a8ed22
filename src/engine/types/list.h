#pragma once
// List values and the list commands.
//
// A list is a quicklist (every list built by a command) or a doubly linked
// list of byte strings (lists loaded from plain-list and ziplist-list
// snapshot records, kept in that encoding until the key goes). Every
// operation below serves both.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "datastruct/adlist/adlist.h"
#include "datastruct/quicklist/quicklist.h"
#include "datastruct/ziplist/ziplist.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

inline constexpr int LIST_HEAD = 0;
inline constexpr int LIST_TAIL = 1;

inline constexpr int16_t list_max_ziplist_size = -2;
inline constexpr uint16_t list_compress_depth = 0;
inline constexpr bool use_quicklist = true;
inline constexpr uint64_t LIST_MAX_ITEM_SIZE = 4294966272ULL;

using LinkedList = adlist::List<std::string>;
using LinkedNode = adlist::ListNode<std::string>;

DataEntry* createQuicklistObject();
DataEntry* createLinkedListObject();
bool listMatch(const std::string& a, const std::string& b);

// A list element handed out by a read or a pop: bytes, or an integer that
// the quicklist stored as such (given back as its decimal text).
struct ListValue {
  bool ok = false;
  bool isInt = false;
  std::string_view sval;
  int64_t lval = 0;
  std::string owned;  // backs sval when the element had to be copied
  char ibuf[kLongStrSize];

  ListValue() = default;
  ListValue(const ListValue&) = delete;
  ListValue& operator=(const ListValue&) = delete;
  // The element's bytes (an integer is written into ibuf).
  std::string_view View();
};

void listTypePush(DataEntry* o, std::string_view value, int where);
// Removes the head or tail element into *out; false when the list is empty.
// The bytes of a quicklist pop stay valid until the next pop.
bool listTypePop(DataEntry* o, int where, ListValue* out);
// The element a pop at where would take, copied into *out (its bytes
// outlive the element), and what that removal needs taken beforehand: a
// listTypeDropEnd at where then cannot fail. False when the list is empty.
bool listTypePeekEnd(DataEntry* o, int where, ListValue* out);
// Removes the head or tail element without reading it.
void listTypeDropEnd(DataEntry* o, int where);
uint64_t listTypeLength(const DataEntry* o);
// A ziplist list value (only while loading) to a quicklist or linked list.
void listTypeConvert(DataEntry* o, int8_t enc);

// A walk for a change (LINSERT, LREM): it may insert or delete at the entry
// it stands on.
struct listTypeIterator {
  DataEntry* subject = nullptr;
  int8_t encoding = 0;
  int direction = LIST_TAIL;
  std::optional<quicklist::QuicklistIter> qlIter;
  adlist::ListIter<std::string> listIter;
};

struct listTypeEntry {
  listTypeIterator* li = nullptr;
  quicklist::QuicklistEntry* qlEntry = nullptr;  // the iterator's own record
  LinkedNode* listEntry = nullptr;
};

listTypeIterator NewListTypeIterator(DataEntry* subject, int64_t index, int direction);
bool listTypeNext(listTypeIterator* li, listTypeEntry* entry);
void listTypeReleaseIterator(listTypeIterator* li);
bool listTypeEqual(const listTypeEntry* entry, std::string_view value);
// Inserts before (LIST_HEAD) or after (LIST_TAIL) the entry; ends the walk.
void listTypeInsert(listTypeEntry* entry, std::string_view value, int where);
void listTypeDelete(listTypeIterator* li, listTypeEntry* entry);
// The entry's bytes (an integer as decimal text in buf).
std::string_view listTypeEntryView(const listTypeEntry* entry, char (&buf)[kLongStrSize]);

// A walk that only reads a list (LRANGE, LPOS, SORT, a rewrite): the list
// stays exactly as it is.
struct listTypeReadIterator {
  int8_t encoding = 0;
  int direction = LIST_TAIL;
  std::optional<quicklist::QuicklistReadIter> qlIter;
  const LinkedNode* node = nullptr;
};

listTypeReadIterator NewListTypeReadIterator(const DataEntry* subject, int64_t index, int direction);
// The next element (bytes valid until the next call, or an integer); false
// at the end.
bool listTypeReadNext(listTypeReadIterator* li, ziplist::ZlRef* out);
// An element's bytes (an integer as decimal text in buf).
inline std::string_view listRefView(const ziplist::ZlRef& r, char (&buf)[kLongStrSize]) {
  if (!r.isInt) return r.sval;
  auto res = std::to_chars(buf, buf + sizeof(buf), r.lval);
  return {buf, size_t(res.ptr - buf)};
}

// Element at index (negative from the tail); false when outside the list.
bool listTypeIndex(const DataEntry* o, int64_t index, ListValue* out);
// Replaces the element at index; false when outside the list.
bool listTypeReplaceAtIndex(DataEntry* o, int64_t index, std::string_view value);
// Removes the elements equal to value: the first count from the head, the
// last -count from the tail, or all of them for 0; gives how many went.
// Nothing changes when memory runs out on the way.
uint64_t listTypeRemove(DataEntry* o, std::string_view value, int64_t count);
// Removes ltrim elements from the head and rtrim from the tail.
void listTypeTrim(DataEntry* o, uint64_t ltrim, uint64_t rtrim);
// Calls fn(bytes) for count elements from start towards the tail; a fn that
// returns false stops the walk.
template <class Fn>
void listTypeRange(const DataEntry* o, int64_t start, uint64_t count, Fn&& fn);

// Replies the n (>= 1) elements at the list's `where` end, then removes
// them, whole or not at all: memory running out on the way leaves the list
// and the reply as they were. The reply is the element when n is 1, else an
// array of them; with a `key` (n is 1) an array of the key and the element.
void listTypePopReplied(Client* c, DataEntry* o, int where, uint64_t n, std::string_view key);

// LEFT or RIGHT to LIST_HEAD or LIST_TAIL; false after the syntax error.
bool getListPositionFrom(Client* c, std::string_view arg, int* where);
// The push half of a move, whole with the removal from the source: creates
// the destination list when `dst` is null, pushes `value` (the element
// listTypePeekEnd gave from `src`, the list at `srckey`, at `wherefrom`) at
// `where`, removes it from the source, then sends the push event and
// replies the element; the caller signals the source.
void lmoveHandlePush(Client* c, std::string_view dstkey, DataEntry* dst, std::string_view value, int where,
                     DataEntry* src, std::string_view srckey, int wherefrom);

// Commands.
void execLPush(Client* c);
void execRPush(Client* c);
void execLPushX(Client* c);
void execRPushX(Client* c);
void execLPop(Client* c);
void execRPop(Client* c);
void execLLen(Client* c);
void execLIndex(Client* c);
void execLInsert(Client* c);
void execLSet(Client* c);
void execLRange(Client* c);
void execLTrim(Client* c);
void execLRem(Client* c);
void execLPos(Client* c);
void execLMove(Client* c);
void execRPopLPush(Client* c);

// ---- template bodies ----

// fn's answer: false stops a walk (a fn without an answer never does).
template <class Fn>
bool listRangeStep(Fn& fn, std::string_view v) {
  if constexpr (std::is_same_v<decltype(fn(v)), bool>) {
    return fn(v);
  } else {
    fn(v);
    return true;
  }
}

template <class Fn>
void listTypeRange(const DataEntry* o, int64_t start, uint64_t count, Fn&& fn) {
  if (count == 0) return;
  listTypeReadIterator li = NewListTypeReadIterator(o, start, LIST_TAIL);
  ziplist::ZlRef r;
  char buf[kLongStrSize];
  for (; count > 0 && listTypeReadNext(&li, &r); count--)
    if (!listRangeStep(fn, listRefView(r, buf))) return;
}

struct CommandRows;
// Adds the rows of the list commands to the table's rows.
void RegisterListCommands(CommandRows& rows);

}  // namespace velk::engine

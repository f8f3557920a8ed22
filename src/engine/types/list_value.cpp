// List values over the quicklist and linked-list encodings.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "engine/types/list.h"
#include "log/log.h"

namespace velk::engine {

using define::OBJ_ENCODING_LINKEDLIST;
using define::OBJ_ENCODING_QUICKLIST;
using define::OBJ_ENCODING_ZIPLIST;

namespace {

// Marked noreturn, so a function that returns a value can end with this call on its last path and
// needs no dummy return.
[[noreturn]] void unknownListEncoding() { log::Fatal("Unknown list encoding"); }

// These four casts check nothing. A caller must have matched Encoding first, or the value is read
// as the wrong type.
const quicklist::QuickList* QL(const DataEntry* o) { return static_cast<const quicklist::QuickList*>(o->Value()); }
quicklist::QuickList* QL(DataEntry* o) { return static_cast<quicklist::QuickList*>(o->Value()); }
const LinkedList* LL(const DataEntry* o) { return static_cast<const LinkedList*>(o->Value()); }
LinkedList* LL(DataEntry* o) { return static_cast<LinkedList*>(o->Value()); }

// The linked-list node at index (negative from the tail), or null; checked
// against the length first, so no index needs negating out of range.
const LinkedNode* linkedAt(const DataEntry* o, int64_t index) {
  const uint64_t len = LL(o)->Length();
  // A negative index is compared by its unsigned magnitude. With 3 elements, -3 gives 3, which
  // passes and means the head, while -4 gives 4 and returns null. The smallest int64_t becomes
  // 2^63 without signed overflow.
  if (index >= 0 ? static_cast<uint64_t>(index) >= len : 0 - static_cast<uint64_t>(index) > len) return nullptr;
  return LL(o)->Index(index);
}

// Shares the const lookup. Casting const away is sound because the entry passed in here is itself
// mutable.
LinkedNode* linkedAt(DataEntry* o, int64_t index) {
  return const_cast<LinkedNode*>(linkedAt(static_cast<const DataEntry*>(o), index));
}

// Clamps the fill setting to no lower than -5. The present -2 passes through unchanged.
int16_t listFill() { return list_max_ziplist_size < -5 ? -5 : list_max_ziplist_size; }

// Linked lists made by creation, copying and conversion all come from here, so each carries the
// same match method.
std::unique_ptr<LinkedList> newLinkedList() {
  auto l = adlist::NewList<std::string>();
  l->ListSetMatchMethod(listMatch);
  return l;
}

// ---- value operations registered for OBJ_LIST ----

void freeList(void* v, int8_t enc) {
  // For values that have their own heap allocation. The static type must be the one the value was
  // created with, since delete runs that type's destructor.
  if (enc == OBJ_ENCODING_QUICKLIST) delete static_cast<quicklist::QuickList*>(v);
  else if (enc == OBJ_ENCODING_LINKEDLIST) delete static_cast<LinkedList*>(v);
  else if (enc == OBJ_ENCODING_ZIPLIST) delete static_cast<ziplist::ZipList*>(v);
}

// A quicklist made inside its list's object (createQuicklistObject).
void destroyList(void* v, int8_t enc) {
  if (enc != OBJ_ENCODING_QUICKLIST) unknownListEncoding();
  // Runs the destructor only. The storage belongs to the surrounding object, so a delete here
  // would free memory that was never allocated on its own.
  static_cast<quicklist::QuickList*>(v)->~QuickList();
}

// The copy is always a separate heap value, even when the source quicklist sits inside its object,
// so it pairs with freeList and not with destroyList. The smart pointer owns the partly built copy
// until release hands it to the caller.
void* copyList(const void* v, int8_t enc) {
  if (enc == OBJ_ENCODING_QUICKLIST) {
    auto* src = static_cast<const quicklist::QuickList*>(v);
    auto dst = quicklist::NewQuickListWithOption(src->fill, src->compress);
    // Copies whole nodes instead of pushing elements one by one, with the fill and compress
    // settings taken from the source and not from the constants.
    for (const quicklist::QuicklistNode* n = src->head; n; n = n->next) dst->AppendCopyOf(*n);
    return dst.release();
  }
  if (enc == OBJ_ENCODING_LINKEDLIST) {
    auto* src = static_cast<const LinkedList*>(v);
    auto dst = newLinkedList();
    for (LinkedNode* n = src->head; n; n = n->next) dst->AddNodeTail(n->value);
    return dst.release();
  }
  if (enc == OBJ_ENCODING_ZIPLIST) return new ziplist::ZipList(static_cast<const ziplist::ZipList*>(v)->Copy());
  unknownListEncoding();
}

uint64_t sizeList(const void* v, int8_t enc, uint64_t samples) {
  if (enc == OBJ_ENCODING_QUICKLIST) {
    return static_cast<const quicklist::QuickList*>(v)->MemSize(static_cast<int>(samples));
  }
  if (enc == OBJ_ENCODING_LINKEDLIST) {
    auto* l = static_cast<const LinkedList*>(v);
    uint64_t total = 0, n = 0;
    // Only the first samples nodes from the head are measured. Their average is then scaled to the
    // full length: 5 nodes totalling 400 bytes in a list of 10 give 80 * 10 = 800, plus the list
    // header.
    for (LinkedNode* node = l->head; node && n < samples; node = node->next, n++) {
      total += sizeof(LinkedNode) + node->value.capacity();
    }
    // Reached with an empty list or with samples at 0. It also keeps the division below from
    // dividing by zero.
    if (n == 0) return sizeof(LinkedList);
    return sizeof(LinkedList) + uint64_t(double(total) / double(n) * double(l->len));
  }
  if (enc == OBJ_ENCODING_ZIPLIST) return static_cast<const ziplist::ZipList*>(v)->BlobLen();
  return 0;
}

// A push or pop reads an end node, then its ziplist's header and first
// entry (at the head; a push there also writes the room just in front) or
// its last entry (at the tail).
void prefetchList(const void* v, int8_t enc, int step) {
  if (enc != OBJ_ENCODING_QUICKLIST) return;
  const auto* ql = static_cast<const quicklist::QuickList*>(v);
  // The code below follows both head and tail, so an empty list has to leave here.
  if (!ql->head) return;
  // Step 0 asks only for the end nodes. Later steps read those nodes to find their ziplists, which
  // would stall if the nodes had not been fetched before.
  if (step == 0) {
    // A node spans two lines; a push updates its size and count in the second.
    constexpr size_t last = sizeof(quicklist::QuicklistNode) - 1;
    __builtin_prefetch(ql->head, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(ql->head) + last, 1);
    __builtin_prefetch(ql->tail, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(ql->tail) + last, 1);
    return;
  }
  // A node's content is a variant, and one that holds something other than a ziplist is skipped.
  if (const auto* zl = std::get_if<ziplist::ZipList>(&ql->head->zl)) {
    const uint8_t* d = zl->zl.data();
    // Steps back at most 48 bytes and never further than the free room in front, so with 10 bytes
    // free the address is d - 10 and stays inside the buffer.
    __builtin_prefetch(d - std::min<size_t>(zl->zl.frontRoom(), 48), 1);
    __builtin_prefetch(d, 1);
    __builtin_prefetch(d + ziplist::ZIPLIST_HEADER_SIZE, 1);
  }
  // The emptiness test keeps size() - 1 from wrapping around. In a list of one node, head and tail
  // are the same ziplist, and both its start and its end get fetched.
  if (const auto* zl = std::get_if<ziplist::ZipList>(&ql->tail->zl); zl && !zl->zl.empty()) {
    __builtin_prefetch(zl->zl.data());
    __builtin_prefetch(zl->zl.data() + zl->zl.size() - 1);
  }
}

const ValueOps kListOps = {
    .Free = freeList, .Copy = copyList, .MemSize = sizeList, .Prefetch = prefetchList, .Destroy = destroyList};
// The comma expression makes the registration run during static initialisation and leaves a bool
// that other functions can name. It stands after kListOps so that the table is set up first.
const bool kListOpsRegistered = (RegisterValueOps(define::OBJ_LIST, &kListOps), true);

}  // namespace

// The list's quicklist lives in its object: a new key makes one record
// fewer.
DataEntry* createQuicklistObject() {
  // The quicklist is built in the object's inline space, so growing the type past kInlineMax must
  // stop the build.
  static_assert(sizeof(quicklist::QuickList) <= kInlineMax);
  (void)kListOpsRegistered;
  return NewInlineEntry(define::OBJ_LIST, OBJ_ENCODING_QUICKLIST, sizeof(quicklist::QuickList), [](void* at) {
    new (at) quicklist::QuickList;
    static_cast<quicklist::QuickList*>(at)->SetOptions(listFill(), list_compress_depth);
  });
}

DataEntry* createLinkedListObject() {
  // Unlike the quicklist above, this value is a heap allocation of its own. release() gives up
  // ownership so that the entry holds the only pointer.
  return NewDataEntry(define::OBJ_LIST, OBJ_ENCODING_LINKEDLIST, newLinkedList().release());
}

bool listMatch(const std::string& a, const std::string& b) { return a == b; }

// The view points into this ListValue or into whatever sval refers to, so it must not outlive
// either. The text has no terminating zero: -42 gives a view of 3 bytes.
std::string_view ListValue::View() {
  if (!isInt) return sval;
  auto r = std::to_chars(ibuf, ibuf + sizeof(ibuf), lval);
  return {ibuf, size_t(r.ptr - ibuf)};
}

void listTypePush(DataEntry* o, std::string_view value, int where) {
  (void)kListOpsRegistered;
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    QL(o)->Push(value, where == LIST_HEAD ? quicklist::QUICKLIST_HEAD : quicklist::QUICKLIST_TAIL);
  } else if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    if (where == LIST_HEAD) LL(o)->AddNodeHead(std::string(value));
    else LL(o)->AddNodeTail(std::string(value));
  } else {
    unknownListEncoding();
  }
}

bool listTypePop(DataEntry* o, int where, ListValue* out) {
  // Clears the flags first, so one ListValue can be reused across calls. After a false return,
  // sval and lval may still hold old contents.
  out->ok = false;
  out->isInt = false;
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    quicklist::PopResult r = QL(o)->Pop(where == LIST_HEAD ? 0 : 1);
    if (!r.ok) return false;
    out->ok = true;
    out->isInt = r.isInt;
    out->lval = r.LongVal;
    if (!r.isInt) {
      if (!r.big.empty()) {
        // The bytes must be moved before sval is set, because r dies on return and sval has to
        // point at out->owned.
        out->owned = std::move(r.big);
        out->sval = out->owned;
      } else {
        out->sval = r.Value;
      }
    }
    return true;
  }
  if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    LinkedList* l = LL(o);
    LinkedNode* n = where == LIST_HEAD ? l->head : l->tail;
    if (!n) return false;
    // Takes the string out of the node before DelNode frees it.
    out->owned = std::move(n->value);
    out->sval = out->owned;
    out->ok = true;
    l->DelNode(n);
    return true;
  }
  unknownListEncoding();
}

bool listTypePeekEnd(DataEntry* o, int where, ListValue* out) {
  // Looks before it prepares anything, so an empty list returns without reaching ReadyEnd.
  if (!listTypeIndex(o, where == LIST_HEAD ? 0 : -1, out)) return false;
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) QL(o)->ReadyEnd(where == LIST_HEAD ? 0 : 1);
  // A linked-list element is lent by its node, which the removal frees.
  if (!out->isInt && out->sval.data() != out->owned.data()) {
    // listTypeIndex has already copied a quicklist's bytes into owned, so the pointers match there
    // and this second copy is skipped.
    out->owned.assign(out->sval);
    out->sval = out->owned;
  }
  return true;
}

void listTypeDropEnd(DataEntry* o, int where) {
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    QL(o)->DelEnd(where == LIST_HEAD ? 0 : 1);
  } else if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    LinkedList* l = LL(o);
    // An empty linked list has null ends, and the call then does nothing.
    if (LinkedNode* n = where == LIST_HEAD ? l->head : l->tail) l->DelNode(n);
  } else {
    unknownListEncoding();
  }
}

// A ziplist value is fatal here, as in most operations below, so a loaded one has to go through
// listTypeConvert first.
uint64_t listTypeLength(const DataEntry* o) {
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) return QL(o)->Count();
  if (o->Encoding == OBJ_ENCODING_LINKEDLIST) return LL(o)->Length();
  unknownListEncoding();
}

// Builds the new value completely while the entry still holds the ziplist, then switches pointer
// and encoding together and deletes the ziplist last, since the build reads from it.
void listTypeConvert(DataEntry* o, int8_t enc) {
  if (o->Encoding != OBJ_ENCODING_ZIPLIST) unknownListEncoding();
  auto* zl = static_cast<ziplist::ZipList*>(o->Value());
  if (enc == OBJ_ENCODING_QUICKLIST) {
    auto ql = quicklist::CreateFromZiplist(list_max_ziplist_size, list_compress_depth, *zl);
    o->v.ptr = ql.release();
  } else if (enc == OBJ_ENCODING_LINKEDLIST) {
    auto l = newLinkedList();
    // Index and Next give -1 at the end, so an empty ziplist yields an empty list.
    for (int32_t p = zl->Index(0); p != -1; p = zl->Next(p)) {
      ziplist::ZlRef r = zl->GetRef(p);
      if (!r.ok) break;
      // Linked-list nodes hold only strings, so a stored integer 12 becomes the text "12".
      l->AddNodeTail(r.isInt ? std::to_string(r.lval) : std::string(r.sval));
    }
    o->v.ptr = l.release();
  } else {
    unknownListEncoding();
  }
  o->Encoding = enc;
  delete zl;
}

// ---- iteration ----

listTypeIterator NewListTypeIterator(DataEntry* subject, int64_t index, int direction) {
  listTypeIterator li;
  li.subject = subject;
  li.encoding = subject->Encoding;
  li.direction = direction;
  if (li.encoding == OBJ_ENCODING_QUICKLIST) {
    // direction names the end the walk heads for, while the quicklist constant names the end it
    // starts from, so LIST_TAIL maps to AL_START_HEAD.
    int qdir = direction == LIST_TAIL ? quicklist::AL_START_HEAD : quicklist::AL_START_TAIL;
    li.qlIter = QL(subject)->GetIteratorAtIdx(qdir, index);
  } else if (li.encoding == OBJ_ENCODING_LINKEDLIST) {
    int adir = direction == LIST_TAIL ? adlist::AL_START_HEAD : adlist::AL_START_TAIL;
    li.listIter = adlist::ListIter<std::string>{linkedAt(subject, index), adir};
  } else {
    unknownListEncoding();
  }
  return li;
}

bool listTypeNext(listTypeIterator* li, listTypeEntry* entry) {
  // The entry keeps a pointer to the iterator, which the compare, view and insert calls follow, so
  // the iterator must stay in place while the entry is used.
  entry->li = li;
  if (li->encoding == OBJ_ENCODING_QUICKLIST) {
    if (!li->qlIter) return false;
    quicklist::QuicklistEntry* e = li->qlIter->Next();
    if (!e) return false;
    entry->qlEntry = e;
    return true;
  }
  entry->listEntry = li->listIter.ListNext();
  return entry->listEntry != nullptr;
}

void listTypeReleaseIterator(listTypeIterator* li) {
  // Must come before the reset, which destroys the iterator. A second call finds qlIter empty and
  // skips this.
  if (li->qlIter) li->qlIter->ReleaseIterator();
  li->qlIter.reset();
  li->listIter = {};
}

bool listTypeEqual(const listTypeEntry* entry, std::string_view value) {
  if (entry->li->encoding == OBJ_ENCODING_QUICKLIST) return entry->qlEntry->Compare(value);
  return std::string_view(entry->listEntry->value) == value;
}

std::string_view listTypeEntryView(const listTypeEntry* entry, char (&buf)[kLongStrSize]) {
  if (entry->li->encoding == OBJ_ENCODING_QUICKLIST) {
    const auto& e = *entry->qlEntry;
    // An entry without Value holds an integer, which is written to buf. Otherwise the view borrows
    // the list's own bytes and buf stays untouched.
    if (e.Value) return *e.Value;
    auto r = std::to_chars(buf, buf + sizeof(buf), e.LongVal);
    return {buf, size_t(r.ptr - buf)};
  }
  return entry->listEntry->value;
}

void listTypeInsert(listTypeEntry* entry, std::string_view value, int where) {
  listTypeIterator* li = entry->li;
  if (li->encoding == OBJ_ENCODING_QUICKLIST) {
    auto* ql = QL(li->subject);
    if (where == LIST_TAIL) ql->InsertAfter(entry->qlEntry, value);
    else ql->InsertBefore(entry->qlEntry, value);
    // The walk is not continued after an insert.
    li->qlIter.reset();
    return;
  }
  LL(li->subject)->InsertNode(entry->listEntry, std::string(value), where == LIST_TAIL);
  li->listIter = {};
}

listTypeReadIterator NewListTypeReadIterator(const DataEntry* subject, int64_t index, int direction) {
  listTypeReadIterator li;
  li.encoding = subject->Encoding;
  li.direction = direction;
  if (li.encoding == OBJ_ENCODING_QUICKLIST) {
    int qdir = direction == LIST_TAIL ? quicklist::AL_START_HEAD : quicklist::AL_START_TAIL;
    li.qlIter = QL(subject)->ReadIterAtIdx(qdir, index);
  } else if (li.encoding == OBJ_ENCODING_LINKEDLIST) {
    li.node = linkedAt(subject, index);
  } else {
    unknownListEncoding();
  }
  return li;
}

bool listTypeReadNext(listTypeReadIterator* li, ziplist::ZlRef* out) {
  if (li->encoding == OBJ_ENCODING_QUICKLIST) return li->qlIter && li->qlIter->Next(out);
  if (!li->node) return false;
  *out = ziplist::ZlRef{true, false, li->node->value, -1};
  // Steps on before returning, so a null node marks the end for the next call. The bytes in out
  // still belong to the node just left.
  li->node = li->direction == LIST_TAIL ? li->node->next : li->node->prev;
  return true;
}

void listTypeDelete(listTypeIterator* li, listTypeEntry* entry) {
  if (li->encoding == OBJ_ENCODING_QUICKLIST) {
    // Goes through the iterator, not the list, so that its position can follow the removal and the
    // walk can continue.
    li->qlIter->DelEntry(entry->qlEntry);
    return;
  }
  LL(li->subject)->DelNode(entry->listEntry);
  // Clears the pointer to the freed node. The entry has no element until the next listTypeNext.
  entry->listEntry = nullptr;
}

uint64_t listTypeRemove(DataEntry* o, std::string_view value, int64_t count) {
  // The magnitude as unsigned, so the most negative count is safe.
  uint64_t limit = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    return QL(o)->DelMatching(value, limit, count < 0 ? quicklist::AL_START_TAIL : quicklist::AL_START_HEAD);
  }
  if (o->Encoding != OBJ_ENCODING_LINKEDLIST) unknownListEncoding();
  adlist::ListIter<std::string> it{linkedAt(o, count < 0 ? -1 : 0),
                                   count < 0 ? adlist::AL_START_TAIL : adlist::AL_START_HEAD};
  uint64_t removed = 0;
  // A limit of 0 means no limit. For a, b, a, a with value a and count -2, the walk starts at the
  // tail, removes the last two and leaves a, b.
  while (limit == 0 || removed < limit) {
    auto* node = it.ListNext();
    if (!node) break;
    if (node->value != value) continue;
    // The loop goes on with the same iterator, so ListNext must already have moved past this node
    // when it is freed.
    LL(o)->DelNode(node);
    removed++;
  }
  return removed;
}

// ---- positional access ----

bool listTypeIndex(const DataEntry* o, int64_t index, ListValue* out) {
  out->ok = false;
  out->isInt = false;
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    std::optional<quicklist::QuicklistReadIter> it = QL(o)->ReadIterAtIdx(quicklist::AL_START_HEAD, index);
    ziplist::ZlRef r;
    if (!it || !it->Next(&r)) return false;
    out->ok = true;
    if (r.isInt) {
      out->isInt = true;
      out->lval = r.lval;
    } else {
      // Copied because the iterator that lends these bytes is local to this block.
      out->owned.assign(r.sval);
      out->sval = out->owned;
    }
    return true;
  }
  if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    const LinkedNode* n = linkedAt(o, index);
    if (!n) return false;
    out->ok = true;
    // Not copied: the view lasts only while the node keeps this value. listTypePeekEnd makes its
    // own copy for that reason.
    out->sval = n->value;
    return true;
  }
  unknownListEncoding();
}

bool listTypeReplaceAtIndex(DataEntry* o, int64_t index, std::string_view value) {
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) return QL(o)->ReplaceAtIndex(index, value);
  if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    LinkedNode* n = linkedAt(o, index);
    if (!n) return false;
    n->value.assign(value);
    return true;
  }
  unknownListEncoding();
}

void listTypeTrim(DataEntry* o, uint64_t ltrim, uint64_t rtrim) {
  if (o->Encoding == OBJ_ENCODING_QUICKLIST) {
    QL(o)->Trim(ltrim, rtrim);
    return;
  }
  if (o->Encoding == OBJ_ENCODING_LINKEDLIST) {
    LinkedList* l = LL(o);
    // Reads the head afresh each round, since DelNode changes it. Counts beyond the length just
    // empty the list: 3 elements with ltrim 2 and rtrim 5 lose two from the head and one from the
    // tail.
    for (uint64_t i = 0; i < ltrim && l->head; i++) l->DelNode(l->head);
    for (uint64_t i = 0; i < rtrim && l->tail; i++) l->DelNode(l->tail);
    return;
  }
  unknownListEncoding();
}

}  // namespace velk::engine

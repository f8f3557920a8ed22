/*
 * Keeps an ordered list of strings and integers in a chain of ziplist nodes, splitting and merging
 * nodes so that they stay near the fill limit. Pushes and pops work on the end nodes, while
 * indexed work first finds a node with locate and then a position inside its ziplist. After a
 * change, the node's count and sz and the list's count must be brought into line, and nodes go
 * back to the compression policy through Compress or reCompressOnly. Bulk deletions run in a fixed
 * order: ready the nodes, take the entries out, then unlink what is empty. That way an allocation
 * fails before entries are lost.
 */
#include "datastruct/quicklist/quicklist.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "util/lzf/lzf.h"
#include "util/size.h"

namespace velk::quicklist {

using ziplist::ZipList;

namespace {

[[noreturn]] void fatal(const char* msg) { throw std::logic_error(msg); }

// Popped strings are copied here; one buffer per thread, so lists on
// different threads never share it.
char* popBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  // The buffer is made on a thread's first string pop and lives until the thread ends.
  if (!buf) buf = std::make_unique<char[]>(STATIC_SSTR_SIZE);
  return buf.get();
}

uint64_t lzfDeepSize(const std::vector<uint8_t>& b) { return util::DeepSizeBytes(b.size(), b.capacity()); }

ZipList& raw(QuicklistNode* node) { return *node->GetZlAsZiplist(); }

// sz is the length of the raw ziplist and keeps that value while the node is compressed: the fill
// checks read it without decompressing, and decompressInto sizes its output by it. It must
// therefore be refreshed after a change to the raw entries.
void updateSz(QuicklistNode* node) { node->sz = raw(node).BlobLen(); }

// Whether Value is set tells strings from integers, so a string equal to "-1" is not confused with
// the LongVal of -1 stored beside it. An existing string object is reused between iterator steps.
void fillValue(QuicklistEntry* e, const ziplist::ZlRef& r) {
  if (r.isInt) {
    e->Value.reset();
    e->LongVal = r.lval;
  } else {
    if (!e->Value) e->Value.emplace();
    e->Value->assign(r.sval);
    e->LongVal = -1;
  }
}

}  // namespace

ZipList* QuicklistNode::GetZlAsZiplist() {
  auto* z = std::get_if<ZipList>(&zl);
  if (!z) fatal("quicklist node payload is not a ziplist");
  return z;
}

QuicklistLZF* QuicklistNode::GetZlAsQuicklistLZF() {
  auto* z = std::get_if<QuicklistLZF>(&zl);
  if (!z) fatal("quicklist node payload is not compressed");
  return z;
}

std::unique_ptr<QuickList> NewQuickList() { return std::make_unique<QuickList>(); }

std::unique_ptr<QuickList> NewQuickListWithOption(int16_t fill, uint16_t depth) {
  auto ql = NewQuickList();
  ql->SetOptions(fill, depth);
  return ql;
}

std::unique_ptr<QuickList> CreateFromZiplist(int16_t fill, uint16_t depth, const ZipList& zl) {
  auto ql = NewQuickListWithOption(fill, depth);
  // Pushing at the tail while walking from the head keeps the order. The walk ends early at an
  // entry that cannot be read.
  for (int32_t p = zl.Index(0); p != -1; p = zl.Next(p)) {
    ziplist::ZlRef r = zl.GetRef(p);
    if (!r.ok) break;
    if (r.isInt) ql->PushTail(std::to_string(r.lval));
    else ql->PushTail(r.sval);
  }
  return ql;
}

QuickList::NodePtr QuickList::makeNode(QuicklistNode&& proto) {
  QuicklistNode* n;
  if (!roomUsed) {
    // The room is marked as used after construction, so a constructor that throws leaves it free.
    n = new (room) QuicklistNode(std::move(proto));
    roomUsed = true;
  } else {
    n = new QuicklistNode(std::move(proto));
  }
  return NodePtr(n, NodeFree{this});
}

// A node holding v alone, not yet in the list.
QuickList::NodePtr QuickList::nodeWith(std::string_view v) {
  ZipList z = ziplist::ZipListOf(v);
  // The length has to be read before the move below empties z.
  const int64_t sz = z.BlobLen();
  return makeNode(QuicklistNode{.zl = std::move(z), .sz = sz, .count = 1});
}

// The node in the list's own room was not allocated by itself, so it is destroyed in place and the
// room opens for a later makeNode.
void QuickList::freeNode(QuicklistNode* n) {
  if (n != roomNode()) {
    delete n;
    return;
  }
  n->~QuicklistNode();
  roomUsed = false;
}

// The policy does not run here: the copy keeps the encoding it had in the other list. Its links
// are cleared first because they point into that list.
void QuickList::AppendCopyOf(const QuicklistNode& node) {
  QuicklistNode copy(node);
  copy.prev = copy.next = nullptr;
  QuicklistNode* n = makeNode(std::move(copy)).release();
  n->prev = tail;
  if (tail) tail->next = n;
  else head = n;
  tail = n;
  len++;
  count += n->count;
}

// Negative fills select a size from optimization_level, which has five steps, so -5 is the lowest
// index that can be used. With a fill of 0 the count test in allowInsert fails for every node, and
// each entry gets a node of its own.
void QuickList::setFill(int16_t f) { fill = f < -5 ? int16_t(-5) : f; }

void QuickList::SetOptions(int16_t f, uint16_t depth) {
  setFill(f);
  setCompressDepth(depth);
}

void QuickList::Release() {
  for (QuicklistNode* n = head; n;) {
    // The link must be read before the node is freed.
    QuicklistNode* next = n->next;
    freeNode(n);
    n = next;
  }
  head = tail = nullptr;
  count = len = 0;
}

// ---- compression ----

// Compression only saves room: without memory for it the node stays raw,
// so the policy's calls after a change cannot fail.
bool QuickList::CompressNode(QuicklistNode* node) {
  if (!node || node->encoding != QUICKLIST_NODE_ENCODING_RAW) return false;
  if (TEST_QUICKLIST) node->attempted_compress = 1;
  if (node->sz < MIN_COMPRESS_BYTES) return false;
  std::span<const uint8_t> in = raw(node).GetZl();
  QuicklistLZF lzf;
  try {
    // Output longer than the input would be useless, so the buffer is no larger than the raw size.
    lzf.Compressed.resize(size_t(node->sz));
  } catch (const std::bad_alloc&) {
    return false;
  }
  lzf::Result r = lzf::Compress(in.data(), in.size(), lzf.Compressed.data(), lzf.Compressed.size());
  if (!r.ok() || r.n == 0 || int64_t(r.n) + MIN_COMPRESS_IMPROVE >= node->sz) return false;
  lzf.Compressed.resize(r.n);
  lzf.Compressed.shrink_to_fit();
  lzf.SZ = int64_t(r.n);
  // This destroys the ziplist that in points to, so in must not be read from here on.
  node->zl = std::move(lzf);
  node->encoding = QUICKLIST_NODE_ENCODING_LZF;
  node->recompress = 0;
  return true;
}

namespace {

// The ziplist a compressed node holds, into *z.
bool decompressInto(const QuicklistNode* node, ZipList* z) {
  const QuicklistLZF& lzf = std::get<QuicklistLZF>(node->zl);
  z->zl.resize(size_t(node->sz));
  lzf::Result r = lzf::Decompress(lzf.Compressed.data(), size_t(lzf.SZ), z->zl.data(), z->zl.size());
  // A length other than sz counts as failure, since sz is the recorded length of the raw entries.
  return r.ok() && int64_t(r.n) == node->sz;
}

}  // namespace

bool QuickList::NodeEntries(const QuicklistNode* node, std::optional<ZipList>* scratch, const ZipList** out) {
  if (const auto* z = std::get_if<ZipList>(&node->zl)) {
    *out = z;
    return true;
  }
  if (!*scratch) scratch->emplace();
  if (!decompressInto(node, &**scratch)) return false;
  *out = &**scratch;
  return true;
}

// Works on a separate ziplist and swaps it in once whole, so a failure leaves the node compressed.
// False also means that the node was raw already.
bool QuickList::DecompressNode(QuicklistNode* node) {
  if (!node || node->encoding != QUICKLIST_NODE_ENCODING_LZF) return false;
  if (TEST_QUICKLIST) node->attempted_compress = 0;
  ZipList z;
  if (!decompressInto(node, &z)) return false;
  node->zl = std::move(z);
  node->encoding = QUICKLIST_NODE_ENCODING_RAW;
  return true;
}

bool QuickList::DecompressNodeForUse(QuicklistNode* node) {
  if (!DecompressNode(node)) return false;
  // Set when this call did the decompressing. A node that was raw before keeps its flag, so
  // reCompressOnly does not compress nodes that the policy holds raw.
  node->recompress = 1;
  return true;
}

// For the policy: a node it cannot decompress stays compressed, which every
// reader and changer handles.
void QuickList::relaxNode(QuicklistNode* node) {
  try {
    DecompressNode(node);
  } catch (const std::bad_alloc&) {
  }
}

ZipList& QuickList::endForUse(QuicklistNode* node) {
  // Decompresses without setting recompress, since an end node is meant to stay raw.
  DecompressNode(node);
  return raw(node);
}

void QuickList::reCompressOnly(QuicklistNode* node) {
  if (node && node->recompress) CompressNode(node);
}

// Makes the nodes within compress steps of either end raw, then compresses node if it lies deeper.
// A null node just restores the depth at the ends, as after an unlink.
void QuickList::compressAround(QuicklistNode* node) {
  if (!allowsCompression() || len < uint64_t(compress) * 2) return;
  QuicklistNode* forward = head;
  QuicklistNode* reverse = tail;
  bool inDepth = false;
  for (int depth = 0; depth < compress; depth++) {
    relaxNode(forward);
    relaxNode(reverse);
    if (forward == node || reverse == node) inDepth = true;
    // The walks met: every node lies within depth of an end.
    if (forward == reverse || forward->next == reverse) return;
    forward = forward->next;
    reverse = reverse->prev;
  }
  if (!inDepth && node) CompressNode(node);
  // With a depth of 2 and nodes A B C D E, pushing F calls this with E, which is still within
  // depth. The walks stop at C and D, and D is the node that the push moved out of depth. With a
  // depth of 1 the displaced node is the old end itself, which the line above handles.
  if (compress >= 2) {
    CompressNode(forward);
    CompressNode(reverse);
  }
}

// A node opened for temporary use goes straight back to its compressed form; another is judged by
// its place in the list.
void QuickList::Compress(QuicklistNode* node) {
  if (node && node->recompress) CompressNode(node);
  else compressAround(node);
}

// ---- nodes ----

bool QuickList::allowInsert(const QuicklistNode* node, size_t n) const {
  if (!node) return false;
  // Estimates the entry's header from the length of v: one or five bytes for a length field, then
  // one, two or five for the encoding. With fill -2 the limit is 8192, so 100 bytes (overhead 3)
  // fit a node of 8089 bytes but not one of 8090.
  int64_t overhead = (n < 254 ? 1 : 5) + (n < 64 ? 1 : n < 16384 ? 2 : 5);
  int64_t newSz = node->sz + int64_t(n) + overhead;
  if (fill >= -5 && fill <= -1) return newSz <= optimization_level[-fill - 1];
  return newSz <= SIZE_SAFETY_LIMIT && int16_t(node->count) < fill;
}

// Reckons the merged size as 11 bytes less than the sum. With a fill of 4, nodes of 2 and 2
// entries may merge and nodes of 3 and 2 may not.
bool QuickList::nodeAllowMerge(const QuicklistNode* a, const QuicklistNode* b) const {
  if (!a || !b) return false;
  int64_t mergeSz = a->sz + b->sz - 11;
  if (fill >= -5 && fill <= -1) return mergeSz <= optimization_level[-fill - 1];
  return mergeSz <= SIZE_SAFETY_LIMIT && int(a->count) + int(b->count) <= fill;
}

// Links node beside old and takes over its ownership. old is null when the list is empty, where
// the len test sets both ends. The caller adds to the list's count.
void QuickList::insertNode(QuicklistNode* old, QuicklistNode* node, bool after) {
  if (after) {
    node->prev = old;
    if (old) {
      node->next = old->next;
      if (old->next) old->next->prev = node;
      old->next = node;
    }
    if (tail == old) tail = node;
  } else {
    node->next = old;
    if (old) {
      node->prev = old->prev;
      if (old->prev) old->prev->next = node;
      old->prev = node;
    }
    if (head == old) head = node;
  }
  if (len == 0) head = tail = node;
  // Runs after linking, because the new neighbour may have pushed old out of the raw depth.
  if (old) Compress(old);
  len++;
}

// Callers set node's count to 0 first and settle the list's count themselves, so the subtraction
// below does not count entries twice. node is freed on return.
void QuickList::delNode(QuicklistNode* node) {
  if (node->next) node->next->prev = node->prev;
  if (node->prev) node->prev->next = node->next;
  if (node == tail) tail = node->prev;
  if (node == head) head = node->next;
  // Runs once node is unlinked, so that nodes which have moved closer to an end are made raw.
  compressAround(nullptr);
  count -= node->count;
  len--;
  freeNode(node);
}

// Returns true when the last entry went and node was freed; the caller must not touch it then.
bool QuickList::delIndex(QuicklistNode* node, int32_t zi) {
  raw(node).Delete(zi);
  node->count--;
  bool gone = node->count == 0;
  if (gone) delNode(node);
  else updateSz(node);
  count--;
  return gone;
}

// ---- push and pop ----

void QuickList::Push(std::string_view v, int where) {
  if (where == QUICKLIST_HEAD) PushHead(v);
  else if (where == QUICKLIST_TAIL) PushTail(v);
}

// Returns true when a new head node was made, which includes the first push. The counts change
// after the ziplist push, so a push that throws leaves them as they were.
bool QuickList::PushHead(std::string_view v) {
  QuicklistNode* orig = head;
  if (allowInsert(head, v.size())) {
    endForUse(head).Push(v, ziplist::ZIPLIST_HEAD);
    head->count++;
    updateSz(head);
  } else {
    insertNode(head, nodeWith(v).release(), false);
  }
  count++;
  return orig != head;
}

bool QuickList::PushTail(std::string_view v) {
  QuicklistNode* orig = tail;
  if (allowInsert(tail, v.size())) {
    endForUse(tail).Push(v, ziplist::ZIPLIST_TAIL);
    tail->count++;
    updateSz(tail);
  } else {
    insertNode(tail, nodeWith(v).release(), true);
  }
  count++;
  return orig != tail;
}

void QuickList::ReadyEnd(int where) {
  if (count > 0 && (where == 0 || where == 1)) endForUse(where == 0 ? head : tail);
}

// Deleting an end entry shrinks its ziplist: nothing allocates.
bool QuickList::DelEnd(int where) {
  if (count == 0 || (where != 0 && where != 1)) return false;
  QuicklistNode* node = where == 0 ? head : tail;
  ZipList& z = endForUse(node);
  delIndex(node, z.Index(where == 0 ? 0 : -1));
  return true;
}

PopResult QuickList::Pop(int where) {
  PopResult out;
  if (count == 0 || (where != 0 && where != 1)) return out;
  QuicklistNode* node = where == 0 ? head : tail;
  ZipList& z = endForUse(node);
  int32_t p = z.Index(where == 0 ? 0 : -1);
  ziplist::ZlRef r = z.GetRef(p);
  if (!r.ok) return out;
  out.ok = true;
  out.isInt = r.isInt;
  out.LongVal = r.lval;
  if (!r.isInt) {
    // The value is copied out before delIndex, because r.sval points into the ziplist that the
    // deletion shifts or frees.
    if (r.sval.size() <= STATIC_SSTR_SIZE) {
      char* buf = popBuffer();
      if (!r.sval.empty()) std::memcpy(buf, r.sval.data(), r.sval.size());
      out.Value = std::string_view(buf, r.sval.size());
    } else {
      std::fputs("warning: supper big element in ziplist(size> 1M)\n", stdout);
      out.big.assign(r.sval);
      // Value views the result's own string, whose heap buffer goes along when the result is
      // moved.
      out.Value = out.big;
    }
  }
  delIndex(node, p);
  return out;
}

// ---- lookup ----

bool QuickList::locate(int64_t idx, QuicklistNode** node, int64_t* offset) const {
  bool forward = idx >= 0;
  // Adding 1 before negating keeps the lowest int64_t from overflowing; -1 becomes 0, -2 becomes
  // 1.
  uint64_t index = forward ? uint64_t(idx) : uint64_t(-(idx + 1));
  if (index >= count) return false;
  QuicklistNode* n = forward ? head : tail;
  uint64_t accum = 0;
  // Skips whole nodes by their counts, without decompressing. With nodes of 3 and 4 entries, idx
  // -5 gives index 4: the walk passes the tail node (accum 4) and ends with offset 4 - 4 - 1 = -1,
  // the last entry of the first node.
  while (n && accum + n->count <= index) {
    accum += n->count;
    n = forward ? n->next : n->prev;
  }
  if (!n) return false;
  *node = n;
  *offset = forward ? int64_t(index - accum) : int64_t(accum) - int64_t(index) - 1;
  return true;
}

bool QuickList::Index(int64_t idx, QuicklistEntry* e) {
  *e = QuicklistEntry{};
  if (!locate(idx, &e->Node, &e->offset)) return false;
  QuicklistNode* n = e->Node;
  // The node stays raw on return with recompress set, so that a later Compress can put it back.
  DecompressNodeForUse(n);
  e->zi = raw(n).Index(int32_t(e->offset));
  ziplist::ZlRef r = raw(n).GetRef(e->zi);
  if (!r.ok) return false;
  fillValue(e, r);
  return true;
}

bool QuicklistEntry::Compare(std::string_view s) const {
  if (Value) return *Value == s;
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars has enough room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof(digits), LongVal);
  return std::string_view(digits, size_t(res.ptr - digits)) == s;
}

bool QuicklistEntry::CompareFromZiplist(std::string_view s) const {
  if (!Node || Node->IsCompressed()) return false;
  return Node->GetZlAsZiplist()->Compare(zi, s);
}

// ---- insertion ----

// A node, not yet in the list, holding node's entries past offset (after)
// or before it, with v next to them; node is left as it was.
QuickList::NodePtr QuickList::splitOff(QuicklistNode* node, int64_t offset, bool after, std::string_view v) {
  ZipList z = raw(node);
  int32_t off = int32_t(offset);
  z.DeleteRange(after ? 0 : off, after ? uint32_t(off + 1) : UINT32_MAX);
  z.Push(v, after ? ziplist::ZIPLIST_HEAD : ziplist::ZIPLIST_TAIL);
  const auto n = uint16_t(z.Len());
  const int64_t sz = z.BlobLen();
  return makeNode(QuicklistNode{.zl = std::move(z), .sz = sz, .count = n});
}

// Drops what splitOff took; deleting from an end allocates nothing.
void QuickList::keepSplitPart(QuicklistNode* node, int64_t offset, bool after) {
  int32_t off = int32_t(offset);
  raw(node).DeleteRange(after ? off + 1 : 0, after ? UINT32_MAX : uint32_t(off));
  node->count = uint16_t(raw(node).Len());
  updateSz(node);
}

// Tries the cheapest place first: the node itself, then the facing end of a neighbour, then a new
// node, and last a split. e is not updated, and its node may be freed by the merge, so it must not
// be used as a position afterwards.
void QuickList::insert(QuicklistEntry* e, std::string_view v, bool after) {
  QuicklistNode* node = e->Node;
  if (!node) {
    insertNode(nullptr, nodeWith(v).release(), after);
    count++;
    return;
  }
  // Offsets counted from the tail are turned into positions from the head.
  int64_t offset = e->offset < 0 ? e->offset + node->count : e->offset;
  bool full = !allowInsert(node, v.size());
  bool atTail = after && offset == int64_t(node->count) - 1;
  bool atHead = !after && offset == 0;
  bool fullNext = atTail && node->next && !allowInsert(node->next, v.size());
  bool fullPrev = atHead && node->prev && !allowInsert(node->prev, v.size());

  if (!full) {
    DecompressNodeForUse(node);
    ZipList& z = raw(node);
    if (after) {
      // Inserting after an entry means inserting before its successor; without one, v goes to the
      // tail.
      int32_t next = z.Next(e->zi);
      if (next == -1) z.Push(v, ziplist::ZIPLIST_TAIL);
      else z.Insert(next, v);
    } else {
      z.Insert(e->zi, v);
    }
    node->count++;
    updateSz(node);
    reCompressOnly(node);
  } else if (atTail && after && node->next && !fullNext) {
    // The entry is the last of a full node, so the head of the next node is the same place in the
    // list and saves a new node.
    QuicklistNode* nn = node->next;
    DecompressNodeForUse(nn);
    raw(nn).Push(v, ziplist::ZIPLIST_HEAD);
    nn->count++;
    updateSz(nn);
    reCompressOnly(nn);
  } else if (atHead && !after && node->prev && !fullPrev) {
    QuicklistNode* nn = node->prev;
    DecompressNodeForUse(nn);
    raw(nn).Push(v, ziplist::ZIPLIST_TAIL);
    nn->count++;
    updateSz(nn);
    reCompressOnly(nn);
  } else if ((after && fullNext) || (!after && fullPrev)) {
    // The entry is at the edge and the neighbour there is full too, so v gets a node between them.
    insertNode(node, nodeWith(v).release(), after);
  } else {
    // Everything that allocates is done on the new node before node changes.
    DecompressNodeForUse(node);
    // Until release, the NodePtr frees the new node if something throws.
    NodePtr nn = splitOff(node, offset, after, v);
    keepSplitPart(node, offset, after);
    insertNode(node, nn.release(), after);
    // A split can leave two small halves, which may now fit together with their neighbours.
    mergeNodes(node);
  }
  count++;
}

// a must come directly before b. Gives the surviving node, which may be either of them, or null
// when nothing was merged.
QuicklistNode* QuickList::ziplistMerge(QuicklistNode* a, QuicklistNode* b) {
  DecompressNode(a);
  DecompressNode(b);
  ziplist::MergeResult r = ziplist::MergeZiplist(&raw(a), &raw(b));
  if (!r.merged) return nullptr;
  QuicklistNode* keep = r.first ? a : b;
  QuicklistNode* lose = r.first ? b : a;
  keep->count = uint16_t(raw(keep).Len());
  updateSz(keep);
  // The entries now belong to keep, so delNode must not take them off the list's count.
  lose->count = 0;
  delNode(lose);
  Compress(keep);
  return keep;
}

// Merging only saves room: a merge without memory leaves the nodes apart.
void QuickList::mergeNodes(QuicklistNode* center) {
  try {
    mergeAround(center);
  } catch (const std::bad_alloc&) {
  }
}

// The outer pairs are merged first. They do not include center, so it stays valid, but prev or
// next may be freed by then; the later steps read the links from center again.
void QuickList::mergeAround(QuicklistNode* center) {
  QuicklistNode* prev = center->prev;
  QuicklistNode* prevPrev = prev ? prev->prev : nullptr;
  QuicklistNode* next = center->next;
  QuicklistNode* nextNext = next ? next->next : nullptr;
  if (nodeAllowMerge(prevPrev, prev)) ziplistMerge(prevPrev, prev);
  if (nodeAllowMerge(next, nextNext)) ziplistMerge(next, nextNext);
  if (nodeAllowMerge(center->prev, center)) {
    // The survivor may be the other node, and the last merge has to start from it.
    if (QuicklistNode* kept = ziplistMerge(center->prev, center)) center = kept;
  }
  if (nodeAllowMerge(center, center->next)) ziplistMerge(center, center->next);
}

// ---- deletion and replacement ----

// The node and offset where a deletion of n entries from start begins, and
// how many it deletes; false when start is out of range. Allocates nothing.
bool QuickList::rangeAt(int64_t start, int64_t n, QuicklistNode** node, int64_t* offset, uint64_t* extent) const {
  if (n <= 0) return false;
  *extent = uint64_t(n);
  // Cuts the run at the tail. With 5 entries, start 2 and n 10 give 3; start -3 gives 3 as well. A
  // start past the end makes the subtraction wrap, but locate then returns false.
  if (start >= 0 && *extent > count - uint64_t(start)) *extent = count - uint64_t(start);
  else if (start < 0 && *extent > uint64_t(-(start + 1)) + 1) *extent = uint64_t(-(start + 1)) + 1;
  return locate(start, node, offset);
}

// The entries a step of the deletion takes from node; whole: all of them.
uint64_t QuickList::stepSize(const QuicklistNode* node, int64_t offset, uint64_t extent, bool* whole) {
  *whole = offset == 0 && extent >= node->count;
  if (*whole) return node->count;
  // A negative offset counts from the node's tail, so -2 leaves 2 entries to take. At offset -4 in
  // a node of 4 all may go without whole being set; dropEmptied still unlinks it, as it goes by
  // the count.
  if (offset < 0) return std::min<uint64_t>(extent, uint64_t(-offset));
  return std::min<uint64_t>(extent, uint64_t(node->count - offset));
}

// Makes a node ready to lose entries without allocating: raw, with room for
// every previous-length field to take its five-byte form.
void QuickList::readyForDeletes(QuicklistNode* node) {
  DecompressNodeForUse(node);
  // Growing from one byte to five costs 4 bytes an entry, 40 for ten entries.
  raw(node).Reserve(size_t(4) * node->count);
}

// Readies the nodes a run of deletions only partly empties.
void QuickList::readyRun(QuicklistNode* node, int64_t offset, uint64_t extent) {
  for (bool whole; extent > 0 && node; node = node->next, offset = 0) {
    extent -= stepSize(node, offset, extent, &whole);
    // A node that goes whole needs no readying, since its payload is not edited.
    if (!whole) readyForDeletes(node);
  }
}

// Takes a readied run's entries out of their nodes; a node losing all of
// them stays linked, empty, for dropEmptied, so neither unlinking nor the
// compression policy runs while entries go. Gives the nodes touched.
uint64_t QuickList::takeRun(QuicklistNode* node, int64_t offset, uint64_t extent) {
  uint64_t touched = 0;
  for (bool whole; extent > 0 && node; node = node->next, offset = 0, touched++) {
    uint64_t del = stepSize(node, offset, extent, &whole);
    if (!whole) {
      raw(node).DeleteRange(int32_t(offset), uint32_t(del));
      updateSz(node);
    }
    // For a node taken whole only the count changes: its payload, perhaps still compressed, stays
    // until dropEmptied frees it.
    node->count = uint16_t(node->count - del);
    count -= del;
    extent -= del;
  }
  return touched;
}

// Of n nodes from node on, unlinks the emptied ones and recompresses the
// others.
void QuickList::dropEmptied(QuicklistNode* node, uint64_t n) {
  for (; n > 0 && node; n--) {
    // delNode frees the node, so its link is read first.
    QuicklistNode* next = node->next;
    if (node->count == 0) delNode(node);
    else reCompressOnly(node);
    node = next;
  }
}

// With three nodes of 3 entries, start 2 and n 5 take 1, 3 and 1: the middle node is unlinked, and
// the outer ones keep 2 each.
bool QuickList::DelRange(int64_t start, int64_t n) {
  QuicklistNode* node;
  int64_t offset;
  uint64_t extent;
  if (!rangeAt(start, n, &node, &offset, &extent)) return false;
  readyRun(node, offset, extent);
  dropEmptied(node, takeRun(node, offset, extent));
  return true;
}

// Both runs are readied before either loses an entry; one node may hold
// the ends of both.
void QuickList::Trim(uint64_t left, uint64_t right) {
  // Comparing right with what left leaves over avoids adding the two, which could overflow.
  if (left >= count || right >= count - left) {
    DelRange(0, int64_t(count));
    return;
  }
  QuicklistNode *ln = nullptr, *rn = nullptr;
  int64_t lo = 0, ro = 0;
  uint64_t le = 0, re = 0;
  bool l = rangeAt(0, int64_t(left), &ln, &lo, &le);
  bool r = rangeAt(-int64_t(right), int64_t(right), &rn, &ro, &re);
  if (l) readyRun(ln, lo, le);
  if (r) readyRun(rn, ro, re);
  uint64_t lt = l ? takeRun(ln, lo, le) : 0;
  // The right run's first offset counts from the tail, so it still holds if the left run has just
  // taken entries from the front of the same node.
  uint64_t rt = r ? takeRun(rn, ro, re) : 0;
  // Entries remain between the runs, so a node shared by both stays linked.
  dropEmptied(ln, lt);
  dropEmptied(rn, rt);
}

namespace {

bool matches(const ZipList& z, int32_t p, std::string_view v) {
  ziplist::ZlRef r = z.GetRef(p);
  // An integer matches its exact decimal text: 7 equals "7" but not "07".
  if (!r.isInt) return r.sval == v;
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof(digits), r.lval);
  return std::string_view(digits, size_t(res.ptr - digits)) == v;
}

// How many of the entries equal to v, up to limit, a walk meets.
uint64_t countMatches(const ZipList& z, std::string_view v, uint64_t limit, int direction) {
  uint64_t n = 0;
  bool fromHead = direction == AL_START_HEAD;
  for (int32_t p = z.Index(fromHead ? 0 : -1); p != -1 && n < limit; p = fromHead ? z.Next(p) : z.Prev(p))
    n += matches(z, p, v);
  return n;
}

}  // namespace

// Deletes the first n entries equal to v that a walk meets; the node was
// readied, so nothing allocates.
void QuickList::takeMatches(QuicklistNode* node, std::string_view v, uint64_t n, int direction) {
  ZipList& z = raw(node);
  bool fromHead = direction == AL_START_HEAD;
  for (int32_t p = z.Index(fromHead ? 0 : -1); p != -1 && n > 0;) {
    // A deletion leaves the entries in front where they were and moves the
    // next one to p.
    int32_t step = fromHead ? z.Next(p) : z.Prev(p);
    bool hit = matches(z, p, v);
    if (hit) {
      z.Delete(p);
      node->count--;
      count--;
      n--;
    }
    p = fromHead && hit ? (step == -1 ? -1 : p) : step;
  }
  // The node may be empty by now; it stays linked until dropEmptied.
  updateSz(node);
}

uint64_t QuickList::DelMatching(std::string_view v, uint64_t limit, int direction) {
  if (limit == 0) limit = UINT64_MAX;
  std::vector<std::pair<QuicklistNode*, uint64_t>> plan;
  std::optional<ZipList> scratch;
  uint64_t found = 0;
  bool fromHead = direction == AL_START_HEAD;
  // This pass only counts and reads compressed nodes through scratch, so nodes without a match are
  // not decompressed in place.
  for (QuicklistNode* n = fromHead ? head : tail; n && found < limit; n = fromHead ? n->next : n->prev) {
    const ZipList* z;
    if (!NodeEntries(n, &scratch, &z)) fatal("quicklist node cannot be decompressed");
    if (uint64_t k = countMatches(*z, v, limit - found, direction)) {
      plan.emplace_back(n, k);
      found += k;
    }
  }
  for (auto& [n, k] : plan) readyForDeletes(n);
  for (auto& [n, k] : plan) takeMatches(n, v, k, direction);
  // Unlinking waits until all matches are out. A node appears once in the plan, and dropping one
  // does not free the others.
  for (auto& [n, k] : plan) dropEmptied(n, 1);
  return found;
}

// In place when the value takes the old one's room; otherwise on a copy of
// the node's entries, which takes their place once whole: a failed
// allocation between the delete and the insert would lose the entry.
bool QuickList::ReplaceAtIndex(int64_t index, std::string_view data) {
  QuicklistEntry e;
  if (!Index(index, &e)) return false;
  ZipList& z = raw(e.Node);
  if (!z.ReplaceInPlace(e.zi, data)) {
    ZipList next = z.Copy();
    next.Delete(e.zi);
    // After the deletion e.zi is where the following entry, or the end, now starts, so data lands
    // in the old entry's place.
    next.Insert(e.zi, data);
    z = std::move(next);
    updateSz(e.Node);
  }
  Compress(e.Node);
  return true;
}

void QuickList::Rotate() {
  if (count <= 1) return;
  ZipList& z = endForUse(tail);
  ziplist::ZlRef r = z.GetRef(z.Index(-1));
  // A copy is needed, as the push below can change the ziplist that r.sval points into.
  std::string value = r.isInt ? std::to_string(r.lval) : std::string(r.sval);
  PushHead(value);
  // The push may have moved the entry when head and tail are one node.
  ZipList& t = raw(tail);
  delIndex(tail, t.Index(-1));
}

// ---- iteration ----

QuicklistIter QuickList::GetIterator(int direction) {
  QuicklistIter it;
  it.ql = this;
  it.direction = direction;
  it.current = direction == AL_START_HEAD ? head : tail;
  // The offset names the first entry on the walk's side, and zi stays 0 so that Next looks it up.
  it.offset = direction == AL_START_HEAD ? 0 : -1;
  return it;
}

std::optional<QuicklistIter> QuickList::GetIteratorAtIdx(int direction, int64_t index) {
  QuicklistEntry e;
  if (!Index(index, &e)) return std::nullopt;
  QuicklistIter it = GetIterator(direction);
  it.current = e.Node;
  // The offset is negative when index is. The first Next returns the entry at index itself.
  it.offset = e.offset;
  return it;
}

QuicklistEntry* QuicklistIter::Next() {
  while (current) {
    ZipList* z;
    // Positions of entries are above 0, which leaves 0 to mean "look up offset", at the start of a
    // node or after DelEntry. A result of -1 means that the node is used up.
    if (zi == 0) {
      ql->DecompressNodeForUse(current);
      z = current->GetZlAsZiplist();
      zi = z->Index(int32_t(offset));
    } else {
      z = current->GetZlAsZiplist();
      if (direction == AL_START_HEAD) {
        zi = z->Next(zi);
        offset++;
      } else {
        zi = z->Prev(zi);
        offset--;
      }
    }
    if (zi > 0) {
      ziplist::ZlRef r = z->GetRef(zi);
      if (!r.ok) return nullptr;
      entry.ql = ql;
      entry.Node = current;
      entry.zi = zi;
      entry.offset = offset;
      fillValue(&entry, r);
      return &entry;
    }
    // The finished node goes back to the policy before the walk leaves it, so a long walk does not
    // leave a trail of raw nodes.
    ql->Compress(current);
    current = direction == AL_START_HEAD ? current->next : current->prev;
    offset = direction == AL_START_HEAD ? 0 : -1;
    zi = 0;
  }
  return nullptr;
}

std::optional<QuicklistReadIter> QuickList::ReadIterAtIdx(int direction, int64_t idx) const {
  QuicklistNode* n;
  QuicklistReadIter it;
  if (!locate(idx, &n, &it.offset)) return std::nullopt;
  it.direction = direction;
  it.current = n;
  return it;
}

bool QuicklistReadIter::Next(ziplist::ZlRef* out) {
  while (current) {
    if (zi == 0) {
      // scratch is reused from node to node, so a ZlRef into it ends with the next step. A node
      // that cannot be decompressed ends the walk with false.
      if (!QuickList::NodeEntries(current, &scratch, &z)) return false;
      zi = z->Index(int32_t(offset));
    } else if (direction == AL_START_HEAD) {
      zi = z->Next(zi);
      offset++;
    } else {
      zi = z->Prev(zi);
      offset--;
    }
    if (zi > 0) {
      *out = z->GetRef(zi);
      return out->ok;
    }
    current = direction == AL_START_HEAD ? current->next : current->prev;
    offset = direction == AL_START_HEAD ? 0 : -1;
    zi = 0;
  }
  return false;
}

void QuicklistIter::DelEntry(QuicklistEntry* e) {
  // The neighbours are read first, because delIndex may free the node.
  QuicklistNode* prev = e->Node->prev;
  QuicklistNode* next = e->Node->next;
  bool gone = ql->delIndex(e->Node, e->zi);
  // Makes Next look the offset up again. Walking from the head, deleting offset 2 moves the old
  // entry 3 to offset 2; walking from the tail, deleting -1 makes the entry before it the new -1.
  zi = 0;
  if (gone) {
    if (direction == AL_START_HEAD) {
      current = next;
      offset = 0;
    } else {
      current = prev;
      offset = -1;
    }
  }
}

// Needed when a walk stops early. After a full walk current is null and there is nothing left to
// do.
void QuicklistIter::ReleaseIterator() {
  if (current) ql->Compress(current);
}

// ---- memory ----

uint64_t QuickList::MemSize(int sampleSize) const {
  uint64_t total = 0, sampled = 0;
  int limit = sampleSize < 1 ? 1 : sampleSize;
  for (QuicklistNode* n = head; n && sampled < uint64_t(limit); n = n->next, sampled++) {
    if (auto* z = std::get_if<ZipList>(&n->zl)) total += z->BlobLen() + 48;
    else total += lzfDeepSize(std::get<QuicklistLZF>(n->zl).Compressed) + 80;
  }
  if (sampled == 0) return 40;
  // Scales the average of the sampled nodes, taken from the head on, to the whole list: 1000 bytes
  // over 2 of 10 nodes give 5000 + 40. An empty list gives 40.
  return uint64_t(double(total) / double(sampled) * double(len)) + 40;
}

}  // namespace velk::quicklist

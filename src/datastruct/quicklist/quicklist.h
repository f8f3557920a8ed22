#pragma once
// List value: a doubly linked list of ziplist nodes bounded by a fill limit;
// interior nodes may be kept LZF-compressed beyond a depth from both ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datastruct/ziplist/ziplist.h"

namespace velk::quicklist {

inline constexpr int QUICKLIST_HEAD = 0;
inline constexpr int QUICKLIST_TAIL = -1;
inline constexpr int AL_START_HEAD = 0;
inline constexpr int AL_START_TAIL = 1;
inline constexpr uint16_t QUICKLIST_NOCOMPRESS = 0;
inline constexpr int16_t FILL_MAX = 32767;
inline constexpr uint32_t COMPRESS_MAX = 65535;
inline constexpr int64_t SIZE_SAFETY_LIMIT = 8192;
inline constexpr int64_t MIN_COMPRESS_BYTES = 48;
inline constexpr int64_t MIN_COMPRESS_IMPROVE = 8;
inline constexpr uint8_t QUICKLIST_NODE_ENCODING_RAW = 1;
inline constexpr uint8_t QUICKLIST_NODE_ENCODING_LZF = 2;
inline constexpr uint8_t QUICKLIST_NODE_CONTAINER_NONE = 1;
inline constexpr uint8_t QUICKLIST_NODE_CONTAINER_ZIPLIST = 2;
inline constexpr size_t STATIC_SSTR_SIZE = 1 << 20;
inline constexpr int64_t optimization_level[] = {4096, 8192, 16384, 32768, 65536};

// Test instrumentation switch for attempted_compress; off in the server.
inline constexpr bool TEST_QUICKLIST = false;

struct QuicklistLZF {
  int64_t SZ = 0;
  std::vector<uint8_t> Compressed;
};

struct QuicklistNode {
  QuicklistNode* prev = nullptr;
  QuicklistNode* next = nullptr;
  std::variant<ziplist::ZipList, QuicklistLZF> zl;
  int64_t sz = 0;
  uint16_t count = 0;
  uint8_t encoding = QUICKLIST_NODE_ENCODING_RAW;
  uint8_t container = QUICKLIST_NODE_CONTAINER_ZIPLIST;
  uint8_t recompress = 0;
  uint8_t attempted_compress = 0;

  QuicklistNode* Next() const { return next; }
  bool IsCompressed() const { return encoding == QUICKLIST_NODE_ENCODING_LZF; }
  // The payload as the named kind; the other kind is a fatal internal error.
  ziplist::ZipList* GetZlAsZiplist();
  QuicklistLZF* GetZlAsQuicklistLZF();
};

class QuickList;

struct QuicklistEntry {
  QuickList* ql = nullptr;
  QuicklistNode* Node = nullptr;
  int32_t zi = 0;
  std::optional<std::string> Value;  // none for an integer
  int64_t LongVal = -1;
  uint64_t sz = 0;
  int64_t offset = 0;

  QuickList* GetQuicklist() const { return ql; }
  // Integers compare as their decimal text.
  bool Compare(std::string_view s) const;
  // The ziplist comparison at zi; false while the node is compressed.
  bool CompareFromZiplist(std::string_view s) const;
};

struct QuicklistIter {
  QuickList* ql = nullptr;
  QuicklistNode* current = nullptr;
  int32_t zi = 0;  // 0: not yet positioned in current
  int64_t offset = 0;
  int direction = AL_START_HEAD;
  QuicklistEntry entry;

  // The next entry, or null at the end. The record is overwritten by each step.
  QuicklistEntry* Next();
  // Deletes the entry last returned; the iterator stays usable.
  void DelEntry(QuicklistEntry* e);
  // Hands the current node back to the compression policy.
  void ReleaseIterator();
};

// A walk that only reads a list, from an index towards the tail
// (AL_START_HEAD) or the head (AL_START_TAIL). A compressed node is read
// from a decompressed copy: the list stays exactly as it is. Not to be
// copied once Next ran.
struct QuicklistReadIter {
  const QuicklistNode* current = nullptr;
  int32_t zi = 0;  // 0: not yet positioned in current
  int64_t offset = 0;
  int direction = AL_START_HEAD;

  // The next element (its bytes valid until the next call); false at the end.
  bool Next(ziplist::ZlRef* out);

 private:
  const ziplist::ZipList* z = nullptr;          // the entries of current
  std::optional<ziplist::ZipList> scratch;      // current's entries when it is compressed
};

// A popped value. A string is viewed in a 1 MiB buffer of the popping thread,
// valid until that thread's next Pop; a longer string is held by the result.
struct PopResult {
  bool ok = false;
  bool isInt = false;
  std::string_view Value;
  int64_t LongVal = -1;
  std::string big;

  PopResult() = default;
  PopResult(PopResult&&) = default;
  PopResult& operator=(PopResult&&) = default;
  PopResult(const PopResult&) = delete;
  PopResult& operator=(const PopResult&) = delete;
};

class QuickList {
 public:
  QuickList() = default;
  ~QuickList() { Release(); }
  QuickList(const QuickList&) = delete;
  QuickList& operator=(const QuickList&) = delete;

  void SetOptions(int16_t fill, uint16_t depth);
  uint64_t Count() const { return count; }
  uint64_t Len() const { return len; }
  QuicklistNode* GetHead() const { return head; }

  void Push(std::string_view v, int where);
  bool PushHead(std::string_view v);
  bool PushTail(std::string_view v);
  // where 0 pops the head, 1 the tail; anything else pops nothing.
  PopResult Pop(int where);
  // Makes the end node for where (as Pop) raw, so that a DelEnd there
  // allocates nothing; the list is unchanged.
  void ReadyEnd(int where);
  // Deletes the entry Pop would take, without reading it; false when empty.
  bool DelEnd(int where);
  void InsertBefore(QuicklistEntry* e, std::string_view v) { insert(e, v, false); }
  void InsertAfter(QuicklistEntry* e, std::string_view v) { insert(e, v, true); }
  bool ReplaceAtIndex(int64_t index, std::string_view data);
  bool DelRange(int64_t start, int64_t n);
  // Deletes left entries from the head and right from the tail, both or
  // neither.
  void Trim(uint64_t left, uint64_t right);
  // Deletes the entries equal to v (integers as decimal text), the first
  // limit of them (0: all) met from the head (AL_START_HEAD) or the tail;
  // gives how many went. Every node losing entries is readied first, so a
  // failed allocation leaves the list as it was.
  uint64_t DelMatching(std::string_view v, uint64_t limit, int direction);
  void Rotate();
  void Release();

  // Index and the iterators decompress the nodes they pass in place (for a
  // change there); ReadIterAtIdx only reads.
  bool Index(int64_t index, QuicklistEntry* e);
  QuicklistIter GetIterator(int direction);
  std::optional<QuicklistIter> GetIteratorAtIdx(int direction, int64_t index);
  std::optional<QuicklistReadIter> ReadIterAtIdx(int direction, int64_t index) const;
  // The entries of a node for a read: its ziplist, or its decompressed copy
  // in `scratch` when it is compressed (false when that fails).
  static bool NodeEntries(const QuicklistNode* node, std::optional<ziplist::ZipList>* scratch,
                          const ziplist::ZipList** out);
  bool Compare(ziplist::ZipList* zl, int32_t p, std::string_view s) const { return zl->Compare(p, s); }

  // Links a copy of a node of another list (its payload, raw or compressed,
  // and its counts) after the tail.
  void AppendCopyOf(const QuicklistNode& node);

  void Compress(QuicklistNode* node);
  bool CompressNode(QuicklistNode* node);
  bool DecompressNode(QuicklistNode* node);
  bool DecompressNodeForUse(QuicklistNode* node);
  uint64_t MemSize(int sampleSize) const;

  QuicklistNode* head = nullptr;
  QuicklistNode* tail = nullptr;
  uint64_t count = 0;
  uint64_t len = 0;
  int16_t fill = -2;
  uint16_t compress = 0;

 private:
  friend struct QuicklistIter;
  // A node not yet linked, freed through its list when it is dropped.
  struct NodeFree {
    QuickList* ql;
    void operator()(QuicklistNode* n) const { ql->freeNode(n); }
  };
  using NodePtr = std::unique_ptr<QuicklistNode, NodeFree>;
  // A node made from `proto`, in the list's own room when that is free.
  NodePtr makeNode(QuicklistNode&& proto);
  NodePtr nodeWith(std::string_view v);
  void freeNode(QuicklistNode* n);
  QuicklistNode* roomNode() { return reinterpret_cast<QuicklistNode*>(room); }
  void setFill(int16_t f);
  void setCompressDepth(uint16_t d) { compress = d; }
  bool allowsCompression() const { return compress != 0; }
  void reCompressOnly(QuicklistNode* node);
  void relaxNode(QuicklistNode* node);
  // The entries of an end node, decompressed first if the policy could not.
  ziplist::ZipList& endForUse(QuicklistNode* node);
  void compressAround(QuicklistNode* node);
  bool allowInsert(const QuicklistNode* node, size_t n) const;
  bool nodeAllowMerge(const QuicklistNode* a, const QuicklistNode* b) const;
  void insertNode(QuicklistNode* old, QuicklistNode* node, bool after);
  void delNode(QuicklistNode* node);
  bool delIndex(QuicklistNode* node, int32_t zi);
  void insert(QuicklistEntry* e, std::string_view v, bool after);
  NodePtr splitOff(QuicklistNode* node, int64_t offset, bool after, std::string_view v);
  void keepSplitPart(QuicklistNode* node, int64_t offset, bool after);
  void mergeNodes(QuicklistNode* center);
  void mergeAround(QuicklistNode* center);
  // The node holding entry idx and the entry's offset in it (negative from
  // the tail when idx is); false when idx is out of range.
  bool locate(int64_t idx, QuicklistNode** node, int64_t* offset) const;
  bool rangeAt(int64_t start, int64_t n, QuicklistNode** node, int64_t* offset, uint64_t* extent) const;
  static uint64_t stepSize(const QuicklistNode* node, int64_t offset, uint64_t extent, bool* whole);
  void readyForDeletes(QuicklistNode* node);
  void readyRun(QuicklistNode* node, int64_t offset, uint64_t extent);
  uint64_t takeRun(QuicklistNode* node, int64_t offset, uint64_t extent);
  void dropEmptied(QuicklistNode* node, uint64_t n);
  void takeMatches(QuicklistNode* node, std::string_view v, uint64_t n, int direction);
  QuicklistNode* ziplistMerge(QuicklistNode* a, QuicklistNode* b);

  // Room for one node in the list's own record: the first node of a list
  // (and a later one made while the room is free) takes no allocation of
  // its own.
  alignas(QuicklistNode) unsigned char room[sizeof(QuicklistNode)];
  bool roomUsed = false;
};

std::unique_ptr<QuickList> NewQuickList();
std::unique_ptr<QuickList> NewQuickListWithOption(int16_t fill, uint16_t depth);
// A list of every entry of the ziplist, integers as decimal text.
std::unique_ptr<QuickList> CreateFromZiplist(int16_t fill, uint16_t depth, const ziplist::ZipList& zl);

}  // namespace velk::quicklist

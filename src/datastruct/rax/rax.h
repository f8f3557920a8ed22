#pragma once
// Rax: an ordered map from byte strings to opaque values, stored as a radix
// tree whose chains of single-child nodes are merged into compressed nodes.
// Keys are ordered as unsigned bytes, a prefix before its extensions.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

namespace velk::rax {

inline constexpr uint32_t RAX_NODE_MAX_SIZE = (1u << 29) - 1;
inline constexpr size_t RAX_STACK_STATIC_ITEMS = 32;

// Find gives this marker for an absent key; it differs from every stored
// value, and callers compare a result with it.
inline constexpr char raxNotFoundText[] = "rax-not-found-pointer";
inline void* const raxNotFound = const_cast<char*>(raxNotFoundText);

// One node, allocated as a single block: this header, then `size` bytes
// (the compressed run or the sorted child bytes), padded to pointer
// alignment, then the child links (one for a compressed node, `size` for a
// branching node). Changing the number of bytes or links gives a new block.
struct raxNode {
  uint32_t iskey : 1;    // the path down to this node is a key
  uint32_t isnil : 1;    // that key has no value
  uint32_t iscompr : 1;  // compressed: a run leading to one child
  uint32_t size : 29;    // run length, or number of children
  void* value;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  raxNode** Children() { return reinterpret_cast<raxNode**>(Data() + padding(size)); }
  raxNode* const* Children() const { return reinterpret_cast<raxNode* const*>(Data() + padding(size)); }
  uint32_t NumChildren() const { return iscompr ? 1 : size; }
  uint32_t CurrentDataLength() const { return size; }

  raxNode** FirstChildPtr() { return Children(); }
  // The only link of a compressed node, the last of a branching node, none
  // for a node without children.
  raxNode** LastChildPtr();
  // The link that points to child, which must be there.
  raxNode** FindParentLink(raxNode* child);

  // Marks the node as a key holding value (none: a key without value).
  void SetData(void* v);
  void* GetData() const { return isnil ? nullptr : value; }

  static size_t padding(uint32_t n) { return (n + sizeof(void*) - 1) & ~(sizeof(void*) - 1); }
};

// A new node: no bytes, no links, not a key.
raxNode* NewraxNode();
void FreeraxNode(raxNode* n);
// A node holding the run s[0..size): compressed when longer than 1 byte,
// else branching with that one child byte; not a key, its links unset.
raxNode* NewRunNode(const uint8_t* s, uint32_t size);

// A new block for branching node n with child added under byte c (kept
// sorted); n itself is left as it was.
raxNode* AddChild(const raxNode* n, uint8_t c, raxNode* child);
// Removes child from n, in place; gives n.
raxNode* RemoveChild(raxNode* n, raxNode* child);

// Stack of nodes remembered on the way down.
struct raxStack {
  raxNode** stack;
  size_t items;
  size_t maxitems;
  raxNode* static_items[RAX_STACK_STATIC_ITEMS];
  bool oom;

  raxStack() { Init(); }
  ~raxStack() { Free(); }
  raxStack(const raxStack&) = delete;
  raxStack& operator=(const raxStack&) = delete;

  void Init() {
    stack = static_items;
    items = 0;
    maxitems = RAX_STACK_STATIC_ITEMS;
    oom = false;
  }
  bool Push(raxNode* n) {
    if (items == maxitems) grow();
    stack[items++] = n;
    return true;
  }
  raxNode* Pop() { return items == 0 ? nullptr : stack[--items]; }
  raxNode* Peek() const { return items == 0 ? nullptr : stack[items - 1]; }
  size_t Len() const { return items; }
  void Free() {
    if (stack != static_items) delete[] stack;
    Init();
  }

 private:
  void grow();
};

struct Rax {
  raxNode* head;
  int64_t numele;
  int64_t numnodes;

  Rax();
  ~Rax();
  Rax(const Rax&) = delete;
  Rax& operator=(const Rax&) = delete;

  // Exchanges the contents of two trees.
  void Swap(Rax& o) noexcept {
    std::swap(head, o.head);
    std::swap(numele, o.numele);
    std::swap(numnodes, o.numnodes);
  }

  // Adds the key or replaces its value; 1 when added, 0 when it existed
  // (*old, when given, receives the previous value).
  int Insert(const uint8_t* s, size_t len, void* data, void** old);
  // Like Insert but keeps an existing key's value.
  int TryInsert(const uint8_t* s, size_t len, void* data, void** old);
  // Deletes the key; 1 with *old set when it existed, 0 otherwise.
  int Remove(const uint8_t* s, size_t len, void** old);
  // The key's value (none for a key without value), or raxNotFound.
  void* Find(const uint8_t* s, size_t len) const;

  int Insert(std::string_view k, void* data, void** old = nullptr) { return Insert(bytes(k), k.size(), data, old); }
  int TryInsert(std::string_view k, void* data, void** old = nullptr) {
    return TryInsert(bytes(k), k.size(), data, old);
  }
  int Remove(std::string_view k, void** old = nullptr) { return Remove(bytes(k), k.size(), old); }
  void* Find(std::string_view k) const { return Find(bytes(k), k.size()); }

  // Walks from the root as far as the key leads. Gives the number of key
  // bytes consumed; *stopnode is the node where it stopped, *plink the link
  // pointing to it, *splitpos the position inside a compressed stop node.
  // Every node passed is pushed on ts when given.
  size_t LowWalk(const uint8_t* s, size_t len, raxNode** stopnode, raxNode*** plink, int* splitpos,
                 raxStack* ts) const;

  int64_t Size() const { return numele; }
  int64_t GetNumEle() const { return numele; }
  int64_t NodeNum() const { return numnodes; }
  int64_t SizeOfNodes() const { return numnodes * 128; }

  // Drops every key; freeValue, when given, is called on every stored value.
  void Clear(void (*freeValue)(void*) = nullptr);
  // Takes every node out into the empty *out in address order, for the
  // caller to free with FreeraxNode (in one pass with other blocks); stored
  // values are left alone and the tree is left empty. False, the tree
  // unchanged and *out empty, when the list cannot be had.
  bool TakeNodesInAddressOrder(std::vector<raxNode*>* out);

  void Show(std::ostream& os) const;

 private:
  static const uint8_t* bytes(std::string_view k) { return reinterpret_cast<const uint8_t*>(k.data()); }
  int genericInsert(const uint8_t* s, size_t len, void* data, void** old, bool overwrite);
  raxNode* splitCompressed(raxNode* h, uint32_t split, const uint8_t* rest, size_t n, void* data, int64_t* made);
  void tryCompress(raxNode* h, raxStack& ts);
};

// Iterator flags.
inline constexpr int RAX_ITER_JUST_SEEKED = 1;
inline constexpr int RAX_ITER_EOF = 2;
inline constexpr int RAX_ITER_SAFE = 4;

// Walks the keys of a tree in byte order. Usage: Start, Seek, then Next (or
// Prev) until it gives false; the first step after a seek gives the sought
// key itself.
struct Iterator {
  int flags = RAX_ITER_EOF;
  const Rax* rt = nullptr;  // walked, never changed
  std::vector<uint8_t> key;  // key bytes are key[0..key_len)
  void* data = nullptr;
  int64_t key_len = 0;
  raxNode* node = nullptr;
  raxStack stack;

  void Start(const Rax* t);
  // Operators: ^ $ = > >= < <=. False for any other operator or a failed
  // step; true otherwise, with RAX_ITER_EOF set when nothing was found.
  bool Seek(const char* op, const uint8_t* ele, size_t len);
  bool Seek(const char* op, std::string_view k) {
    return Seek(op, reinterpret_cast<const uint8_t*>(k.data()), k.size());
  }
  bool Next();
  bool Prev();
  bool NextStep(bool noup);
  bool PrevStep(bool noup);
  bool SeekGreatest();

  bool Eof() const { return (flags & RAX_ITER_EOF) != 0; }
  const uint8_t* Key() const { return key.data(); }
  std::string_view KeyView() const {
    return std::string_view(reinterpret_cast<const char*>(key.data()), size_t(key_len));
  }
  int64_t KeyLen() const { return key_len; }
  void* Data() const { return data; }
  void Stop() { stack.Free(); }

  void AddChars(const uint8_t* s, size_t n);
  void DelChars(size_t n) { key_len -= int64_t(n); }
};

}  // namespace velk::rax

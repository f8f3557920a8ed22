#include <cstring>
#include <new>

#include "datastruct/rax/rax.h"
#include "util/check.h"

namespace velk::rax {

namespace {

size_t blockSize(uint32_t size, bool compr) {
  size_t links = compr ? 1 : size;
  return sizeof(raxNode) + raxNode::padding(size) + links * sizeof(raxNode*);
}

// A block for a node with `size` bytes; the header copies key status and
// value from `like` when given. Bytes and links are zeroed.
raxNode* allocNode(uint32_t size, bool compr, const raxNode* like) {
  size_t n = blockSize(size, compr);
  void* mem = ::operator new(n);
  std::memset(mem, 0, n);
  raxNode* node = static_cast<raxNode*>(mem);
  node->iscompr = compr ? 1 : 0;
  node->size = size;
  if (like) {
    node->iskey = like->iskey;
    node->isnil = like->isnil;
    node->value = like->value;
  }
  return node;
}

}  // namespace

raxNode* NewraxNode() { return allocNode(0, false, nullptr); }

void FreeraxNode(raxNode* n) { ::operator delete(n); }

raxNode* NewRunNode(const uint8_t* s, uint32_t size) {
  raxNode* n = allocNode(size, size > 1, nullptr);
  if (size) std::memcpy(n->Data(), s, size);
  return n;
}

raxNode** raxNode::LastChildPtr() {
  if (iscompr) return Children();
  if (size == 0) return nullptr;
  return Children() + size - 1;
}

raxNode** raxNode::FindParentLink(raxNode* child) {
  raxNode** c = Children();
  while (*c != child) c++;
  return c;
}

void raxNode::SetData(void* v) {
  iskey = 1;
  isnil = v == nullptr ? 1 : 0;
  value = v;
}

raxNode* AddChild(const raxNode* n, uint8_t c, raxNode* child) {
  // Release: the insertion fails as a failed allocation does, the tree as
  // it was.
  if (!VELK_CHECK(!n->iscompr, "a child is added only to a branch node, never to a run")) throw std::bad_alloc();
  uint32_t size = n->size;
  uint32_t pos = 0;
  const uint8_t* bytes = n->Data();
  while (pos < size && bytes[pos] <= c) pos++;

  raxNode* nn = allocNode(size + 1, false, n);
  std::memcpy(nn->Data(), bytes, pos);
  nn->Data()[pos] = c;
  std::memcpy(nn->Data() + pos + 1, bytes + pos, size - pos);
  raxNode* const* src = n->Children();
  raxNode** dst = nn->Children();
  std::memcpy(dst, src, pos * sizeof(raxNode*));
  std::memcpy(dst + pos + 1, src + pos, (size - pos) * sizeof(raxNode*));
  dst[pos] = child;
  return nn;
}

// In place: the node only shrinks, so nothing is allocated and a removal
// cannot fail half-way. The block keeps its size.
raxNode* RemoveChild(raxNode* n, raxNode* child) {
  if (n->iscompr) {
    n->iscompr = 0;
    n->size = 0;
    return n;
  }
  uint32_t size = n->size;
  raxNode** links = n->Children();
  uint32_t pos = 0;
  while (pos < size && links[pos] != child) pos++;
  if (pos == size) return n;
  uint8_t* bytes = n->Data();
  std::memmove(bytes + pos, bytes + pos + 1, size - pos - 1);
  n->size = size - 1;
  // The links start at or before where they did: each move goes down.
  raxNode** dst = n->Children();
  std::memmove(dst, links, pos * sizeof(raxNode*));
  std::memmove(dst + pos, links + pos + 1, (size - pos - 1) * sizeof(raxNode*));
  return n;
}

void raxStack::grow() {
  size_t newmax = maxitems * 2;
  raxNode** ns = new raxNode*[newmax];
  std::memcpy(ns, stack, items * sizeof(raxNode*));
  if (stack != static_items) delete[] stack;
  stack = ns;
  maxitems = newmax;
}

}  // namespace velk::rax

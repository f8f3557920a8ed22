#include "datastruct/rax/rax.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

namespace velk::rax {

[[noreturn]] void raxFatal(const char* msg);

Rax::Rax() : head(NewraxNode()), numele(0), numnodes(1) {}

Rax::~Rax() {
  Clear();
  FreeraxNode(head);
}

void Rax::Clear(void (*freeValue)(void*)) {
  std::vector<raxNode*> todo{head};
  while (!todo.empty()) {
    raxNode* n = todo.back();
    todo.pop_back();
    raxNode** c = n->Children();
    for (uint32_t i = 0; i < (n->size ? n->NumChildren() : 0); i++) todo.push_back(c[i]);
    if (freeValue && n->iskey && !n->isnil) freeValue(n->value);
    FreeraxNode(n);
  }
  head = NewraxNode();
  numele = 0;
  numnodes = 1;
}

size_t Rax::LowWalk(const uint8_t* s, size_t len, raxNode** stopnode, raxNode*** plink, int* splitpos,
                    raxStack* ts) const {
  raxNode* h = head;
  raxNode** parentlink = const_cast<raxNode**>(&head);
  size_t i = 0;
  uint32_t j = 0;
  while (h->size && i < len) {
    const uint8_t* v = h->Data();
    if (h->iscompr) {
      for (j = 0; j < h->size && i < len; j++, i++) {
        if (v[j] != s[i]) break;
      }
      if (j != h->size) break;
    } else {
      for (j = 0; j < h->size; j++) {
        if (v[j] == s[i]) break;
      }
      if (j == h->size) break;
      i++;
    }
    if (ts) ts->Push(h);
    raxNode** children = h->Children();
    parentlink = h->iscompr ? children : children + j;
    h = *parentlink;
    j = 0;
  }
  if (stopnode) *stopnode = h;
  if (plink) *plink = parentlink;
  if (splitpos && h->iscompr) *splitpos = int(j);
  return i;
}

void* Rax::Find(const uint8_t* s, size_t len) const {
  raxNode* h;
  int splitpos = 0;
  size_t i = LowWalk(s, len, &h, nullptr, &splitpos, nullptr);
  if (i != len || (h->iscompr && splitpos != 0) || !h->iskey) return raxNotFound;
  return h->GetData();
}

int Rax::Insert(const uint8_t* s, size_t len, void* data, void** old) {
  return genericInsert(s, len, data, old, true);
}

int Rax::TryInsert(const uint8_t* s, size_t len, void* data, void** old) {
  return genericInsert(s, len, data, old, false);
}

int Rax::genericInsert(const uint8_t* s, size_t len, void* data, void** old, bool overwrite) {
  raxNode* h = nullptr;
  raxNode** parentlink = nullptr;
  int j = 0;
  size_t i = LowWalk(s, len, &h, &parentlink, &j, nullptr);
  if (!h) raxFatal("genericInsert: h==nil");

  // The key ends exactly at the stop node.
  if (i == len && (!h->iscompr || j == 0)) {
    if (!h->iskey) {
      h->SetData(data);
      numele++;
      return 1;
    }
    if (old) *old = h->GetData();
    if (overwrite) h->SetData(data);
    return 0;
  }

  if (h->iscompr && i != len) {
    // Mismatch inside a compressed node at j: split it.
    uint32_t split = uint32_t(j);
    const uint8_t* run = h->Data();
    raxNode* next = h->Children()[0];
    raxNode* splitnode = NewRunNode(run + split, 1);
    if (split == 0) {
      if (h->iskey) {
        splitnode->iskey = 1;
        splitnode->isnil = h->isnil;
        splitnode->value = h->value;
      }
      *parentlink = splitnode;
    } else {
      raxNode* trimmed = NewRunNode(run, split);
      trimmed->iskey = h->iskey;
      trimmed->isnil = h->isnil;
      trimmed->value = h->value;
      trimmed->Children()[0] = splitnode;
      *parentlink = trimmed;
      parentlink = trimmed->Children();
      numnodes++;
    }
    uint32_t postfixLen = h->size - split - 1;
    raxNode* postfix = next;
    if (postfixLen > 0) {
      postfix = NewRunNode(run + split + 1, postfixLen);
      postfix->Children()[0] = next;
      numnodes++;
    }
    splitnode->Children()[0] = postfix;
    FreeraxNode(h);
    h = splitnode;
  } else if (h->iscompr && i == len) {
    // The key ends inside a compressed node at j > 0.
    uint32_t split = uint32_t(j);
    const uint8_t* run = h->Data();
    raxNode* next = h->Children()[0];
    raxNode* postfix = NewRunNode(run + split, h->size - split);
    postfix->SetData(data);
    postfix->Children()[0] = next;
    numnodes++;
    raxNode* trimmed = NewRunNode(run, split);
    trimmed->iskey = h->iskey;
    trimmed->isnil = h->isnil;
    trimmed->value = h->value;
    trimmed->Children()[0] = postfix;
    *parentlink = trimmed;
    FreeraxNode(h);
    numele++;
    return 1;
  }

  // Add the remaining key bytes below h.
  while (i < len) {
    raxNode* child = nullptr;
    if (h->size == 0 && len - i > 1) {
      uint32_t comprsize = uint32_t(std::min<size_t>(len - i, RAX_NODE_MAX_SIZE));
      h = Compress(h, s + i, comprsize, &child);
      *parentlink = h;
      parentlink = h->Children();
      i += comprsize;
    } else {
      raxNode** newlink = nullptr;
      h = AddChild(h, s[i], &child, &newlink);
      *parentlink = h;
      parentlink = newlink;
      i++;
    }
    numnodes++;
    h = child;
  }
  if (!h->iskey) numele++;
  h->SetData(data);
  *parentlink = h;
  return 1;
}

namespace {

// Frees `n` and the chain of single-child nodes under it, down to the leaf.
int freeChain(raxNode* n) {
  int freed = 0;
  while (n) {
    raxNode* next = n->size == 0 ? nullptr : *n->LastChildPtr();
    FreeraxNode(n);
    freed++;
    n = next;
  }
  return freed;
}

}  // namespace

// Nothing but the walk's stack (past RAX_STACK_STATIC_ITEMS levels, so for
// keys that long) and the optional compression allocates, and the stack
// before any change: a removal cannot fail half-way and leave a link to a
// freed node, and one of a shorter key cannot fail at all.
int Rax::Remove(const uint8_t* s, size_t len, void** old) {
  raxStack ts;
  raxNode* h;
  int splitpos = 0;
  size_t i = LowWalk(s, len, &h, nullptr, &splitpos, &ts);
  if (i != len || (h->iscompr && splitpos != 0) || !h->iskey) return 0;
  void* value = h->GetData();
  h->iskey = 0;
  h->isnil = 0;
  h->value = nullptr;

  bool trycompress = false;
  if (h->size == 0) {
    // The chain of nodes that only led to the removed key goes.
    raxNode* child = nullptr;
    while (h != head) {
      child = h;
      h = ts.Pop();
      if (h->iskey || (!h->iscompr && h->size != 1)) break;
    }
    if (child) {
      raxNode* parent = ts.Peek();
      raxNode** link = parent ? parent->FindParentLink(h) : &head;
      h = RemoveChild(h, child);
      *link = h;
      numnodes -= freeChain(child);
    }
    if (h->size == 1 && !h->iskey) trycompress = true;
  } else if (h->size == 1) {
    trycompress = true;
  }
  numele--;
  if (old) *old = value;
  // Compression only saves room: without memory for it the tree stays as is.
  if (trycompress && !ts.oom) {
    try {
      tryCompress(h, ts);
    } catch (const std::bad_alloc&) {
    }
  }
  return 1;
}

// Merges the chain of non-key single-child nodes around h into one
// compressed node; the merged node exists before the chain is freed.
void Rax::tryCompress(raxNode* h, raxStack& ts) {
  raxNode* parent;
  for (;;) {
    parent = ts.Pop();
    if (!parent || parent->iskey || (!parent->iscompr && parent->size != 1)) break;
    h = parent;
  }
  raxNode* start = h;
  size_t comprsize = h->size;
  int nodes = 1;
  while (h->size != 0) {
    h = *h->LastChildPtr();
    if (h->iskey || (!h->iscompr && h->size != 1)) break;
    if (comprsize + h->size > RAX_NODE_MAX_SIZE) break;
    nodes++;
    comprsize += h->size;
  }
  if (nodes <= 1) return;

  std::string run;
  run.reserve(comprsize);
  raxNode* cur = start;
  for (int k = 0; k < nodes; k++) {
    run.append(reinterpret_cast<const char*>(cur->Data()), cur->size);
    cur = *cur->LastChildPtr();
  }
  raxNode* merged = NewRunNode(reinterpret_cast<const uint8_t*>(run.data()), uint32_t(run.size()));
  merged->Children()[0] = h;
  cur = start;
  for (int k = 0; k < nodes; k++) {
    raxNode* next = *cur->LastChildPtr();
    FreeraxNode(cur);
    numnodes--;
    cur = next;
  }
  numnodes++;
  if (parent) {
    *parent->FindParentLink(start) = merged;
  } else {
    head = merged;
  }
}

namespace {

void showNode(std::ostream& os, const raxNode* n, int level, int lpad) {
  char open = n->iscompr ? '"' : '[';
  char close = n->iscompr ? '"' : ']';
  std::string text;
  text += open;
  text.append(reinterpret_cast<const char*>(n->Data()), n->size);
  text += close;
  int numchars = int(text.size());
  os << text;
  if (n->iskey && !n->isnil) {
    std::ostringstream v;
    v << "=" << n->value;
    os << v.str();
    numchars += int(v.str().size());
  }
  int numchildren = n->size ? int(n->NumChildren()) : 0;
  if (level) {
    lpad += (numchildren > 1) ? 7 : 4;
    if (numchildren == 1) lpad += numchars;
  }
  raxNode* const* c = n->Children();
  for (int i = 0; i < numchildren; i++) {
    if (numchildren > 1) {
      os << "\n" << std::string(size_t(lpad), ' ') << " `-(" << char(n->Data()[i]) << ") ";
    } else {
      os << " . ";
    }
    showNode(os, c[i], level + 1, lpad);
  }
}

}  // namespace

void Rax::Show(std::ostream& os) const {
  showNode(os, head, 0, 0);
  os << "\n";
}

}  // namespace velk::rax

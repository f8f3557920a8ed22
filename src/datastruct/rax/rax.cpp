#include "datastruct/rax/rax.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include "util/check.h"
#include "util/heap_count.h"

namespace velk::rax {


Rax::Rax() : head(NewraxNode()), numele(0), numnodes(1) {}

Rax::~Rax() {
  Clear();
  FreeraxNode(head);
}

namespace {

// The first link of n still set, or none.
raxNode** firstLink(raxNode* n) {
  raxNode** c = n->Children();
  for (uint32_t i = 0; i < (n->size ? n->NumChildren() : 0); i++)
    if (c[i]) return &c[i];
  return nullptr;
}

// Frees every node below head with no memory of its own: goes down the
// first links still set to a node with none left, frees it and unsets its
// link. The way back up is kept for the last kPath links; past them the
// walk starts again from the head, with nodes freed each time.
void freeBelowWithoutMemory(raxNode* head, void (*freeValue)(void*)) {
  constexpr size_t kPath = 256;
  raxNode** path[kPath];  // the links taken down, by depth modulo kPath
  size_t depth = 0, known = 0;
  raxNode* n = head;
  for (;;) {
    if (raxNode** link = firstLink(n)) {
      path[depth++ % kPath] = link;
      known = std::min(known + 1, kPath);
      n = *link;
      continue;
    }
    if (depth == 0) return;
    if (freeValue && n->iskey && !n->isnil) freeValue(n->value);
    FreeraxNode(n);
    *path[--depth % kPath] = nullptr;
    known--;
    if (depth > 0 && known > 0) {
      n = *path[(depth - 1) % kPath];
    } else {
      depth = known = 0;
      n = head;
    }
  }
}

// Frees every node below head, listing those still to visit; with no
// memory for the list, walks without one.
void freeBelow(raxNode* head, int64_t numnodes, void (*freeValue)(void*)) {
  std::vector<raxNode*> todo;
  try {
    // Never more nodes waiting than the tree holds: no growth in the walk.
    todo.reserve(size_t(numnodes));
  } catch (const std::bad_alloc&) {
    freeBelowWithoutMemory(head, freeValue);
    return;
  }
  raxNode** links = head->Children();
  for (uint32_t i = 0; i < (head->size ? head->NumChildren() : 0); i++) todo.push_back(links[i]);
  while (!todo.empty()) {
    raxNode* n = todo.back();
    todo.pop_back();
    raxNode** c = n->Children();
    for (uint32_t j = 0; j < (n->size ? n->NumChildren() : 0); j++) todo.push_back(c[j]);
    if (freeValue && n->iskey && !n->isnil) freeValue(n->value);
    FreeraxNode(n);
  }
}

}  // namespace

// The nodes of a large tree freed while handing memory back go in address
// order (see util::HandBackWhileFreeing). Otherwise the head stays, emptied
// in place: clearing (and so destroying) a tree needs no memory.
void Rax::Clear(void (*freeValue)(void*)) {
  constexpr int64_t kMinOrdered = 4096;
  std::vector<raxNode*> ordered;
  if (numnodes >= kMinOrdered && util::HandingBackWhileFreeing() && TakeNodesInAddressOrder(&ordered)) {
    for (raxNode* n : ordered) {
      if (freeValue && n->iskey && !n->isnil) freeValue(n->value);
      FreeraxNode(n);
    }
    return;
  }
  freeBelow(head, numnodes, freeValue);
  if (freeValue && head->iskey && !head->isnil) freeValue(head->value);
  head->iskey = 0;
  head->isnil = 0;
  head->iscompr = 0;
  head->size = 0;
  head->value = nullptr;
  numele = 0;
  numnodes = 1;
}

bool Rax::TakeNodesInAddressOrder(std::vector<raxNode*>* out) {
  raxNode* fresh = nullptr;
  try {
    out->reserve(size_t(numnodes));
    std::vector<raxNode*> todo{head};
    fresh = NewraxNode();
    while (!todo.empty()) {
      raxNode* n = todo.back();
      todo.pop_back();
      raxNode** c = n->Children();
      for (uint32_t i = 0; i < (n->size ? n->NumChildren() : 0); i++) todo.push_back(c[i]);
      out->push_back(n);
    }
  } catch (const std::bad_alloc&) {
    if (fresh) FreeraxNode(fresh);
    out->clear();
    return false;
  }
  std::sort(out->begin(), out->end(), std::less<>());
  head = fresh;
  numele = 0;
  numnodes = 1;
  return true;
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

namespace {

// Frees `n` and the chain of single-child nodes under it, down to the leaf
// or to an unset link.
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

struct NodeFree {
  void operator()(raxNode* n) const { FreeraxNode(n); }
};
struct ChainFree {
  void operator()(raxNode* n) const { freeChain(n); }
};
// Nodes made for an insertion: freed unless the insertion links them.
using Fresh = std::unique_ptr<raxNode, NodeFree>;
using FreshChain = std::unique_ptr<raxNode, ChainFree>;

// A detached chain holding s[0..n) down to a new key leaf holding data:
// runs of up to RAX_NODE_MAX_SIZE bytes, a last single byte as a branching
// node. *nodes grows by the number of nodes made.
FreshChain newChain(const uint8_t* s, size_t n, void* data, int64_t* nodes) {
  FreshChain top;
  raxNode** link = nullptr;
  auto append = [&](raxNode* x) {
    if (link) *link = x;
    else top.reset(x);
    link = x->Children();
    (*nodes)++;
  };
  while (n > 0) {
    uint32_t run = n > 1 ? uint32_t(std::min<size_t>(n, RAX_NODE_MAX_SIZE)) : 1;
    append(NewRunNode(s, run));
    s += run;
    n -= run;
  }
  raxNode* leaf = NewraxNode();
  leaf->SetData(data);
  append(leaf);
  return top;
}

void copyKeyStatus(raxNode* to, const raxNode* from) {
  to->iskey = from->iskey;
  to->isnil = from->isnil;
  to->value = from->value;
}

}  // namespace

// Every node the insertion needs is made before the first link changes: a
// failed allocation leaves the tree as it was.
int Rax::genericInsert(const uint8_t* s, size_t len, void* data, void** old, bool overwrite) {
  raxNode* h = nullptr;
  raxNode** parentlink = nullptr;
  int j = 0;
  size_t i = LowWalk(s, len, &h, &parentlink, &j, nullptr);
  // Release: the insertion fails as a failed allocation does.
  if (!VELK_CHECK(h, "a walk stops at a node, the head at least")) throw std::bad_alloc();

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

  int64_t made = 0;
  raxNode* top;
  if (h->iscompr) {
    top = splitCompressed(h, uint32_t(j), s + i, len - i, data, &made);
  } else if (h->size == 0) {
    // A leaf: the chain takes its place and its key status.
    FreshChain chain = newChain(s + i, len - i, data, &made);
    copyKeyStatus(chain.get(), h);
    made--;
    top = chain.release();
  } else {
    FreshChain chain = newChain(s + i + 1, len - i - 1, data, &made);
    top = AddChild(h, s[i], chain.get());
    chain.release();
  }
  *parentlink = top;
  FreeraxNode(h);
  numnodes += made;
  numele++;
  return 1;
}

// The nodes replacing compressed node h, whose run the key leaves at
// `split` with rest[0..n) (n == 0: the key ends there): the run before
// split with h's key status, then the new key or a branch between the run's
// byte and the key's, then the run after it. *made counts the nodes added
// beside the one replacing h.
raxNode* Rax::splitCompressed(raxNode* h, uint32_t split, const uint8_t* rest, size_t n, void* data,
                              int64_t* made) {
  const uint8_t* run = h->Data();
  raxNode* next = h->Children()[0];
  if (n == 0) {
    Fresh postfix(NewRunNode(run + split, h->size - split));
    postfix->SetData(data);
    postfix->Children()[0] = next;
    raxNode* trimmed = NewRunNode(run, split);
    copyKeyStatus(trimmed, h);
    trimmed->Children()[0] = postfix.release();
    *made = 1;
    return trimmed;
  }
  uint32_t postfixLen = h->size - split - 1;
  Fresh postfix(postfixLen ? NewRunNode(run + split + 1, postfixLen) : nullptr);
  if (postfix) postfix->Children()[0] = next;
  FreshChain chain = newChain(rest + 1, n - 1, data, made);
  Fresh one(NewRunNode(run + split, 1));
  one->Children()[0] = postfix ? postfix.get() : next;
  Fresh branch(AddChild(one.get(), rest[0], chain.get()));
  Fresh trimmed(split ? NewRunNode(run, split) : nullptr);
  raxNode* top = trimmed ? trimmed.get() : branch.get();
  copyKeyStatus(top, h);
  if (trimmed) trimmed->Children()[0] = branch.get();
  *made += (postfix ? 1 : 0) + (trimmed ? 1 : 0);
  chain.release();
  postfix.release();
  branch.release();
  trimmed.release();
  return top;
}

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

/*
 * Steps through the keys of a radix tree in byte order, both ways, keeping the current key bytes,
 * the node they lead to and a stack of that node's ancestors in step. A seek walks down as far as
 * the sought key leads, rebuilds the key bytes from the stack and, without an exact match, takes
 * one step to the neighbour. A flag then makes the next step yield that key without moving.
 * Inserting or removing keys can free nodes held here, so seek again afterwards.
 */
#include <algorithm>
#include <cstring>

#include "datastruct/rax/rax.h"
#include "util/check.h"

namespace velk::rax {


// Leaves the iterator at its end, so stepping before a seek gives no key.
void Iterator::Start(const Rax* t) {
  flags = RAX_ITER_EOF;
  rt = t;
  key_len = 0;
  data = nullptr;
  node = nullptr;
  stack.Free();
}

// The buffer's size is room, not key length: bytes past key_len are leftovers. From empty, 3 bytes
// give room for 16; needing 17 then gives 48.
void Iterator::AddChars(const uint8_t* s, size_t n) {
  if (n == 0) return;
  size_t need = size_t(key_len) + n;
  if (need > key.size()) key.resize(std::max(need, key.size() * 2 + 16));
  std::memmove(key.data() + key_len, s, n);
  key_len += int64_t(n);
}

// With noup set, the key must already end with the bytes of one link out of node, taken or not.
// The first climb then strips them and looks for a greater sibling in node itself instead of
// popping its parent.
bool Iterator::NextStep(bool noup) {
  if (flags & RAX_ITER_EOF) return true;
  if (flags & RAX_ITER_JUST_SEEKED) {
    flags &= ~RAX_ITER_JUST_SEEKED;
    return true;
  }
  int64_t origLen = key_len;
  raxNode* origNode = node;

  for (;;) {
    if (!node) return false;
    uint32_t children = node->size ? node->NumChildren() : 0;
    if (!noup && children) {
      // Descend to the first child.
      stack.Push(node);
      AddChars(node->Data(), node->iscompr ? node->size : 1);
      node = node->Children()[0];
      if (node->iskey) {
        data = node->GetData();
        return true;
      }
      continue;
    }
    // Climb until a node has a child greater than the one we came from.
    for (;;) {
      bool oldNoup = noup;
      if (!noup && node == rt->head) {
        flags |= RAX_ITER_EOF;
        // The last key stays readable, but the climb has emptied the stack, so moving on takes a
        // new seek.
        key_len = origLen;
        node = origNode;
        return true;
      }
      uint8_t prevchild = key_len > 0 ? key[size_t(key_len - 1)] : 0;
      if (!noup) {
        node = stack.Pop();
        if (!node) return false;
      } else {
        noup = false;
      }
      DelChars(node->iscompr ? node->size : 1);
      // Coming up from a child, a single-child node has no sibling to offer. After noup no child
      // was visited, so even one may be greater.
      if (!node->iscompr && node->size > (oldNoup ? 0u : 1u)) {
        const uint8_t* bytes = node->Data();
        uint32_t i = 0;
        while (i < node->size && bytes[i] <= prevchild) i++;
        if (i < node->size) {
          AddChars(bytes + i, 1);
          stack.Push(node);
          node = node->Children()[i];
          if (node->iskey) {
            data = node->GetData();
            return true;
          }
          // This child is no key itself; the outer loop descends from it to the first key below.
          break;
        }
      }
    }
  }
}

bool Iterator::SeekGreatest() {
  while (node->size) {
    if (node->iscompr) {
      AddChars(node->Data(), node->size);
    } else {
      AddChars(node->Data() + node->size - 1, 1);
    }
    stack.Push(node);
    node = *node->LastChildPtr();
  }
  return true;
}

// Mirror of NextStep, except that a node's own key is smaller than those below it. It is therefore
// tested after the climb, once no smaller sibling is left to descend into.
bool Iterator::PrevStep(bool noup) {
  if (flags & RAX_ITER_EOF) return true;
  if (flags & RAX_ITER_JUST_SEEKED) {
    flags &= ~RAX_ITER_JUST_SEEKED;
    return true;
  }
  int64_t origLen = key_len;
  raxNode* origNode = node;

  for (;;) {
    if (!node) return false;
    bool oldNoup = noup;
    if (!noup && node == rt->head) {
      flags |= RAX_ITER_EOF;
      key_len = origLen;
      node = origNode;
      return true;
    }
    uint8_t prevchild = key_len > 0 ? key[size_t(key_len - 1)] : 0;
    if (!noup) {
      node = stack.Pop();
      if (!node) return false;
    } else {
      noup = false;
    }
    DelChars(node->iscompr ? node->size : 1);
    if (!node->iscompr && node->size > (oldNoup ? 0u : 1u)) {
      const uint8_t* bytes = node->Data();
      int i = int(node->size) - 1;
      while (i >= 0 && bytes[i] >= prevchild) i--;
      if (i >= 0) {
        AddChars(bytes + i, 1);
        stack.Push(node);
        node = node->Children()[i];
        if (!SeekGreatest()) return false;
      }
    }
    if (node->iskey) {
      data = node->GetData();
      return true;
    }
  }
}

bool Iterator::Seek(const char* op, const uint8_t* ele, size_t len) {
  bool eq = false, lt = false, gt = false, first = false, last = false;
  stack.items = 0;
  flags |= RAX_ITER_JUST_SEEKED;
  flags &= ~RAX_ITER_EOF;
  key_len = 0;
  node = nullptr;

  if (!rt || !op || !op[0]) return false;
  switch (op[0]) {
    case '>':
      gt = true;
      eq = op[1] == '=';
      break;
    case '<':
      lt = true;
      eq = op[1] == '=';
      break;
    case '=': eq = true; break;
    case '^': first = true; break;
    case '$': last = true; break;
    default: return false;
  }

  if (rt->numele == 0) {
    flags |= RAX_ITER_EOF;
    return true;
  }
  // The empty key sorts first, so this finds the head's own key or else the first one below.
  if (first) return Seek(">=", nullptr, 0);
  if (last) {
    node = rt->head;
    if (!SeekGreatest()) return false;
    // Release: read as the end of the tree.
    if (!VELK_CHECK(node->iskey, "the greatest node of a tree with elements holds a key")) {
      flags |= RAX_ITER_EOF;
      return true;
    }
    data = node->GetData();
    return true;
  }

  int splitpos = 0;
  size_t i = rt->LowWalk(ele, len, &node, nullptr, &splitpos, &stack);
  if (stack.oom) return false;

  if (eq && i == len && (!node->iscompr || splitpos == 0) && node->iskey) {
    AddChars(ele, len);
    data = node->GetData();
    return true;
  }
  if (!lt && !gt) {
    flags |= RAX_ITER_EOF;
    return true;
  }

  // Rebuild the key of the stop node from the stack.
  stack.Push(node);
  // The stack holds nodes but not the bytes taken, so a branching parent is searched for the link
  // to the next entry. The stop node was pushed to complete the last pair.
  for (size_t j = 1; j < stack.items; j++) {
    raxNode* parent = stack.stack[j - 1];
    raxNode* child = stack.stack[j];
    if (parent->iscompr) {
      AddChars(parent->Data(), parent->size);
    } else {
      raxNode** links = parent->Children();
      uint32_t k = 0;
      while (k < parent->size && links[k] != child) k++;
      if (k == parent->size) return false;
      AddChars(parent->Data() + k, 1);
    }
  }
  stack.Pop();

  if (i != len && !node->iscompr) {
    // Stopped in a branching node: go to the neighbour of the missing byte.
    AddChars(ele + i, 1);
    // While this flag is set a step returns without moving.
    flags &= ~RAX_ITER_JUST_SEEKED;
    if (lt && !PrevStep(true)) return false;
    if (gt && !NextStep(true)) return false;
    flags |= RAX_ITER_JUST_SEEKED;
  } else if (i != len && node->iscompr) {
    // Stopped inside a compressed node at a mismatching byte.
    uint8_t nodechar = node->Data()[splitpos];
    uint8_t keychar = ele[i];
    flags &= ~RAX_ITER_JUST_SEEKED;
    if (gt) {
      // With run "bcd", seeking "ba" leaves the whole subtree greater, so descending finds its
      // first key. Seeking "bx" leaves it smaller: the full run is added for the noup step to
      // strip, and the climb goes past it.
      if (nodechar > keychar) {
        if (!NextStep(false)) return false;
      } else {
        AddChars(node->Data(), node->size);
        if (!NextStep(true)) return false;
      }
    }
    if (lt) {
      if (nodechar < keychar) {
        if (!SeekGreatest()) return false;
        data = node->GetData();
      } else {
        AddChars(node->Data(), node->size);
        if (!PrevStep(true)) return false;
      }
    }
    flags |= RAX_ITER_JUST_SEEKED;
  } else {
    // The whole key was consumed.
    flags &= ~RAX_ITER_JUST_SEEKED;
    // The sought key ends inside the run, so this node's own key is a proper prefix of it and the
    // nearest smaller one. PrevStep(false) would climb past it.
    if (node->iscompr && node->iskey && splitpos && lt) {
      data = node->GetData();
    } else {
      if (gt && !NextStep(false)) return false;
      if (lt && !PrevStep(false)) return false;
    }
    flags |= RAX_ITER_JUST_SEEKED;
  }
  return true;
}

bool Iterator::Next() {
  if (!NextStep(false)) return false;
  return !(flags & RAX_ITER_EOF);
}

bool Iterator::Prev() {
  if (!PrevStep(false)) return false;
  return !(flags & RAX_ITER_EOF);
}

}  // namespace velk::rax

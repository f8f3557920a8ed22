#pragma once
// List: the generic doubly linked list. The list owns its nodes; values are
// held by value (share them by storing pointers). Optional callbacks copy
// values (dup) and compare a value with a key (match).
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

namespace velk::adlist {

inline constexpr int AL_START_HEAD = 0;  // towards the tail
inline constexpr int AL_START_TAIL = 1;  // towards the head

template <class T>
struct ListNode {
  ListNode* prev = nullptr;
  ListNode* next = nullptr;
  T value;

  explicit ListNode(T v) : value(std::move(v)) {}
  const T& GetValue() const { return value; }
  T& GetValue() { return value; }
  void SetValue(T v) { value = std::move(v); }
  ListNode* Next() const { return next; }
  ListNode* Prev() const { return prev; }
};

template <class T>
struct ListIter {
  ListNode<T>* next = nullptr;
  int direction = AL_START_HEAD;

  // The next node, or nullptr at the end. The iterator moves on first, so
  // the returned node may be deleted before the next step.
  ListNode<T>* ListNext() {
    ListNode<T>* cur = next;
    if (cur) next = direction == AL_START_HEAD ? cur->next : cur->prev;
    return cur;
  }
};

template <class T>
struct List {
  using Node = ListNode<T>;
  using DupFn = std::function<std::optional<T>(const T&)>;  // nullopt: failure
  using MatchFn = std::function<bool(const T& value, const T& key)>;

  Node* head = nullptr;
  Node* tail = nullptr;
  uint64_t len = 0;
  DupFn dup;
  MatchFn match;

  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { Empty(); }

  void ListSetDupMethod(DupFn f) { dup = std::move(f); }
  void ListSetMatchMethod(MatchFn f) { match = std::move(f); }
  uint64_t Length() const { return len; }

  void Empty() {
    Node* n = head;
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    head = tail = nullptr;
    len = 0;
  }

  Node* AddNodeHead(T v) {
    Node* n = new Node(std::move(v));
    n->next = head;
    if (head) head->prev = n;
    else tail = n;
    head = n;
    len++;
    return n;
  }

  Node* AddNodeTail(T v) {
    Node* n = new Node(std::move(v));
    n->prev = tail;
    if (tail) tail->next = n;
    else head = n;
    tail = n;
    len++;
    return n;
  }

  // A new node right after (after = true) or before `old`.
  Node* InsertNode(Node* old, T v, bool after) {
    Node* n = new Node(std::move(v));
    if (after) {
      n->prev = old;
      n->next = old->next;
      if (tail == old) tail = n;
    } else {
      n->next = old;
      n->prev = old->prev;
      if (head == old) head = n;
    }
    if (n->prev) n->prev->next = n;
    if (n->next) n->next->prev = n;
    len++;
    return n;
  }

  void DelNode(Node* n) {
    unlink(n);
    delete n;
  }

  ListIter<T> ListGetIterator(int direction) const {
    return ListIter<T>{direction == AL_START_HEAD ? head : tail, direction};
  }

  ListIter<T> ListGetIteratorAtIdx(int direction, int64_t idx) const {
    return ListIter<T>{Index(idx), direction};
  }

  void Rewind(ListIter<T>* it) const { *it = ListIter<T>{head, AL_START_HEAD}; }
  void RewindTail(ListIter<T>* it) const { *it = ListIter<T>{tail, AL_START_TAIL}; }

  // First node from the head whose value matches `key`.
  Node* SearchKey(const T& key) const {
    for (Node* n = head; n; n = n->next) {
      if (match ? match(n->value, key) : n->value == key) return n;
    }
    return nullptr;
  }

  // 0 the head, -1 the tail; nullptr when out of range.
  Node* Index(int64_t idx) const {
    Node* n;
    if (idx < 0) {
      idx = -idx - 1;
      n = tail;
      while (idx-- > 0 && n) n = n->prev;
    } else {
      n = head;
      while (idx-- > 0 && n) n = n->next;
    }
    return n;
  }

  void RotateTailToHead() {
    if (len < 2) return;
    Node* t = tail;
    tail = t->prev;
    tail->next = nullptr;
    t->prev = nullptr;
    t->next = head;
    head->prev = t;
    head = t;
  }

  void RotateHeadToTail() {
    if (len < 2) return;
    Node* h = head;
    head = h->next;
    head->prev = nullptr;
    h->next = nullptr;
    h->prev = tail;
    tail->next = h;
    tail = h;
  }

  // Appends every node of `o`, which is left empty.
  void Join(List& o) {
    if (o.len == 0 || &o == this) return;
    if (tail) {
      tail->next = o.head;
      o.head->prev = tail;
    } else {
      head = o.head;
    }
    tail = o.tail;
    len += o.len;
    o.head = o.tail = nullptr;
    o.len = 0;
  }

  // "[v1 v2 ...]\n" from the head, or from the tail.
  void Show(std::ostream& os = std::cout) const { show(os, head, false); }
  void ShowInverse(std::ostream& os = std::cout) const { show(os, tail, true); }

 private:
  void unlink(Node* n) {
    if (n->prev) n->prev->next = n->next;
    else head = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail = n->prev;
    len--;
  }

  void show(std::ostream& os, Node* n, bool backwards) const {
    os << '[';
    for (bool first = true; n; n = backwards ? n->prev : n->next, first = false) {
      if (!first) os << ' ';
      os << n->value;
    }
    os << "]\n";
  }
};

template <class T>
std::unique_ptr<List<T>> NewList() {
  return std::make_unique<List<T>>();
}

// A copy with the same callbacks; values go through `dup` when set. When
// `dup` fails for any value the result is nullptr.
template <class T>
std::unique_ptr<List<T>> ListDup(const List<T>& src) {
  auto copy = NewList<T>();
  copy->dup = src.dup;
  copy->match = src.match;
  for (ListNode<T>* n = src.head; n; n = n->next) {
    if (src.dup) {
      std::optional<T> v = src.dup(n->value);
      if (!v) return nullptr;
      copy->AddNodeTail(std::move(*v));
    } else {
      copy->AddNodeTail(n->value);
    }
  }
  return copy;
}

}  // namespace velk::adlist

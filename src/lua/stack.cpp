// The value stack and the two call-frame stacks.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "lua/state.h"

namespace velk::lua {

// ---- value stack ----

void registry::init(int capacity, int grow, int max, LState* h) {
  array = std::make_unique<LValue[]>(static_cast<size_t>(capacity));
  cap = capacity;
  top = 0;
  growBy = grow;
  maxSize = max;
  handler = h;
}

void registry::resize(int needed) {
  // The sum is made in 64 bits so that it can't overflow, then held to maxSize: needed 300, growBy
  // 32 and maxSize 320 give 320. A maxSize of 0 turns every growth into the overflow error.
  int64_t want = static_cast<int64_t>(needed) + growBy;
  int newCap = static_cast<int>(std::min<int64_t>(maxSize, want));
  // This throws, so the line below runs only with room for the needed slots.
  if (newCap < needed) handler->registryOverflow();
  forceResize(newCap);
  // Each growth copies the used slots: a stack grown a step at a time costs
  // as much as the copies, which count as library work.
  if (handler) libBytes(handler, static_cast<size_t>(top) * sizeof(LValue));
}

void registry::forceResize(int capacity) {
  auto next = std::make_unique<LValue[]>(static_cast<size_t>(capacity));
  std::copy(array.get(), array.get() + std::min(top, capacity), next.get());
  int old = cap;
  // The old block is freed here. Pointers and references to slots don't survive a growth; slot
  // numbers do.
  array = std::move(next);
  cap = capacity;
  if (handler && handler->onHeap)
    handler->G->heap.Charge(handler, static_cast<ptrdiff_t>(capacity - old) *
                                         static_cast<ptrdiff_t>(sizeof(LValue)));
}

void registry::Insert(LValue v, int slot) {
  if (slot < top) {
    // Moves from the top down so that no value is overwritten before it is copied: with slot 2 and
    // top 5, slots 4, 3 and 2 go to 5, 4 and 3.
    for (int i = top - 1; i >= slot; i--) Set(i + 1, array[i]);
  }
  Set(slot, v);
}

void registry::FillNil(int slot, int n) {
  room(slot + n);
  for (int i = 0; i < n; i++) array[slot + i] = LNil;
  int oldTop = top;
  top = slot + n;
  // Clears what the lower top leaves behind: slot 3, n 2 and an old top of 8 give top 5, and slots
  // 5 to 7 become nil.
  for (int i = top; i < oldTop; i++) array[i] = LNil;
}

// ---- segment pool ----

namespace {

// Keeps released segments for reuse by any frame stack in the process; the mutex lets stacks on
// different threads share it. Frames in a reused segment hold old contents until PushAny
// overwrites them.
struct SegmentPool {
  std::mutex mu;
  std::vector<callFrameStackSegment*> free;

  ~SegmentPool() {
    for (auto* s : free) delete s;
  }
  callFrameStackSegment* Get() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!free.empty()) {
        auto* s = free.back();
        free.pop_back();
        return s;
      }
    }
    // Allocates after the lock is released, so other threads don't wait for it.
    return new callFrameStackSegment();
  }
  void Put(callFrameStackSegment* s) {
    std::lock_guard<std::mutex> g(mu);
    free.push_back(s);
  }
};

SegmentPool& segmentPool() {
  static SegmentPool pool;
  return pool;
}

}  // namespace

size_t segmentPoolSize() {
  auto& p = segmentPool();
  std::lock_guard<std::mutex> g(p.mu);
  return p.free.size();
}

// ---- call-frame stacks ----

void callFrameStack::initFixed(int capacity) {
  autoGrow = false;
  fixed.array = std::make_unique<callFrame[]>(static_cast<size_t>(capacity));
  fixed.cap = capacity;
  fixed.sp = 0;
}

void callFrameStack::initAutoGrowing(int maxFrames) {
  autoGrow = true;
  // Rounds up to whole segments, so the real limit is a multiple of FramesPerSegment. Only the
  // first segment is taken now, and maxFrames must be at least 1 for it to exist.
  size_t n = (static_cast<size_t>(maxFrames) + FramesPerSegment - 1) / FramesPerSegment;
  grow.segments.assign(n, nullptr);
  grow.segments[0] = segmentPool().Get();
  grow.segIdx = 0;
  grow.segSp = 0;
}

callFrame* callFrameStack::AtAny(int p) {
  if (!autoGrow) return &fixed.array[p];
  return &grow.segments[static_cast<size_t>(p / FramesPerSegment)]->frames[p % FramesPerSegment];
}

// Leaves no segments behind, so a second call, as from the destructor after Close, does nothing.
void callFrameStack::FreeAll() {
  if (!autoGrow) return;
  for (size_t i = 0; i <= grow.segIdx && i < grow.segments.size(); i++) {
    if (grow.segments[i]) segmentPool().Put(grow.segments[i]);
    grow.segments[i] = nullptr;
  }
  grow.segments.clear();
  grow.segIdx = 0;
  grow.segSp = 0;
}

bool callFrameStack::IsEmptyAny() const {
  if (!autoGrow) return fixed.sp == 0;
  return grow.segIdx == 0 && grow.segSp == 0;
}

bool callFrameStack::IsFullAny() const {
  if (!autoGrow) return fixed.sp == fixed.cap;
  return static_cast<size_t>(grow.segIdx) + 1 == grow.segments.size() &&
         grow.segSp == FramesPerSegment;
}

callFrame* callFrameStack::LastAny() {
  if (!autoGrow) return fixed.sp == 0 ? nullptr : &fixed.array[fixed.sp - 1];
  if (grow.segSp > 0) return &grow.segments[grow.segIdx]->frames[grow.segSp - 1];
  // A pop can leave the current segment empty, in which case the last frame is the final one of
  // the segment before.
  if (grow.segIdx == 0) return nullptr;
  return &grow.segments[grow.segIdx - 1u]->frames[FramesPerSegment - 1];
}

callFrame* callFrameStack::PopAny() {
  if (!autoGrow) return &fixed.array[--fixed.sp];
  // An emptied segment is returned only at the next pop. Pushing and popping across a boundary
  // therefore doesn't go to the pool each time.
  if (grow.segSp == 0) {
    if (grow.segIdx == 0) return nullptr;
    segmentPool().Put(grow.segments[grow.segIdx]);
    grow.segments[grow.segIdx] = nullptr;
    grow.segIdx--;
    grow.segSp = FramesPerSegment;
  }
  grow.segSp--;
  return &grow.segments[grow.segIdx]->frames[grow.segSp];
}

callFrame* callFrameStack::PushAny(const callFrame& f) {
  if (!autoGrow) {
    // There is no bounds check on the fixed array: pushCallFrame tests IsFull first.
    callFrame* slot = &fixed.array[fixed.sp];
    *slot = f;
    slot->Idx = fixed.sp++;
    return slot;
  }
  if (grow.segSp == FramesPerSegment) {
    if (static_cast<size_t>(grow.segIdx) + 1 >= grow.segments.size())
      throw std::runtime_error("lua callstack overflow");
    grow.segIdx++;
    grow.segments[grow.segIdx] = segmentPool().Get();
    grow.segSp = 0;
  }
  callFrame* slot = &grow.segments[grow.segIdx]->frames[grow.segSp];
  *slot = f;
  // The index counts over the whole stack, which lets findLocal reach the next frame with Idx + 1.
  slot->Idx = grow.segIdx * FramesPerSegment + grow.segSp;
  grow.segSp++;
  return slot;
}

void callFrameStack::SetSp(int p) {
  if (!autoGrow) {
    fixed.sp = p;
    return;
  }
  if (p >= Sp()) return;  // it only shortens the stack
  // The segment that holds position p is kept, even when p falls on its start and leaves it empty.
  while (p / FramesPerSegment < grow.segIdx) {
    segmentPool().Put(grow.segments[grow.segIdx]);
    grow.segments[grow.segIdx] = nullptr;
    grow.segIdx--;
  }
  grow.segSp = static_cast<uint8_t>(p % FramesPerSegment);
}

int callFrameStack::SpAny() const {
  if (!autoGrow) return fixed.sp;
  return grow.segIdx * FramesPerSegment + grow.segSp;
}

size_t callFrameStack::Bytes() const {
  if (!autoGrow) return static_cast<size_t>(fixed.cap) * sizeof(callFrame);
  return (static_cast<size_t>(grow.segIdx) + 1) * sizeof(callFrameStackSegment);
}

}  // namespace velk::lua

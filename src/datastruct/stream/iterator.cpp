// The entry iterator: walks nodes through the radix tree and entries
// through each node's listpack, forward or backward.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datastruct/stream/stream.h"
#include "util/check.h"

namespace velk::stream {

using listpack::GetInteger;

void Iterator::Start(Stream* s, const ID* start, const ID* end, bool reverse) {
  Start(static_cast<const Stream*>(s), start, end, reverse);
  // Set after the call, because the const overload resets owner to null.
  owner = s;
}

void Iterator::Start(const Stream* s, const ID* start, const ID* end, bool reverse) {
  stream = s;
  owner = nullptr;
  start_id = start ? *start : MinID();
  end_id = end ? *end : MaxID();
  start_id.Encode(start_key);
  end_id.Encode(end_key);
  ri.Stop();
  ri.Start(&s->rx);
  if (!reverse) {
    if (start && !start->IsDoubleZero()) {
      // The start may lie inside a node with a smaller master ID: with nodes 10-0 and 20-0, a
      // start of 15-0 must begin at 10-0. When every key is larger, the walk begins at the first
      // node.
      ri.Seek("<=", start_key, STREAM_ID_KEY_LEN);
      if (ri.Eof()) ri.Seek("^", nullptr, 0);
    } else {
      ri.Seek("^", nullptr, 0);
    }
  } else {
    if (end && !end->IsMax()) {
      ri.Seek("<=", end_key, STREAM_ID_KEY_LEN);
      if (ri.Eof()) ri.Seek("$", nullptr, 0);
    } else {
      ri.Seek("$", nullptr, 0);
    }
  }
  // A null lp makes the next GetID load a node.
  lp = nullptr;
  lp_ele = nullptr;
  lp_flags = nullptr;
  elems_left = 0;
  rev = reverse;
}

bool Iterator::loadNextNode() {
  if (!(rev ? ri.Prev() : ri.Next())) return false;
  // Release: the iteration ends at a node of another key.
  if (!VELK_CHECK(ri.KeyLen() == int64_t(STREAM_ID_KEY_LEN), "every stream node is keyed by its master ID"))
    return false;
  master_id.Decode(ri.Key());
  lp = static_cast<Listpack*>(ri.Data());
  uint8_t* p = lp->Next(lp->Next(lp->First()));  // N
  master_fields_count = uint64_t(GetInteger(p));
  master_fields_start = lp->Next(p);
  lp_flags = nullptr;
  elems_left = 0;
  if (!rev) {
    // On the terminator.
    lp_ele = master_fields_start;
    for (uint64_t i = 0; i < master_fields_count; i++) lp_ele = lp->Next(lp_ele);
  } else {
    // The last element is the newest entry's back count, or the master entry's 0 if no entry
    // follows it.
    lp_ele = lp->Last();
  }
  return true;
}

// Loops until a live entry within the bounds turns up. A null lp means a node must be loaded, and
// a set lp_flags means an entry was produced and must be left first. Otherwise lp_ele stands just
// before the next flags when going forward, or on a back count when going backward.
bool Iterator::GetID(ID* id, int64_t* numfields) {
  for (;;) {
    if (!lp) {
      if (!loadNextNode()) return false;
    } else if (lp_flags) {
      // Leave the entry produced before: forward past its unread values to
      // its back count, backward to the back count before its flags.
      if (!rev) {
        while (elems_left) {
          lp_ele = lp->Next(lp_ele);
          elems_left--;
        }
        lp_ele = lp->Next(lp_ele);
      } else {
        lp_ele = lp->Prev(lp_flags);
      }
      lp_flags = nullptr;
    }

    // Step to the next entry's flags.
    if (!rev) {
      lp_ele = lp->Next(lp_ele);
      if (!lp_ele) {
        lp = nullptr;
        continue;
      }
    } else {
      // A SAMEFIELDS entry with 2 values has back count 5, and five steps back from it reach its
      // flags. The 0 that closes the master entry ends the node.
      int64_t back = GetInteger(lp_ele);
      if (back == 0) {
        lp = nullptr;
        continue;
      }
      for (int64_t i = 0; i < back; i++) lp_ele = lp->Prev(lp_ele);
    }

    uint8_t* flagsPos = lp_ele;
    const int64_t flags = GetInteger(lp_ele);
    lp_ele = lp->Next(lp_ele);
    const uint64_t msDelta = uint64_t(GetInteger(lp_ele));
    lp_ele = lp->Next(lp_ele);
    const uint64_t seqDelta = uint64_t(GetInteger(lp_ele));
    // Unsigned addition undoes a wrapped delta: 6-0 under master 5-7 stores a seq-delta of 2^64 -
    // 7, and adding 7 gives 0 again.
    id->ms = master_id.ms + msDelta;
    id->seq = master_id.seq + seqDelta;
    const bool same = flags & STREAM_ITEM_FLAG_SAMEFIELDS;
    if (same) {
      *numfields = int64_t(master_fields_count);
    } else {
      lp_ele = lp->Next(lp_ele);
      *numfields = GetInteger(lp_ele);
    }
    const uint64_t values = same ? uint64_t(*numfields) : uint64_t(*numfields) * 2;

    const bool live = !(flags & STREAM_ITEM_FLAG_DELETED);
    if (!rev) {
      if (live && *id >= start_id) {
        // IDs increase along the walk, so the first live one past the end finishes it.
        if (*id > end_id) return false;
        entry_flags = flags;
        lp_flags = flagsPos;
        elems_left = values;
        if (same) master_fields_ptr = master_fields_start;
        return true;
      }
      // Skip the values and land on the back count.
      for (uint64_t i = 0; i < values + 1; i++) lp_ele = lp->Next(lp_ele);
    } else {
      if (live && *id <= end_id) {
        if (*id < start_id) return false;
        entry_flags = flags;
        lp_flags = flagsPos;
        elems_left = values;
        if (same) master_fields_ptr = master_fields_start;
        return true;
      }
      lp_ele = lp->Prev(flagsPos);
    }
  }
}

// Call at most numfields times after a GetID that gave true. SAMEFIELDS names come from the master
// entry through their own cursor, so a call uses up one element of the entry there and two
// otherwise.
void Iterator::GetField(Field* field, Field* value) {
  if (entry_flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
    field->ptr = listpack::LpGet(master_fields_ptr, &field->len, field_buf);
    master_fields_ptr = lp->Next(master_fields_ptr);
  } else {
    lp_ele = lp->Next(lp_ele);
    field->ptr = listpack::LpGet(lp_ele, &field->len, field_buf);
    elems_left--;
  }
  lp_ele = lp->Next(lp_ele);
  value->ptr = listpack::LpGet(lp_ele, &value->len, value_buf);
  elems_left--;
}

// Needs the entry GetID last produced, since lp_flags and entry_flags describe it; GetField calls
// in between do no harm.
void Iterator::RemoveEntry(const ID& current) {
  Stream* stream = owner;
  // Release: nothing is removed.
  if (!VELK_CHECK(stream, "an iterator that removes was started on a stream that may change")) return;
  // The flag and both counts change in room taken first: all or none.
  constexpr size_t kMaxIntegerElement = 10;
  // Kept as an offset because Reserve may move the listpack's bytes.
  const size_t flagsAt = size_t(lp_flags - lp->Data().data());
  lp->Reserve(3 * kMaxIntegerElement);
  lp_flags = lp->Data().data() + flagsAt;
  lp->ReplaceInteger(&lp_flags, entry_flags | STREAM_ITEM_FLAG_DELETED);
  uint8_t* p = lp->First();
  const int64_t count = GetInteger(p);
  // This was the node's last live entry, so the whole node goes instead of being marked.
  if (count == 1) {
    delete lp;
    stream->rx.Remove(ri.Key(), size_t(ri.KeyLen()), nullptr);
  } else {
    lp->ReplaceInteger(&p, count - 1);
    p = lp->Next(p);
    lp->ReplaceInteger(&p, GetInteger(p) + 1);
  }
  stream->length--;

  ID start, end;
  start.Decode(start_key);
  end.Decode(end_key);
  // The removed entry is now flagged or gone, so a walk bounded by its ID passes over it.
  if (!rev) start = current;
  else end = current;
  // Restarting replaces the node pointers and tree position that the change made stale. The local,
  // non-const stream selects the overload that keeps owner set, so further removals work.
  Start(stream, &start, &end, rev);
}

}  // namespace velk::stream

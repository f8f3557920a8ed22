// Set values over the intset and table encodings.
#include <memory>

#include "engine/keyspace/iterator.h"
#include "engine/types/set.h"
#include "log/log.h"
#include "util/strconv.h"

namespace velk::engine {

using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_INTSET;

namespace {

// Implements set values over two encodings, an intset of integers and a table whose keys are the
// members. Each operation branches on the entry's encoding, and most stop the process on an
// unknown one. A set starts in the encoding setTypeCreate picks, and setTypeAdd moves it from
// intset to table through setTypeConvert; there is no way back. Walks start with
// NewSetTypeInitIterator, step with setTypeNext or setTypeNextView, and end with
// setTypeReleaseIterator. The copy, free, size, prefetch and scan hooks are registered for the set
// type during static initialisation.
[[noreturn]] void unknownEncoding() { log::Fatal("Unknown set encoding"); }

// These casts check nothing: the entry's encoding must be tested first, or the value is read as
// the wrong type.
const intset::IntSet* IS(const DataEntry* o) { return static_cast<const intset::IntSet*>(o->Value()); }
intset::IntSet* IS(DataEntry* o) { return static_cast<intset::IntSet*>(o->Value()); }
const dict::Dict* HT(const DataEntry* o) { return static_cast<const dict::Dict*>(o->Value()); }
dict::Dict* HT(DataEntry* o) { return static_cast<dict::Dict*>(o->Value()); }

// Caps the configured limit at 2^30 members; with the present 512 the cap has no effect.
int64_t intsetLimit() { return set_max_intset_entries < (int64_t(1) << 30) ? set_max_intset_entries : int64_t(1) << 30; }

// ---- value operations registered for OBJ_SET ----

void freeSet(void* v, int8_t enc) {
  // The value comes as a bare pointer, so the encoding alone tells which destructor must run.
  if (enc == OBJ_ENCODING_INTSET) delete static_cast<intset::IntSet*>(v);
  else if (enc == OBJ_ENCODING_HT) delete static_cast<dict::Dict*>(v);
}

void* copySet(const void* v, int8_t enc) {
  if (enc == OBJ_ENCODING_INTSET) return new intset::IntSet(static_cast<const intset::IntSet*>(v)->Copy());
  if (enc != OBJ_ENCODING_HT) unknownEncoding();
  const auto* src = static_cast<const dict::Dict*>(v);
  // Held by a unique_ptr until complete, so an allocation that throws part way frees the partial
  // copy.
  auto dst = std::make_unique<dict::Dict>(src->Getdtype());
  dst->Expand(src->Size());
  dict::ConstDictIterator it = src->GetIterator();
  while (const dict::DictEntry* de = it.Next()) dst->Add(de->Key(), dict::DictValue{nullptr});
  it.ReleaseIterator();
  return dst.release();
}

uint64_t sizeSet(const void* v, int8_t enc, uint64_t samples) {
  if (enc == OBJ_ENCODING_INTSET) return static_cast<uint64_t>(static_cast<const intset::IntSet*>(v)->MemSize());
  if (enc == OBJ_ENCODING_HT) return static_cast<const dict::Dict*>(v)->MemSize(samples);
  return 0;
}

// An intset's search reads its last member, then halves from the middle.
void prefetchSet(const void* v, int8_t enc, int step) {
  if (step != 0 || enc != OBJ_ENCODING_INTSET) return;
  const auto* is = static_cast<const intset::IntSet*>(v);
  // An empty intset has no last member: its offset below would be negative.
  if (is->length <= 0) return;
  const uint8_t* p = is->contents.data();
  const int64_t width = is->encoding;
  __builtin_prefetch(p);
  // The encoding serves as the member width in bytes. With 5 members of 2 bytes, the offsets
  // fetched are 0, 4 and 8: first, middle and last.
  __builtin_prefetch(p + (is->length / 2) * width);
  __builtin_prefetch(p + (is->length - 1) * width);
}

const ValueOps kSetOps = {.Free = freeSet, .Copy = copySet, .MemSize = sizeSet, .Prefetch = prefetchSet};

// ---- SSCAN: tables walk incrementally, intsets are listed whole ----

const dict::Dict* scanTable(const DataEntry* o) { return o->Encoding == OBJ_ENCODING_HT ? HT(o) : nullptr; }

// Reads the value as an intset without a check, so it must be called only when scanTable gave null
// for lack of a table.
void scanWhole(const DataEntry* o, std::vector<ScanElem>* out) {
  const intset::IntSet* is = IS(o);
  char buf[kLongStrSize];
  for (int64_t i = 0; i < is->Len(); i++) out->push_back(ScanElem{std::string(util::IntView(is->_get(i), buf)), 0, false});
}

const ScanValueOps kSetScanOps = {scanTable, nullptr, scanWhole, false};

// The comma expression makes both registrations while the constant is initialised, then yields
// true.
const bool kSetOpsRegistered = (RegisterValueOps(define::OBJ_SET, &kSetOps),
                                RegisterScanValueOps(define::OBJ_SET, &kSetScanOps), true);

}  // namespace

bool setParseInteger(std::string_view s, int64_t* out) { return util::String2ll(s, out); }

DataEntry* createIntsetObject() {
  (void)kSetOpsRegistered;
  return NewDataEntry(define::OBJ_SET, OBJ_ENCODING_INTSET, new intset::IntSet(intset::NewIntSet()));
}

DataEntry* createSetObject() {
  (void)kSetOpsRegistered;
  return NewDataEntry(define::OBJ_SET, OBJ_ENCODING_HT, new dict::Dict(&dict::DbDictType));
}

DataEntry* setTypeCreate(std::string_view value) {
  int64_t v;
  // A first member "12" gives an intset and "a" gives a table.
  return setParseInteger(value, &v) ? createIntsetObject() : createSetObject();
}

// Returns 1 if the member is new and 0 if it was there. An intset that cannot take the member is
// converted first, and the call repeats once on the table.
int setTypeAdd(DataEntry* o, std::string_view value) {
  if (o->Encoding == OBJ_ENCODING_HT) {
    dict::DictEntry* de = HT(o)->AddRaw(value);
    if (!de) return 0;
    de->Value.u64 = 0;
    return 1;
  }
  if (o->Encoding == OBJ_ENCODING_INTSET) {
    int64_t v;
    if (!setParseInteger(value, &v)) {
      setTypeConvert(o, OBJ_ENCODING_HT);
      return setTypeAdd(o, value);
    }
    // A new member past the limit moves the set to a table first, so the
    // member goes in whole or not at all.
    if (IS(o)->Len() >= intsetLimit() && !IS(o)->Find(v)) {
      setTypeConvert(o, OBJ_ENCODING_HT);
      return setTypeAdd(o, value);
    }
    return IS(o)->Add(v) ? 1 : 0;
  }
  unknownEncoding();
}

bool setTypeRemove(DataEntry* o, std::string_view value) {
  if (o->Encoding == OBJ_ENCODING_HT) {
    dict::Dict* d = HT(o);
    if (d->Delete(value) != dict::DICT_OK) return false;
    // Shrinks a table less than 1% full: with 1024 slots, 10 members give 1000 / 1024 = 0 and
    // resize, 11 give 1 and do not. Testing for more than 4 slots first also avoids dividing by
    // zero.
    if (d->Slots() > 4 && d->Size() * 100 / d->Slots() == 0) d->Resize();
    return true;
  }
  if (o->Encoding == OBJ_ENCODING_INTSET) {
    int64_t v;
    // Text that is no integer cannot be in an intset, so it is reported as absent without a
    // search.
    return setParseInteger(value, &v) && IS(o)->Remove(v);
  }
  unknownEncoding();
}

bool setTypeIsMember(const DataEntry* o, std::string_view value) {
  if (o->Encoding == OBJ_ENCODING_HT) return HT(o)->Find(value) != nullptr;
  if (o->Encoding == OBJ_ENCODING_INTSET) {
    int64_t v;
    return setParseInteger(value, &v) && IS(o)->Find(v);
  }
  unknownEncoding();
}

uint64_t setTypeSize(const DataEntry* o) {
  if (o->Encoding == OBJ_ENCODING_HT) return HT(o)->Size();
  if (o->Encoding == OBJ_ENCODING_INTSET) return static_cast<uint64_t>(IS(o)->Len());
  unknownEncoding();
}

// The set must not be empty, since the table's random entry is used without a null test. Only the
// output that matches the returned encoding is written.
int8_t setTypeRandomElement(const DataEntry* o, std::string_view* strele, int64_t* llele) {
  if (o->Encoding == OBJ_ENCODING_HT) {
    *strele = HT(o)->GetRandomKey()->Key();
  } else if (o->Encoding == OBJ_ENCODING_INTSET) {
    *llele = IS(o)->Random();
  } else {
    unknownEncoding();
  }
  return o->Encoding;
}

void setTypeConvert(DataEntry* o, int8_t enc) {
  if (o->Encoding != OBJ_ENCODING_INTSET || enc != OBJ_ENCODING_HT) log::Fatal("Unsupported set conversion");
  intset::IntSet* is = IS(o);
  // The table is filled completely before the entry is touched, so a failed allocation leaves the
  // set a working intset.
  auto d = std::make_unique<dict::Dict>(&dict::SetDictType);
  d->Expand(static_cast<uint64_t>(is->Len()));
  char buf[kLongStrSize];
  // An intset's members are all different, so AddRaw finds no duplicate and its result can be used
  // directly.
  for (int64_t i = 0; i < is->Len(); i++) d->AddRaw(util::IntView(is->_get(i), buf))->Value.u64 = 0;
  // Pointer and encoding must change together, and the intset goes last. Intset pointers and
  // iterators taken before the conversion are invalid after it.
  o->v.ptr = d.release();
  o->Encoding = OBJ_ENCODING_HT;
  delete is;
}

setTypeIterator NewSetTypeInitIterator(const DataEntry* de) {
  setTypeIterator si;
  si.de = de;
  si.encoding = de->Encoding;
  if (si.encoding == OBJ_ENCODING_HT) si.di = HT(de)->GetIterator();
  else if (si.encoding != OBJ_ENCODING_INTSET) unknownEncoding();
  return si;
}

int setTypeNext(setTypeIterator* si, std::string_view* str, int64_t* llele) {
  if (si->encoding == OBJ_ENCODING_HT) {
    const dict::DictEntry* de = si->di.Next();
    if (!de) return -1;
    *str = de->Key();
    return OBJ_ENCODING_HT;
  }
  if (si->encoding == OBJ_ENCODING_INTSET) {
    // The index moves on with each call, and Get reports false once it is past the last member,
    // which ends the walk.
    auto [v, ok] = IS(si->de)->Get(si->ii++);
    if (!ok) return -1;
    *llele = v;
    return OBJ_ENCODING_INTSET;
  }
  log::Fatal("Wrong set encoding in setTypeNext");
}

bool setTypeNextView(setTypeIterator* si, std::string_view* out, char (&buf)[kLongStrSize]) {
  int64_t ll = 0;
  int enc = setTypeNext(si, out, &ll);
  if (enc == -1) return false;
  // An integer's view points into buf, so the next call with the same buf overwrites it.
  if (enc == OBJ_ENCODING_INTSET) *out = util::IntView(ll, buf);
  return true;
}

void setTypeReleaseIterator(setTypeIterator* si) {
  // Only a table walk holds an iterator to release; an intset walk is just an index.
  if (si->encoding == OBJ_ENCODING_HT) si->di.ReleaseIterator();
}

}  // namespace velk::engine

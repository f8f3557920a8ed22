// Hash values over the ziplist and table encodings.
#include <algorithm>
#include <memory>

#include "engine/types/hash.h"
#include "engine/keyspace/iterator.h"
#include "log/log.h"
#include "util/strconv.h"

namespace velk::engine {

using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_ZIPLIST;

namespace {

// Ends the process through log::Fatal, and [[noreturn]] lets the value-returning functions below
// finish with this call instead of a return.
[[noreturn]] void unknownEncoding() { log::Fatal("Unknown hash encoding"); }

// The ZL and HT helpers cast the entry's untyped value pointer without looking at it, so test
// Encoding before calling either one. The const overloads keep read-only callers from changing the
// hash.
const ziplist::ZipList* ZL(const DataEntry* o) { return static_cast<const ziplist::ZipList*>(o->Value()); }
ziplist::ZipList* ZL(DataEntry* o) { return static_cast<ziplist::ZipList*>(o->Value()); }
const dict::Dict* HT(const DataEntry* o) { return static_cast<const dict::Dict*>(o->Value()); }
dict::Dict* HT(DataEntry* o) { return static_cast<dict::Dict*>(o->Value()); }
const std::string* valueOf(const dict::DictEntry* de) { return static_cast<const std::string*>(de->Value.ptr); }
std::string* valueOf(dict::DictEntry* de) { return static_cast<std::string*>(de->Value.ptr); }

// The table type calls this for a value it drops, which makes the table the owner of its strings.
// Deleting a null pointer does nothing, so an entry that has no string yet can pass through here
// too.
void freeHashValue(void*, dict::DictValue v) { delete static_cast<std::string*>(v.ptr); }

// Gives field `de`, just added to `d`, its value. When the value cannot be
// had the field goes again, so no field is left without a value.
void setValue(dict::Dict* d, dict::DictEntry* de, std::string_view value) {
  try {
    // The string is built before the entry is touched, so a throw here leaves only the bare field
    // to undo.
    de->Value = dict::ValPtr(new std::string(value));
  } catch (...) {
    d->FreeUnlinkedEntry(d->Unlink(de->Key()));
    throw;
  }
}

// ---- value operations registered for OBJ_HASH ----

void freeHash(void* v, int8_t enc) {
  // The value arrives as void*, so the encoding alone picks the destructor. Freeing with the wrong
  // encoding would delete the object as the wrong type.
  if (enc == OBJ_ENCODING_ZIPLIST) delete static_cast<ziplist::ZipList*>(v);
  else if (enc == OBJ_ENCODING_HT) delete static_cast<dict::Dict*>(v);
}

// Makes a deep copy in the same encoding: a ziplist is copied as one blob, a table is rebuilt
// entry by entry with new value strings, so the two hashes share no value.
void* copyHash(const void* v, int8_t enc) {
  if (enc == OBJ_ENCODING_ZIPLIST) return new ziplist::ZipList(static_cast<const ziplist::ZipList*>(v)->Copy());
  if (enc != OBJ_ENCODING_HT) unknownEncoding();
  const auto* src = static_cast<const dict::Dict*>(v);
  // The unique_ptr owns the half-built table until release() below, so a failed allocation on the
  // way frees what was already copied.
  auto dst = std::make_unique<dict::Dict>(&HashValueDictType);
  // Sizing the table up front spares it from growing step by step during the copy.
  dst->Expand(src->Size());
  dict::ConstDictIterator it = src->GetIterator();
  while (const dict::DictEntry* de = it.Next()) setValue(dst.get(), dst->AddRaw(de->Key()), *valueOf(de));
  it.ReleaseIterator();
  return dst.release();
}

// A ziplist reports its exact blob length. A table reports its own memory plus an estimate for the
// value strings, taken from at most `samples` entries so that a large hash stays cheap to measure.
uint64_t sizeHash(const void* v, int8_t enc, uint64_t samples) {
  if (enc == OBJ_ENCODING_ZIPLIST) return static_cast<const ziplist::ZipList*>(v)->BlobLen();
  if (enc != OBJ_ENCODING_HT) return 0;
  const auto* d = static_cast<const dict::Dict*>(v);
  uint64_t size = d->MemSize(samples);
  // Value strings, estimated from a sample.
  uint64_t n = 0, total = 0;
  dict::ConstDictIterator it = d->GetIterator();
  while (n < samples) {
    const dict::DictEntry* de = it.Next();
    if (!de) break;
    // Uses capacity() rather than size(), because the memory held is what counts.
    total += sizeof(std::string) + valueOf(de)->capacity();
    n++;
  }
  it.ReleaseIterator();
  // Scales the sampled average to the whole table: 3 samples totalling 150 bytes in a table of 100
  // fields add 50 * 100 = 5000. The n > 0 test avoids dividing by zero for an empty table or
  // samples == 0.
  if (n > 0) size += uint64_t(double(total) / double(n) * double(d->Size()));
  return size;
}

// A ziplist's field search walks from the header.
void prefetchHash(const void* v, int8_t enc, int step) {
  // Only the first step on a ziplist does anything; later steps and tables return at once.
  if (step != 0 || enc != OBJ_ENCODING_ZIPLIST) return;
  const auto& zl = static_cast<const ziplist::ZipList*>(v)->zl;
  const size_t n = std::min<size_t>(zl.size(), 256);
  // Touches one address per 64 bytes and at most four in all: a 100-byte list gets offsets 0 and
  // 64, a list of 256 bytes or more gets 0, 64, 128 and 192.
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(zl.data() + off);
}

const ValueOps kHashOps = {.Free = freeHash, .Copy = copyHash, .MemSize = sizeHash, .Prefetch = prefetchHash};

// ---- HSCAN: tables walk incrementally, ziplists are listed whole ----

const dict::Dict* scanTable(const DataEntry* o) { return o->Encoding == OBJ_ENCODING_HT ? HT(o) : nullptr; }

void scanEntryValue(const dict::DictEntry* de, ScanElem* out) { out->bytes = *valueOf(de); }

// Emits each ziplist entry in stored order, so fields and values alternate in the output. Integers
// are turned into decimal text, and each element gets its own std::string because buf is reused on
// the next round.
void scanWhole(const DataEntry* o, std::vector<ScanElem>* out) {
  const ziplist::ZipList* zl = ZL(o);
  char buf[kLongStrSize];
  for (int32_t p = zl->Index(0); p != -1; p = zl->Next(p)) {
    ziplist::ZlRef r = zl->GetRef(p);
    out->push_back(ScanElem{std::string(r.isInt ? util::IntView(r.lval, buf) : r.sval), 0, false});
  }
}

const ScanValueOps kHashScanOps = {scanTable, scanEntryValue, scanWhole, true};

// The comma expression runs both registrations while this constant is initialized, then yields
// true. The operation tables above hold plain function pointers, so they are ready by then.
const bool kHashOpsRegistered = (RegisterValueOps(define::OBJ_HASH, &kHashOps),
                                 RegisterScanValueOps(define::OBJ_HASH, &kHashScanOps), true);

// Position of the value of `field` in a ziplist hash, or -1.
int32_t ziplistValuePos(const ziplist::ZipList* zl, std::string_view field) {
  int32_t fptr = zl->Index(0);
  if (fptr == -1) return -1;
  // The skip of 1 makes the search compare every other entry, so a value with the same bytes as
  // the field is never taken for a field.
  fptr = zl->Find(field, 1);
  if (fptr == -1) return -1;
  return zl->Next(fptr);
}

// Copies the view, not the bytes, so the result is good only while the ziplist stays unchanged.
void fromRef(const ziplist::ZlRef& r, HashValue* out) {
  out->found = r.ok;
  out->isInt = r.isInt;
  out->sval = r.sval;
  out->lval = r.lval;
}

}  // namespace

const dict::DictType HashValueDictType = {dict::dictKeyHash, nullptr, dict::dictKeyCompare, nullptr,
                                          freeHashValue};

// For an integer the text lives in this object's own ibuf, so the view must not outlive the
// HashValue or be kept across a change to it.
std::string_view HashValue::View() { return isInt ? util::IntView(lval, ibuf) : sval; }

// A set Sval wins and Lval is read only without it. The result points into either e or buf, so
// both must outlive it.
std::string_view ziplistEntryView(const ziplist::ZiplistEntry& e, char (&buf)[kLongStrSize]) {
  if (e.Sval) return *e.Sval;
  return util::IntView(e.Lval, buf);
}

// A new hash starts as an empty ziplist; the functions below move it to a table when a limit is
// passed.
DataEntry* createHashObject() {
  (void)kHashOpsRegistered;
  return NewDataEntry(define::OBJ_HASH, OBJ_ENCODING_ZIPLIST, new ziplist::ZipList(ziplist::NewZipList()));
}

uint64_t hashTypeLength(const DataEntry* o) {
  // The list holds two entries per pair, so 6 entries mean 3 fields.
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) return ZL(o)->countEntries() / 2;
  if (o->Encoding == OBJ_ENCODING_HT) return HT(o)->Size();
  unknownEncoding();
}

bool hashTypeGetValue(const DataEntry* o, std::string_view field, HashValue* out) {
  // Clearing both flags first lets a caller reuse one HashValue across lookups without seeing the
  // previous hit or integer flag.
  out->found = false;
  out->isInt = false;
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
    int32_t vptr = ziplistValuePos(ZL(o), field);
    if (vptr == -1) return false;
    fromRef(ZL(o)->GetRef(vptr), out);
    return out->found;
  }
  if (o->Encoding == OBJ_ENCODING_HT) {
    const dict::DictEntry* de = HT(o)->Find(field);
    if (!de) return false;
    out->found = true;
    out->sval = *valueOf(de);
    return true;
  }
  unknownEncoding();
}

// Measures the value as text, so a stored integer -12 has length 3. A missing field and an empty
// value both give 0.
uint64_t hashTypeGetValueLength(const DataEntry* o, std::string_view field) {
  HashValue v;
  if (!hashTypeGetValue(o, field, &v)) return 0;
  return v.View().size();
}

bool hashTypeExists(const DataEntry* o, std::string_view field) {
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) return ziplistValuePos(ZL(o), field) != -1;
  if (o->Encoding == OBJ_ENCODING_HT) return HT(o)->Find(field) != nullptr;
  unknownEncoding();
}

// Only the field count is checked here, not the length of field or value. Callers that must keep
// the 64-byte limit run hashTypeTryConversion first.
int hashTypeSet(DataEntry* o, std::string_view field, std::string_view value) {
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
    ziplist::ZipList* zl = ZL(o);
    int32_t vptr = ziplistValuePos(zl, field);
    // An existing field is handled before the size limit, so updating a hash that holds exactly
    // 512 fields does not convert it.
    if (vptr != -1) {
      // Replace the value in place so the pair keeps its position.
      // Otherwise on a copy, which takes the list's place once whole: a
      // failed allocation between the delete and the insert would leave a
      // field without its value.
      if (!zl->ReplaceInPlace(vptr, value)) {
        ziplist::ZipList next = zl->Copy();
        // After the delete, vptr is the offset where the next entry now starts, or the end of the
        // list, so inserting there puts the new value right behind its field.
        next.Delete(vptr);
        next.Insert(vptr, value);
        *zl = std::move(next);
      }
      return 1;
    }
    // A new field past the limit moves the hash to a table first, so the
    // pair goes in whole or not at all.
    if (hashTypeLength(o) + 1 > hash_max_ziplist_entries) {
      hashTypeConvert(o, OBJ_ENCODING_HT);
      // The encoding is now a table, so this call takes the table branch and recurses no further.
      return hashTypeSet(o, field, value);
    }
    // Both pushes fit in the room taken first: never a field alone.
    zl->Reserve(field.size() + value.size() + 2 * ziplist::ZIPLIST_ENTRY_MAX_OVERHEAD);
    zl->Push(field, ziplist::ZIPLIST_TAIL);
    zl->Push(value, ziplist::ZIPLIST_TAIL);
    return 0;
  }
  if (o->Encoding == OBJ_ENCODING_HT) {
    dict::DictEntry* existing = nullptr;
    // AddRaw returns null when the field is already there and hands back its entry through
    // `existing`; one lookup thus serves both add and update.
    dict::DictEntry* de = HT(o)->AddRaw(field, &existing);
    if (!de) {
      valueOf(existing)->assign(value);
      return 1;
    }
    setValue(HT(o), de, value);
    return 0;
  }
  unknownEncoding();
}

// Removes the pair but not the hash itself, so a hash may be left empty and the caller has to deal
// with its key.
int hashTypeDelete(DataEntry* o, std::string_view field) {
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
    ziplist::ZipList* zl = ZL(o);
    if (zl->Index(0) == -1) return 0;
    int32_t fptr = zl->Find(field, 1);
    if (fptr == -1) return 0;
    // Deletes two entries from the field on, which takes the value along and keeps the list in
    // pairs.
    zl->DeleteNum(fptr, 2);
    return 1;
  }
  if (o->Encoding == OBJ_ENCODING_HT) {
    dict::Dict* d = HT(o);
    if (d->Delete(field) != dict::DICT_OK) return 0;
    // Integer division gives 0 below 1% fill: with 1024 slots, 10 fields give 1000 / 1024 = 0 and
    // shrink the table, while 11 give 1 and leave it. Tables of 4 slots or fewer are left alone.
    if (d->Slots() > 4 && d->Size() * 100 / d->Slots() == 0) d->Resize();
    return 1;
  }
  unknownEncoding();
}

// Both ends of the range are included. One long argument is enough to convert: 64 bytes still fits
// the ziplist, 65 does not.
void hashTypeTryConversion(DataEntry* o, std::span<const std::string_view> argv, int first, int last) {
  if (o->Encoding != OBJ_ENCODING_ZIPLIST) return;
  uint32_t sum = 0;
  for (int i = first; i <= last; i++) {
    if (argv[i].size() > hash_max_ziplist_value) {
      hashTypeConvert(o, OBJ_ENCODING_HT);
      return;
    }
    sum += static_cast<uint32_t>(argv[i].size());
  }
  // Arguments here are at most 64 bytes each, so the sum cannot wrap in
  // practice; 64-bit arithmetic keeps the test exact regardless.
  if (uint64_t(ZL(o)->BlobLen()) + sum > hash_max_ziplist_bytes) hashTypeConvert(o, OBJ_ENCODING_HT);
}

// Goes one way only, from ziplist to table; any other request is fatal, so callers check the
// encoding first. The new table is built beside the list, and a failed allocation before the swap
// leaves the hash as it was.
void hashTypeConvert(DataEntry* o, int8_t enc) {
  if (o->Encoding == OBJ_ENCODING_HT) log::Fatal("Not implemented");
  if (o->Encoding != OBJ_ENCODING_ZIPLIST) unknownEncoding();
  if (enc != OBJ_ENCODING_HT) unknownEncoding();
  ziplist::ZipList* zl = ZL(o);
  auto d = std::make_unique<dict::Dict>(&HashValueDictType);
  d->Expand(zl->countEntries() / 2);
  char fbuf[kLongStrSize];
  for (int32_t f = zl->Index(0); f != -1;) {
    int32_t v = zl->Next(f);
    // A field with no value behind it ends the walk and is not carried over.
    if (v == -1) break;
    ziplist::ZlRef fr = zl->GetRef(f), vr = zl->GetRef(v);
    // Integer entries become decimal text because table fields and values are strings. Field and
    // value need separate buffers, since both views are in use at once.
    std::string_view field = fr.isInt ? util::IntView(fr.lval, fbuf) : fr.sval;
    char vbuf[kLongStrSize];
    std::string_view value = vr.isInt ? util::IntView(vr.lval, vbuf) : vr.sval;
    dict::DictEntry* de = d->AddRaw(field);
    if (!de) {
      // A repeated field only comes from a damaged payload: keep the first.
      log::Error("Ziplist corruption detected");
    } else {
      setValue(d.get(), de, value);
    }
    f = zl->Next(v);
  }
  // Pointer and encoding change together, with nothing between them that can throw. The list is
  // deleted last, as the field and value views above pointed into it.
  o->v.ptr = d.release();
  o->Encoding = OBJ_ENCODING_HT;
  delete zl;
}

void hashTypeRandomElement(const DataEntry* o, uint64_t size, ziplist::ZiplistEntry* key,
                           ziplist::ZiplistEntry* val) {
  if (o->Encoding == OBJ_ENCODING_HT) {
    // The entry is used without a null check, so the hash must not be empty.
    const dict::DictEntry* de = HT(o)->GetRandomKey();
    key->Sval = std::string(de->Key());
    if (val) val->Sval = *valueOf(de);
    return;
  }
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
    ziplist::ZiplistEntry dummy;
    // ZiplistRandomPair is given a place for the value even when the caller wants only the field.
    // `size` is used only in this branch and is the number of pairs.
    ZL(o)->ZiplistRandomPair(size, key, val ? val : &dummy);
    return;
  }
  unknownEncoding();
}

// ---- iteration ----

hashTypeIterator NewHashTypeIterator(const DataEntry* subject) {
  hashTypeIterator hi;
  hi.subject = subject;
  // The encoding is remembered for the whole walk. A conversion in between would delete the
  // ziplist that the stored offsets refer to.
  hi.encoding = subject->Encoding;
  if (hi.encoding == OBJ_ENCODING_HT) hi.di = HT(subject)->GetIterator();
  else if (hi.encoding != OBJ_ENCODING_ZIPLIST) unknownEncoding();
  return hi;
}

int hashTypeNext(hashTypeIterator* hi) {
  if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
    const ziplist::ZipList* zl = ZL(hi->subject);
    // fptr == -1 means the walk has not begun. Later steps continue behind the last value, and
    // since the offsets stay put at the end, a further call returns -1 again.
    int32_t f = hi->fptr == -1 ? zl->Index(0) : zl->Next(hi->vptr);
    if (f == -1) return -1;
    int32_t v = zl->Next(f);
    if (v == -1) return -1;
    hi->fptr = f;
    hi->vptr = v;
    return 0;
  }
  hi->de = hi->di.Next();
  return hi->de ? 0 : -1;
}

// Call this only after hashTypeNext returned 0; before that there is no current pair. The key bit
// is tested first, so passing both bits yields the field.
void hashTypeCurrent(hashTypeIterator* hi, int what, HashValue* out) {
  if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
    int32_t p = (what & OBJ_HASH_KEY) ? hi->fptr : hi->vptr;
    fromRef(ZL(hi->subject)->GetRef(p), out);
    return;
  }
  out->found = true;
  out->isInt = false;
  out->sval = (what & OBJ_HASH_KEY) ? hi->de->Key() : std::string_view(*valueOf(hi->de));
}

void hashTypeReleaseIterator(hashTypeIterator* hi) {
  // Only a table walk holds a dict iterator; for a ziplist there is nothing to release.
  if (hi->encoding == OBJ_ENCODING_HT) hi->di.ReleaseIterator();
}

}  // namespace velk::engine

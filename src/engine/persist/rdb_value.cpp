// Snapshot value codec: the type byte of a value and the body of every kind
// but streams (rdb_stream.cpp).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "datastruct/intset/intset.h"
#include "datastruct/quicklist/quicklist.h"
#include "datastruct/ziplist/ziplist.h"
#include "datastruct/zipmap/zipmap.h"
#include "engine/keyspace/entry.h"
#include "engine/persist/rdb.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/loglog.h"
#include "engine/types/set.h"
#include "engine/types/string.h"
#include "engine/types/zset.h"
#include "log/log.h"
#include "util/lzf/lzf.h"
#include "util/strconv.h"

namespace velk::engine {

using namespace define;

namespace {

// Reports a failed load; the loader's value, owned by an EntryPtr, goes
// with its return.
DataEntry* drop(rio& r, const char* why) {
  // Keeps an error set further down, so the text given here only fills a gap.
  if (r.err.ok()) r.err = util::MakeError(why);
  return nullptr;
}

uint64_t presize(uint64_t n) { return n; }

// Saving.

int64_t saveQuicklist(rio& r, const DataEntry* o) {
  // Writes the node count, then each node's ziplist as one string. Nodes compressed in memory are
  // expanded first, so loadQuicklist always meets plain ziplists.
  const auto* ql = static_cast<const quicklist::QuickList*>(o->Value());
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, ql->len))) return -1;
  std::string raw;
  for (const quicklist::QuicklistNode* n = ql->head; n; n = n->next) {
    if (n->IsCompressed()) {
      const auto* z = &std::get<quicklist::QuicklistLZF>(n->zl);
      // The node keeps its uncompressed size, which sizes the buffer; the result's own length then
      // trims it.
      raw.resize(size_t(n->sz));
      lzf::Result res = lzf::Decompress(z->Compressed.data(), z->Compressed.size(), raw.data(), raw.size());
      if (!res.ok()) {
        // No write has failed at this point, so the error has to be set by hand for the caller to
        // see a cause.
        r.err = util::MakeError("compressed list node cannot be read");
        return -1;
      }
      raw.resize(res.n);
      if (!s.add(rdbSaveRawString(r, raw))) return -1;
    } else {
      if (!s.add(rdbSaveRawString(r, std::get<ziplist::ZipList>(n->zl).GetZlView()))) return -1;
    }
  }
  return s.total;
}

// Goes from head to tail, and loadLinkedList appends at the tail, so the order survives a round
// trip.
int64_t saveLinkedList(rio& r, const DataEntry* o) {
  const auto* l = static_cast<const LinkedList*>(o->Value());
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, l->len))) return -1;
  for (const LinkedNode* n = l->head; n; n = n->next)
    if (!s.add(rdbSaveRawString(r, n->value))) return -1;
  return s.total;
}

// A failed write breaks out instead of returning, so that the iterator is released on that path
// too.
int64_t saveDictKeys(rio& r, const dict::Dict* d) {
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, d->Size()))) return -1;
  dict::ConstDictIterator it = d->GetIterator();
  while (const dict::DictEntry* de = it.Next()) {
    if (!s.add(rdbSaveRawString(r, de->Key()))) break;
  }
  it.ReleaseIterator();
  return s.total;
}

// The count is of pairs, not strings: three fields give a count of 3 followed by six strings. Each
// value is read as a std::string, so a set's dict must go through saveDictKeys instead.
int64_t saveHashTable(rio& r, const dict::Dict* d) {
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, d->Size()))) return -1;
  dict::ConstDictIterator it = d->GetIterator();
  while (const dict::DictEntry* de = it.Next()) {
    if (!s.add(rdbSaveRawString(r, de->Key()))) break;
    if (!s.add(rdbSaveRawString(r, *static_cast<const std::string*>(de->Value.ptr)))) break;
  }
  it.ReleaseIterator();
  return s.total;
}

// Walks from the highest score down. On loading, each member then belongs in front of those
// already added, which keeps the search in the skip list short.
int64_t saveZset(rio& r, const DataEntry* o) {
  const zset* z = ZsetOf(o);
  RdbByteSum s;
  if (!s.add(rdbSaveLen(r, z->zsl.length))) return -1;
  for (const skiplist::SkipListNode* n = z->zsl.Tail; n; n = n->Backward) {
    if (!s.add(rdbSaveRawString(r, n->Ele))) return -1;
    if (!s.add(rdbSaveBinaryDoubleValue(r, n->Score))) return -1;
  }
  return s.total;
}

}  // namespace

// The code must match the body rdbSaveObject writes, so both functions branch on the same type and
// encoding and have to change together. A loglog value shares the string code and is therefore
// read back through rdbLoadStringObject.
uint8_t rdbObjectTypeCode(const DataEntry* e) {
  switch (e->Type) {
    case OBJ_STRING:
    case OBJ_LOGLOG:
      return RDB_TYPE_STRING;
    case OBJ_LIST:
      return e->Encoding == OBJ_ENCODING_QUICKLIST ? RDB_TYPE_LIST_QUICKLIST : RDB_TYPE_LIST;
    case OBJ_SET:
      return e->Encoding == OBJ_ENCODING_INTSET ? RDB_TYPE_SET_INTSET : RDB_TYPE_SET;
    case OBJ_ZSET:
      return RDB_TYPE_ZSET_2;
    case OBJ_HASH:
      return e->Encoding == OBJ_ENCODING_ZIPLIST ? RDB_TYPE_HASH_ZIPLIST : RDB_TYPE_HASH;
    case OBJ_STREAM:
      return RDB_TYPE_STREAM_LISTPACKS;
  }
  std::fprintf(stderr, "Unknown object type\n");
  std::abort();
}

int64_t rdbSaveObjectType(rio& r, const DataEntry* e) { return rdbSaveType(r, rdbObjectTypeCode(e)); }

// Intsets, hash ziplists and loglog values go out as one string holding their bytes; lists, dicts
// and sorted sets are written as a count and their parts.
int64_t rdbSaveObject(rio& r, const DataEntry* e) {
  switch (e->Type) {
    case OBJ_STRING:
      return rdbSaveStringObject(r, e);
    case OBJ_LOGLOG:
      return rdbSaveRawString(r, hllToBytes(e->Value()));
    case OBJ_LIST:
      return e->Encoding == OBJ_ENCODING_QUICKLIST ? saveQuicklist(r, e) : saveLinkedList(r, e);
    case OBJ_SET:
      if (e->Encoding == OBJ_ENCODING_INTSET)
        return rdbSaveRawString(r, static_cast<const intset::IntSet*>(e->Value())->GetBytes());
      return saveDictKeys(r, static_cast<const dict::Dict*>(e->Value()));
    case OBJ_ZSET:
      return saveZset(r, e);
    case OBJ_HASH:
      if (e->Encoding == OBJ_ENCODING_ZIPLIST)
        return rdbSaveRawString(r, static_cast<const ziplist::ZipList*>(e->Value())->GetZlView());
      return saveHashTable(r, static_cast<const dict::Dict*>(e->Value()));
    case OBJ_STREAM:
      return rdbSaveStream(r, e);
  }
  std::fprintf(stderr, "Unknown object type\n");
  std::abort();
}

// Ziplist walk of the quicklist record.

bool readZiplistLength(std::string_view blob, uint32_t* count) {
  // The header size is checked first because the entry count sits in bytes 8 and 9, low byte
  // first: 0x2C 0x01 gives 300.
  if (blob.size() < ziplist::ZIPLIST_HEADER_SIZE) return false;
  *count = uint32_t(uint8_t(blob[8])) | uint32_t(uint8_t(blob[9])) << 8;
  return true;
}

// Decodes one entry into text, integers in decimal, and moves the cursor past it. The cursor
// advances in steps, so after a false return it may stand inside an entry and the walk cannot go
// on.
bool readZiplistEntry(ZiplistCursor* cur, std::string* out, std::string* err) {
  std::string_view b = cur->blob;
  auto need = [&](size_t n) {
    if (cur->pos + n > b.size()) {
      *err = "unexpected end of ziplist";
      return false;
    }
    return true;
  };
  auto byte = [&](size_t at) { return uint8_t(b[at]); };
  if (!need(1)) return false;
  // An entry opens with the length of the one before it: one byte, or the mark 0xFE and four more
  // bytes. A forward walk has no use for the value and only steps over it.
  cur->pos += byte(cur->pos) == 0xFE ? 5 : 1;
  if (!need(1)) return false;
  uint8_t h = byte(cur->pos);
  // Reads n bytes after the header, low byte first: 0x34 0x12 gives 0x1234, or 4660. The result is
  // unsigned, and the casts in the cases below bring back the sign, so 0xFE 0xFF read as int16_t
  // is -2.
  auto intLE = [&](int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | byte(cur->pos + 1 + size_t(i));
    return v;
  };
  int64_t iv;
  size_t slen = 0, hdr = 0;
  switch (h) {
    case 0xC0:
      if (!need(3)) return false;
      iv = int16_t(intLE(2));
      cur->pos += 3;
      break;
    case 0xD0:
      if (!need(5)) return false;
      iv = int32_t(intLE(4));
      cur->pos += 5;
      break;
    case 0xE0:
      if (!need(9)) return false;
      iv = int64_t(intLE(8));
      cur->pos += 9;
      break;
    case 0xF0:
      if (!need(4)) return false;
      // There is no 24-bit type to cast to, so the value is moved to the top of 32 bits and
      // shifted back, which copies the sign down. Bytes 0xFF 0xFF 0xFF become 0xFFFFFF00 and then
      // -1.
      iv = int32_t(uint32_t(intLE(3)) << 8) >> 8;
      cur->pos += 4;
      break;
    case 0xFE:
      if (!need(2)) return false;
      iv = int8_t(byte(cur->pos + 1));
      cur->pos += 2;
      break;
    default:
      // These headers carry the number themselves, as the low four bits less one: 0xF1 is 0 and
      // 0xFD is 12. No payload follows, so the cursor moves by one.
      if (h >= 0xF1 && h <= 0xFD) {
        iv = (h & 0x0F) - 1;
        cur->pos += 1;
        break;
      }
      if ((h & 0xC0) == 0x00) {
        // Top bits 00: the other six bits are the string length, at most 63.
        slen = h & 0x3F;
        hdr = 1;
      } else if ((h & 0xC0) == 0x40) {
        if (!need(2)) return false;
        // Top bits 01: a 14-bit length, high byte first, unlike the integers above. 0x41 0x2C
        // gives 1 * 256 + 44 = 300.
        slen = size_t(h & 0x3F) << 8 | byte(cur->pos + 1);
        hdr = 2;
      } else if (h == 0x80) {
        if (!need(5)) return false;
        // The header byte 0x80 itself holds no length bits; the four bytes after it do, again high
        // byte first.
        slen = size_t(byte(cur->pos + 1)) << 24 | size_t(byte(cur->pos + 2)) << 16 |
               size_t(byte(cur->pos + 3)) << 8 | byte(cur->pos + 4);
        hdr = 5;
      } else {
        *err = "ERR rdb: unknown ziplist header byte: " + std::to_string(h);
        return false;
      }
      // Header and payload are checked together before the copy, because substr would quietly
      // return a shorter string at the end of the blob.
      if (!need(hdr + slen)) return false;
      out->assign(b.substr(cur->pos + hdr, slen));
      cur->pos += hdr + slen;
      return true;
  }
  *out = std::to_string(iv);
  return true;
}

// Loading.

namespace {

bool loadBlob(rio& r, std::string* blob) { return rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, blob); }

// Callers set pairs for sorted sets and hashes, whose entries come in twos. The error is set here,
// so a caller may return null at once.
bool validZiplist(rio& r, std::string_view blob, bool pairs) {
  std::string why;
  if (ziplist::ValidateZiplistBytes(blob, pairs, &why)) return true;
  r.err = util::MakeError("invalid ziplist: " + why);
  return false;
}

// Every entry of a validated ziplist in order, integers as decimal text.
template <class Fn>
bool forEachZiplistEntry(std::string_view blob, Fn&& fn) {
  // Expects a blob that has passed validZiplist, since Next follows the lengths stored in it. A
  // number is passed to fn as a view of buf, which the next number overwrites, so a callback that
  // keeps an entry must copy it. A false from fn ends the walk and becomes the result.
  ziplist::ZipList zl = ziplist::NewZipListBytes(blob);
  char buf[kLongStrSize];
  for (int32_t p = zl.Index(0); p != -1; p = zl.Next(p)) {
    ziplist::ZlRef v = zl.GetRef(p);
    std::string_view s = v.sval;
    if (v.isInt) {
      int n = std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v.lval));
      s = std::string_view(buf, size_t(n));
    }
    if (!fn(s)) return false;
  }
  return true;
}

// A score text of a ziplist sorted set: a finite or infinite number.
bool readScore(std::string_view s, double* out) {
  // strtod needs a terminated string, hence the copy below, and the size limit bounds it.
  if (s.empty() || s.size() > 300) return false;
  std::string t(s);
  char* end = nullptr;
  *out = std::strtod(t.c_str(), &end);
  // The whole text must be used up: "1.5x" fails, and so does a text with a zero byte inside,
  // where strtod stops early. NaN is refused because it has no place in a score order.
  return end == t.c_str() + t.size() && !std::isnan(*out);
}

bool emptyCollection(const DataEntry* o) {
  // Types not listed count as not empty.
  switch (o->Type) {
    case OBJ_LIST:
      return listTypeLength(o) == 0;
    case OBJ_SET:
      return setTypeSize(o) == 0;
    case OBJ_ZSET:
      return zsetLength(o) == 0;
    case OBJ_HASH:
      return hashTypeLength(o) == 0;
  }
  return false;
}

DataEntry* loadLinkedList(rio& r) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return nullptr;
  EntryPtr o(createLinkedListObject());
  std::string ele;
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &ele)) return drop(r, "list element");
    listTypePush(o.get(), ele, LIST_TAIL);
  }
  return o.release();
}

DataEntry* loadSet(rio& r) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return nullptr;
  EntryPtr o;
  // The stored count picks the first encoding. A set too large for an intset starts as a dict,
  // which spares a conversion halfway through.
  if (n > uint64_t(set_max_intset_entries)) {
    o.reset(createSetObject());
    if (n > 4) static_cast<dict::Dict*>(o->Value())->Expand(presize(n));
  } else {
    o.reset(createIntsetObject());
  }
  std::string m;
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &m)) return drop(r, "set member");
    if (o->Encoding == OBJ_ENCODING_INTSET) {
      int64_t v;
      // The first member that is not an integer turns the set into a dict and then falls through
      // to setTypeAdd. With 1, 2 and abc, the numbers enter the intset and abc triggers the
      // change; later members skip this branch.
      if (util::String2ll(m, &v)) {
        if (!static_cast<intset::IntSet*>(o->Value())->Add(v)) return drop(r, "duplicate set member");
        continue;
      }
      setTypeConvert(o.get(), OBJ_ENCODING_HT);
      if (n > 4) static_cast<dict::Dict*>(o->Value())->Expand(presize(n));
    }
    setTypeAdd(o.get(), m);  // a repeated member is ignored
  }
  return o.release();
}

DataEntry* loadZset(rio& r, int type) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return nullptr;
  EntryPtr o(createZsetObject());
  if (n > 4) ZsetOf(o.get())->dict.Expand(presize(n));
  std::string m;
  for (uint64_t i = 0; i < n; i++) {
    double score;
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &m)) return drop(r, "sorted set member");
    // The two score formats report success differently: the binary reader returns true, the text
    // reader 0.
    bool ok = type == RDB_TYPE_ZSET_2 ? rdbLoadBinaryDoubleValue(r, &score) : rdbLoadDoubleValue(r, &score) == 0;
    if (!ok || std::isnan(score)) return drop(r, "sorted set score");
    // zsetAdd uses flags both ways: ZADD_NX goes in and ZADD_ADDED comes back for a new member. It
    // must therefore be set afresh for each member, and a missing ZADD_ADDED reveals a duplicate.
    int flags = ZADD_NX;
    if (!zsetAdd(o.get(), m, &flags, nullptr, score) || !(flags & ZADD_ADDED))
      return drop(r, "duplicate sorted set member");
  }
  return o.release();
}

DataEntry* loadHash(rio& r) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return nullptr;
  EntryPtr o(createHashObject());
  // A hash with too many pairs for a ziplist becomes a dict before the first pair is read.
  if (n > hash_max_ziplist_entries) {
    hashTypeConvert(o.get(), OBJ_ENCODING_HT);
    if (n > 4) static_cast<dict::Dict*>(o->Value())->Expand(presize(n));
  }
  std::string f, v;
  for (uint64_t i = 0; i < n; i++) {
    if (!rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &f) || !rdbGenericLoadStringObject(r, RDB_LOAD_PLAIN, &v))
      return drop(r, "hash pair");
    if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
      auto* zl = static_cast<ziplist::ZipList*>(o->Value());
      // The skip of 1 steps over values, so only fields are compared. After the pair a, b, a new
      // field b is not taken for a duplicate.
      if (zl->Find(f, 1) != -1) {
        log::Errorf("Duplicate hash fields detected");
        return drop(r, "duplicate hash field");
      }
      // Both strings must fit the limit and the ziplist must have room, or the hash is converted
      // and this same pair goes into the dict below.
      if (f.size() <= hash_max_ziplist_value && v.size() <= hash_max_ziplist_value &&
          zl->SafeToAdd(uint32_t(f.size() + v.size()))) {
        zl->Push(f, ziplist::ZIPLIST_TAIL);
        zl->Push(v, ziplist::ZIPLIST_TAIL);
        continue;
      }
      // Conversion replaces the entry's value, so zl must not be used past this point; that is
      // also why it is fetched anew for each pair.
      hashTypeConvert(o.get(), OBJ_ENCODING_HT);
      uint64_t left = n - i;
      if (left > 4) static_cast<dict::Dict*>(o->Value())->Expand(presize(left));
    }
    if (hashTypeExists(o.get(), f)) {
      log::Errorf("Duplicate keys detected");
      return drop(r, "duplicate hash field");
    }
    hashTypeSet(o.get(), f, v);
  }
  return o.release();
}

// Rebuilds the zipmap as a ziplist pair by pair, and moves to a dict at the end if the limits are
// exceeded.
DataEntry* loadZipmapHash(rio& r) {
  std::string blob;
  if (!loadBlob(r, &blob)) return nullptr;
  if (blob.empty()) return drop(r, "empty zipmap");
  std::string why;
  const auto* zm = reinterpret_cast<const uint8_t*>(blob.data());
  if (!zipmap::ZipMapValidate(zm, blob.size(), &why)) return drop(r, "invalid zipmap");
  auto* zl = new ziplist::ZipList(ziplist::NewZipList());
  EntryPtr o(NewDataEntry(OBJ_HASH, OBJ_ENCODING_ZIPLIST, zl));
  // Holds views into blob, so blob must stay unchanged for as long as the set is in use.
  std::unordered_set<std::string_view> seen;
  size_t maxlen = 0;
  std::string_view f, v;
  for (const uint8_t* p = zipmap::ZipMapRewind(zm); (p = zipmap::ZipMapNext(p, &f, &v)) != nullptr;) {
    if (!seen.insert(f).second) return drop(r, "duplicate hash field");
    // Room is checked before either push, so a field never goes in without its value.
    if (!zl->SafeToAdd(uint32_t(f.size() + v.size()))) {
      log::Errorf("Hash zipmap too big (%d)", int(f.size()));
      return drop(r, "zipmap too big");
    }
    zl->Push(f, ziplist::ZIPLIST_TAIL);
    zl->Push(v, ziplist::ZIPLIST_TAIL);
    maxlen = std::max({maxlen, f.size(), v.size()});
  }
  // Decided only after the loop, because zl points into the entry until then. One long string is
  // enough to convert, which is why maxlen covers fields and values.
  if (hashTypeLength(o.get()) > hash_max_ziplist_entries || maxlen > hash_max_ziplist_value)
    hashTypeConvert(o.get(), OBJ_ENCODING_HT);
  return o.release();
}

DataEntry* loadZiplistList(rio& r) {
  std::string blob;
  if (!loadBlob(r, &blob) || !validZiplist(r, blob, false)) return nullptr;
  // The ziplist is not kept as such; its entries are appended to a linked list in their stored
  // order.
  EntryPtr o(createLinkedListObject());
  forEachZiplistEntry(blob, [&](std::string_view s) {
    listTypePush(o.get(), s, LIST_TAIL);
    return true;
  });
  return o.release();
}

DataEntry* loadIntset(rio& r) {
  std::string blob;
  if (!loadBlob(r, &blob)) return nullptr;
  std::string why;
  if (!intset::ValidateIntSetBytes(blob, &why)) return drop(r, "invalid intset");
  std::optional<intset::IntSet> is = intset::NewInsetBytes(blob);
  if (!is) return drop(r, "invalid intset");
  EntryPtr o(NewDataEntry(OBJ_SET, OBJ_ENCODING_INTSET, new intset::IntSet(std::move(*is))));
  // The blob may hold more members than an intset is allowed under the current limit, so the
  // encoding is settled after loading.
  if (setTypeSize(o.get()) > uint64_t(set_max_intset_entries)) setTypeConvert(o.get(), OBJ_ENCODING_HT);
  return o.release();
}

DataEntry* loadZiplistZset(rio& r) {
  std::string blob;
  if (!loadBlob(r, &blob) || !validZiplist(r, blob, true)) return nullptr;
  EntryPtr o(createZsetObject());
  std::string member;
  bool isMember = true, ok = true;
  forEachZiplistEntry(blob, [&](std::string_view s) {
    if (isMember) {
      // Copied, because the view may point at the number buffer that the score, the next entry,
      // can overwrite.
      member.assign(s);
      isMember = false;
      return true;
    }
    isMember = true;
    double score;
    int flags = ZADD_NX;
    // Returning ok ends the walk at the first bad score or repeated member. The flag lives outside
    // the lambda so that the failure can be reported after it.
    ok = readScore(s, &score) && zsetAdd(o.get(), member, &flags, nullptr, score) && (flags & ZADD_ADDED);
    return ok;
  });
  if (!ok) return drop(r, "bad ziplist sorted set");
  return o.release();
}

DataEntry* loadZiplistHash(rio& r) {
  std::string blob;
  if (!loadBlob(r, &blob) || !validZiplist(r, blob, true)) return nullptr;
  std::unordered_set<std::string> fields;
  bool isField = true;
  bool ok = forEachZiplistEntry(blob, [&](std::string_view s) {
    // Only every other entry is a field, and values may repeat freely. Fields are stored as
    // strings, not views, because numbers share one buffer during the walk.
    bool dup = isField && !fields.insert(std::string(s)).second;
    isField = !isField;
    return !dup;
  });
  if (!ok) return drop(r, "duplicate hash field");
  // The blob becomes the hash's ziplist as it stands, so repeated fields had to be ruled out
  // beforehand; nothing looks at them here.
  EntryPtr o(NewDataEntry(OBJ_HASH, OBJ_ENCODING_ZIPLIST, new ziplist::ZipList(ziplist::NewZipListBytes(blob))));
  if (hashTypeLength(o.get()) > hash_max_ziplist_entries) hashTypeConvert(o.get(), OBJ_ENCODING_HT);
  return o.release();
}

DataEntry* loadQuicklist(rio& r) {
  uint64_t n;
  if (!rdbLoadCount(r, &n)) return nullptr;
  EntryPtr o(createQuicklistObject());
  std::string blob, ele, why;
  for (uint64_t i = 0; i < n; i++) {
    // When validZiplist fails, its more exact error stays, since drop does not replace one.
    if (!loadBlob(r, &blob) || !validZiplist(r, blob, false)) return drop(r, "list node");
    uint32_t count;
    if (!readZiplistLength(blob, &count)) return drop(r, "list node");
    ZiplistCursor cur{blob};
    while (cur.pos < blob.size() && uint8_t(blob[cur.pos]) != ziplist::ZIP_END) {
      if (!readZiplistEntry(&cur, &ele, &why)) return drop(r, "list node entry");
      // Entries are appended one by one instead of keeping the stored ziplist as a node, so node
      // boundaries follow from the pushes and not from the snapshot.
      listTypePush(o.get(), ele, LIST_TAIL);
    }
  }
  return o.release();
}

}  // namespace

int rdbLoadObjectType(rio& r) {
  uint8_t t;
  if (!rdbLoadType(r, &t)) return -1;
  // Code 8 and those above 15 are refused in the same way as a failed read. Passing here does not
  // promise a loader: rdbLoadObject still turns down codes it has no case for.
  if (t <= 7 || (t >= 9 && t <= 15)) return t;
  return -1;
}

DataEntry* rdbLoadObject(rio& r, int type) {
  DataEntry* o = nullptr;
  // Strings and streams return straight from their case, since both may be empty. The other
  // loaders leave their result in o for the check after the switch.
  switch (type) {
    case RDB_TYPE_STRING:
      return rdbLoadStringObject(r);
    case RDB_TYPE_LIST:
      o = loadLinkedList(r);
      break;
    case RDB_TYPE_SET:
      o = loadSet(r);
      break;
    case RDB_TYPE_ZSET:
    case RDB_TYPE_ZSET_2:
      o = loadZset(r, type);
      break;
    case RDB_TYPE_HASH:
      o = loadHash(r);
      break;
    case RDB_TYPE_HASH_ZIPMAP:
      o = loadZipmapHash(r);
      break;
    case RDB_TYPE_LIST_ZIPLIST:
      o = loadZiplistList(r);
      break;
    case RDB_TYPE_SET_INTSET:
      o = loadIntset(r);
      break;
    case RDB_TYPE_ZSET_ZIPLIST:
      o = loadZiplistZset(r);
      break;
    case RDB_TYPE_HASH_ZIPLIST:
      o = loadZiplistHash(r);
      break;
    case RDB_TYPE_LIST_QUICKLIST:
      o = loadQuicklist(r);
      break;
    case RDB_TYPE_STREAM_LISTPACKS:
      return rdbGenericStreamObject(r);
    default:
      log::Errorf("Unknown RDB encoding type %d", type);
      if (r.err.ok()) r.err = util::MakeError("unknown type");
      return nullptr;
  }
  // No collection key exists empty in the keyspace.
  if (o && emptyCollection(o)) {
    // The loader has already released its EntryPtr, so the entry is freed by hand before the error
    // is reported.
    FreeDataEntry(o);
    return drop(r, "empty collection");
  }
  return o;
}

}  // namespace velk::engine

// Bus body encoding. Integers: below 128 one byte; else 256 - n and the n
// significant bytes, most significant first. Signed values are zig-zagged.
// Records send each non-zero field as its number's delta and its value,
// then 00.
#include "engine/cluster/codec.h"

#include <cstring>
#include <map>

#include "log/log.h"

namespace velk::engine {

// Writes v in the body's unsigned form. 127 is the single byte 7F, 128 becomes FF 80 and 256
// becomes FE 01 00. A 64-bit value needs at most eight bytes, so the lead byte runs from F8 to FF
// and can't be taken for a one-byte value.
void PutUvarint(std::string* out, uint64_t v) {
  if (v < 128) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char tmp[8];
  int n = 0;
  while (v != 0) {
    // Bytes are gathered lowest first and sent in reverse below, which drops leading zero bytes
    // without having to count them beforehand.
    tmp[n++] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out->push_back(static_cast<char>(256 - n));
  while (n > 0) out->push_back(tmp[--n]);
}

void PutSvarint(std::string* out, int64_t v) {
  // The sign goes into the lowest bit, so small magnitudes of either sign stay short: 2 becomes 4,
  // -1 becomes 1 and -2 becomes 3. Adding 1 before negating keeps INT64_MIN from overflowing.
  uint64_t u = v < 0 ? (static_cast<uint64_t>(-(v + 1)) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUvarint(out, u);
}

namespace {

// Built-in wire type ids.
constexpr int64_t kInt = 2, kUint = 3, kBytes = 5, kText = 6;
// The bus's own type ids.
constexpr int64_t kMsg = 65, kSlots = 66, kMflags = 67, kGossip = 68, kGossipList = 69,
                  kPublish = 70, kUpdate = 71, kFail = 72, kFailover = 73;
// Bounds the recursion of record() and skip(), since a body's own type definitions may refer to
// themselves and nest as deep as the data allows.
constexpr int kMaxDepth = 16;
// A body carries nine definitions and at most 21 fields in a record; the
// decoder allows room to grow but keeps what a body may make it hold
// small whatever the body's length.
constexpr size_t kMaxDefinitions = 64;
constexpr uint64_t kMaxRecordFields = 256;

// Writes one record: the field delta before each value, 00 at the end.
struct RecordWriter {
  std::string* out;
  // Starts at -1 so that field 0 is sent as delta 1. Fields must be written in strictly rising
  // order: a delta of 0 would read as the end of the record, and a negative one would wrap to a
  // huge number. Fields 0 and 5 go out as deltas 1 and 5.
  int last = -1;
  void Field(int n) {
    PutUvarint(out, static_cast<uint64_t>(n - last));
    last = n;
  }
  void End() { out->push_back(0); }
  // A zero is left out altogether; the receiver gets it back because decoding starts from a
  // default-constructed message.
  void Uint(int n, uint64_t v) {
    if (v == 0) return;
    Field(n);
    PutUvarint(out, v);
  }
  void Int(int n, int64_t v) {
    if (v == 0) return;
    Field(n);
    PutSvarint(out, v);
  }
  void Text(int n, std::string_view s) {
    if (s.empty()) return;
    Field(n);
    PutUvarint(out, s.size());
    out->append(s);
  }
  // Unlike the other writers this one sends the field even if all its bytes are zero. Each element
  // is an integer of its own, so 5 takes one byte but 200 takes two, FF C8, and an array can reach
  // twice its length on the wire.
  void Array(int n, const uint8_t* p, size_t len) {
    Field(n);
    PutUvarint(out, len);
    for (size_t i = 0; i < len; i++) PutUvarint(out, p[i]);
  }
};

// Definitions.

struct DefField {
  const char* name;
  int64_t id;
};

// Writes the name and id that every kind of definition begins with, as a nested record under the
// given field of w. It ends the nested record but leaves w open for the caller's further fields.
void putCommon(RecordWriter& w, int field, std::string_view name, int64_t id) {
  w.Field(field);
  RecordWriter c{w.out};
  c.Text(0, name);
  c.Field(1);
  PutSvarint(c.out, id);
  c.End();
}

// Frames one message as length, type id, payload. The length covers the id as well, so the body is
// built first to learn its size.
void putMessage(std::string* out, int64_t typeId, const std::string& payload) {
  std::string body;
  PutSvarint(&body, typeId);
  body += payload;
  PutUvarint(out, body.size());
  *out += body;
}

// Defines a record type. A field's position in the list is its number on the wire, so the list
// must keep the same order as the numbers used when the value is written.
void putRecordDef(std::string* out, int64_t id, std::string_view name,
                  std::initializer_list<DefField> fields) {
  std::string p;
  RecordWriter wire{&p};
  // The outer record has one field whose number tells the kind of definition: 0 for an array, 1
  // for a list, 2 for a record. readDefinition() picks the kind from it.
  wire.Field(2);
  RecordWriter st{&p};
  putCommon(st, 0, name, id);
  st.Field(1);
  PutUvarint(&p, fields.size());
  for (const DefField& f : fields) {
    RecordWriter fw{&p};
    fw.Text(0, f.name);
    fw.Field(1);
    PutSvarint(&p, f.id);
    fw.End();
  }
  st.End();
  wire.End();
  // A negative id marks a definition and a positive one a value, which is how body() tells them
  // apart. Type 65 is announced as -65.
  putMessage(out, -id, p);
}

// Defines a fixed-length array. The length is part of the type, and the receiver compares it both
// with its own array size and with the count sent in front of the elements.
void putArrayDef(std::string* out, int64_t id, std::string_view name, int64_t elem, int64_t len) {
  std::string p;
  RecordWriter wire{&p};
  wire.Field(0);
  RecordWriter ar{&p};
  putCommon(ar, 0, name, id);
  ar.Field(1);
  PutSvarint(&p, elem);
  ar.Field(2);
  PutSvarint(&p, len);
  ar.End();
  wire.End();
  putMessage(out, -id, p);
}

void putListDef(std::string* out, int64_t id, std::string_view name, int64_t elem) {
  std::string p;
  RecordWriter wire{&p};
  wire.Field(1);
  RecordWriter sl{&p};
  putCommon(sl, 0, name, id);
  sl.Field(1);
  PutSvarint(&p, elem);
  sl.End();
  wire.End();
  putMessage(out, -id, p);
}

// Builds the definitions for every type the bus message uses. A field may name an id that is
// defined further down, as clusterMsg does with its nested records, because ids are looked up only
// once the value is read.
std::string buildDefinitions() {
  std::string d;
  // These entries are fields 0 to 20, matching the numbers in putValue(). The names matter too:
  // the decoder pairs fields by name, so renaming one here without changing kMsgFields makes the
  // receiver skip it.
  putRecordDef(&d, kMsg, "clusterMsg",
               {{"Ver", kUint},          {"Port", kUint},          {"Pport", kUint},
                {"CPort", kUint},        {"Flags", kUint},         {"MsgType", kUint},
                {"Count", kUint},        {"CurrentEpoch", kUint},  {"ConfigEpoch", kUint},
                {"Offset", kUint},       {"Sender", kText},        {"Slaveof", kText},
                {"MyIp", kText},         {"MySlots", kSlots},      {"Mflags", kMflags},
                {"State", kUint},        {"MsgDataGossip", kGossipList},
                {"MsgDataPublish", kPublish}, {"MsgDataUpdate", kUpdate},
                {"MsgDataFail", kFail},  {"MsgDataFailover", kFailover}});
  putArrayDef(&d, kSlots, "[2048]uint8", kUint, CLUSTER_SLOT_BYTES);
  putArrayDef(&d, kMflags, "[3]uint8", kUint, 3);
  putListDef(&d, kGossipList, "[]*engine.clusterMsgDataGossip", kGossip);
  putRecordDef(&d, kGossip, "",
               {{"NodeName", kText}, {"PingSent", kUint}, {"PongReceived", kUint},
                {"Ip", kText}, {"Port", kUint}, {"Pport", kUint}, {"CPort", kUint},
                {"Flags", kUint}, {"Notused1", kUint}});
  putRecordDef(&d, kPublish, "clusterMsgDataPublish",
               {{"ChannelLen", kUint}, {"MessageLen", kUint}, {"BulkData", kBytes}});
  putRecordDef(&d, kUpdate, "clusterMsgDataUpdate",
               {{"ConfigEpoch", kUint}, {"NodeName", kText}, {"Slots", kSlots}});
  putRecordDef(&d, kFail, "clusterMsgDataFail", {{"NodeName", kText}});
  putRecordDef(&d, kFailover, "clusterFailoverRecordMsg",
               {{"BeginTime", kInt}, {"EndTime", kInt}, {"FaultIp", kText},
                {"FaultPort", kInt}, {"Name", kText}});
  return d;
}

// Values.

void putGossip(std::string* out, const clusterMsgDataGossip& g) {
  RecordWriter w{out};
  w.Text(0, g.NodeName);
  w.Uint(1, g.PingSent);
  w.Uint(2, g.PongReceived);
  w.Text(3, g.Ip);
  w.Uint(4, g.Port);
  w.Uint(5, g.Pport);
  w.Uint(6, g.CPort);
  w.Uint(7, g.Flags);
  w.Uint(8, g.Notused1);
  w.End();
}

// Writes the message value without its type id or length, which EncodeClusterMsg() adds. Field
// numbers must rise and agree with the clusterMsg definition.
void putValue(std::string* out, const clusterMsg& m) {
  RecordWriter w{out};
  w.Uint(0, m.Ver);
  w.Uint(1, m.Port);
  w.Uint(2, m.Pport);
  w.Uint(3, m.CPort);
  w.Uint(4, m.Flags);
  w.Uint(5, m.MsgType);
  w.Uint(6, m.Count);
  w.Uint(7, m.CurrentEpoch);
  w.Uint(8, m.ConfigEpoch);
  w.Uint(9, m.Offset);
  w.Text(10, m.Sender);
  w.Text(11, m.Slaveof);
  w.Text(12, m.MyIp);
  w.Array(13, m.MySlots.data(), m.MySlots.size());
  w.Array(14, m.Mflags.data(), m.Mflags.size());
  w.Uint(15, m.State);
  if (!m.MsgDataGossip.empty()) {
    w.Field(16);
    PutUvarint(out, m.MsgDataGossip.size());
    for (const auto& g : m.MsgDataGossip) putGossip(out, g);
  }
  // An optional part that is present is sent even if all its fields are zero, as its field number
  // and a lone 00, so the receiver can tell an empty part from an absent one.
  if (m.MsgDataPublish) {
    w.Field(17);
    RecordWriter p{out};
    p.Uint(0, m.MsgDataPublish->ChannelLen);
    p.Uint(1, m.MsgDataPublish->MessageLen);
    // Text and byte strings look the same on the wire, length then raw bytes, so Text() serves for
    // both; only the declared type differs.
    p.Text(2, m.MsgDataPublish->BulkData);
    p.End();
  }
  if (m.MsgDataUpdate) {
    w.Field(18);
    RecordWriter u{out};
    u.Uint(0, m.MsgDataUpdate->ConfigEpoch);
    u.Text(1, m.MsgDataUpdate->NodeName);
    u.Array(2, m.MsgDataUpdate->Slots.data(), m.MsgDataUpdate->Slots.size());
    u.End();
  }
  if (m.MsgDataFail) {
    w.Field(19);
    RecordWriter f{out};
    f.Text(0, m.MsgDataFail->NodeName);
    f.End();
  }
  if (m.MsgDataFailover) {
    w.Field(20);
    RecordWriter r{out};
    r.Int(0, m.MsgDataFailover->BeginTime);
    r.Int(1, m.MsgDataFailover->EndTime);
    r.Text(2, m.MsgDataFailover->FaultIp);
    r.Int(3, m.MsgDataFailover->FaultPort);
    r.Text(4, m.MsgDataFailover->Name);
    r.End();
  }
  w.End();
}

// Decoding.

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t off = 0;
  std::string* err;

  bool Fail(const std::string& why) {
    // Keeps the first reason only, so the innermost cause survives while callers return false up
    // the stack. err must therefore be empty when decoding starts.
    if (err->empty()) *err = why;
    return false;
  }
  size_t Left() const { return n - off; }
  bool Uint(uint64_t* v) {
    if (off >= n) return Fail("unexpected end of data");
    uint8_t b = p[off++];
    if (b < 128) {
      *v = b;
      return true;
    }
    // Undoes the lead byte: FE gives 2 bytes to follow. Lead bytes from 80 to F7 would ask for
    // more than eight, which can't fit in 64 bits, and are refused.
    size_t cnt = 256 - b;
    if (cnt > 8) return Fail("invalid unsigned integer");
    if (Left() < cnt) return Fail("unexpected end of data");
    uint64_t x = 0;
    for (size_t i = 0; i < cnt; i++) x = (x << 8) | p[off++];
    *v = x;
    return true;
  }
  bool Int(int64_t* v) {
    uint64_t u;
    if (!Uint(&u)) return false;
    *v = (u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
    return true;
  }
  // Returns a view into the body without copying, so callers that keep the text must copy it. The
  // length is compared with what is left before it is added to off, so a huge length can't
  // overflow the sum.
  bool Bytes(std::string_view* s) {
    uint64_t len;
    if (!Uint(&len)) return false;
    if (len > Left()) return Fail("string length exceeds the data");
    *s = std::string_view(reinterpret_cast<const char*>(p + off), len);
    off += len;
    return true;
  }
};

enum class WireKind { Array, List, Record };

struct WireField {
  std::string name;
  int64_t type = 0;
};

// A type as the sender defined it. elem is used for arrays and lists, len for arrays only and
// fields for records only.
struct WireType {
  WireKind kind = WireKind::Record;
  int64_t elem = 0;
  int64_t len = 0;
  std::vector<WireField> fields;
};

// The receiver's side: what each field of our records accepts.
enum class RKind { Uint, Int, Text, Bytes, ByteArray, List, Record };

struct RecordShape;

// Describes one field of our own structs. Only the function pointers that suit its kind are set,
// and each casts its void* back to a fixed struct type, so a shape must be used only with an
// object of the type it was built for.
struct FieldShape {
  const char* name;
  RKind kind;
  uint64_t max = 0;        // Uint: largest value; ByteArray: length; List: most elements
  const RecordShape* sub = nullptr;
  void (*setUint)(void*, uint64_t) = nullptr;
  void (*setInt)(void*, int64_t) = nullptr;
  std::string* (*str)(void*) = nullptr;
  uint8_t* (*arr)(void*) = nullptr;
  void* (*child)(void*) = nullptr;  // emplaces a nested record or list element
};

struct RecordShape {
  const FieldShape* fields;
  size_t count;
  // The fewest body bytes a record worth keeping takes: a list may declare
  // no more elements than its remaining bytes hold at this size.
  size_t minWire = 1;
};

// A gossip entry names its node in 40 bytes: field number, length, the
// name and the record's end.
constexpr size_t kMinGossipWire = 1 + 1 + 40 + 1;
// A field definition carries at least its type: field number, id, end.
constexpr size_t kMinFieldDefWire = 3;

// These macros turn a member into a table entry. #F makes the member's own name the wire name, so
// renaming a struct member changes what the decoder matches.
#define U(T, F, MAX) \
  FieldShape { #F, RKind::Uint, MAX, nullptr, [](void* o, uint64_t v) { static_cast<T*>(o)->F = static_cast<decltype(T::F)>(v); } }
#define I(T, F)                                                                                      \
  FieldShape {                                                                                        \
    #F, RKind::Int, 0, nullptr, nullptr, [](void* o, int64_t v) { static_cast<T*>(o)->F = v; } \
  }
#define S(T, F, K) \
  FieldShape { #F, K, 0, nullptr, nullptr, nullptr, [](void* o) { return &static_cast<T*>(o)->F; } }
// Takes the expected length from the member's size, which byteArray() relies on to stay within the
// array as it writes.
#define A(T, F)                                                                              \
  FieldShape {                                                                                \
    #F, RKind::ByteArray, sizeof(T::F), nullptr, nullptr, nullptr, nullptr,                  \
        [](void* o) { return static_cast<T*>(o)->F.data(); }                                 \
  }

// The limits are checked before the setter narrows the value, so 70000 for a 16-bit port is
// refused, not cut down to 4464.
constexpr uint64_t k16 = 0xffff, k32 = 0xffffffff, k64 = ~uint64_t{0};

const FieldShape kGossipFields[] = {
    S(clusterMsgDataGossip, NodeName, RKind::Text), U(clusterMsgDataGossip, PingSent, k32),
    U(clusterMsgDataGossip, PongReceived, k32),     S(clusterMsgDataGossip, Ip, RKind::Text),
    U(clusterMsgDataGossip, Port, k16),             U(clusterMsgDataGossip, Pport, k16),
    U(clusterMsgDataGossip, CPort, k16),            U(clusterMsgDataGossip, Flags, k16),
    U(clusterMsgDataGossip, Notused1, k32)};
const RecordShape kGossipShape{kGossipFields, std::size(kGossipFields), kMinGossipWire};

const FieldShape kPublishFields[] = {U(clusterMsgDataPublish, ChannelLen, k32),
                                    U(clusterMsgDataPublish, MessageLen, k32),
                                    S(clusterMsgDataPublish, BulkData, RKind::Bytes)};
const RecordShape kPublishShape{kPublishFields, std::size(kPublishFields)};

const FieldShape kUpdateFields[] = {U(clusterMsgDataUpdate, ConfigEpoch, k64),
                                   S(clusterMsgDataUpdate, NodeName, RKind::Text),
                                   A(clusterMsgDataUpdate, Slots)};
const RecordShape kUpdateShape{kUpdateFields, std::size(kUpdateFields)};

const FieldShape kFailFields[] = {S(clusterMsgDataFail, NodeName, RKind::Text)};
const RecordShape kFailShape{kFailFields, std::size(kFailFields)};

const FieldShape kFailoverFields[] = {
    I(clusterFailoverRecordMsg, BeginTime), I(clusterFailoverRecordMsg, EndTime),
    S(clusterFailoverRecordMsg, FaultIp, RKind::Text), I(clusterFailoverRecordMsg, FaultPort),
    S(clusterFailoverRecordMsg, Name, RKind::Text)};
const RecordShape kFailoverShape{kFailoverFields, std::size(kFailoverFields)};

// Makes the optional part present and returns its storage for record() to fill. This happens
// before the part is read, so a failure further on leaves it present but incomplete.
template <class T, std::optional<T> clusterMsg::*M>
void* emplaceOpt(void* o) {
  return &(static_cast<clusterMsg*>(o)->*M).emplace();
}

// Adds a default entry and returns its address. list() finishes filling that entry before asking
// for the next, so nothing depends on earlier entries staying in place while the container grows.
void* appendGossip(void* o) { return &static_cast<clusterMsg*>(o)->MsgDataGossip.emplace_back(); }

// The order here is free, unlike in the definitions, because the decoder finds entries by name.
const FieldShape kMsgFields[] = {
    U(clusterMsg, Ver, k16),
    U(clusterMsg, Port, k16),
    U(clusterMsg, Pport, k16),
    U(clusterMsg, CPort, k16),
    U(clusterMsg, Flags, k16),
    U(clusterMsg, MsgType, k16),
    U(clusterMsg, Count, k16),
    U(clusterMsg, CurrentEpoch, k64),
    U(clusterMsg, ConfigEpoch, k64),
    U(clusterMsg, Offset, k64),
    S(clusterMsg, Sender, RKind::Text),
    S(clusterMsg, Slaveof, RKind::Text),
    S(clusterMsg, MyIp, RKind::Text),
    A(clusterMsg, MySlots),
    A(clusterMsg, Mflags),
    U(clusterMsg, State, 0xff),
    // No more entries than the 16-bit Count can declare.
    {"MsgDataGossip", RKind::List, k16, &kGossipShape, nullptr, nullptr, nullptr, nullptr,
     appendGossip},
    {"MsgDataPublish", RKind::Record, 0, &kPublishShape, nullptr, nullptr, nullptr, nullptr,
     emplaceOpt<clusterMsgDataPublish, &clusterMsg::MsgDataPublish>},
    {"MsgDataUpdate", RKind::Record, 0, &kUpdateShape, nullptr, nullptr, nullptr, nullptr,
     emplaceOpt<clusterMsgDataUpdate, &clusterMsg::MsgDataUpdate>},
    {"MsgDataFail", RKind::Record, 0, &kFailShape, nullptr, nullptr, nullptr, nullptr,
     emplaceOpt<clusterMsgDataFail, &clusterMsg::MsgDataFail>},
    {"MsgDataFailover", RKind::Record, 0, &kFailoverShape, nullptr, nullptr, nullptr, nullptr,
     emplaceOpt<clusterFailoverRecordMsg, &clusterMsg::MsgDataFailover>},
};
const RecordShape kMsgShape{kMsgFields, std::size(kMsgFields)};

#undef U
#undef I
#undef S
#undef A

// Decodes one body in two stages: definitions fill types, then the value is read by the sender's
// types and steered into our structs by the shapes. Fields the sender has and we don't are
// skipped; fields only we have keep their defaults.
struct Decoder {
  Reader r;
  std::map<int64_t, WireType> types;
  // Remembers, for a wire type and a shape, which of our fields each wire field feeds. The shape
  // is part of the key because one wire type may be read into different structs.
  std::map<std::pair<int64_t, const RecordShape*>, std::vector<int>> maps;

  bool fail(const std::string& why) { return r.Fail(why); }

  // Definitions.

  bool readCommon(int64_t* id, std::string* name) {
    int last = -1;
    for (;;) {
      uint64_t d;
      if (!r.Uint(&d)) return false;
      if (d == 0) return true;
      // The size of d is tested first, so the cast and the sum can't overflow. With last at -1,
      // deltas 1 and 1 give name then id, while a single 2 gives the id without a name.
      if (d > 2 || last + static_cast<int>(d) > 1) return fail("bad type definition");
      last += static_cast<int>(d);
      if (last == 0) {
        std::string_view s;
        if (!r.Bytes(&s)) return false;
        *name = s;
      } else if (!r.Int(id)) {
        return false;
      }
    }
  }

  bool readFieldList(WireType* t) {
    uint64_t cnt;
    if (!r.Uint(&cnt)) return false;
    // Checked before anything is stored, so a short body can't claim a long list: with 30 bytes
    // left at most 10 fields are accepted.
    if (cnt > r.Left() / kMinFieldDefWire) return fail("field count exceeds the data");
    if (cnt > kMaxRecordFields) return fail("too many fields in a record definition");
    for (uint64_t i = 0; i < cnt; i++) {
      WireField f;
      int last = -1;
      for (;;) {
        uint64_t d;
        if (!r.Uint(&d)) return false;
        if (d == 0) break;
        if (d > 2 || last + static_cast<int>(d) > 1) return fail("bad field definition");
        last += static_cast<int>(d);
        if (last == 0) {
          std::string_view s;
          if (!r.Bytes(&s)) return false;
          f.name = s;
        } else if (!r.Int(&f.type)) {
          return false;
        }
      }
      t->fields.push_back(std::move(f));
    }
    return true;
  }

  // One definition of kind `kind`: array (field 0), list (1), record (2).
  bool readTypeBody(int kind, WireType* t, int64_t* id) {
    std::string name;
    int last = -1;
    // Field 0 holds the name and id in all three kinds. Field 1 is the element type, or the field
    // list of a record; only an array has a field 2, its length.
    int maxField = kind == 0 ? 2 : 1;
    for (;;) {
      uint64_t d;
      if (!r.Uint(&d)) return false;
      if (d == 0) return true;
      if (d > 3 || last + static_cast<int>(d) > maxField) return fail("bad type definition");
      last += static_cast<int>(d);
      if (last == 0) {
        if (!readCommon(id, &name)) return false;
      } else if (kind == 2) {
        if (!readFieldList(t)) return false;
      } else if (last == 1) {
        if (!r.Int(&t->elem)) return false;
      } else if (!r.Int(&t->len)) {
        return false;
      }
    }
  }

  // Reads one definition and files it under the announced id, the one from the message's front.
  // The id inside must repeat it; if it is missing, id stays 0 and fails the comparison.
  bool readDefinition(int64_t announced) {
    WireType t;
    int64_t id = 0;
    int seen = -1;
    int last = -1;
    for (;;) {
      uint64_t d;
      if (!r.Uint(&d)) return false;
      if (d == 0) break;
      // Once a kind has been read only the closing 00 may follow, so one definition can't mix an
      // array and a record.
      if (seen >= 0 || d > 3 || last + static_cast<int>(d) > 2) return fail("bad type definition");
      last += static_cast<int>(d);
      seen = last;
      t.kind = last == 0 ? WireKind::Array : last == 1 ? WireKind::List : WireKind::Record;
      if (!readTypeBody(last, &t, &id)) return false;
    }
    if (seen < 0) return fail("empty type definition");
    // Ids under 64 are kept for built-in types, so a body can't redefine what the scalar ids mean.
    if (announced < 64) return fail("type id " + std::to_string(announced) + " is reserved");
    if (id != announced) return fail("type definition id mismatch");
    if (types.count(announced)) return fail("type id " + std::to_string(announced) + " defined twice");
    if (types.size() >= kMaxDefinitions) return fail("too many type definitions");
    // Refusing negative lengths here is what lets skip() and byteArray() cast len to unsigned
    // later.
    if (t.kind == WireKind::Array && (t.len < 0 || t.len > (1 << 20)))
      return fail("bad array length");
    types.emplace(announced, std::move(t));
    return true;
  }

  // Values.

  const WireType* lookup(int64_t id) {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }

  bool isScalar(int64_t id) { return id == kInt || id == kUint || id == kBytes || id == kText; }

  // Reads past a value of any type without storing it. The encoding doesn't state a value's size,
  // so nested types have to be walked through element by element.
  bool skip(int64_t type, int depth) {
    if (depth > kMaxDepth) return fail("values nested too deeply");
    uint64_t u;
    std::string_view s;
    // Signed and unsigned integers take up the same bytes, so there's no need to undo the zig-zag
    // for a value that is dropped.
    if (type == kInt || type == kUint) return r.Uint(&u);
    if (type == kBytes || type == kText) return r.Bytes(&s);
    const WireType* t = lookup(type);
    if (!t) return fail("unknown type id " + std::to_string(type));
    if (t->kind == WireKind::Record) return skipRecord(*t, depth);
    uint64_t cnt;
    if (!r.Uint(&cnt)) return false;
    if (t->kind == WireKind::Array && cnt != static_cast<uint64_t>(t->len))
      return fail("array length mismatch");
    // Every element takes at least one byte, even an empty record with its 00, so a count above
    // the bytes left can't be genuine.
    if (cnt > r.Left()) return fail("element count exceeds the data");
    for (uint64_t i = 0; i < cnt; i++)
      if (!skip(t->elem, depth + 1)) return false;
    return true;
  }

  bool skipRecord(const WireType& t, int depth) {
    int64_t field = -1;
    for (;;) {
      uint64_t d;
      if (!r.Uint(&d)) return false;
      if (d == 0) return true;
      if (d > t.fields.size() || field + static_cast<int64_t>(d) >= static_cast<int64_t>(t.fields.size()))
        return fail("field number out of range");
      field += static_cast<int64_t>(d);
      if (!skip(t.fields[field].type, depth + 1)) return false;
    }
  }

  // Pairs the sender's fields with ours by name and gives -1 to those we don't know. The returned
  // pointer stays good while nested records add more entries, because std::map doesn't move its
  // elements.
  const std::vector<int>* fieldMap(int64_t wireId, const WireType& t, const RecordShape* shape) {
    auto key = std::make_pair(wireId, shape);
    auto it = maps.find(key);
    if (it != maps.end()) return &it->second;
    std::vector<int> m(t.fields.size(), -1);
    bool any = false;
    for (size_t i = 0; i < t.fields.size(); i++) {
      for (size_t j = 0; j < shape->count; j++) {
        if (t.fields[i].name == shape->fields[j].name) {
          m[i] = static_cast<int>(j);
          any = true;
          break;
        }
      }
    }
    // Without this a wholly unrelated record would be skipped field by field and pass as a message
    // of defaults.
    if (!any) {
      fail("record type has no field in common with the receiver");
      return nullptr;
    }
    return &maps.emplace(key, std::move(m)).first->second;
  }

  // Reads a record of the sender's type into obj, which must be the struct that shape describes.
  // Fields that don't arrive are left as they are.
  bool record(int64_t wireId, const RecordShape* shape, void* obj, int depth) {
    if (depth > kMaxDepth) return fail("values nested too deeply");
    const WireType* t = lookup(wireId);
    if (!t || t->kind != WireKind::Record) return fail("record expected");
    const std::vector<int>* m = fieldMap(wireId, *t, shape);
    if (!m) return false;
    int64_t field = -1;
    for (;;) {
      uint64_t d;
      if (!r.Uint(&d)) return false;
      if (d == 0) return true;
      // d is compared with the field count before the signed cast, so a huge delta can't turn
      // negative and slip past the second test. In a type of 21 fields, delta 3 after field 18
      // would give 21 and is refused.
      if (d > t->fields.size() ||
          field + static_cast<int64_t>(d) >= static_cast<int64_t>(t->fields.size()))
        return fail("field number out of range");
      field += static_cast<int64_t>(d);
      const WireField& wf = t->fields[field];
      int target = (*m)[field];
      bool ok = target < 0 ? skip(wf.type, depth + 1)
                           : value(wf, shape->fields[target], obj, depth + 1);
      if (!ok) return false;
    }
  }

  // Reads one field we know. Types must match exactly: a signed integer sent for an unsigned field
  // is an error, with no conversion tried.
  bool value(const WireField& wf, const FieldShape& f, void* obj, int depth) {
    std::string mismatch = "type mismatch for field " + wf.name;
    switch (f.kind) {
      case RKind::Uint: {
        if (wf.type != kUint) return fail(mismatch);
        uint64_t v;
        if (!r.Uint(&v)) return false;
        if (v > f.max) return fail("value out of range for field " + wf.name);
        f.setUint(obj, v);
        return true;
      }
      case RKind::Int: {
        if (wf.type != kInt) return fail(mismatch);
        int64_t v;
        if (!r.Int(&v)) return false;
        f.setInt(obj, v);
        return true;
      }
      case RKind::Text:
      case RKind::Bytes: {
        if (wf.type != (f.kind == RKind::Text ? kText : kBytes)) return fail(mismatch);
        std::string_view s;
        if (!r.Bytes(&s)) return false;
        f.str(obj)->assign(s);
        return true;
      }
      case RKind::ByteArray:
        return byteArray(wf, f, obj);
      case RKind::List:
        return list(wf, f, obj, depth);
      case RKind::Record: {
        // Tested before child() runs, so a scalar sent in place of a record doesn't make the
        // optional part present.
        if (isScalar(wf.type)) return fail(mismatch);
        return record(wf.type, f.sub, f.child(obj), depth);
      }
    }
    return fail(mismatch);
  }

  bool byteArray(const WireField& wf, const FieldShape& f, void* obj) {
    const WireType* t = lookup(wf.type);
    // Both the declared length and the count in front of the data must equal our array's size; the
    // loop below then writes exactly that many bytes.
    if (!t || t->kind != WireKind::Array || static_cast<uint64_t>(t->len) != f.max ||
        t->elem != kUint)
      return fail("type mismatch for field " + wf.name);
    uint64_t cnt;
    if (!r.Uint(&cnt)) return false;
    if (cnt != f.max) return fail("array length mismatch for field " + wf.name);
    uint8_t* dst = f.arr(obj);
    for (uint64_t i = 0; i < cnt; i++) {
      uint64_t v;
      if (!r.Uint(&v)) return false;
      if (v > 0xff) return fail("value out of range for field " + wf.name);
      dst[i] = static_cast<uint8_t>(v);
    }
    return true;
  }

  bool list(const WireField& wf, const FieldShape& f, void* obj, int depth) {
    const WireType* t = lookup(wf.type);
    if (!t || t->kind != WireKind::List) return fail("type mismatch for field " + wf.name);
    uint64_t cnt;
    if (!r.Uint(&cnt)) return false;
    // Limits how many entries are created by the data at hand: with 430 bytes left, 430 / 43
    // allows 10 gossip entries. Only the count is tested, not the size of each entry.
    if (cnt > r.Left() / f.sub->minWire) return fail("element count exceeds the data");
    if (f.max && cnt > f.max) return fail("element count over the limit for field " + wf.name);
    for (uint64_t i = 0; i < cnt; i++)
      if (!record(t->elem, f.sub, f.child(obj), depth + 1)) return false;
    return true;
  }

  // The whole body: definitions, then the value of our message record.
  bool body(clusterMsg* m) {
    while (r.Left() > 0) {
      uint64_t len;
      if (!r.Uint(&len)) return false;
      if (len == 0 || len > r.Left()) return fail("message length exceeds the data");
      size_t end = r.off + len;
      size_t savedN = r.n;
      // Narrowing n to this message keeps a malformed definition from reading into the next one.
      // len was checked against Left(), so end can't overflow or pass the old n.
      r.n = end;
      int64_t id;
      if (!r.Int(&id)) return false;
      if (id < 0) {
        // The negation below would overflow for this one value.
        if (id == INT64_MIN) return fail("bad type id");
        if (!readDefinition(-id)) return false;
        r.n = savedN;
        // Moves to the announced end even if the definition stopped short of it, so the next
        // message starts where the length says.
        r.off = end;
        continue;
      }
      // The first value ends the decoding, so definitions must come before it. The id may be any
      // record type the body defined; fieldMap() decides whether its fields suit a clusterMsg.
      if (!record(id, &kMsgShape, m, 0)) return false;
      return true;
    }
    return fail("no value in message");
  }
};

}  // namespace

// The definitions are the same for each message, so they are built on first use and kept. The view
// stays good until the program ends, and the static's initialization is thread-safe.
std::string_view ClusterMsgDefinitions() {
  static const std::string defs = buildDefinitions();
  return defs;
}

// Appends to out without clearing it. Definitions go before the value in every body, so a receiver
// can decode each one with no state from earlier messages.
void EncodeClusterMsg(const clusterMsg& m, std::string* out) {
  out->append(ClusterMsgDefinitions());
  std::string v;
  // Only a starting guess to save reallocations; the string still grows if set slot bits or long
  // text need more.
  v.reserve(2200 + m.MsgDataGossip.size() * 80);
  PutSvarint(&v, kMsg);
  putValue(&v, m);
  PutUvarint(out, v.size());
  out->append(v);
}

std::string clusterMsgToBytes(const clusterMsg& m) {
  std::string out;
  EncodeClusterMsg(m, &out);
  return out;
}

// Replaces *m and clears *err first, so both must be valid pointers. On false *m may be partly
// filled and shouldn't be used; *err then holds the first reason.
bool DecodeClusterMsg(std::string_view body, clusterMsg* m, std::string* err) {
  *m = clusterMsg{};
  err->clear();
  Decoder d{Reader{reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0, err}, {}, {}};
  if (d.body(m)) return true;
  if (err->empty()) *err = "malformed message";
  return false;
}

bool bytesToClusterMsg(std::string_view body, clusterMsg* m, std::string* err) {
  if (DecodeClusterMsg(body, m, err)) return true;
  log::Errorf("Bad message received from Cluster bus. %s", err->c_str());
  return false;
}

// Builds the header: four signature bytes, then len with its least significant byte first, the
// reverse of the integers inside the body. A len of 0x1234 gives 34 12 00 00.
std::array<char, CLUSTER_FRAME_HEADER_LEN> clusterBuildMessageHeader(uint32_t len) {
  std::array<char, CLUSTER_FRAME_HEADER_LEN> h{};
  std::memcpy(h.data(), CLUSTER_FRAME_SIG, 4);
  for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return h;
}

}  // namespace velk::engine

#pragma once
// Hash values and the hash commands.
//
// A hash starts as one ziplist of field, value, field, value ... and moves
// once and for all to a table of field -> value when it grows past 512
// fields or meets a field or value longer than 64 bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datastruct/dict/dict.h"
#include "datastruct/ziplist/ziplist.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;
struct DB;

inline constexpr uint64_t hash_max_ziplist_entries = 512;
inline constexpr uint64_t hash_max_ziplist_value = 64;
inline constexpr uint64_t hash_max_ziplist_bytes = 1073741824;

inline constexpr int OBJ_HASH_KEY = 1;
inline constexpr int OBJ_HASH_VALUE = 2;

inline constexpr int64_t HRANDFIELD_SUB_STRATEGY_MUL = 3;
inline constexpr int64_t HRANDFIELD_RANDOM_SAMPLE_LIMIT = 1000;

// Table type of a table-encoded hash: values are owned std::string*.
extern const dict::DictType HashValueDictType;

DataEntry* createHashObject();

// One field or value read out of a hash: bytes (valid until the hash
// changes) or a ziplist integer.
struct HashValue {
  bool found = false;
  bool isInt = false;
  std::string_view sval;
  int64_t lval = 0;
  char ibuf[kLongStrSize];
  // The bytes; an integer is written into ibuf.
  std::string_view View();
};

uint64_t hashTypeLength(const DataEntry* o);
bool hashTypeGetValue(const DataEntry* o, std::string_view field, HashValue* out);
uint64_t hashTypeGetValueLength(const DataEntry* o, std::string_view field);
bool hashTypeExists(const DataEntry* o, std::string_view field);
// 1 when the field existed (updated), 0 when added.
int hashTypeSet(DataEntry* o, std::string_view field, std::string_view value);
// 1 when removed, 0 when absent.
int hashTypeDelete(DataEntry* o, std::string_view field);
// Converts a ziplist hash before arguments first..last are written when one
// of them is too long or the ziplist would pass 1 GiB.
void hashTypeTryConversion(DataEntry* o, std::span<const std::string_view> argv, int first, int last);
void hashTypeConvert(DataEntry* o, int8_t enc);
// One random pair; val may be null.
void hashTypeRandomElement(const DataEntry* o, uint64_t size, ziplist::ZiplistEntry* key,
                           ziplist::ZiplistEntry* val);

// A walk over a hash's pairs; the hash must not change while it runs.
struct hashTypeIterator {
  const DataEntry* subject = nullptr;
  int8_t encoding = 0;
  int32_t fptr = -1;
  int32_t vptr = -1;
  dict::ConstDictIterator di;
  const dict::DictEntry* de = nullptr;
};

hashTypeIterator NewHashTypeIterator(const DataEntry* subject);
// 0, or -1 when there is no further pair.
int hashTypeNext(hashTypeIterator* hi);
// The current field (OBJ_HASH_KEY) or value (OBJ_HASH_VALUE).
void hashTypeCurrent(hashTypeIterator* hi, int what, HashValue* out);
void hashTypeReleaseIterator(hashTypeIterator* hi);

// A ZiplistEntry as bytes (an integer written into buf).
std::string_view ziplistEntryView(const ziplist::ZiplistEntry& e, char (&buf)[kLongStrSize]);

// Commands.
void execHSet(Client* c);
void execHSetNX(Client* c);
void execHGet(Client* c);
void execHMGet(Client* c);
void execHDel(Client* c);
void execHLen(Client* c);
void execHStrlen(Client* c);
void execHExists(Client* c);
void execHGetAll(Client* c);
void execHKeys(Client* c);
void execHVals(Client* c);
void execHIncrBy(Client* c);
void execHIncrByFloat(Client* c);
void execHRandField(Client* c);
void execHScan(Client* c);

struct CommandRows;
// Adds the rows of the hash commands to the table's rows.
void RegisterHashCommands(CommandRows& rows);

}  // namespace velk::engine

#pragma once
// Snapshot encoding: the primitives (type bytes, times, lengths, strings in
// integer, compressed or plain form, doubles) and the value codec of every
// type, all over a rio. The decoder trusts nothing it reads: every count,
// length and blob is checked against the input that is left and the
// layout rules of its structure before anything is built from it.
#include <cstdint>
#include <string>
#include <string_view>

#include "define/define.h"
#include "engine/persist/rio.h"
#include "util/fd.h"
#include "util/tempfile.h"

namespace velk::engine {

struct DataEntry;
struct Engine;
struct rdbSaveInfo;

inline constexpr int RDB_VERSION = 9;
// The first bytes of every snapshot, before the version's four digits.
inline constexpr std::string_view RDB_SIGNATURE = "DUDOD";

inline constexpr uint8_t RDB_6BITLEN = 0;
inline constexpr uint8_t RDB_14BITLEN = 1;
inline constexpr uint8_t RDB_32BITLEN = 0x80;
inline constexpr uint8_t RDB_64BITLEN = 0x81;
inline constexpr uint8_t RDB_ENCVAL = 3;
inline constexpr uint64_t RDB_LENERR = UINT64_MAX;

inline constexpr int RDB_ENC_INT8 = 0;
inline constexpr int RDB_ENC_INT16 = 1;
inline constexpr int RDB_ENC_INT32 = 2;
inline constexpr int RDB_ENC_LZF = 3;

inline constexpr int RDB_LOAD_NONE = 0;
inline constexpr int RDB_LOAD_ENC = 1;
inline constexpr int RDB_LOAD_PLAIN = 2;
inline constexpr int RDB_LOAD_SDS = 4;

// Writers: the bytes written, or -1 with r.err set.
int64_t rdbSaveType(rio& r, uint8_t type);
int64_t rdbWriteRaw(rio& r, const void* p, size_t len);
int64_t rdbSaveMillisecondTime(rio& r, int64_t ms);
int64_t rdbSaveLen(rio& r, uint64_t len);
int64_t rdbSaveRawString(rio& r, std::string_view s);
int64_t rdbSaveLzfBlob(rio& r, std::string_view compressed, uint64_t original);
// 0 when the string is not worth compressing (written by the caller plain).
int64_t rdbSaveLzfStringObject(rio& r, std::string_view s);
int64_t rdbSaveStringObject(rio& r, const DataEntry* e);
int64_t rdbSaveBinaryDoubleValue(rio& r, double d);

// Sums the byte counts writers return; a failure (-1) sticks.
struct RdbByteSum {
  int64_t total = 0;
  bool add(int64_t n) {
    if (n < 0) total = -1;
    else if (total >= 0) total += n;
    return total >= 0;
  }
};

// The special integer form of v into enc (at most 5 bytes); 0 when none.
int rdbEncodeInteger(int64_t v, uint8_t* enc);
// The special integer form of a canonical decimal text in the 32-bit range.
int rdbTryIntegerEncoding(std::string_view s, uint8_t* enc);

// Readers: false (or -1, RDB_LENERR) when the input cannot be read or
// fails a check; r.err carries the reason when one was given.
bool rdbLoadType(rio& r, uint8_t* type);
bool rdbLoadRaw(rio& r, void* buf, size_t len);
int64_t rdbLoadMillisecondTime(rio& r);
int64_t rdbLoadTime(rio& r);
int rdbLoadLenByRef(rio& r, bool* isencoded, uint64_t* len);
uint64_t rdbLoadLen(rio& r, bool* isencoded = nullptr);
// A count bounded by what the input can still hold (every element takes at
// least one byte); false past that, with r.err set.
bool rdbLoadCount(rio& r, uint64_t* n);
// A string in any form; integers come back as their decimal text.
bool rdbGenericLoadStringObject(rio& r, int flags, std::string* out);
bool rdbLoadBinaryDoubleValue(rio& r, double* out);
int rdbLoadDoubleValue(rio& r, double* out);
// A string value object (a HyperLogLog for a valid counter layout).
DataEntry* rdbLoadStringObject(rio& r);

// Values.
uint8_t rdbObjectTypeCode(const DataEntry* e);
int64_t rdbSaveObjectType(rio& r, const DataEntry* e);
int64_t rdbSaveObject(rio& r, const DataEntry* e);
// The type byte when it names a loadable kind (0 to 7, 9 to 15), else -1.
int rdbLoadObjectType(rio& r);
// One value body of the given type; null when it cannot be loaded.
DataEntry* rdbLoadObject(rio& r, int type);

// Streams (type 15).
int64_t rdbSaveStream(rio& r, const DataEntry* e);
DataEntry* rdbGenericStreamObject(rio& r);

// Ziplist walk of the quicklist record: the count and the entries.
struct ZiplistCursor {
  std::string_view blob;
  size_t pos = 10;
};
bool readZiplistLength(std::string_view blob, uint32_t* count);
// The next entry (integers as decimal text); false with *err at a fault.
bool readZiplistEntry(ZiplistCursor* cur, std::string* out, std::string* err);

// Whole files.

inline constexpr uint8_t RDB_OPCODE_MODULE_AUX = 247;
inline constexpr uint8_t RDB_OPCODE_IDLE = 248;
inline constexpr uint8_t RDB_OPCODE_FREQ = 249;
inline constexpr uint8_t RDB_OPCODE_AUX = 250;
inline constexpr uint8_t RDB_OPCODE_RESIZEDB = 251;
inline constexpr uint8_t RDB_OPCODE_EXPIRETIME_MS = 252;
inline constexpr uint8_t RDB_OPCODE_EXPIRETIME = 253;
inline constexpr uint8_t RDB_OPCODE_SELECTDB = 254;
inline constexpr uint8_t RDB_OPCODE_EOF = 255;
inline constexpr int RDB_EOF_MARK_SIZE = 40;

// The access stamp a key record carries, taken on the event-loop thread:
// idle seconds under an LRU policy, the frequency under an LFU one, or none.
struct RecordStamp {
  int64_t idle = -1;
  int freq = -1;
};
RecordStamp rdbRecordStamp(const Engine& e, const DataEntry* v);
// The same under a given eviction policy code.
RecordStamp rdbRecordStampFor(int64_t policy, const DataEntry* v);

// The aux facts of a snapshot, taken on the event-loop thread.
struct AuxFacts {
  int64_t ctime = 0;
  uint64_t used_mem = 0;
  bool with_repl = false;
  int repl_stream_db = -1;
  std::string repl_id;
  int64_t repl_offset = 0;
};
AuxFacts rdbTakeAuxFacts(const Engine& e, const rdbSaveInfo* rsi);

int64_t rdbSaveAuxField(rio& r, std::string_view name, std::string_view value);
int64_t rdbSaveAuxFieldStrInt(rio& r, std::string_view name, int64_t value);
int64_t rdbSaveInfoAuxFields(rio& r, const AuxFacts& aux);
// Header and aux records; installs the checksum hook when checksums are on.
int64_t rdbSaveHeader(rio& r, const AuxFacts& aux, bool checksum);
int64_t rdbSaveKeyValuePair(rio& r, std::string_view key, const DataEntry* v, int64_t expire,
                            const RecordStamp& stamp);
// The end opcode and the checksum (zeros when the hook is off).
int64_t rdbSaveTrailer(rio& r);
// The whole snapshot of the live databases (on the event-loop thread).
util::Error rdbSaveRio(rio& r, Engine& e, const rdbSaveInfo* rsi);
util::Error rdbSaveRioWithEOFMark(rio& r, Engine& e, const rdbSaveInfo* rsi);
// The foreground save through "<Dir>/temp-<pid>.rdb" and a rename.
util::Error rdbSave(Engine& e, const std::string& file, rdbSaveInfo* rsi);
std::string rdbTempFileName(int pid);
// Removes "<Dir>/temp-<pid>.rdb", ignoring errors.
void rdbRemoveTempFile(int pid);
// Removes, at start, the snapshot temporary files in `dir` ("temp-<pid>.rdb",
// "temp-<time>.<pid>.rdb") whose writer is gone, logging each; the file
// named `keep` (the configured snapshot) stays.
void rdbRemoveStaleTempFiles(const std::string& dir, std::string_view keep);
// The temporary file of a save ("<Dir>/temp-<pid>.rdb" of this process),
// open for writing; closed and removed when it goes out of scope unless
// rdbFinishFile committed it.
struct RdbTempFile {
  util::Fd fd;
  util::TempFile path;
};
// Creates it; the error (logged by the caller) when it cannot be opened.
util::Error rdbOpenTempFile(RdbTempFile* out);
// Writes out, syncs, closes and renames a finished temporary file, then
// syncs the directory; the temporary file is removed on failure.
util::Error rdbFinishFile(rio& r, RdbTempFile&& tmp, const std::string& file);
// An error when the snapshot `file` may not be written: its directory holds
// an append-only file set that another server uses.
util::Error rdbCheckDirFree(const std::string& file);

// Reads one snapshot into the databases: 0, or -1 after logging why. A
// database index out of range ends the process, unless the snapshot came
// from this replica's master.
int rdbLoadRio(rio& r, Engine& e, rdbSaveInfo* rsi, bool aof, bool fromMaster = false);
// Opens and loads a file; -1 when it cannot be opened or loaded.
int rdbLoad(Engine& e, const std::string& file, rdbSaveInfo* rsi, bool fromMaster = false);

// The DUMP payload: type byte, body, version 9 (2 bytes little-endian),
// CRC-64 of everything before it (8 bytes little-endian).
bool createDumpPayload(const DataEntry* e, std::string* out, std::string* err);
// 0 when the payload is long enough, its version at most 9 and its
// checksum right; -1 otherwise.
int verifyDumpPayload(std::string_view payload);

}  // namespace velk::engine

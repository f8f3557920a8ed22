// Snapshot codec: a value's dump payload made and decoded again, against the
// CRC-64 of the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/keyspace/entry.h"
#include "engine/persist/rdb.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/zset.h"
#include "util/crc64.h"

namespace velk::engine {
namespace {

// The caller owns the returned entry and must release it with FreeDataEntry, as the benchmarks
// here do after their loops.
DataEntry* makeList() {
  DataEntry* o = createQuicklistObject();
  for (int i = 0; i < 10000; i++) listTypePush(o, "element-" + std::to_string(i), LIST_TAIL);
  return o;
}

DataEntry* makeHash() {
  DataEntry* o = createHashObject();
  // The encoding is set while the hash is still empty, so no stored field has to be converted.
  hashTypeConvert(o, define::OBJ_ENCODING_HT);
  for (int i = 0; i < 1000; i++) hashTypeSet(o, "field-" + std::to_string(i), "value-" + std::to_string(i));
  return o;
}

DataEntry* makeZset() {
  DataEntry* o = createZsetObject();
  for (int i = 0; i < 1000; i++) {
    int flags = 0;
    // Scores grow in steps of 1.5 (0, 1.5, 3), so whole and fractional scores alternate. flags
    // starts from 0 for each add, whatever the call before wrote through the pointer.
    zsetAdd(o, "member-" + std::to_string(i), &flags, nullptr, i * 1.5);
  }
  return o;
}

void roundTrip(benchmark::State& state, DataEntry* (*make)()) {
  DataEntry* o = make();
  std::string payload, err;
  for (auto _ : state) {
    createDumpPayload(o, &payload, &err);
    // The last 10 bytes of the payload are left out of what the loader reads. The substr copy is
    // made in each round and so counts in the measured time.
    rio r = NewRioWithBuffer(payload.substr(0, payload.size() - 10));
    // The type is read before the body is loaded, because an argument is evaluated before the call
    // it belongs to.
    DataEntry* back = rdbLoadObject(r, rdbLoadObjectType(r));
    benchmark::DoNotOptimize(back);
    FreeDataEntry(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
  FreeDataEntry(o);
}

void crcOnly(benchmark::State& state, DataEntry* (*make)()) {
  DataEntry* o = make();
  std::string payload, err;
  // The payload is made once, outside the loop, so that only the checksum is timed.
  createDumpPayload(o, &payload, &err);
  for (auto _ : state) benchmark::DoNotOptimize(util::Crc64(0, payload.data(), payload.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
  FreeDataEntry(o);
}

BENCHMARK_CAPTURE(roundTrip, list10000, makeList);
BENCHMARK_CAPTURE(crcOnly, list10000, makeList);
BENCHMARK_CAPTURE(roundTrip, hash1000, makeHash);
BENCHMARK_CAPTURE(crcOnly, hash1000, makeHash);
BENCHMARK_CAPTURE(roundTrip, zset1000, makeZset);
BENCHMARK_CAPTURE(crcOnly, zset1000, makeZset);

}  // namespace
}  // namespace velk::engine

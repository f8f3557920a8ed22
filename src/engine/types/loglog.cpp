// HyperLogLog values and the PF commands.
#include "engine/types/loglog.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "datastruct/loglog/loglog.h"
#include "engine/command/memlimit.h"
#include "engine/types/string.h"
#include "engine/types/typecmd.h"
#include "util/text.h"

namespace velk::engine {

using define::NOTIFY_STRING;
using define::OBJ_ENCODING_RAW;
using define::OBJ_LOGLOG;
using loglog::HyperLogLog;
using typecmd::KeyChanged;
using typecmd::MarkKeyChanged;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;
using util::Shared;

namespace {

constexpr std::string_view kCorrupted = "-INVALIDOBJ Corrupted HLL object detected";

const HyperLogLog* HLL(const DataEntry* o) { return static_cast<const HyperLogLog*>(o->Value()); }
HyperLogLog* HLL(DataEntry* o) { return static_cast<HyperLogLog*>(o->Value()); }

// ---- value operations and the byte-form hooks ----

void freeHLL(void* v, int8_t) { delete static_cast<HyperLogLog*>(v); }

void* copyHLL(const void* v, int8_t) { return new HyperLogLog(loglog::Copy(*static_cast<const HyperLogLog*>(v))); }

uint64_t sizeHLL(const void* v, int8_t, uint64_t) {
  return sizeof(HyperLogLog) + static_cast<const HyperLogLog*>(v)->registers.capacity();
}

const ValueOps kHLLOps = {freeHLL, copyHLL, sizeHLL};

const bool kHLLRegistered = (RegisterValueOps(OBJ_LOGLOG, &kHLLOps), true);

// "[a b]": the words printed inside brackets, blank separated.
std::string bracketed(Argv words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); i++) {
    if (i) s += ' ';
    s += words[i];
  }
  return s + "]";
}

void replyRegisters(Client* c, const HyperLogLog& h) {
  AddReplyArrayLen(c, loglog::HLL_REGISTERS);
  for (int i = 0; i < loglog::HLL_REGISTERS; i++) AddReplyLongLong(c, h.DenseGet(i));
}

// Converts to dense for PFDEBUG; false after the corruption reply.
bool debugToDense(Client* c, HyperLogLog* h, bool* converted) {
  *converted = false;
  if (h->encoding != loglog::HLL_SPARSE) return true;
  if (!h->Sparse2dense().ok()) {
    AddReplyError(c, kCorrupted);
    return false;
  }
  *converted = true;
  MarkKeyChanged(c, c->argv[2]);
  CountChanges(c, 1);
  return true;
}

}  // namespace

void* hllFromBytes(std::string_view bytes) {
  if (!loglog::ValidLayout(bytes)) return nullptr;
  return new HyperLogLog(loglog::NewHyperLogLogByBytes(bytes));
}

std::string hllToBytes(const void* counter) { return static_cast<const HyperLogLog*>(counter)->GetBytes(); }

DataEntry* createHLLObject() {
  return NewDataEntry(OBJ_LOGLOG, OBJ_ENCODING_RAW, new HyperLogLog(loglog::NewHyperLogLog()));
}

namespace {

// A sparse counter a write may turn dense: its form before the write, kept
// while the memory limit applies.
std::optional<HyperLogLog> keepSparse(const Client* c, const HyperLogLog& h) {
  if (h.encoding != loglog::HLL_SPARSE || !MemoryLimitApplies(c)) return std::nullopt;
  return loglog::Copy(h);
}

// After a write: the dense form it made (its registers, many times what the
// write's arguments hold) is admitted against the memory limit; refused, the
// counter gets its sparse form back. False after the OOM reply.
bool admitDense(Client* c, HyperLogLog* h, std::optional<HyperLogLog>& before) {
  if (!before || h->encoding != loglog::HLL_DENSE) return true;
  if (AdmitBuilt(c, h->registers.capacity())) return true;
  *h = std::move(*before);
  return false;
}

// Merges the sources into `h` whole or not at all: a sparse counter, which
// a merge may grow or turn dense register by register, is merged in a copy.
util::Error mergeWhole(HyperLogLog* h, const std::vector<const HyperLogLog*>& sources) {
  if (h->encoding != loglog::HLL_SPARSE) return h->HllMerge(sources);
  HyperLogLog merged = loglog::Copy(*h);
  if (util::Error err = merged.HllMerge(sources); !err.ok()) return err;
  *h = std::move(merged);
  return {};
}

}  // namespace

void execPfadd(Client* c) {
  std::string_view key = c->argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (WrongType(c, o, OBJ_LOGLOG)) return;
  EntryPtr created;
  if (!o) {
    created.reset(createHLLObject());
    o = created.get();
  }
  bool changed = created != nullptr;
  HyperLogLog* h = HLL(o);
  std::optional<HyperLogLog> before = keepSparse(c, *h);
  for (int j = 2; j < c->argc; j++) {
    auto [updated, err] = h->AddElement(c->argv[j]);
    if (!err.ok()) {
      AddReplyError(c, err.Text());
      return;
    }
    // A later element that fails leaves this one counted.
    if (updated && !changed) MarkKeyChanged(c, key);
    changed |= updated;
  }
  if (!admitDense(c, h, before)) return;
  if (created) c->db->dbAdd(key, std::move(created));
  if (changed) {
    KeyChanged(c, NOTIFY_STRING, "pfadd", key, 1);
  }
  AddReply(c, changed ? Shared.One : Shared.Zero);
}

// One key: its cached estimate. Several: the estimate of their union,
// counted once over the merged registers.
void execPfcount(Client* c) {
  if (c->argc == 2) {
    // The count caches its estimate in the counter, a change to the value:
    // it takes the key with the write lookup. The cache raises no event
    // and no dirty count, so PFCOUNT is still never propagated.
    DataEntry* o = c->db->lookupKeyWrite(c->argv[1]);
    AddReplyLongLong(c, o && o->Type == OBJ_LOGLOG ? static_cast<int64_t>(HLL(o)->HllCount()) : 0);
    return;
  }
  loglog::RegisterArray max{};
  for (int j = 1; j < c->argc; j++) {
    const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[j], LOOKUP_NONE);
    if (!o || o->Type != OBJ_LOGLOG) continue;
    if (util::Error err = HLL(o)->merge2MaxArr(max); !err.ok()) {
      AddReplyError(c, err.Text());
      return;
    }
  }
  AddReplyLongLong(c, static_cast<int64_t>(loglog::EstimateRegisters(max)));
}

// Every key is checked before a missing destination is made.
void execPfmerge(Client* c) {
  if (c->argc < 3) {
    AddReplyError(c, "ErrWrongNumberOfArguments " + bracketed(c->Args().subspan(0, 1)));
    return;
  }
  std::string_view dkey = c->argv[1];
  DataEntry* dst = c->db->lookupKeyWrite(dkey);
  if (WrongType(c, dst, OBJ_LOGLOG)) return;
  std::vector<const HyperLogLog*> sources;
  for (int j = 2; j < c->argc; j++) {
    DataEntry* o = c->db->lookupKeyWrite(c->argv[j]);
    if (AbsentOrWrongType(c, o, OBJ_LOGLOG, Shared.Zero)) return;
    sources.push_back(HLL(o));
  }
  EntryPtr created;
  if (!dst) {
    created.reset(createHLLObject());
    dst = created.get();
  }
  std::optional<HyperLogLog> before = keepSparse(c, *HLL(dst));
  if (util::Error err = mergeWhole(HLL(dst), sources); !err.ok()) {
    AddReplyError(c, err.Text());
    return;
  }
  if (!admitDense(c, HLL(dst), before)) return;
  if (created) c->db->dbAdd(dkey, std::move(created));
  KeyChanged(c, NOTIFY_STRING, "pfadd", dkey, 1);
  AddReply(c, Shared.OK);
}

void execPfdebug(Client* c) {
  DataEntry* o = c->db->lookupKeyWrite(c->argv[2]);
  if (!o) {
    AddReplyError(c, "The specified key does not exist");
    return;
  }
  if (WrongType(c, o, OBJ_LOGLOG)) return;
  HyperLogLog* h = HLL(o);
  std::string sub = util::ToLower(c->argv[1]);
  bool converted = false;
  if (sub == "getreg") {
    if (debugToDense(c, h, &converted)) replyRegisters(c, *h);
  } else if (sub == "decode") {
    if (h->encoding != loglog::HLL_SPARSE)
      AddReplyError(c, "HLL encoding is not sparse");
    else
      AddReplyBulkCBuffer(c, h->SparseDecode());
  } else if (sub == "encoding") {
    AddReplyStatus(c, h->encoding == loglog::HLL_DENSE ? "hll_dense" : "hll_sparse");
  } else if (sub == "todense") {
    if (debugToDense(c, h, &converted)) AddReply(c, converted ? Shared.One : Shared.Zero);
  } else {
    AddReplyErrorFormat(c, "Unknown PFDEBUG subcommand '%s'", sub.c_str());
  }
}

void execPfselftest(Client* c) {
  if (util::Error err = loglog::Selftest(); !err.ok()) {
    AddReplyError(c, err.Text());
    return;
  }
  AddReply(c, Shared.OK);
}

}  // namespace velk::engine

#pragma once
// How the scanning worker walks the elements of a value: the families of
// the container types register one table each.
#include <string>
#include <vector>

#include "datastruct/dict/dict.h"
#include "define/define.h"

namespace velk::engine {

struct DataEntry;

// One collected element: a name or a value as bytes, or a sorted-set score.
struct ScanElem {
  std::string bytes;
  double score = 0;
  bool isScore = false;
};

struct ScanValueOps {
  // The table to walk incrementally, or null when the value is listed whole.
  const dict::Dict* (*Table)(const DataEntry* o) = nullptr;
  // For table walks: the element that follows each name (a hash value or a
  // score); null when names stand alone (sets).
  void (*EntryValue)(const dict::DictEntry* de, ScanElem* out) = nullptr;
  // The whole listing of a compact value, and whether it alternates name
  // and value.
  void (*ListWhole)(const DataEntry* o, std::vector<ScanElem>* out) = nullptr;
  bool WholePairs = false;
};

void RegisterScanValueOps(define::OBJ_TYPE type, const ScanValueOps* ops);
const ScanValueOps* GetScanValueOps(define::OBJ_TYPE type);

}  // namespace velk::engine

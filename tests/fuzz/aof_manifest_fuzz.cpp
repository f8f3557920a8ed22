// The bytes of an append-only manifest file through its reader; an
// accepted manifest is written back and must read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/persist/aof.h"
#include "engine/core/aofstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  aofManifest am;
  std::string reason;
  if (!aofParseManifest(text, &am, &reason)) return 0;
  std::string written = getAofManifestAsString(am);
  aofManifest again;
  if (!aofParseManifest(written.empty() ? "# empty\n" : written, &again, &reason)) std::abort();
  if (getAofManifestAsString(again) != written) std::abort();
  return 0;
}

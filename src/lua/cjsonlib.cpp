// The cjson module: encode, decode and the settings functions over the
// process-wide configuration.
#include "lua/cjson.h"
#include <algorithm>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {


// Exposes the JSON codec to scripts as the cjson module. Encoding goes through a buffer kept per
// thread, or a local one when that setting is off, and the text is then pushed as the result. The
// settings functions share two helpers that check an optional argument, journal and store the new
// value, and push the value now in force. The settings belong to the process while the kept buffer
// belongs to the thread, and opening the module resets both.
thread_local std::string keptBuffer;

// Refuses extra arguments, then pads the missing ones with nil, which the option helpers read as
// leaving the setting alone.
void argInit(LState* L, int n) {
  if (L->GetTop() > n) L->raiseError(1, "found too many arguments");
  L->SetTop(n);
}

void integerOption(LState* L, int n, int64_t* setting, int64_t min, int64_t max) {
  if (!L->Get(n).IsNil()) {
    int64_t v = CheckInt(L, n);
    if (v < min || v > max)
      L->raiseError(1, "expected integer between " + std::to_string(min) + " and " + std::to_string(max));
    // The journal is told before the write, while the setting still holds its old value.
    L->JournalSetting(setting);
    *setting = v;
  }
  L->Push(LNumber(static_cast<double>(*setting)));
}

// Accepts a boolean or an integer up to max. Results of 0 and 1 are pushed as booleans and 2 as
// the string "null".
void enumOption(LState* L, int n, int64_t* setting, int64_t max) {
  LValue v = L->Get(n);
  if (v.type == LTBool) {
    L->JournalSetting(setting);
    *setting = v.Bool() ? 1 : 0;
  } else if (!v.IsNil()) {
    int64_t i = CheckInt(L, n);
    if (i < 0 || i > max) L->raiseError(1, "expected integer between 0 and " + std::to_string(max));
    L->JournalSetting(setting);
    *setting = i;
  }
  if (*setting <= 1)
    L->Push(LBool(*setting == 1));
  else
    L->PushString("null");
}

// The kept buffer keeps a small capacity only: a large text's memory goes
// back once it is copied, or once its encoding failed.
constexpr size_t kKeptBufferMax = 1 << 20;

struct KeptBufferTrim {
  ~KeptBufferTrim() {
    // Assigning a new string gives the memory back, whereas clear would keep the capacity.
    if (keptBuffer.capacity() > kKeptBufferMax) keptBuffer = std::string();
  }
};

void encodeInto(LState* L, const JsonConfig& cfg, std::string& out) {
  JsonEncode(L, L->Get(1), cfg, out);
  ScratchCharge held(L);
  // The encoder's own charge ended with JsonEncode, so the text is tracked again while pushBuilt
  // works from it.
  held.Track(out.capacity());
  pushBuilt(L, out);
}

int jsonEncode(LState* L) {
  if (L->GetTop() != 1) L->raiseError(0, "expected 1 argument");
  const JsonConfig& cfg = jsonConfig();
  if (cfg.encodeKeepBuffer) {
    // Declared before the encoding so that its destructor runs after the result is pushed, and
    // also when an error unwinds.
    KeptBufferTrim trim;
    // Drops the previous text, including a partial one left by a failed call, but keeps the
    // capacity for reuse.
    keptBuffer.clear();
    encodeInto(L, cfg, keptBuffer);
    return 1;
  }
  std::string out;
  out.reserve(1023);
  encodeInto(L, cfg, out);
  return 1;
}

int jsonDecode(LState* L) {
  if (L->GetTop() != 1) L->raiseError(1, "expected 1 argument");
  std::string_view text = CheckString(L, 1);
  L->Push(JsonDecode(L, text, jsonConfig()));
  return 1;
}

// Each helper pushes one result above the three arguments. Arguments are read by index from the
// bottom, so those pushes do not disturb the later reads.
int cfgSparseArray(LState* L) {
  argInit(L, 3);
  JsonConfig& c = jsonConfig();
  enumOption(L, 1, &c.encodeSparseConvert, 1);
  integerOption(L, 2, &c.encodeSparseRatio, 0, 4294967295LL);
  integerOption(L, 3, &c.encodeSparseSafe, 0, 4294967295LL);
  return 3;
}

int cfgEncodeMaxDepth(LState* L) {
  argInit(L, 1);
  integerOption(L, 1, &jsonConfig().encodeMaxDepth, 1, 4294967295LL);
  return 1;
}

int cfgDecodeMaxDepth(LState* L) {
  argInit(L, 1);
  integerOption(L, 1, &jsonConfig().decodeMaxDepth, 1, 4294967295LL);
  return 1;
}

int cfgPrecision(LState* L) {
  argInit(L, 1);
  integerOption(L, 1, &jsonConfig().encodeNumberPrecision, 1, 14);
  return 1;
}

int cfgKeepBuffer(LState* L) {
  argInit(L, 1);
  int64_t* s = &jsonConfig().encodeKeepBuffer;
  int64_t old = *s;
  enumOption(L, 1, s, 1);
  // Only a change from off to on starts a fresh buffer; repeating the current setting leaves it
  // alone.
  if (*s != old && *s) {
    keptBuffer = std::string();
    keptBuffer.reserve(1023);
  }
  return 1;
}

int cfgEncodeInvalid(LState* L) {
  argInit(L, 1);
  enumOption(L, 1, &jsonConfig().encodeInvalidNumbers, 2);
  return 1;
}

int cfgDecodeInvalid(LState* L) {
  argInit(L, 1);
  enumOption(L, 1, &jsonConfig().decodeInvalidNumbers, 1);
  return 1;
}

}  // namespace

int OpenCJson(LState* L) {
  // The settings are shared by the process, so opening the module in one state restores the
  // defaults for the others too.
  ResetJsonConfig();
  keptBuffer = std::string();
  static const LuaReg kFuncs[] = {{"encode", jsonEncode},
                                   {"decode", jsonDecode},
                                   {"encode_sparse_array", cfgSparseArray},
                                   {"encode_max_depth", cfgEncodeMaxDepth},
                                   {"decode_max_depth", cfgDecodeMaxDepth},
                                   {"encode_number_precision", cfgPrecision},
                                   {"encode_keep_buffer", cfgKeepBuffer},
                                   {"encode_invalid_numbers", cfgEncodeInvalid},
                                   {"decode_invalid_numbers", cfgDecodeInvalid}};
  LTable* t = RegisterModule(L, "cjson", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua

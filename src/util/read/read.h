#pragma once
// Fills record fields from text, guided by per-field declarations: the
// default pass, the environment pass and the ".conf" pass, plus the reader
// of the line-oriented ".conf" format.
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace velk::read {

// An error text; empty means none.
using Error = std::string;

using Duration = std::chrono::nanoseconds;
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// The kinds a field may have, with the C++ type behind `ptr`.
enum class Kind {
  Bool,        // bool
  Int64,       // int64_t
  Uint64,      // uint64_t
  Float32,     // float
  Float64,     // double
  Duration,    // Duration
  String,      // std::string
  StringList,  // StringList
  StringMap,   // StringMap
};

const char* KindName(Kind k);

// One field of a record as the passes see it.
struct FieldRef {
  std::string_view name;
  Kind kind;
  void* ptr;
  std::string_view def;    // default text; empty: none
  std::string_view env;    // environment variable; empty: none
  std::string_view dudod;  // classic ".conf" key; empty: none
  std::string_view allows;  // what the field takes, told in an error; empty: nothing
};

// Default pass: every field with a non-empty default is set from it.
Error SetDefault(std::span<const FieldRef> fields);
// Environment pass: a variable that is present (even empty) sets its field.
Error Set(std::span<const FieldRef> fields);
// ".conf" pass over the table read by SetupConfig.
Error SetDudod(const StringMap& values, std::span<const FieldRef> fields);

// Reads ".conf" lines: key (lower-cased) to value; the values of a key
// written on several lines are joined by a line feed, in line order.
Error SetupConfig(std::istream& in, StringMap* out);

// Blank-separated words to "k=v,k=v"; empty for an odd count.
std::string ToMapValues(std::string_view words);

// Sets one field from text by its kind; lists split on `sep`.
// Errors read "error setting \"<name>\": <cause>", followed by
// " (<name> allows <allows>)" when the field says what it takes.
Error SetField(const FieldRef& f, std::string_view text, char sep = ',');

// Text forms of the scalar kinds. Each returns an empty error on success.
Error ParseBool(std::string_view s, bool* out);
// Base from prefix: 0x, 0o or leading 0, 0b; optional sign. bits in 8..64.
Error ParseInt(std::string_view s, int bits, int64_t* out);
Error ParseUint(std::string_view s, int bits, uint64_t* out);
// Plain decimal integer with optional sign, 64 bits.
Error ParseDecimal(std::string_view s, int64_t* out);
// Decimal floating point; with bits 32 a value ToFloat32 refuses fails.
Error ParseFloat(std::string_view s, int bits, double* out);
// `v`, read from `text`, as a float into `out`: refused (nothing written)
// when it lies beyond the largest float, or is a number other than 0 that
// a float would hold as 0.
Error ToFloat32(double v, std::string_view text, float* out);
// Sign, then numbers with units ns, us, ms, s, m, h; a plain "0" is allowed.
Error ParseDuration(std::string_view s, Duration* out);
// Shortest exact text of a duration that ParseDuration reads back.
std::string FormatDuration(Duration d);

// The text helpers of util under the names the passes use.
using util::Split;
using util::ToLower;
inline std::string_view TrimBlanks(std::string_view s) { return util::Trim(s); }

}  // namespace velk::read

#pragma once
// What CONFIG GET reports: the fixed parameter rows read from a runtime
// record, and the name tables of the coded settings.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/conf.h"

namespace velk::conf {

struct configEnum {
  std::string_view name;
  int64_t val;
};
extern const configEnum maxmemory_policy_enum[8];
extern const configEnum aof_fsync_enum[3];
// The name of the row whose value is `val`, or "unknown".
std::string_view configEnumName(std::span<const configEnum> table, int64_t val);

enum class GetKind { String, Number, Bool, Enum };

struct ConfigGetRow {
  std::string_view field;   // answered as written
  std::string_view dashed;  // answered when only it matches
  GetKind kind;
  std::string (*value)(const Conf&);
};

// The rows in reply order.
std::span<const ConfigGetRow> ConfigGetRows();

// Name/value pairs of the rows matching `pattern` (glob, case-insensitive):
// the field name when it matches, else the dashed name when that matches.
std::vector<std::pair<std::string, std::string>> ConfigGet(const Conf& c, std::string_view pattern);

}  // namespace velk::conf

#pragma once
// The numeric argument readers shared by the command families.
#include <cstdint>
#include <string_view>

#include "util/number.h"
#include "util/strconv.h"

namespace velk::engine {

struct Client;

// Numeric argument readers. On failure they reply the error themselves
// (`msg`, or the default text when empty) and return C_ERR; C_OK otherwise.
//
// Integers: an optional sign, one or more digits (leading zeros allowed),
// nothing else, within the signed 64-bit range.
inline bool ParseLongLong(std::string_view s, int64_t* out) { return util::ParseInt64(s, out); }
int getLongLongFromObjectOrReply(Client* c, std::string_view s, int64_t* out, std::string_view msg = {});
// Doubles: util::ParseDouble's grammar (util/number.h).
using util::ParseDecimalDouble;
using util::ParseDouble;
int getDoubleFromObjectOrReply(Client* c, std::string_view s, double* out, std::string_view msg = {});
// Time-outs to an absolute wall-clock deadline in ms (0: none). unit 0 is
// seconds (a float), 1 milliseconds (an integer).
inline constexpr int UNIT_SECONDS = 0;
inline constexpr int UNIT_MILLISECONDS = 1;
int getTimeoutFromObjectOrReply(Client* c, std::string_view s, int64_t* deadline, int unit);

}  // namespace velk::engine

/*
 * Turns command arguments into numbers and answers the client itself when the text does not parse,
 * so callers only have to stop on C_ERR. The timeout reader builds on the other two, then adds the
 * wall clock to a positive result, while zero stays zero. Outputs are written only on success.
 */
#include "engine/command/args.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "define/define.h"
#include "engine/net/reply.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;

// Numeric readers.

int getLongLongFromObjectOrReply(Client* c, std::string_view s, int64_t* out, std::string_view msg) {
  int64_t v;
  if (!ParseLongLong(s, &v)) {
    AddReplyError(c, msg.empty() ? std::string_view("value is not an integer or out of range") : msg);
    return C_ERR;
  }
  *out = v;
  return C_OK;
}

int getDoubleFromObjectOrReply(Client* c, std::string_view s, double* out, std::string_view msg) {
  double v;
  if (!ParseDouble(s, &v)) {
    AddReplyError(c, msg.empty() ? std::string_view("value is not a valid float") : msg);
    return C_ERR;
  }
  *out = v;
  return C_OK;
}

int getTimeoutFromObjectOrReply(Client* c, std::string_view s, int64_t* deadline, int unit) {
  int64_t tval;
  if (unit == UNIT_SECONDS) {
    double ftval;
    if (getDoubleFromObjectOrReply(c, s, &ftval, "timeout is not a float or out of range") != C_OK)
      return C_ERR;
    // Scaling comes before the cast, so 1.5 seconds becomes 1500; the cast drops any fraction of a
    // millisecond.
    double ms = ftval * 1000;
    // A value without a 64-bit integer form becomes the most negative one.
    tval = (std::isnan(ms) || ms >= 9223372036854775808.0 || ms < -9223372036854775808.0)
               ? INT64_MIN
               : static_cast<int64_t>(ms);
  } else {
    if (getLongLongFromObjectOrReply(c, s, &tval, "timeout is not an integer or out of range") != C_OK)
      return C_ERR;
  }
  // Also catches the INT64_MIN set above, so 10^17 seconds is answered as negative.
  if (tval < 0) {
    AddReplyError(c, "timeout is negative");
    return C_ERR;
  }
  // A deadline past the 64-bit range is refused like an out-of-range value.
  if (tval > 0 && __builtin_add_overflow(tval, util::MsTime(), &tval)) {
    // The wrapped sum is already in tval; returning here keeps it out of *deadline.
    AddReplyError(c, unit == UNIT_SECONDS ? "timeout is negative" : "timeout is not an integer or out of range");
    return C_ERR;
  }
  *deadline = tval;
  return C_OK;
}

}  // namespace velk::engine

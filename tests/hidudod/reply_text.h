/*
 * Turns a reply tree into one line by recursion, with a prefix or bracket that shows each item's
 * type, so a test can compare a whole tree with one string.
 */
#pragma once
// Renders reader replies as short texts for assertions.
#include <string>

#include "hidudod/reply.h"

namespace velk::hidudod {

inline std::string Render(const DudodReply* r) {
  // A missing reply differs from a nil reply, which renders as "nil".
  if (!r) return "(none)";
  std::string out;
  auto list = [&](const char* open, const char* close) {
    out += open;
    // Map keys and values are joined alike, so one pair reads "%{+key,:1}".
    for (size_t i = 0; i < r->Element.size(); i++) {
      if (i) out += ",";
      out += Render(r->Element[i].get());
    }
    out += close;
  };
  switch (r->ReplyType) {
    case DUDOD_REPLY_STRING: return "$" + r->Str;
    case DUDOD_REPLY_STATUS: return "+" + r->Str;
    case DUDOD_REPLY_ERROR: return "-" + r->Str;
    case DUDOD_REPLY_INTEGER: return ":" + std::to_string(r->Integer);
    case DUDOD_REPLY_NIL: return "nil";
    case DUDOD_REPLY_DOUBLE: return "," + r->Str;
    case DUDOD_REPLY_BOOL: return r->Integer ? "#t" : "#f";
    case DUDOD_REPLY_VERB: return "=" + r->ValType + ":" + r->Str;
    case DUDOD_REPLY_ARRAY: list("[", "]"); return out;
    case DUDOD_REPLY_MAP: list("%{", "}"); return out;
    case DUDOD_REPLY_SET: list("~{", "}"); return out;
    case DUDOD_REPLY_PUSH: list(">[", "]"); return out;
    default: return "?" + std::to_string(r->ReplyType);
  }
}

}  // namespace velk::hidudod

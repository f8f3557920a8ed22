// STRALGO LCS: option parsing, limits and replies.
#include <new>

#include "conf/conf.h"
#include "engine/keyspace/generic.h"
#include "engine/types/lcs.h"
#include "engine/types/typecmd.h"

namespace velk::engine {

namespace {

using typecmd::EqualFold;

// Longest input the table's 32-bit cells can index.
constexpr uint64_t kMaxLcsInput = 4294967293ULL;

// Builds one match as nested arrays: bytes 4..7 of a equal to 5..8 of b give [[4, 7], [5, 8]],
// with 4 added as a third element under WITHMATCHLEN. Both ends are inclusive.
void replyRange(Client* c, const LcsRange& r, bool withmatchlen) {
  AddReplyArrayLen(c, withmatchlen ? 3 : 2);
  AddReplyArrayLen(c, 2);
  AddReplyLongLong(c, static_cast<int64_t>(r.a_start));
  AddReplyLongLong(c, static_cast<int64_t>(r.a_end));
  AddReplyArrayLen(c, 2);
  AddReplyLongLong(c, static_cast<int64_t>(r.b_start));
  AddReplyLongLong(c, static_cast<int64_t>(r.b_end));
  if (withmatchlen) AddReplyLongLong(c, static_cast<int64_t>(r.Len()));
}

// a and b may point into abuf and bbuf of the same object, so an instance is filled and passed by
// address or reference; a copy would still view the first one's buffers.
struct LcsOptions {
  bool getlen = false, getidx = false, withmatchlen = false, have_source = false;
  int64_t minmatchlen = 0;
  std::string_view a, b;
  // Text of integer-encoded values read by KEYS.
  char abuf[kLongStrSize], bbuf[kLongStrSize];
};

// KEYS a b: both must be strings or missing (read as empty).
bool readLcsKeys(Client* c, std::string_view ka, std::string_view kb, LcsOptions* o) {
  const DataEntry* oa = c->db->lookupKeyReadWithFlags(ka, LOOKUP_NONE);
  const DataEntry* ob = c->db->lookupKeyReadWithFlags(kb, LOOKUP_NONE);
  // Both types are checked before either value is read, and a missing key passes because it is
  // null.
  if ((oa && oa->Type != define::OBJ_STRING) || (ob && ob->Type != define::OBJ_STRING)) {
    AddReplyError(c, "The specified keys must contain string values");
    return false;
  }
  o->a = oa ? StringView(oa, o->abuf) : std::string_view();
  o->b = ob ? StringView(ob, o->bbuf) : std::string_view();
  return true;
}

// Reads the options after LCS; on a bad one replies and returns false.
bool parseLcsOptions(Client* c, Argv argv, LcsOptions* o) {
  for (size_t j = 2; j < argv.size(); j++) {
    std::string_view opt = argv[j];
    // Counts the words after this option. An option short of its operands fails its branch and
    // ends in the syntax error: KEYS with one name has moreargs == 1.
    const size_t moreargs = argv.size() - 1 - j;
    if (EqualFold(opt, "idx")) {
      o->getidx = true;
    } else if (EqualFold(opt, "len")) {
      o->getlen = true;
    } else if (EqualFold(opt, "withmatchlen")) {
      o->withmatchlen = true;
    } else if (EqualFold(opt, "minmatchlen") && moreargs) {
      if (getLongLongFromObjectOrReply(c, argv[j + 1], &o->minmatchlen) != define::C_OK) return false;
      // A negative minimum acts as 0, which keeps all ranges, and makes the later cast to unsigned
      // harmless.
      if (o->minmatchlen < 0) o->minmatchlen = 0;
      j++;
    } else if ((EqualFold(opt, "strings") || EqualFold(opt, "keys")) && moreargs >= 2) {
      // A second source is refused even if it repeats the same word, so STRINGS and KEYS share one
      // flag.
      if (o->have_source) {
        AddReplyError(c, "Either use STRINGS or KEYS");
        return false;
      }
      if (EqualFold(opt, "keys")) {
        if (!readLcsKeys(c, argv[j + 1], argv[j + 2], o)) return false;
      } else {
        o->a = argv[j + 1];
        o->b = argv[j + 2];
      }
      o->have_source = true;
      // Steps over the two operands, so a string that reads "len" or "idx" is not taken for an
      // option.
      j += 2;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

// The checks after parsing, in their order; replies and returns false on
// the first that fails.
bool lcsRequestAllowed(Client* c, const LcsOptions& o) {
  if (!o.have_source) {
    AddReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
    return false;
  }
  if (o.getlen && o.getidx) {
    AddReplyError(c, "If you want both the length and indexes, please just use IDX");
    return false;
  }
  if (o.a.size() > kMaxLcsInput || o.b.size() > kMaxLcsInput) {
    AddReplyError(c, "String too long for LCS");
    return false;
  }
  // The table is refused before it is allocated when it would pass the
  // largest bulk the server accepts.
  auto cf = CurrentConf();
  // Without a configuration the limit is 0, which the test below treats as no limit.
  const uint64_t limit = cf ? cf->ProtoMaxBulkLen : 0;
  const uint64_t table = lcsTableBytes(o.a.size(), o.b.size());
  // A table of 0 bytes means the size did not fit 64 bits. The product grows fast: two inputs of
  // 10000 bytes need 10001 * 10001 * 4 = 400080004 bytes.
  if (table == 0 || (limit && table > limit)) {
    AddReplyError(c, "Insufficient memory");
    return false;
  }
  return true;
}

// IDX replies with a map of matches and total length, LEN with the number alone, and neither with
// the subsequence itself. WITHMATCHLEN changes only the IDX form.
void replyLcs(Client* c, const LcsOptions& o, const LcsResult& r) {
  if (o.getidx) {
    AddReplyMapLen(c, 2);
    AddReplyBulkCBuffer(c, "matches");
    DeferredLen arraylen = AddReplyDeferredLen(c);
    for (const LcsRange& range : r.ranges) {
      if (ReplyBuildingStopped(c)) break;
      replyRange(c, range, o.withmatchlen);
    }
    SetDeferredArrayLen(c, arraylen, static_cast<int64_t>(r.ranges.size()));
    AddReplyBulkCBuffer(c, "len");
    AddReplyLongLong(c, r.len);
  } else if (o.getlen) {
    AddReplyLongLong(c, r.len);
  } else {
    AddReplyBulkCBuffer(c, r.seq);
  }
}

void stralgoLCS(Client* c) {
  LcsOptions o;
  // Whichever helper returns false has already sent the error, so nothing more is replied here.
  if (!parseLcsOptions(c, c->Args(), &o) || !lcsRequestAllowed(c, o)) return;
  LcsResult r;
  try {
    // The subsequence is built only when neither LEN nor IDX was given, and the ranges only for
    // IDX.
    r = lcsCompute(o.a, o.b, !o.getidx && !o.getlen, o.getidx, static_cast<uint64_t>(o.minmatchlen));
  } catch (const std::bad_alloc&) {
    // No part of the result has been replied yet, so this error is the whole reply.
    AddReplyError(c, "Insufficient memory");
    return;
  }
  replyLcs(c, o, r);
}

}  // namespace

// Reads argument 1 without a count check, so the command must be called with at least one argument
// after its name.
void execStrAlgo(Client* c) {
  if (!EqualFold(c->Args()[1], "lcs")) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  stralgoLCS(c);
}

}  // namespace velk::engine

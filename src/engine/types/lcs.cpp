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

void stralgoLCS(Client* c) {
  Argv argv = c->Args();
  bool getlen = false, getidx = false, withmatchlen = false, have_source = false;
  int64_t minmatchlen = 0;
  std::string_view a, b;
  char abuf[kLongStrSize], bbuf[kLongStrSize];
  for (size_t j = 2; j < argv.size(); j++) {
    std::string_view opt = argv[j];
    const size_t moreargs = argv.size() - 1 - j;
    if (EqualFold(opt, "idx")) {
      getidx = true;
    } else if (EqualFold(opt, "len")) {
      getlen = true;
    } else if (EqualFold(opt, "withmatchlen")) {
      withmatchlen = true;
    } else if (EqualFold(opt, "minmatchlen") && moreargs) {
      if (getLongLongFromObjectOrReply(c, argv[j + 1], &minmatchlen) != define::C_OK) return;
      if (minmatchlen < 0) minmatchlen = 0;
      j++;
    } else if (EqualFold(opt, "strings") && moreargs >= 2) {
      if (have_source) {
        AddReplyError(c, "Either use STRINGS or KEYS");
        return;
      }
      a = argv[j + 1];
      b = argv[j + 2];
      have_source = true;
      j += 2;
    } else if (EqualFold(opt, "keys") && moreargs >= 2) {
      if (have_source) {
        AddReplyError(c, "Either use STRINGS or KEYS");
        return;
      }
      const DataEntry* oa = c->db->lookupKeyReadWithFlags(argv[j + 1], LOOKUP_NONE);
      const DataEntry* ob = c->db->lookupKeyReadWithFlags(argv[j + 2], LOOKUP_NONE);
      if ((oa && oa->Type != define::OBJ_STRING) || (ob && ob->Type != define::OBJ_STRING)) {
        AddReplyError(c, "The specified keys must contain string values");
        return;
      }
      a = oa ? StringView(oa, abuf) : std::string_view();
      b = ob ? StringView(ob, bbuf) : std::string_view();
      have_source = true;
      j += 2;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
  }
  if (!have_source) {
    AddReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
    return;
  }
  if (getlen && getidx) {
    AddReplyError(c, "If you want both the length and indexes, please just use IDX");
    return;
  }
  if (a.size() > kMaxLcsInput || b.size() > kMaxLcsInput) {
    AddReplyError(c, "String too long for LCS");
    return;
  }
  // The table is refused before it is allocated when it would pass the
  // largest bulk the server accepts.
  auto cf = CurrentConf();
  const uint64_t limit = cf ? cf->ProtoMaxBulkLen : 0;
  const uint64_t table = lcsTableBytes(a.size(), b.size());
  if (table == 0 || (limit && table > limit)) {
    AddReplyError(c, "Insufficient memory");
    return;
  }
  LcsResult r;
  try {
    r = lcsCompute(a, b, !getidx && !getlen, getidx, static_cast<uint64_t>(minmatchlen));
  } catch (const std::bad_alloc&) {
    AddReplyError(c, "Insufficient memory");
    return;
  }
  if (getidx) {
    AddReplyMapLen(c, 2);
    AddReplyBulkCBuffer(c, "matches");
    DeferredLen arraylen = AddReplyDeferredLen(c);
    for (const LcsRange& range : r.ranges) {
      if (ReplyBuildingStopped(c)) break;
      replyRange(c, range, withmatchlen);
    }
    SetDeferredArrayLen(c, arraylen, static_cast<int64_t>(r.ranges.size()));
    AddReplyBulkCBuffer(c, "len");
    AddReplyLongLong(c, r.len);
  } else if (getlen) {
    AddReplyLongLong(c, r.len);
  } else {
    AddReplyBulkCBuffer(c, r.seq);
  }
}

}  // namespace

void execStrAlgo(Client* c) {
  if (!EqualFold(c->Args()[1], "lcs")) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  stralgoLCS(c);
}

}  // namespace velk::engine

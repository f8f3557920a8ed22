// Reply encoders.
#include "engine/net/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "log/log.h"
#include "util/number.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// "<prefix><n>\r\n" into `out`; returns its length.
size_t formatHeader(char* out, char prefix, int64_t n) {
  // The result is not NUL-terminated, so callers must use the returned length: '*' with 12 gives
  // "*12\r\n" and 5. The longest int64_t takes 20 characters, so prefix, number and CRLF need at
  // most 23 bytes of the callers' buffers.
  out[0] = prefix;
  auto r = std::to_chars(out + 1, out + 24, n);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return static_cast<size_t>(r.ptr + 2 - out);
}

// An empty view means there is no ready-made header, because n is out of range or the prefix has
// no table, and the caller must format one itself. The range check comes first because n indexes
// the tables directly.
std::string_view sharedHeader(char prefix, int64_t n) {
  if (n < 0 || n >= static_cast<int64_t>(util::OBJ_SHARED_BULKHDR_LEN)) return {};
  switch (prefix) {
    case '*': return Shared.Mbulkhdr[n];
    case '$': return Shared.Bulkhdr[n];
    case '%': return Shared.Maphdr[n];
    case '~': return Shared.Sethdr[n];
    default: return {};
  }
}

std::string headerText(char prefix, int64_t n) {
  std::string_view s = sharedHeader(prefix, n);
  if (!s.empty()) return std::string(s);
  char buf[32];
  return std::string(buf, formatHeader(buf, prefix, n));
}

// Builds the whole bulk as one string, for replies that must go into a single reserved place:
// "abc" becomes "$3\r\nabc\r\n".
std::string bulkText(std::string_view s) {
  std::string out = headerText('$', static_cast<int64_t>(s.size()));
  out.append(s);
  out.append("\r\n");
  return out;
}

// `n` bytes at the end of the client's fixed buffer for the caller to fill,
// or null when the reply goes elsewhere (then AddReply decides).
char* replyBufReserve(Client* c, size_t n) {
  // Once the reply list holds anything, the fixed buffer is no longer the end of the output, so
  // bytes put there would be out of order.
  if (!c->reply.empty() || !c->hasBuf || static_cast<int64_t>(n) > PROTO_REPLY_CHUNK_BYTES - c->bufpos) return nullptr;
  if (!prepareClientToWrite(c) || c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) return nullptr;
  char* p = c->buf + c->bufpos;
  // The position moves before the bytes exist, so the caller must fill all n of them before
  // anything else is added or sent.
  c->bufpos += static_cast<int64_t>(n);
  return p;
}

}  // namespace

std::string SanitizeErrorText(std::string_view s) {
  std::string o(s);
  for (char& ch : o)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return o;
}

// The text goes out as given, so a caller passing client input must first remove CR and LF, as
// AddReplyHelp does with SanitizeErrorText.
void AddReplyStatus(Client* c, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 3);
  out += '+';
  out += s;
  out += "\r\n";
  AddReply(c, out);
}

// Completes the error prefix according to how the text starts: "ERR x" becomes "-ERR x", "-CODE x"
// is kept, and anything else, the empty text included, gets "-ERR " in front.
void AddReplyError(Client* c, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  if (s.size() >= 3 && s.starts_with("ERR"))
    out += '-';
  else if (s.empty() || s[0] != '-')
    out += "-ERR ";
  size_t head = out.size();
  out += s;
  // No error line may split the protocol stream.
  for (size_t i = head; i < out.size(); i++)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out += "\r\n";
  AddReply(c, out);
  // A module client's error is also recorded as the caller gave it, without the added prefix or
  // CRLF. The list is created at the first error.
  if (c->HasFlags(CLIENT_MODULE)) {
    if (!c->deferred_reply_errors) c->deferred_reply_errors = std::make_unique<std::list<std::string>>();
    c->deferred_reply_errors->emplace_back(s);
    return;
  }
  int type = c->GetClientType();
  // For ordinary clients the work ends here. An error sent over a replication link is logged as
  // critical, since the two servers' data may no longer agree.
  if (type != CLIENT_TYPE_MASTER && type != CLIENT_TYPE_SLAVE) return;
  bool toMaster = type == CLIENT_TYPE_MASTER;
  std::string last = c->lastCmd ? std::string(up::commandName(c->lastCmd)) : "<unknown>";
  std::string text = log::EscapeControls(s);
  log::Errorf("== CRITICAL == This %s is sending an error to its %s: '%s' after processing the command '%s'",
              toMaster ? "replica" : "master", toMaster ? "master" : "replica", text.c_str(), last.c_str());
  Engine* e = c->engine;
  if (toMaster && e && e->repl_backlog_exists && e->repl_backlog_histlen > 0) up::showLatestBacklog(*e);
}

// Formats on the stack first and falls back to the heap. vsnprintf returns the full length without
// the NUL, so 511 characters still fit in `small` while 512 take the second pass.
void AddReplyErrorFormat(Client* c, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    AddReplyError(c, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  AddReplyError(c, big);
}

void AddReplyLongLongWithPrefix(Client* c, int64_t n, char prefix) {
  std::string_view s = sharedHeader(prefix, n);
  if (!s.empty()) {
    AddReply(c, s);
    return;
  }
  char buf[32];
  AddReply(c, std::string_view(buf, formatHeader(buf, prefix, n)));
}

// Only 0 and 1 have shared replies. sharedHeader has no table for ':', so 42 is formatted as
// ":42\r\n".
void AddReplyLongLong(Client* c, int64_t n) {
  if (n == 0)
    AddReply(c, Shared.Zero);
  else if (n == 1)
    AddReply(c, Shared.One);
  else
    AddReplyLongLongWithPrefix(c, n, ':');
}

void AddReplyAggregateLen(Client* c, int64_t n, char prefix) { AddReplyLongLongWithPrefix(c, n, prefix); }
void AddReplyArrayLen(Client* c, int64_t n) { AddReplyAggregateLen(c, n, '*'); }

// n counts pairs. RESP2 has no map type and gets a flat array of keys and values: 3 pairs give
// "*6\r\n" there and "%3\r\n" in RESP3.
void AddReplyMapLen(Client* c, int64_t n) {
  if (c->resp == 2)
    AddReplyAggregateLen(c, 2 * n, '*');
  else
    AddReplyAggregateLen(c, n, '%');
}

void AddReplySetLen(Client* c, int64_t n) { AddReplyAggregateLen(c, n, c->resp == 2 ? '*' : '~'); }

// RESP2 gets nothing, so the caller must also leave out the attribute's elements there, or the
// client would read them as separate replies.
void AddReplyAttributeLen(Client* c, int64_t n) {
  if (c->resp > 2) AddReplyAggregateLen(c, n, '|');
}

void AddReplyPushLen(Client* c, int64_t n) {
  if (c->resp > 2) AddReplyAggregateLen(c, n, '>');
}

void AddReplyNull(Client* c) { AddReply(c, c->resp == 2 ? std::string_view("$-1\r\n") : "_\r\n"); }
void AddReplyNullArray(Client* c) { AddReply(c, c->resp == 2 ? std::string_view("*-1\r\n") : "_\r\n"); }
// Unlike the two above, this and the set form send an empty aggregate, not a null, in both
// protocols.
void AddReplyNullMap(Client* c) { AddReply(c, c->resp == 2 ? std::string_view("*0\r\n") : "%0\r\n"); }
void AddReplyNullSet(Client* c) { AddReply(c, c->resp == 2 ? std::string_view("*0\r\n") : "~0\r\n"); }

void AddReplyBool(Client* c, bool b) {
  if (c->resp == 2)
    AddReply(c, b ? Shared.One : Shared.Zero);
  else
    AddReply(c, b ? std::string_view("#t\r\n") : "#f\r\n");
}

void AddReplyBulkCBuffer(Client* c, std::string_view s) {
  // Header, bytes and CRLF straight into the fixed buffer when they fit.
  char hbuf[32];
  std::string_view h = sharedHeader('$', static_cast<int64_t>(s.size()));
  if (h.empty()) h = std::string_view(hbuf, formatHeader(hbuf, '$', static_cast<int64_t>(s.size())));
  // The reservation must match the bytes written below exactly: for "hello" that is 4 for
  // "$5\r\n", 5 for the text and 2 for CRLF, 11 in all.
  if (char* p = replyBufReserve(c, h.size() + s.size() + 2)) {
    std::memcpy(p, h.data(), h.size());
    p += h.size();
    // An empty view may carry a null pointer, which memcpy does not allow even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    std::memcpy(p + s.size(), "\r\n", 2);
    return;
  }
  // Otherwise in one append when they are small.
  char buf[256];
  std::string_view hdr = sharedHeader('$', static_cast<int64_t>(s.size()));
  size_t hl;
  if (!hdr.empty()) {
    std::memcpy(buf, hdr.data(), hdr.size());
    hl = hdr.size();
  } else {
    hl = formatHeader(buf, '$', static_cast<int64_t>(s.size()));
  }
  // A string of 248 bytes just fits: 6 for "$248\r\n", 248 and 2 make 256. One more byte takes the
  // three appends below.
  if (hl + s.size() + 2 <= sizeof buf) {
    if (!s.empty()) std::memcpy(buf + hl, s.data(), s.size());
    std::memcpy(buf + hl + s.size(), "\r\n", 2);
    AddReply(c, std::string_view(buf, hl + s.size() + 2));
    return;
  }
  AddReply(c, std::string_view(buf, hl));
  AddReplyBody(c, s);
  AddReplyBody(c, Shared.CRLF);
}

void AddReplyBulk(Client* c, std::string_view s) { AddReplyBulkCBuffer(c, s); }

// A null pointer gives a null reply, while an empty string gives the empty bulk "$0\r\n\r\n".
void AddReplyBulk(Client* c, const std::string* s) {
  if (!s)
    AddReplyNull(c);
  else
    AddReplyBulkCBuffer(c, *s);
}

// The length is taken up to the first NUL, so binary data needs the string_view form.
void AddReplyBulkCString(Client* c, const char* s) {
  if (!s)
    AddReplyNull(c);
  else
    AddReplyBulkCBuffer(c, s);
}

void AddReplyBulkLongLong(Client* c, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  AddReplyBulkCBuffer(c, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void AddReplyBigNum(Client* c, std::string_view digits) {
  if (c->resp == 2) {
    AddReplyBulkCBuffer(c, digits);
    return;
  }
  std::string out = "(";
  out += digits;
  out += "\r\n";
  AddReply(c, out);
}

namespace {

// Room for the text of any double and the RESP3 framing.
constexpr size_t kDoubleTextRoom = util::kShortestDecimalMax + 4;

// FormatReplyDouble's text into buf; the end. A whole number below 2^53
// takes the integer path (negative zero excepted); any other the fewest
// digits that read back, in plain notation.
char* formatDouble(double d, char* buf) {
  if (std::isnan(d)) return std::copy_n("NaN", 3, buf);
  if (std::isinf(d)) return d > 0 ? std::copy_n("inf", 3, buf) : std::copy_n("-inf", 4, buf);
  // Below 2^53 the cast to int64_t is exact, so 3.0 prints as "3". Negative zero is kept out
  // because the integer would lose its sign.
  if (std::fabs(d) < 0x1p53 && d == std::trunc(d) && !(d == 0 && std::signbit(d)))
    return std::to_chars(buf, buf + 24, static_cast<int64_t>(d)).ptr;
  return util::WriteShortestDecimal(buf, d);
}

}  // namespace

std::string FormatReplyDouble(double d) {
  char buf[kDoubleTextRoom];
  return std::string(buf, formatDouble(d, buf));
}

void AddReplyDouble(Client* c, double d) {
  char buf[kDoubleTextRoom];
  if (c->resp == 2) {
    AddReplyBulkCBuffer(c, std::string_view(buf, formatDouble(d, buf)));
    return;
  }
  // The comma and the CRLF use three of the four spare bytes in kDoubleTextRoom: 2.5 becomes
  // ",2.5\r\n".
  buf[0] = ',';
  char* end = formatDouble(d, buf + 1);
  std::memcpy(end, "\r\n", 2);
  AddReply(c, std::string_view(buf, end + 2));
}

void AddReplyHumanLongDouble(Client* c, double d) {
  std::string s = util::Ld2StringLdStrHuman(d);
  if (c->resp == 2) {
    AddReplyBulkCBuffer(c, s);
    return;
  }
  AddReply(c, "," + s + "\r\n");
}

void AddReplyVerbatim(Client* c, std::string_view text, std::string_view ext) {
  if (c->resp == 2) {
    AddReplyBulkCBuffer(c, text);
    return;
  }
  // The 4 stands for a three-byte `ext` and its colon, so `ext` must be exactly three bytes long:
  // "txt" with "hello" announces 9.
  std::string out = headerText('=', static_cast<int64_t>(text.size() + 4));
  out += ext;
  out += ':';
  out += text;
  out += "\r\n";
  AddReply(c, out);
}

// Deferred headers.

void SetDeferredAggregateLen(Client* c, DeferredLen node, int64_t n, char prefix) {
  if (n < 0 || !node) return;
  std::string_view s = prefix == '$' ? std::string_view() : sharedHeader(prefix, n);
  if (!s.empty()) {
    SetDeferredReply(c, node, s);
    return;
  }
  char buf[32];
  SetDeferredReply(c, node, std::string_view(buf, formatHeader(buf, prefix, n)));
}

void SetDeferredArrayLen(Client* c, DeferredLen node, int64_t n) { SetDeferredAggregateLen(c, node, n, '*'); }

void SetDeferredMapLen(Client* c, DeferredLen node, int64_t n) {
  if (c->resp == 2)
    SetDeferredAggregateLen(c, node, 2 * n, '*');
  else
    SetDeferredAggregateLen(c, node, n, '%');
}

void SetDeferredSetLen(Client* c, DeferredLen node, int64_t n) {
  SetDeferredAggregateLen(c, node, n, c->resp == 2 ? '*' : '~');
}

void SetDeferredAttributeLen(Client* c, DeferredLen node, int64_t n) {
  // RESP2 has no attributes, so a place reserved in the fixed buffer is filled with empty text and
  // adds nothing to the reply.
  if (c->resp > 2)
    SetDeferredAggregateLen(c, node, n, '|');
  else if (node.bufPos >= 0)
    SetDeferredReply(c, node, {});
}

void SetDeferredReplyBulkString(Client* c, DeferredLen node, std::string_view s) {
  SetDeferredReply(c, node, bulkText(s));
}

// Shared replies.

void AddReplyHelp(Client* c, std::span<const std::string_view> lines) {
  DeferredLen node = AddReplyDeferredLen(c);
  std::string_view name = c->argc > 0 ? c->argv[0] : std::string_view();
  AddReplyStatus(c, SanitizeErrorText(util::ToUpper(name)) + " <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
  for (std::string_view l : lines) AddReplyStatus(c, l);
  AddReplyStatus(c, "HELP");
  AddReplyStatus(c, "    Prints this help.");
  // The 3 counts the status lines sent besides `lines`: the title, "HELP" and its description.
  // Adding or removing one must change it too, or the client misreads the array.
  SetDeferredAggregateLen(c, node, static_cast<int64_t>(lines.size()) + 3, '*');
}

void AddReplySubcommandSyntaxError(Client* c) {
  // The subcommand is the client's own text and is passed as an argument, never as the format.
  // Through c_str() it ends at its first NUL byte.
  std::string sub = c->argc > 1 ? SanitizeErrorText(c->argv[1]) : std::string();
  std::string name = c->cmd ? std::string(up::commandName(c->cmd)) : (c->argc > 0 ? util::ToUpper(c->argv[0]) : std::string());
  AddReplyErrorFormat(c, "Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP.", sub.c_str(),
                      name.c_str());
}

}  // namespace velk::engine

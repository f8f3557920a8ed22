/*
 * Formats times by %-directives and reads bytes and lines through a buffer. For dates, a time_t is
 * broken down into a DateTime, which strftime prints while flagScanner walks the format; both
 * append to the scanner's buf, the scanner writing doubled directive characters and strftime the
 * rest. For input, BufReader keeps its unread bytes between pos_ and len_ and calls fill only when
 * the two are equal. The readBufio functions at the end wrap it and turn its status codes into
 * results for the libraries.
 */
#include "lua/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lua/value.h"

namespace velk::lua {

namespace {

const char* const kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// Writes the last two digits, so 7 gives "07" and 123 gives "23". A negative value would give
// characters below '0', so callers fold the year first.
void two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The sign is written apart from the digits and leftover seconds are dropped: -12600 is 210
// minutes and gives "-0330".
void zoneOffset(std::string& out, int offset) {
  out.push_back(offset < 0 ? '-' : '+');
  int m = (offset < 0 ? -offset : offset) / 60;
  two(out, m / 60);
  two(out, m % 60);
}

DateTime fromTm(const struct tm& tm) {
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.min = tm.tm_min;
  d.sec = tm.tm_sec;
  d.wday = tm.tm_wday;
  // struct tm counts years from 1900, and months and days of the year from zero.
  d.yday = tm.tm_yday + 1;
  d.offset = static_cast<int>(tm.tm_gmtoff);
  d.zone = tm.tm_zone ? tm.tm_zone : "";
  // A negative tm_isdst means unknown and counts as no daylight saving.
  d.isdst = tm.tm_isdst > 0;
  return d;
}

}  // namespace

// ---- flagScanner ----

flagScanner::flagScanner(char f, std::string s, std::string e, std::string_view text)
    : flag(f), start(std::move(s)), end(std::move(e)), str(text), Length(text.size()) {
  // str remains a view, so the caller's text must outlive the scanner.
  buf.reserve(text.size());
}

// Opening a directive sets HasFlag, and it stays set until the caller clears it or a doubled
// character does. ChangeFlag holds for one returned byte only.
std::pair<char, bool> flagScanner::Next() {
  for (;;) {
    ChangeFlag = false;
    if (Pos >= Length) {
      if (HasFlag) buf += end;
      return {0, true};
    }
    char c = str[Pos];
    if (c == flag) {
      if (Pos + 1 < Length && str[Pos + 1] == flag) {
        HasFlag = false;
        buf.push_back(flag);
        Pos += 2;
        continue;
      }
      // A directive character as the very last byte opens nothing and is returned as plain text,
      // so strftime prints "50%" unchanged.
      if (Pos + 1 < Length) {
        if (HasFlag) buf += end;
        buf += start;
        ChangeFlag = true;
        HasFlag = true;
      }
    }
    Pos++;
    return {c, false};
  }
}

// ---- dates ----

DateTime LocalDateTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return fromTm(tm);
}

DateTime UTCDateTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  DateTime d = fromTm(tm);
  // The platform may name this zone "GMT"; fixing the name makes %Z the same everywhere.
  d.zone = "UTC";
  d.offset = 0;
  return d;
}

std::string strftime(const DateTime& t, std::string_view format) {
  flagScanner sc('%', "", "", format);
  for (;;) {
    auto [c, eos] = sc.Next();
    if (eos) break;
    // For "%d" the scanner first returns '%' with ChangeFlag set, which is skipped here, and then
    // 'd' with HasFlag set, which reaches the switch.
    if (sc.ChangeFlag) continue;
    if (!sc.HasFlag) {
      sc.AppendChar(c);
      continue;
    }
    // Directives are one byte long, so the flag is cleared by hand; otherwise the plain text after
    // "%d" would be taken for directives too.
    sc.HasFlag = false;
    std::string& o = sc.buf;
    // Keeps both table indexes in range whatever the fields hold: a wday of -1 becomes 6, and a
    // month outside 1..12 falls back to the first name.
    int wd = ((t.wday % 7) + 7) % 7;
    int mo = t.month >= 1 && t.month <= 12 ? t.month - 1 : 0;
    switch (c) {
      case 'a': o.append(kWeekdays[wd], 3); break;
      case 'A': o += kWeekdays[wd]; break;
      case 'b': o.append(kMonths[mo], 3); break;
      case 'B': o += kMonths[mo]; break;
      case 'c':
        two(o, t.day);
        o.push_back(' ');
        o.append(kMonths[mo], 3);
        o.push_back(' ');
        // The double remainder keeps negative years in 0..99: -5 gives 95.
        two(o, ((t.year % 100) + 100) % 100);
        o.push_back(' ');
        two(o, t.hour);
        o.push_back(':');
        two(o, t.min);
        o.push_back(' ');
        if (t.zone.empty()) {
          zoneOffset(o, t.offset);
        } else {
          o += t.zone;
        }
        break;
      case 'd': two(o, t.day); break;
      case 'F': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
        o += buf;
        break;
      }
      case 'H': two(o, t.hour); break;
      // Hours 0 and 12 both print as 12, and 13 prints as 01.
      case 'I': two(o, t.hour % 12 == 0 ? 12 : t.hour % 12); break;
      case 'm': two(o, t.month); break;
      case 'M': two(o, t.min); break;
      case 'p': o += t.hour < 12 ? "AM" : "PM"; break;
      case 'P': o += t.hour < 12 ? "am" : "pm"; break;
      case 'S': two(o, t.sec); break;
      case 'w': o.push_back(static_cast<char>('0' + wd)); break;
      case 'x':
        two(o, t.month);
        o.push_back('/');
        two(o, t.day);
        o.push_back('/');
        two(o, ((t.year % 100) + 100) % 100);
        break;
      case 'X':
        two(o, t.hour);
        o.push_back(':');
        two(o, t.min);
        o.push_back(':');
        two(o, t.sec);
        break;
      case 'y': two(o, ((t.year % 100) + 100) % 100); break;
      case 'Y': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d", t.year);
        o += buf;
        break;
      }
      case 'z': zoneOffset(o, t.offset); break;
      case 'Z':
        if (t.zone.empty()) {
          zoneOffset(o, t.offset);
        } else {
          o += t.zone;
        }
        break;
      // An unknown directive is copied through with its percent sign.
      default:
        o.push_back('%');
        o.push_back(c);
    }
  }
  return sc.buf;
}

// ---- buffered reads ----

BufReader::BufReader(parse::ByteReader src, size_t size) : src_(src), buf_(size ? size : 16, '\0') {}

// Overwrites the buffer from its start, so it may run only when pos_ equals len_. On end of input
// or an error both stay as they were, and the next call asks the source again.
int BufReader::fill(std::string* err) {
  long n = src_.read(src_.ctx, buf_.data(), buf_.size());
  if (n < 0) {
    *err = "read error";
    return -1;
  }
  if (n == 0) return 0;
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return 1;
}

size_t BufReader::Read(char* p, size_t n, bool* eof, std::string* err) {
  if (n == 0) return 0;
  if (pos_ == len_) {
    // A request at least as large as the buffer goes straight into p and saves a copy. This is
    // possible only with the buffer drained, or bytes would come out of order.
    if (n >= buf_.size()) {
      long k = src_.read(src_.ctx, p, n);
      if (k < 0) *err = "read error";
      if (k == 0) *eof = true;
      return k > 0 ? static_cast<size_t>(k) : 0;
    }
    int f = fill(err);
    if (f <= 0) {
      if (f == 0) *eof = true;
      return 0;
    }
  }
  size_t k = std::min(n, len_ - pos_);
  if (k) std::memcpy(p, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

int BufReader::Peek(std::string* err) {
  if (pos_ == len_) {
    int f = fill(err);
    // Shifts the codes of fill down by one, since 0 is a valid byte here.
    if (f <= 0) return f == 0 ? -1 : -2;
  }
  // Without the cast, byte 0xFF could come back as -1 and look like the end of input.
  return static_cast<unsigned char>(buf_[pos_]);
}

int BufReader::ReadLine(std::string& out, std::string* err) {
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      int f = fill(err);
      if (f < 0) return -1;
      // A last line without a line feed still counts as a line.
      if (f == 0) return any ? 1 : 0;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
      out.append(start, k);
      pos_ += k + 1;
      // Tested on out rather than the buffer, so a carriage return that ended the previous chunk
      // is dropped too.
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return 1;
    }
    out.append(start, len_ - pos_);
    pos_ = len_;
    any = true;
  }
}

int BufReader::ReadLineView(std::string_view* line, std::string& spill, std::string* err) {
  if (pos_ == len_) {
    int f = fill(err);
    if (f <= 0) return f;
  }
  const char* start = buf_.data() + pos_;
  if (const void* nl = std::memchr(start, '\n', len_ - pos_)) {
    size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
    pos_ += k + 1;
    if (k > 0 && start[k - 1] == '\r') k--;
    *line = std::string_view(start, k);
    return 1;
  }
  // The line does not end inside the buffer. ReadLine appends, so spill has to be emptied first.
  spill.clear();
  int st = ReadLine(spill, err);
  *line = spill;
  return st;
}

ReadResult readBufioSize(BufReader& r, int64_t size) {
  ReadResult res;
  if (size <= 0) return res;
  bool eof = false;
  std::string chunk;
  while (static_cast<int64_t>(res.data.size()) < size) {
    size_t want = static_cast<size_t>(size - static_cast<int64_t>(res.data.size()));
    // Reading in pieces of at most 65536 bytes means a huge size allocates only as data arrives;
    // 200000 bytes take at least four reads, the last of up to 3392.
    want = std::min<size_t>(want, 1 << 16);
    chunk.resize(want);
    size_t n = r.Read(chunk.data(), want, &eof, &res.err);
    res.data.append(chunk.data(), n);
    if (!res.err.empty() || eof) break;
  }
  // A short read that hits the end reports its data without eof; the end shows once a call gets
  // nothing.
  res.eof = eof && res.data.empty() && res.err.empty();
  return res;
}

ReadResult readBufioLine(BufReader& r) {
  ReadResult res;
  int st = r.ReadLine(res.data, &res.err);
  // An error leaves eof false, so callers must look at err as well.
  res.eof = st == 0;
  return res;
}

int readBufioLineView(BufReader& r, std::string_view* line, std::string& spill, std::string* err) {
  return r.ReadLineView(line, spill, err);
}

}  // namespace velk::lua

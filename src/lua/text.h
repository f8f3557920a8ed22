#pragma once
// Text helpers shared by the libraries: the %-directive scanner, date
// formatting and buffered reads.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "lua/parse/lexer.h"

namespace velk::lua {

// Walks a text with %-directives; see Next.
struct flagScanner {
  char flag;
  std::string start;
  std::string end;
  std::string buf;  // the output built so far
  std::string_view str;
  size_t Length;
  size_t Pos = 0;
  bool HasFlag = false;     // a directive is open
  bool ChangeFlag = false;  // the byte just returned opened a directive

  flagScanner(char f, std::string s, std::string e, std::string_view text);

  // The next byte, or (0, true) at the end. A doubled directive character
  // is written to the output as one and never returned.
  std::pair<char, bool> Next();
  void AppendChar(char c) { buf.push_back(c); }
  const std::string& String() const { return buf; }
};

// A broken-down time with its zone, as os.date formats it.
struct DateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int min = 0;
  int sec = 0;
  int wday = 4;          // 0 = Sunday
  int yday = 1;          // 1..366
  int offset = 0;        // seconds east of UTC
  std::string zone;      // abbreviation; empty when the zone has none
  bool isdst = false;
};

DateTime LocalDateTime(time_t t);
DateTime UTCDateTime(time_t t);

// Formats t by the %-directives of os.date (English names, no locale).
std::string strftime(const DateTime& t, std::string_view format);

// A buffered reader over a byte source.
class BufReader {
 public:
  explicit BufReader(parse::ByteReader src, size_t size = 4096);

  // Reads at most n bytes once: from the buffer when it holds any, else
  // from the source. Returns the count; 0 with *eof or *err set at the end.
  size_t Read(char* p, size_t n, bool* eof, std::string* err);
  // Appends bytes up to and without the next line feed (and a carriage
  // return right before it). Returns 1 for a complete line, 0 at the end of
  // input with nothing read, -1 on an error.
  int ReadLine(std::string& out, std::string* err);
  // ReadLine without a copy when the whole line is in the buffer: `line`
  // views the buffer (valid until the next read) or, for a line split
  // across reads, `spill`. Same results as ReadLine.
  int ReadLineView(std::string_view* line, std::string& spill, std::string* err);
  // The next byte without consuming it: 0..255, -1 at the end of input,
  // -2 on an error.
  int Peek(std::string* err);
  // Bytes read ahead from the source and not consumed yet.
  size_t Buffered() const { return len_ - pos_; }

 private:
  int fill(std::string* err);  // 1 data, 0 end of input, -1 error

  parse::ByteReader src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct ReadResult {
  std::string data;
  std::string err;  // empty when none
  bool eof = false;  // nothing read and the input had ended
};

// Reads up to size bytes, as many reads as it takes.
ReadResult readBufioSize(BufReader& r, int64_t size);
// Reads one line without its line end.
ReadResult readBufioLine(BufReader& r);
// The same as a view (see BufReader::ReadLineView): 1 a line, 0 the end of
// input with nothing read, -1 an error in `err`.
int readBufioLineView(BufReader& r, std::string_view* line, std::string& spill, std::string* err);

}  // namespace velk::lua

#pragma once
// Case folding, trimming and splitting of byte texts. Only ASCII letters
// fold; every other byte is kept as it is.
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {

// The bytes Trim drops by default: blank, tab, CR, LF, VT and FF.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// One byte with an ASCII upper-case letter made lower-case.
inline constexpr char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// `s` without its leading and trailing bytes that appear in `drop`.
std::string_view Trim(std::string_view s, std::string_view drop = kBlanks);

// The pieces between the occurrences of `sep` (not empty), empty pieces
// kept: "a,,b" gives "a", "", "b"; a text without `sep` is one piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
inline std::vector<std::string> Split(std::string_view s, char sep) { return Split(s, std::string_view(&sep, 1)); }
// The same pieces as views into `s`.
std::vector<std::string_view> SplitViews(std::string_view s, char sep);

// `s` when it has at most `max` bytes, else its first `max` bytes followed
// by "... (N more bytes)": what a record kept about a client holds of a
// text the client sent.
std::string BoundedText(std::string_view s, size_t max);

// A host address that files and replies can carry: at most 255 letters,
// digits and ".:-_%[]" (an IP address or a host name, never a blank).
bool IsAddressText(std::string_view s);

}  // namespace velk::util

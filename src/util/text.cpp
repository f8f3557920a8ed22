/*
 * Byte-wise text helpers that use no locale. Split and SplitViews share forEachPiece and differ in
 * what they keep: copies, or views that are valid only while the source text lives.
 */
#include "util/text.h"

#include <algorithm>
#include <cstring>

namespace velk::util {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

std::string_view Trim(std::string_view s, std::string_view drop) {
  const size_t b = s.find_first_not_of(drop);
  // Nothing is left to keep; without this exit b would be npos and substr would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(drop) - b + 1);
}

namespace {

// Calls `piece` with each piece of `s` between the occurrences of `sep`.
template <class F>
void forEachPiece(std::string_view s, std::string_view sep, F piece) {
  // An empty sep would be found at start each time and never move it on.
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size())
    piece(s.substr(start, at - start));
  piece(s.substr(start));
}

}  // namespace

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  forEachPiece(s, sep, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

std::string BoundedText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, max));
  // The count is of the bytes cut: "abcdef" with max 4 gives "abcd... (2 more bytes)".
  out += "... (" + std::to_string(s.size() - max) + " more bytes)";
  return out;
}

std::vector<std::string_view> SplitViews(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  forEachPiece(s, std::string_view(&sep, 1), [&](std::string_view p) { out.push_back(p); });
  return out;
}

bool IsAddressText(std::string_view s) {
  // strchr also finds the terminating zero, so '\0' is ruled out first.
  auto ok = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr(".:-_%[]", c) != nullptr);
  };
  return s.size() <= 255 && std::all_of(s.begin(), s.end(), ok);
}

}  // namespace velk::util

// Key extractors of the commands whose keys the table positions cannot give.
#include <charconv>
#include <cstdint>

#include "util/util.h"
#include "engine/command/commands.h"

namespace velk::engine {

namespace {


// A decimal integer with an optional sign; anything else is not a number.
bool parseDecimal(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The count n in word countPos, then positions countPos+1 .. countPos+n when
// n is 1 up to the number of words after the count. With notNumberIsZero a
// word that is not a number counts as 0.
std::vector<int> countedKeys(Argv argv, std::size_t countPos, bool notNumberIsZero) {
  if (countPos >= argv.size()) return {};
  int64_t n = 0;
  if (!parseDecimal(argv[countPos], &n)) {
    if (!notNumberIsZero) return {};
    n = 0;
  }
  const int64_t after = static_cast<int64_t>(argv.size() - countPos - 1);
  if (n < 1 || n > after) return {};
  std::vector<int> keys;
  keys.reserve(static_cast<std::size_t>(n) + 1);
  for (int64_t i = 0; i < n; i++) keys.push_back(static_cast<int>(countPos + 1 + i));
  return keys;
}

}  // namespace

std::vector<int> evalGetKeys(const Command&, Argv argv) {
  return countedKeys(argv, 2, true);
}

std::vector<int> zunionInterDiffStoreGetKeys(const Command&, Argv argv) {
  std::vector<int> keys = countedKeys(argv, 2, false);
  if (!keys.empty()) keys.push_back(1);
  return keys;
}

std::vector<int> zunionInterDiffGetKeys(const Command&, Argv argv) {
  return countedKeys(argv, 1, false);
}

// The STORE option or its distance form: "store" optionally followed by "dist".
static bool isStoreOption(std::string_view w) {
  if (w.size() < 5 || !util::EqualFold(w.substr(0, 5), "store")) return false;
  return w.size() == 5 || util::EqualFold(w.substr(5), "dist");
}

std::vector<int> georadiusGetKeys(const Command&, Argv argv) {
  if (argv.size() < 2) return {};
  int stored = 0;
  for (std::size_t i = 5; i < argv.size(); i++) {
    if (isStoreOption(argv[i]) && i + 1 < argv.size()) {
      stored = static_cast<int>(++i);
    }
  }
  std::vector<int> keys{1};
  if (stored) keys.push_back(stored);
  return keys;
}

std::vector<int> sortInterGetKeys(const Command&, Argv argv) {
  if (argv.size() < 2) return {};
  std::vector<int> keys{1};
  for (std::size_t i = 2; i < argv.size(); i++) {
    std::string_view w = argv[i];
    if (util::EqualFold(w, "limit")) {
      i += 2;
    } else if (util::EqualFold(w, "get") || util::EqualFold(w, "by")) {
      i += 1;
    } else if (util::EqualFold(w, "store") && i + 1 < argv.size()) {
      keys.push_back(static_cast<int>(++i));
    }
  }
  return keys;
}

std::vector<int> xreadGetKeys(const Command&, Argv argv) {
  std::size_t i = 1;
  for (;; i++) {
    if (i >= argv.size()) return {};
    std::string_view w = argv[i];
    if (util::EqualFold(w, "block") || util::EqualFold(w, "count")) {
      i += 1;
    } else if (util::EqualFold(w, "group")) {
      i += 2;
    } else if (util::EqualFold(w, "noack")) {
      // no value
    } else if (util::EqualFold(w, "streams")) {
      break;
    } else {
      return {};
    }
  }
  const std::size_t k = argv.size() - i - 1;
  if (k == 0 || k % 2 != 0) return {};
  std::vector<int> keys;
  for (std::size_t j = 0; j < k / 2; j++) keys.push_back(static_cast<int>(i + 1 + j));
  return keys;
}

std::vector<int> memoryGetKeys(const Command&, Argv argv) {
  if (argv.size() >= 3 && util::EqualFold(argv[1], "usage")) return {2};
  return {};
}

std::vector<int> migrateGetKeys(const Command&, Argv argv) {
  if (argv.size() >= 7 && argv[3].empty()) {
    for (std::size_t i = 6; i < argv.size(); i++) {
      if (!util::EqualFold(argv[i], "keys")) continue;
      std::vector<int> keys;
      for (std::size_t j = i + 1; j < argv.size(); j++) keys.push_back(static_cast<int>(j));
      return keys;
    }
  }
  if (argv.size() < 4) return {};
  return {3};
}

}  // namespace velk::engine

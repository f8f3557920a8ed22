// Key extractors of the commands whose keys the table positions cannot give.
#include <cstdint>

#include "util/strconv.h"
#include "util/util.h"
#include "engine/command/commands.h"

namespace velk::engine {

namespace {


// The count n in word countPos, then positions countPos+1 .. countPos+n.
// A count that is not a number or below 1 gives none; one above the number
// of words after it gives none too, or with `clip` all those words.
std::vector<int> countedKeys(Argv argv, std::size_t countPos, bool clip) {
  if (countPos >= argv.size()) return {};
  int64_t n = 0;
  if (!util::ParseInt64(argv[countPos], &n) || n < 1) return {};
  const int64_t after = static_cast<int64_t>(argv.size() - countPos - 1);
  if (n > after) {
    if (!clip) return {};
    n = after;
  }
  std::vector<int> keys;
  keys.reserve(static_cast<std::size_t>(n) + 1);
  for (int64_t i = 0; i < n; i++) keys.push_back(static_cast<int>(countPos + 1 + i));
  return keys;
}

}  // namespace

// The script takes numkeys of the words after the count as its keys, all of
// them when numkeys is larger.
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

// The source, then every STORE and STOREDIST destination, with the options
// walked as the command reads them: they start after the unit (the row's
// least count of words), and COUNT, STORE and STOREDIST take the word after
// them.
std::vector<int> georadiusGetKeys(const Command& cmd, Argv argv) {
  if (argv.size() < 2) return {};
  std::vector<int> keys{1};
  const std::size_t from = static_cast<std::size_t>(cmd.arity < 0 ? -cmd.arity : cmd.arity);
  for (std::size_t i = from; i + 1 < argv.size(); i++) {
    std::string_view w = argv[i];
    if (util::EqualFold(w, "count")) {
      i++;
    } else if (util::EqualFold(w, "store") || util::EqualFold(w, "storedist")) {
      keys.push_back(static_cast<int>(++i));
    }
  }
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

// STRALGO LCS KEYS: the two keys, with the options walked as the command
// reads them; the walk ends where the command answers a syntax error.
std::vector<int> stralgoGetKeys(const Command&, Argv argv) {
  if (argv.size() < 2 || !util::EqualFold(argv[1], "lcs")) return {};
  std::vector<int> keys;
  for (std::size_t j = 2; j < argv.size(); j++) {
    std::string_view w = argv[j];
    const std::size_t more = argv.size() - 1 - j;
    if (util::EqualFold(w, "idx") || util::EqualFold(w, "len") || util::EqualFold(w, "withmatchlen")) continue;
    if (util::EqualFold(w, "minmatchlen") && more >= 1) {
      j++;
    } else if (util::EqualFold(w, "strings") && more >= 2) {
      j += 2;
    } else if (util::EqualFold(w, "keys") && more >= 2) {
      keys.push_back(static_cast<int>(j + 1));
      keys.push_back(static_cast<int>(j + 2));
      j += 2;
    } else {
      break;
    }
  }
  return keys;
}

}  // namespace velk::engine

#pragma once
// SORT: the elements of a list, set or sorted set in numeric or byte order,
// optionally by values looked up through a pattern, cut to a window, mapped
// through lookup patterns, replied or stored as a list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command/commands.h"

namespace velk::engine {

struct Client;
struct DB;
struct DataEntry;

struct sortRequest {
  std::string_view key;
  bool IsBy = false;
  std::string_view ByPattern;
  bool IsLimit = false;
  int64_t Offset = 0;
  int64_t Count = -1;
  bool IsGet = false;
  std::vector<std::string_view> GetPatternList;
  bool IsNotSort = false;
  bool IsDesc = false;
  bool IsAlpha = false;
  bool IsStore = false;
  std::string_view StoreKey;

  // Reads the options; returns the error text, empty on success.
  std::string Parser(Argv argv);
};

// One element: its text and its numeric score; `by` holds the value found
// through the BY pattern when one was found.
struct SortObject {
  std::string obj;
  double score = 0;
  bool hasBy = false;
  std::string by;

  const std::string& CompareText() const { return hasBy ? by : obj; }
};

// The score of a text: its decimal value, 0 for text that is not a number
// (NaN included).
double sortScore(std::string_view text);

// The output window [start, end) over n elements.
struct SortWindow {
  int64_t start = 0;
  int64_t end = 0;
};
SortWindow sortWindow(int64_t n, int64_t offset, int64_t count);

// The position of the first pattern that reads keys no key right covers: a
// BY pattern holding "*" or a GET pattern other than "#"; -1 when none.
// The access check refuses such a SORT to users without all keys.
int sortUncheckedKeyPattern(Argv argv);

void execSort(Client* c);

struct CommandRows;
// Adds the rows of the SORT commands to the table's rows.
void RegisterSortCommands(CommandRows& rows);

}  // namespace velk::engine

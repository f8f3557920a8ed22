// A stream change that meets a failed allocation at any point leaves the
// stream as it was; the same change with memory to spare gives what it
// gives on a copy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"

namespace velk::stream::testing {
namespace {

// Every node's elements, the length and the last ID.
std::vector<std::string> Image(Stream& s) {
  std::vector<std::string> out{std::to_string(s.length), s.last_id.CreateString()};
  for (const ID& k : NodeKeys(s)) {
    out.push_back("node " + k.CreateString());
    for (std::string& e : Elements(Node(s, k))) out.push_back(std::move(e));
  }
  return out;
}

// A copy, as a load makes: its nodes have no room to spare, so the change
// allocates on its way.
std::unique_ptr<Stream> Filled(int entries) {
  Stream s;
  for (int i = 1; i <= entries; i++) Add(s, ID{uint64_t(i), 0}, {"f", "v" + std::to_string(i), "g", "w"});
  return std::unique_ptr<Stream>(s.Copy(false));
}

struct Case {
  const char* name;
  int entries;  // before the change, in nodes of three
  std::vector<std::string> fields;
};

TEST(StreamFailedAllocation, AnEntryIsAddedWholeOrNotAtAll) {
  NodeLimits limits(4096, 3);
  const Case cases[] = {
      {"same fields into a node", 1, {"f", "x", "g", "y"}},
      {"other fields into a node", 2, {"h", std::string(300, 'z'), "f", "1"}},
      {"a new node", 3, {"f", "x", "g", std::string(200, 'y')}},
      {"a new node smaller than its entry", 3, {"f", "x", "g", std::string(5000, 'y')}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string_view> argv(k.fields.begin(), k.fields.end());
    const ID id{1000, 0};
    auto expected = Filled(k.entries);
    ASSERT_TRUE(expected->AppendItem(argv.data(), int64_t(argv.size() / 2), nullptr, &id).empty());
    bool done = false;
    for (int allowed = 0; !done && allowed < 16; allowed++) {
      auto s = Filled(k.entries);
      const std::vector<std::string> before = Image(*s);
      done = velk::testing::CompletesWith(
          allowed, [&] { s->AppendItem(argv.data(), int64_t(argv.size() / 2), nullptr, &id); });
      EXPECT_EQ(Image(*s), done ? Image(*expected) : before) << "after " << allowed << " allocations";
    }
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace velk::stream::testing

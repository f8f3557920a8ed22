/*
 * Compares the rows gathered from the command families with the command table and checks that
 * CheckCommandRows names the problem in a damaged set, giving an empty text for a good one.
 */
#include "engine/assembly/commands_table.h"

#include <gtest/gtest.h>

#include <functional>

namespace velk::engine {
namespace {

TEST(CommandRowsTest, EveryFamilyTogetherFillsEveryIdOnce) {
  CommandRows rows = AllCommandRows();
  EXPECT_EQ(CheckCommandRows(rows), "");
  // Ids run from 0 to 212, so a new command changes this number.
  ASSERT_EQ(rows.rows.size(), 213u);
  for (const CommandRow& r : rows.rows) {
    SCOPED_TRACE(r.name);
    const Command* cmd = CmdTable().Find(r.name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->id, static_cast<uint64_t>(r.id));
    EXPECT_EQ(cmd->arity, r.arity);
    EXPECT_TRUE(cmd->Built());
  }
  // Each row was found above under its own id, so equal sizes leave no table entry without a row.
  EXPECT_EQ(CmdTable().Size(), rows.rows.size());
}

TEST(CommandRowsTest, TableOrderFollowsIds) {
  CommandRows rows = AllCommandRows();
  ASSERT_EQ(CheckCommandRows(rows), "");
  const struct {
    int id;
    const char* name;
  } cases[] = {{0, "ACL"}, {31, "ECHO"}, {49, "GET"}, {107, "PING"}, {132, "SET"}, {212, "ZUNIONSTORE"}};
  // The id serves as an index, which holds once the check has passed.
  for (const auto& c : cases) EXPECT_STREQ(rows.rows[c.id].name, c.name);
}

TEST(CommandRowsTest, BrokenRowsAreNamed) {
  struct Case {
    const char* what;
    std::function<void(CommandRows&)> spoil;
    const char* problem;
  };
  // Erasing row 5 moves id 6 into its place. The copy of row 3 is appended last yet reported where
  // 4 is expected, so the check goes by id order.
  const Case cases[] = {
      {"missing", [](CommandRows& r) { r.rows.erase(r.rows.begin() + 5); },
       "command table: BITFIELD_RO has id 6, expected 5"},
      {"twice", [](CommandRows& r) { r.rows.push_back(r.rows[3]); },
       "command table: BGREWRITEAOF has id 3, expected 4"},
      {"no handler", [](CommandRows& r) { r.rows[7].proc = nullptr; },
       "command table: BITFIELD has no handler"},
      {"a row the server writes itself", [](CommandRows& r) { r.rows[28].name = "REMOVE"; },
       "command table: no row DEL, which the server names itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRows rows = AllCommandRows();
    ASSERT_EQ(CheckCommandRows(rows), "");
    c.spoil(rows);
    EXPECT_EQ(CheckCommandRows(rows), c.problem);
  }
}

}  // namespace
}  // namespace velk::engine

/*
 * Pins the exact bytes of the ready-made reply fragments in Shared. Fixed fragments are compared
 * through one table, the long snapshot error has a test of its own, and the indexed tables are
 * checked both at chosen slots and in full against text rebuilt from the index. The tests only
 * read Shared, so they may run in any order. A changed byte in a fragment fails here before a
 * client could misread it.
 */
#include "util/shared.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::util {
namespace {

TEST(Shared, FixedFragments) {
  const struct {
    // A view carries its own length, so the comparison covers length and bytes: a fragment with a
    // missing or extra CRLF fails even where the visible text agrees.
    std::string_view got;
    const char* want;
  } cases[] = {
      {Shared.CRLF, "\r\n"},
      {Shared.OK, "+OK\r\n"},
      {Shared.Err, "-ERR\r\n"},
      {Shared.EmptyBulk, "$0\r\n\r\n"},
      {Shared.EmptyArray, "*0\r\n"},
      {Shared.Zero, ":0\r\n"},
      {Shared.One, ":1\r\n"},
      {Shared.NegOne, ":-1\r\n"},
      {Shared.NullBulk, "$-1\r\n"},
      {Shared.NullMultiBulk, "*-1\r\n"},
      {Shared.EmptyMultiBulk, "*0\r\n"},
      {Shared.Pong, "+PONG\r\n"},
      {Shared.Queued, "+QUEUED\r\n"},
      {Shared.EmptyScan, "*2\r\n$1\r\n0\r\n*0\r\n"},
      {Shared.WrongTypeErr, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {Shared.NoKeyErr, "-ERR no such key\r\n"},
      {Shared.SyntaxErr, "-ERR syntax error\r\n"},
      {Shared.SameObjectErr, "-ERR source and destination objects are the same\r\n"},
      {Shared.OutOfRangeErr, "-ERR index out of range\r\n"},
      {Shared.NoScriptErr, "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {Shared.LoadingErr, "-LOADING Velk is loading the dataset in memory\r\n"},
      {Shared.SlowScriptErr,
       "-BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n"},
      {Shared.MasterDownErr,
       "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n"},
      {Shared.RoslaveErr, "-READONLY You can't write against a read only replica.\r\n"},
      {Shared.NoAuthErr, "-NOAUTH Authentication required.\r\n"},
      {Shared.OOMErr, "-OOM command not allowed when used memory > 'maxmemory'.\r\n"},
      {Shared.ExecAbortErr, "-EXECABORT Transaction discarded because of previous errors.\r\n"},
      {Shared.NoReplicasErr, "-NOREPLICAS Not enough good replicas to write.\r\n"},
      {Shared.BusyKeyErr, "-BUSYKEY Target key name already exists.\r\n"},
      {Shared.Space, " "},
      {Shared.Colon, ":"},
      {Shared.Plus, "+"},
      {Shared.MessageBulk, "$7\r\nmessage\r\n"},
      {Shared.PMessageBulk, "$8\r\npmessage\r\n"},
      {Shared.SubscribeBulk, "$9\r\nsubscribe\r\n"},
      {Shared.UnsubscribeBulk, "$11\r\nunsubscribe\r\n"},
      {Shared.PSubscribeBulk, "$10\r\npsubscribe\r\n"},
      {Shared.PUnsubscribeBulk, "$12\r\npunsubscribe\r\n"},
      {Shared.Del, "DEL"},
      {Shared.Unlink, "UNLINK"},
      {Shared.Pexpireat, "PEXPIREAT"},
      {Shared.Pexpire, "PEXPIRE"},
      {Shared.Persist, "PERSIST"},
      {Shared.Rpop, "RPOP"},
      {Shared.Lpop, "LPOP"},
      {Shared.Lpush, "LPUSH"},
      {Shared.Rpoplpush, "RPOPLPUSH"},
      {Shared.ZpopMin, "ZPOPMIN"},
      {Shared.ZpopMax, "ZPOPMAX"},
      {Shared.MinString, "minstring"},
      {Shared.MaxString, "maxstring"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run reports each fragment that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Shared, MisconfText) {
  EXPECT_EQ(Shared.BgsaveErr,
            "-MISCONF Velk is configured to save RDB snapshots, but it is currently not able to persist on "
            "disk. Commands that may modify the data set are disabled, because this instance is configured "
            "to report errors during writes if RDB snapshotting fails (stop-writes-on-bgsave-error option). "
            "Please check the Velk logs for details about the RDB error.\r\n");
  // The size counts the leading '-' and both bytes of the closing CRLF: 342 characters of text
  // plus 2.
  EXPECT_EQ(Shared.BgsaveErr.size(), 344u);
}

TEST(Shared, SelectCommands) {
  // ASSERT ends the test on a wrong size, so the indexing below can't run past the table.
  ASSERT_EQ(Shared.Select.size(), 10u);
  EXPECT_EQ(Shared.Select[0], "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n");
  EXPECT_EQ(Shared.Select[3], "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n");
  // The length header can stay "$1" because the indexes 0 to 9 have one digit. An entry for 10
  // would need "$2" before its number, and this expected text would no longer fit.
  for (size_t i = 0; i < 10; i++)
    EXPECT_EQ(Shared.Select[i], "*2\r\n$6\r\nSELECT\r\n$1\r\n" + std::to_string(i) + "\r\n");
}

TEST(Shared, HeaderTables) {
  // 32 is the bound of the loop below, so index 31 is the last one read.
  ASSERT_EQ(Shared.Bulkhdr.size(), 32u);
  EXPECT_EQ(Shared.Mbulkhdr[5], "*5\r\n");
  EXPECT_EQ(Shared.Bulkhdr[17], "$17\r\n");
  EXPECT_EQ(Shared.Bulkhdr[31], "$31\r\n");
  EXPECT_EQ(Shared.Maphdr[0], "%0\r\n");
  EXPECT_EQ(Shared.Sethdr[31], "~31\r\n");
  for (size_t i = 0; i < 32; i++) {
    // The four tables share the number and CRLF and differ only in the type byte in front. For i =
    // 17, n is "17\r\n" and the bulk header must be "$17\r\n".
    std::string n = std::to_string(i) + "\r\n";
    EXPECT_EQ(Shared.Mbulkhdr[i], "*" + n);
    EXPECT_EQ(Shared.Bulkhdr[i], "$" + n);
    EXPECT_EQ(Shared.Maphdr[i], "%" + n);
    EXPECT_EQ(Shared.Sethdr[i], "~" + n);
  }
}

}  // namespace
}  // namespace velk::util

// Errors made while allocations fail: each maker still returns an error,
// with its own text or "out of memory", and keeps its error number.
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"

namespace velk::util {
namespace {

TEST(ErrorTest, OkIsSuccessOnly) {
  EXPECT_TRUE(Error{}.ok());
  EXPECT_FALSE(MakeError("failed").ok());
  EXPECT_FALSE(SysError("write", EIO).ok());
  // A number alone is no failure: the text decides.
  EXPECT_TRUE((Error{EIO, ""}).ok());
}

TEST(ErrorOutOfMemory, MakersReturnTheirTextOrOutOfMemory) {
  // Too long for the space inside a std::string object, so building it has to allocate.
  const std::string longText = "the link to the master was lost while loading its payload";
  const struct {
    const char* name;
    std::function<Error()> make;
    int code;
    std::string text;
  } cases[] = {
      {"MakeError(literal)", [] { return MakeError("the link to the master was lost"); }, 0,
       "the link to the master was lost"},
      {"MakeError(string)", [&] { return MakeError(longText); }, 0, longText},
      {"ErrnoError", [] { return ErrnoError(ECONNREFUSED); }, ECONNREFUSED, "connection refused"},
      {"ErrnoText", [] { return Error{ETIMEDOUT, ErrnoText(ETIMEDOUT)}; }, ETIMEDOUT, "connection timed out"},
      {"SysError", [] { return SysError("connect", ECONNREFUSED); }, ECONNREFUSED,
       "connect: connection refused"},
      {"SysError(parts)", [&] { return SysError({"rename ", longText, " b"}, ENOENT); }, ENOENT,
       "rename " + longText + " b: no such file or directory"},
      {"JoinError", [&] { return JoinError({"lookup ", longText, ": no such host"}); }, 0,
       "lookup " + longText + ": no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs one maker with a limited number of allocations and returns how many it used. Whatever
    // the limit, no exception may come out and the error number must be right.
    auto attempt = [&](int allowed) {
      Error got;
      int used = 0;
      const bool done = velk::testing::CompletesWith(allowed, [&] {
        got = c.make();
        // Counted inside the limited call, straight after the maker, before the checks allocate
        // for themselves.
        used = allowed - velk::testing::AllocationsLeft();
      });
      EXPECT_TRUE(done) << "threw after " << allowed << " allocations";
      EXPECT_EQ(got.code, c.code);
      // Each text in the table needs memory, so with none allowed the fallback must appear. With
      // some allowed either text will do, but never a cut-off one.
      if (allowed == 0) {
        EXPECT_EQ(got.Text(), "out of memory");
      } else if (got.Text() != "out of memory") {
        EXPECT_EQ(got.Text(), c.text);
      }
      return used;
    };
    // A zero here would mean the case never met a failed allocation and proved nothing.
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0) << "the text needed no allocation";
  }
}

// Texts of 10 and 14 characters fit inside the std::string object itself, so they survive with no
// allocation at all. ErrnoInto is handed the caller's buffer and manages the 18 characters of
// "connection refused" as well.
TEST(ErrorOutOfMemory, ShortTextsNeedNoAllocation) {
  Error got;
  EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { got = MakeError("short read"); }));
  EXPECT_EQ(got.Text(), "short read");
  EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { got = ErrnoError(EFBIG); }));
  EXPECT_EQ(got.code, EFBIG);
  EXPECT_EQ(got.Text(), "file too large");
  char buf[256];
  std::string_view text;
  EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { text = ErrnoInto(buf, ECONNREFUSED); }));
  EXPECT_EQ(text, "connection refused");
}

}  // namespace
}  // namespace velk::util

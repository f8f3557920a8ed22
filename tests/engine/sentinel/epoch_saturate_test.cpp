// At the top epoch a failover does not start, instead of wrapping; peers
// cannot bring the epoch there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/sentinel/sentinel.h"

namespace velk::engine {
namespace {

// Brings the current epoch to its limit through the configuration loader, then checks that a
// failover is refused and that a peer's hello leaves no record behind. The two cases differ in the
// statement that raises the epoch; the rest of the loop is shared. The engine state is global, so
// a case starts by resetting it and creating master m anew.
constexpr uint64_t kTop = SENTINEL_MAX_EPOCH;
const std::string kId(40, 'a');
const std::string kOther(40, 'b');

struct SentinelEpochs : ::testing::Test {
  void TearDown() override { resetSentinelState(sentinelNow()); }
};

TEST_F(SentinelEpochs, FailoverAfterTopEpochDoesNotWrap) {
  struct Case {
    const char* what;
    std::function<void(sentinelInstance*)> raise;
  } cases[] = {
      {"the file's current epoch at the top",
       [](sentinelInstance*) {
         EXPECT_TRUE(sentinelHandleConfiguration({"sentinel current-epoch " + std::to_string(kTop)}).ok());
       }},
      {"the file's configuration epoch at the top",
       [](sentinelInstance*) {
         EXPECT_TRUE(sentinelHandleConfiguration({"sentinel config-epoch m " + std::to_string(kTop)}).ok());
       }},
  };
  for (const Case& c : cases) {
    SentinelState* st = resetSentinelState(sentinelNow());
    st->myid = kId;
    sentinelInstance* m = nullptr;
    ASSERT_TRUE(createSentinelInstance("m", SRI_MASTER, "10.0.0.1", 6359, 2, nullptr, &m).ok());
    // Master m has to exist by now: the second case names it in its statement, and that config
    // epoch pulls the current epoch up from 0 to the top.
    c.raise(m);
    ASSERT_EQ(st->current_epoch, kTop) << c.what;
    EXPECT_FALSE(sentinelStartFailover(m)) << c.what;
    EXPECT_EQ(st->current_epoch, kTop) << c.what << ": the epoch did not wrap";
    EXPECT_FALSE(m->flags & SRI_FAILOVER_IN_PROGRESS) << c.what;
    // Peers can neither take it further nor bring it back.
    sentinelProcessHelloMessage("10.0.0.9,26379," + kOther + "," + std::to_string(kTop) + ",m,10.0.0.1,6359,0");
    EXPECT_EQ(m->sentinels.size(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace velk::engine

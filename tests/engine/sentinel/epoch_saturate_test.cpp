// Epochs learnt from hellos and votes stay at the top instead of wrapping
// when a failover starts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/sentinel/sentinel.h"

namespace velk::engine {
namespace {

constexpr uint64_t kTop = UINT64_MAX;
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
      {"hello at the top",
       [](sentinelInstance*) {
         sentinelProcessHelloMessage("10.0.0.9,26379," + kOther + "," + std::to_string(kTop) +
                                     ",m,10.0.0.1,6359,0");
       }},
      {"hello beyond the top",
       [](sentinelInstance*) {
         sentinelProcessHelloMessage("10.0.0.9,26379," + kOther + ",99999999999999999999999,m,10.0.0.1,6359,0");
       }},
      {"vote request at the top",
       [](sentinelInstance* m) {
         uint64_t ep = 0;
         EXPECT_EQ(sentinelVoteLeader(m, kTop, kOther, &ep), kOther);
         EXPECT_EQ(ep, kTop);
       }},
  };
  for (const Case& c : cases) {
    SentinelState* st = resetSentinelState(sentinelNow());
    st->myid = kId;
    sentinelInstance* m = nullptr;
    ASSERT_FALSE(createSentinelInstance("m", SRI_MASTER, "10.0.0.1", 6359, 2, nullptr, &m));
    c.raise(m);
    ASSERT_EQ(st->current_epoch, kTop) << c.what;
    sentinelStartFailover(m);
    EXPECT_EQ(st->current_epoch, kTop) << c.what << ": the epoch did not wrap";
    EXPECT_EQ(m->failover_epoch, kTop) << c.what;
  }
}

}  // namespace
}  // namespace velk::engine

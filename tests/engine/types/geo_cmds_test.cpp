// GEOADD's propagated form: the ZADD it rewrites to.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/types/geohash.h"
#include "engine/types/types_fixture.h"

namespace velk::engine {
namespace {

std::vector<std::string>* gGeoFed;
void recordGeoFeed(Engine&, int, Argv argv) {
  std::string line;
  for (auto a : argv) line += (line.empty() ? "" : " ") + std::string(a);
  gGeoFed->push_back(line);
}

struct GeoCommands : testing::TypesTest {
  std::vector<std::string> fed;
  void SetUp() override {
    TypesTest::SetUp();
    gGeoFed = &fed;
    features.ReplicationFeedSlaves = recordGeoFeed;
  }
  void TearDown() override {
    gGeoFed = nullptr;
    TypesTest::TearDown();
  }
};

// Each score is handed to ZADD as the "%f" text of the hash rounded to a
// double, not of the 64-bit hash itself (their low digits differ).
TEST_F(GeoCommands, PropagatesZaddWithTheScoreText) {
  struct Point {
    double lng, lat;
  };
  const Point points[] = {{13.361389, 38.115556}, {15.087269, 37.502669}, {-0.1278, 51.5074},
                          {180, 90},              {-180, -90},            {0, 0}};
  std::vector<std::string> args = {"GEOADD", "g"};
  std::string want = "ZADD g";
  int i = 0;
  for (const Point& p : points) {
    const std::string name = "p" + std::to_string(i++);
    char lng[64], lat[64], score[64];
    std::snprintf(lng, sizeof lng, "%.6f", p.lng);
    std::snprintf(lat, sizeof lat, "%.6f", p.lat);
    std::snprintf(score, sizeof score, "%f", static_cast<double>(geohash::Encode(p.lng, p.lat)));
    args.insert(args.end(), {lng, lat, name});
    want += std::string(" ") + score + " " + name;
  }
  EXPECT_EQ(Run(args), ":6\r\n");
  ASSERT_FALSE(fed.empty());
  EXPECT_EQ(fed.back(), want);
  // The text the replica or the log replays gives the same scores.
  for (int j = 0; j < 6; j++) {
    const std::string name = "p" + std::to_string(j);
    char score[64];
    std::snprintf(score, sizeof score, "%f", static_cast<double>(geohash::Encode(points[j].lng, points[j].lat)));
    std::string text(score);
    text.resize(text.size() - 7);  // the integer digits
    EXPECT_EQ(Run({"ZSCORE", "g", name}), "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n") << name;
  }
}

}  // namespace
}  // namespace velk::engine

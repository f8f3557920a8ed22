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
    upcalls_detail::table.ReplicationFeedSlaves = recordGeoFeed;
  }
  void TearDown() override {
    gGeoFed = nullptr;
    TypesTest::TearDown();
  }
};

struct Point {
  double lng, lat;
};

// The "%f" text of the score GEOADD stores for a point.
std::string scoreText(const Point& p) {
  char score[64];
  std::snprintf(score, sizeof score, "%f", static_cast<double>(geohash::Encode(p.lng, p.lat)));
  return score;
}

std::vector<std::string> geoadd(const std::string& key, std::initializer_list<std::pair<Point, std::string>> points) {
  std::vector<std::string> args = {"GEOADD", key};
  for (const auto& [p, name] : points) {
    char lng[64], lat[64];
    std::snprintf(lng, sizeof lng, "%.6f", p.lng);
    std::snprintf(lat, sizeof lat, "%.6f", p.lat);
    args.insert(args.end(), {lng, lat, name});
  }
  return args;
}

// Each score is handed to ZADD as the "%f" text of the hash rounded to a
// double, not of the 64-bit hash itself (their low digits differ). The
// points near the south-west corner give scores of 3 to 20 digits.
TEST_F(GeoCommands, PropagatesZaddWithTheScoreText) {
  const Point points[] = {{13.361389, 38.115556}, {15.087269, 37.502669}, {-0.1278, 51.5074},
                          {180, 90},              {-180, -90},            {0, 0},
                          {-179.999998, -89.999999}, {-179.99998, -89.99999}, {-179.9998, -89.9999},
                          {-179.998, -89.999},    {-179.98, -89.99},      {-179.8, -89.9},
                          {-178, -89},            {-160, -80},            {-90, -45},
                          {20, 10}};
  const int n = static_cast<int>(std::size(points));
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
  EXPECT_EQ(Run(args), ":" + std::to_string(n) + "\r\n");
  ASSERT_FALSE(fed.empty());
  EXPECT_EQ(fed.back(), want);
  // The text the replica or the log replays gives the same scores.
  for (int j = 0; j < n; j++) {
    const std::string name = "p" + std::to_string(j);
    char score[64];
    std::snprintf(score, sizeof score, "%f", static_cast<double>(geohash::Encode(points[j].lng, points[j].lat)));
    std::string reply = Run({"ZSCORE", "g", name});
    const size_t body = reply.find("\r\n") + 2;
    ASSERT_NE(body, std::string::npos + 2) << name;
    EXPECT_EQ(std::strtod(reply.c_str() + body, nullptr), std::strtod(score, nullptr)) << name << " " << reply;
  }
}

// Requests rewritten one after another from one read, and inside a
// transaction, each propagate their own scores and members.
TEST_F(GeoCommands, PipelinedAndQueuedRewritesPropagateTheirOwnScores) {
  const Point a{13.361389, 38.115556}, b{15.087269, 37.502669}, d{-0.1278, 51.5074}, e{2.3522, 48.8566};
  std::string batch = testing::Encode(geoadd("g", {{a, "palermo"}})) + testing::Encode(geoadd("g", {{b, "catania"}})) +
                      testing::Encode({"MULTI"}) + testing::Encode(geoadd("g", {{d, "london"}, {e, "paris"}})) +
                      testing::Encode(geoadd("h", {{a, "palermo"}})) + testing::Encode({"EXEC"}) +
                      testing::Encode(geoadd("g", {{a, "palermo"}, {e, "paris2"}}));
  ClearOutput(c);
  Feed(c, batch);
  EXPECT_EQ(Output(c), ":1\r\n:1\r\n+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n:2\r\n:1\r\n:1\r\n");
  const std::vector<std::string> want = {"ZADD g " + scoreText(a) + " palermo",
                                         "ZADD g " + scoreText(b) + " catania",
                                         "MULTI",
                                         "ZADD g " + scoreText(d) + " london " + scoreText(e) + " paris",
                                         "ZADD h " + scoreText(a) + " palermo",
                                         "EXEC",
                                         "ZADD g " + scoreText(a) + " palermo " + scoreText(e) + " paris2"};
  EXPECT_EQ(fed, want);
}

// A rewrite of many points propagates whole, and its bytes are not kept
// past the request.
TEST_F(GeoCommands, LargeRewriteIsNotKept) {
  std::vector<std::string> args = {"GEOADD", "big"};
  std::string want = "ZADD big";
  for (int i = 0; i < 300; i++) {
    const Point p{-179.0 + i, -89 + i * 0.5};
    const std::string name = "m" + std::to_string(i);
    auto one = geoadd("big", {{p, name}});
    args.insert(args.end(), one.begin() + 2, one.end());
    want += " " + scoreText(p) + " " + name;
  }
  EXPECT_EQ(Run(args), ":300\r\n");
  ASSERT_FALSE(fed.empty());
  EXPECT_EQ(fed.back(), want);
  EXPECT_LE(c->argvText.size(), ARGV_TEXT_KEEP);
  const Point a{13.361389, 38.115556};
  EXPECT_EQ(Run(geoadd("g", {{a, "palermo"}})), ":1\r\n");
  EXPECT_EQ(fed.back(), "ZADD g " + scoreText(a) + " palermo");
}

}  // namespace
}  // namespace velk::engine

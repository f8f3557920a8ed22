#include "engine/net/prefetch.h"

#include <string>

#include "engine/keyspace/db.h"
#include "engine/reqpath_fixture.h"

namespace velk::engine::testing {
namespace {

struct PrefetchTest : ReqPathTest {
  // Puts bytes in the query buffer without running them.
  static void Queue(Client* c, std::string_view bytes) {
    QueryBuf& qb = *c->querybuf;
    qb.MakeRoomFor(bytes.size());
    std::memcpy(qb.data + qb.len, bytes.data(), bytes.size());
    qb.len += bytes.size();
  }
};

std::string getReq(int i) {
  std::string k = "k" + std::to_string(i);
  return "*2\r\n$3\r\nGET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
}

TEST_F(PrefetchTest, ScanStopsAtBatchEndOrIncompleteRequest) {
  Client* c = NewTestClient();
  for (int i = 0; i < 40; i++) ASSERT_TRUE(c->db->dbAdd("k" + std::to_string(i), NewStringEntry("v")));
  uint64_t slots = c->db->dict->Slots();
  int64_t rehash = c->db->dict->rehashidx;

  std::string reqs;
  for (int i = 0; i < 20; i++) reqs += getReq(i);
  Queue(c, reqs);
  size_t batchEnd = 0;
  for (size_t i = 0; i < kPrefetchBatch; i++) batchEnd += getReq(static_cast<int>(i)).size();
  EXPECT_EQ(PrefetchQueuedKeys(c), batchEnd);

  // From a later position; the third request is cut short.
  c->querybuf->len = 0;
  std::string part = getReq(1) + getReq(2) + getReq(3).substr(0, 9);
  Queue(c, "PING\r\n" + part);
  c->qb_pos = 6;
  EXPECT_EQ(PrefetchQueuedKeys(c), 6 + getReq(1).size() + getReq(2).size());

  // Inline text, bad headers and empty requests end the scan where they are.
  for (std::string bad : {"GET k1\r\n", "*2\r\n$3\r\nGET\r\n#2\r\nk1\r\n", "*0\r\n", "*-1\r\n", "*2\r\n$-1\r\n",
                          "*99999999999999999999\r\n", "*1\r\n$99999999999999999999\r\n"}) {
    c->querybuf->len = 0;
    c->qb_pos = 0;
    Queue(c, getReq(1) + bad + getReq(2));
    EXPECT_EQ(PrefetchQueuedKeys(c), getReq(1).size()) << bad;
  }
  // Not from an I/O thread's read.
  c->AddFlags(CLIENT_PENDING_READ);
  EXPECT_EQ(PrefetchQueuedKeys(c), static_cast<size_t>(c->qb_pos));
  c->RemoveFlags(CLIENT_PENDING_READ);
  c->querybuf->len = 0;
  c->qb_pos = 0;
  EXPECT_EQ(c->db->dict->Slots(), slots);
  EXPECT_EQ(c->db->dict->rehashidx, rehash);
  EXPECT_EQ(c->db->GetDictSize(), 40u);
}

TEST_F(PrefetchTest, PipelinedBatchesRunInOrder) {
  Client* c = NewTestClient();
  std::string in, want;
  for (int i = 0; i < 40; i++) {
    std::string k = "key" + std::to_string(i % 7), v = "v" + std::to_string(i);
    in += "*3\r\n$3\r\nSET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n$" + std::to_string(v.size()) +
          "\r\n" + v + "\r\n";
    in += "*2\r\n$3\r\nGET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
    want += "+OK\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
    if (i == 20) {
      // The database changes in the middle of a batch.
      in += "*2\r\n$6\r\nSELECT\r\n$1\r\n5\r\n*2\r\n$3\r\nGET\r\n$4\r\nkey0\r\n";
      want += "+OK\r\n$-1\r\n";
    }
  }
  // Split in the middle of a request, then the rest.
  size_t cut = in.size() / 2 + 3;
  Feed(c, std::string_view(in).substr(0, cut));
  Feed(c, std::string_view(in).substr(cut));
  EXPECT_EQ(Output(c), want);
  EXPECT_EQ(c->db->id, 5);
  EXPECT_EQ(c->querybuf->len, 0u);
}

}  // namespace
}  // namespace velk::engine::testing

#include <gtest/gtest.h>

#include <string>

#include "util/crc64.h"

namespace velk::util {
namespace {

TEST(Crc64, CheckValue) {
  EXPECT_EQ(Crc64(0, "123456789", 9), 0xe9c6d914c4b8d9caULL);
  EXPECT_EQ(Crc64(0, "", 0), 0u);
}

// The eight-byte steps agree with the byte table for every split point.
TEST(Crc64, SplitsAgreeWithByteTable) {
  std::string data;
  for (int i = 0; i < 100; i++) data.push_back(char(i * 37 + 11));
  uint64_t bytewise = 0;
  for (unsigned char b : data) bytewise = crc64Table[(bytewise ^ b) & 0xff] ^ (bytewise >> 8);
  for (size_t cut = 0; cut <= data.size(); cut++) {
    uint64_t crc = Crc64(0, data.data(), cut);
    crc = Crc64(crc, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc, bytewise) << cut;
  }
}

}  // namespace
}  // namespace velk::util

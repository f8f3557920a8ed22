// Keys whose time to live passed are removed without any client touching
// them: the expired events arrive while nobody reads the keys.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace {

TEST(ActiveExpire, KeysVanishWithoutAccess) {
  velk::test::ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"EVENT_NOTIFY_KEY_SPACE", "Ex"}})) << s.Stdout() << s.Stderr();
  velk::test::RespClient sub, c;
  ASSERT_TRUE(sub.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(sub.Cmd({"SUBSCRIBE", "__keyevent@0__:expired"}).ok());
  constexpr int kKeys = 30;
  for (int i = 0; i < kKeys; i++)
    ASSERT_EQ(c.Cmd({"SET", "t" + std::to_string(i), "v", "PX", "100"}).str, "OK");
  ASSERT_EQ(c.Cmd({"SET", "keep", "v"}).str, "OK");
  std::set<std::string> expired;
  sub.timeoutMs = 5000;
  while (static_cast<int>(expired.size()) < kKeys) {
    velk::test::Reply m = sub.Read();
    if (!m.ok()) break;
    ASSERT_EQ(m.elems.size(), 3u) << velk::test::Show(m);
    expired.insert(m.elems[2].str);
  }
  EXPECT_EQ(static_cast<int>(expired.size()), kKeys);
  EXPECT_EQ(expired.count("keep"), 0u);
  EXPECT_EQ(c.Cmd({"EXISTS", "keep"}).integer, 1);
}

}  // namespace

#include "server/platform/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vessor::platform {
namespace {

TEST(RandomIdTest, GuidIsLowerCaseVersion4WithoutBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string g = NewRandomGuid();
    ASSERT_EQ(g.size(), 36u) << g;
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(g[k], '-') << g;
      } else {
        ASSERT_TRUE((g[k] >= '0' && g[k] <= '9') || (g[k] >= 'a' && g[k] <= 'f')) << g;
      }
    }
    EXPECT_EQ(g[14], '4') << g;
    EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomIdTest, FillsWholeBufferAndAcceptsEmpty) {
  FillRandomBytes(nullptr, 0);
  // A large buffer crosses getrandom's single-call limit; every 4 KiB page gets
  // non-zero bytes somewhere (all-zero pages would mean an unfilled tail).
  std::vector<unsigned char> buf(1 << 20, 0);
  FillRandomBytes(buf.data(), buf.size());
  for (std::size_t page = 0; page < buf.size(); page += 4096) {
    bool any = false;
    for (std::size_t i = page; i < page + 4096; ++i) any = any || buf[i] != 0;
    EXPECT_TRUE(any) << "page at " << page;
  }
}

}  // namespace
}  // namespace vessor::platform

#include "platform/foundation/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace tavlen::platform {
namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// A descriptor has one owner at a time and is closed once, when its last owner lets go.
TEST(UniqueFd, OneOwnerClosesOnce) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(released));
  kept.reset(released);
  kept.reset();
  EXPECT_FALSE(isOpen(released));
}

}  // namespace
}  // namespace tavlen::platform

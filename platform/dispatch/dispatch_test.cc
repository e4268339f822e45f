/*
 * Checks the uptime clock against the system's own, and the order in which a queue runs its
 * blocks.
 */
#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace tavlen::dispatch {
namespace {

double monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(SystemClock, IsTheMonotonicClockThatStopsInSleep) {
  SystemClock clock;
  for (int i = 0; i < 100; ++i) {
    // Readings on both sides bracket the one under test, so no tolerance is needed.
    double before = monotonicNow();
    double uptime = clock.uptime();
    double after = monotonicNow();
    EXPECT_LE(before, uptime);
    EXPECT_LE(uptime, after);
  }
}

TEST(SerialQueue, RunsBlocksInOrder) {
  std::vector<int> seen;
  std::mutex m;
  {
    // Given a scope of its own so that the thread is joined before seen is read without the lock.
    SerialQueue q("com.tavlen.test");
    for (int i = 0; i < 50; ++i)
      q.async([&, i] {
        std::lock_guard lock(m);
        seen.push_back(i);
      });
  }  // the queue finishes what it was given before it goes
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace tavlen::dispatch

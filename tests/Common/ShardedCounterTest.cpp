#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "Common/uShardedCounter.h"

namespace {

// More threads than the counter has lines, each adding at once, some holding
// a change another thread undoes: the sum loses nothing.
TEST(ShardedCounterThreads, ChangesFromManyThreadsSumExactly) {
  TShardedCounter counter;
  constexpr int kThreads = 40;
  constexpr int kAdds = 1000000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, &start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAdds; ++i) {
        counter.Add(1);
        if (i % 2 == 0) counter.Add(-1);
      }
      // A hold taken here is given back by another thread below.
      if (t % 2 == 0) counter.Add(5);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.Load(), kThreads * kAdds / 2 + kThreads / 2 * 5);
  std::thread([&counter] { counter.Add(-kThreads / 2 * 5); }).join();
  EXPECT_EQ(counter.Load(), kThreads * kAdds / 2);
}

}  // namespace

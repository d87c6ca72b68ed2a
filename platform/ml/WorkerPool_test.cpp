// The pool behind split matrix products (internal to this folder).
#include "platform/ml/internal/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace platform::ml::internal {
namespace {

TEST(WorkerPool, runsEveryTaskOnceForConcurrentCallers) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.concurrency(), 4);
  // Five callers each run 200 rounds of 13 tasks on the one pool at the same time, so rounds from
  // different callers overlap and compete for the same workers.
  constexpr int kCallers = 5, kRounds = 200, kTasks = 13;
  std::vector<int> wrong(kCallers, 0);
  {
    // The jthreads join when this block closes, so the checks below run only after every caller
    // has finished all its rounds.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          // Each round gets fresh counters; a task run zero times or twice leaves a count other
          // than 1. Each caller adds only to its own slot of `wrong`, so that vector needs no
          // lock.
          std::vector<std::atomic<int>> runs(kTasks);
          pool.parallelFor(kTasks, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
          for (const auto& n : runs) wrong[static_cast<std::size_t>(c)] += n.load() != 1;
        }
      });
  }
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[static_cast<std::size_t>(c)], 0) << "caller " << c;
}

TEST(WorkerPool, rethrowsATaskFailureAfterEveryTaskFinished) {
  // The test runs once with no workers and once with two.
  for (int workers : {0, 2}) {
    WorkerPool pool(workers);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.parallelFor(8,
                                  [&](int i) {
                                    finished.fetch_add(1);
                                    if (i == 5) throw std::runtime_error("block failed");
                                  }),
                 std::runtime_error);
    // All eight tasks counted, including those after task 5, so a throwing task does not stop the
    // others before parallelFor rethrows.
    EXPECT_EQ(finished.load(), 8) << workers << " workers";
  }
}

}  // namespace
}  // namespace platform::ml::internal

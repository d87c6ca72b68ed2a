#pragma once
// A small pool of threads that one model's predictions share to split a large matrix
// product into blocks. The calling thread always takes blocks itself, so a call
// finishes even when every worker is busy with another caller's blocks; several
// callers may use one pool at once.
//
//   WorkerPool pool(3);  // three workers + the caller = four blocks at a time
//   pool.parallelFor(8, [&](int block) { multiplyBlock(block); });

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ml::internal {

class WorkerPool {
 public:
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that may run blocks of one call: the workers and the caller.
  int concurrency() const { return static_cast<int>(threads_.size()) + 1; }

  // Runs task(0) ... task(count - 1), on the workers and the calling thread, and
  // returns when all have finished. The first exception a task throws is rethrown
  // here (after every task has finished).
  void parallelFor(int count, const std::function<void(int)>& task);

 private:
  struct Batch;
  void work(std::stop_token stop);
  void erase(const std::shared_ptr<Batch>& batch);

  std::mutex mutex_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Batch>> queue_;  // batches that may still have unclaimed tasks
  std::vector<std::jthread> threads_;
};

}  // namespace platform::ml::internal

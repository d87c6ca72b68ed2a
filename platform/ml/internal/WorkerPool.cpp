/*
 * Runs indexed tasks on a fixed set of worker threads and the calling thread together. parallelFor
 * queues a shared Batch, and each woken worker takes the queue's front batch without popping it,
 * so several threads claim indices from one batch through its atomic counter. The caller drains
 * too and erases the batch. It then waits for every task to return before it rethrows the first
 * exception.
 */
#include "platform/ml/internal/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace platform::ml::internal {

// Held through shared_ptr, so a worker still inside drain keeps it alive after the caller has
// returned.
struct WorkerPool::Batch {
  const std::function<void(int)>* task = nullptr;
  int count = 0;
  std::atomic<int> next{0};      // the next unclaimed task
  std::atomic<int> finished{0};  // tasks that have returned
  std::mutex mutex;              // guards error; pairs with done
  std::condition_variable done;
  std::exception_ptr error;

  // Claims and runs tasks until none is left unclaimed.
  void drain() {
    // Each fetch_add hands out one index; once the index reaches count, the thread leaves, as does
    // any thread that arrives later.
    for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
      // Only the task that brings finished to count notifies: with count 4, the fourth return sees
      // 3 + 1 == 4.
      if (finished.fetch_add(1) + 1 == count) {
        std::lock_guard lock(mutex);  // the waiter checks `finished` under this lock
        done.notify_all();
      }
    }
  }
};

WorkerPool::WorkerPool(int workers) {
  threads_.reserve(static_cast<std::size_t>(std::max(0, workers)));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::erase(const std::shared_ptr<Batch>& batch) {
  std::lock_guard lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), batch);
  if (it != queue_.end()) queue_.erase(it);
}

void WorkerPool::work(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      batch = queue_.front();
    }
    batch->drain();
    erase(batch);
  }
}

void WorkerPool::parallelFor(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  if (count == 1 || threads_.empty()) {
    std::exception_ptr error;
    for (int i = 0; i < count; ++i) try {
        task(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    if (error) std::rethrow_exception(error);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->task = &task;
  batch->count = count;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(batch);
  }
  // The caller drains as well, so count - 1 wakeups are enough: with count 3 and 8 workers, only
  // two notify_one calls are made.
  if (count - 1 >= static_cast<int>(threads_.size())) wake_.notify_all();
  else
    for (int i = 0; i < count - 1; ++i) wake_.notify_one();
  batch->drain();
  erase(batch);
  std::unique_lock lock(batch->mutex);
  batch->done.wait(lock, [&] { return batch->finished.load() == count; });
  if (batch->error) std::rethrow_exception(batch->error);
}

}  // namespace platform::ml::internal

#pragma once
// One thread per pending answer, so a slow or silent service never holds up the
// answers to later calls. Threads that have finished are joined when the next one
// starts; the destructor asks the rest to stop and joins them.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform::notify::internal {

class CompletionThreads {
 public:
  CompletionThreads() = default;
  ~CompletionThreads();
  CompletionThreads(const CompletionThreads&) = delete;
  CompletionThreads& operator=(const CompletionThreads&) = delete;

  void start(std::function<void(std::stop_token)> body);

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::mutex mutex_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace platform::notify::internal

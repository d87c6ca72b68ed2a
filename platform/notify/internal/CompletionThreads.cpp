#include "platform/notify/internal/CompletionThreads.h"

#include <utility>

namespace platform::notify::internal {

CompletionThreads::~CompletionThreads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Outside the lock: a body may start another call on its way out.
  for (auto& worker : workers) worker.thread.request_stop();
  workers.clear();  // joins
}

void CompletionThreads::start(std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::list<Worker> done;
  std::lock_guard lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) done.splice(done.end(), workers_, it);
    it = next;
  }
  workers_.push_back(Worker{finished, std::jthread([body = std::move(body), finished](std::stop_token stop) {
                              body(stop);
                              finished->store(true);
                            })});
}

}  // namespace platform::notify::internal

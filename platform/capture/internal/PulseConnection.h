#pragma once
// One connection to the PulseAudio server on a threaded main loop of its own, and the
// queries the capture layer needs. Callers hold `Lock` around every libpulse call.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::capture::internal {

struct SourceDescription {
  std::string name;
  std::string description;
  bool isMonitor = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
};

struct ServerDefaults {
  std::string defaultSource;
  std::string defaultSink;
};

class PulseConnection {
 public:
  // Connects and waits until the context is ready; throws CaptureError(serverUnavailable).
  explicit PulseConnection(const char* clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  // Under Lock: waits for `operation` to finish and releases it. False when it was null.
  bool await(pa_operation* operation);
  // Under Lock: wakes whoever waits in await() or waitForChange().
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  void waitForChange() { pa_threaded_mainloop_wait(loop_); }

  // The queries (take the lock themselves).
  ServerDefaults serverDefaults();
  std::vector<SourceDescription> sources();
  std::optional<SourceDescription> source(const std::string& name);
  std::optional<std::string> monitorOfSink(const std::string& sinkName);

  // The context's last error as text.
  std::string lastError() const;
  // The context's error number; 0 when the server named no error.
  int lastErrorCode() const;

  // Stops the loop thread; after it no callback runs. Must not run on the loop thread.
  void stopLoop();

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loopRunning_ = false;
};

}  // namespace platform::capture::internal

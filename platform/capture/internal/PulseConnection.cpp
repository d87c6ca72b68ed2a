/*
 * Wraps one libpulse context on a threaded main loop; the constructor blocks until the context is
 * ready or has failed. Each query issues one libpulse operation under the loop lock and waits in
 * await(). The callbacks run on the loop thread, fill a query struct on the waiting caller's
 * stack, and call signal(), which wakes the pa_threaded_mainloop_wait inside waitForChange(). A
 * context failure also ends the wait, leaving the query as far as it had got.
 */
#include "platform/capture/internal/PulseConnection.h"

#include <cassert>

#include "platform/capture/CaptureError.h"

namespace platform::capture::internal {
namespace {

// Every context state change wakes the constructor's wait so it can read the state again.
void onContextState(pa_context*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }

struct SourceQuery {
  PulseConnection* connection;
  std::vector<SourceDescription> found;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  // List queries call back once per source and a last time with eol set (negative on error); only
  // that last call wakes the waiter.
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  SourceDescription source;
  source.name = info->name ? info->name : "";
  // A missing description falls back to the source's name.
  source.description = info->description ? info->description : source.name;
  source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  source.rate = info->sample_spec.rate;
  source.channels = info->sample_spec.channels;
  query->found.push_back(std::move(source));
}

struct ServerQuery {
  PulseConnection* connection;
  ServerDefaults defaults;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  // Called once; it signals even without info, so await() re-checks the operation instead of
  // waiting for another reply.
  if (info != nullptr) {
    if (info->default_source_name) query->defaults.defaultSource = info->default_source_name;
    if (info->default_sink_name) query->defaults.defaultSink = info->default_sink_name;
  }
  query->connection->signal();
}

struct SinkQuery {
  PulseConnection* connection;
  std::optional<std::string> monitor;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  // For an unknown sink only the eol call arrives, so monitor stays empty.
  if (info->monitor_source_name) query->monitor = info->monitor_source_name;
}

}  // namespace

PulseConnection::PulseConnection(const char* clientName) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    throw CaptureError(CaptureError::Kind::serverUnavailable, "Could not create the audio main loop.");
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
  if (context_ == nullptr) {
    pa_threaded_mainloop_free(loop_);
    throw CaptureError(CaptureError::Kind::serverUnavailable, "Could not create an audio server context.");
  }
  pa_context_set_state_callback(context_, onContextState, this);
  std::string failure;
  if (pa_threaded_mainloop_start(loop_) < 0) {
    failure = "Could not start the audio main loop.";
  } else {
    loopRunning_ = true;
    // The loop lock is held from connect until ready; waitForChange() releases it while it waits,
    // so the loop thread can run the state callback.
    Lock lock(*this);
    // A null server lets libpulse choose the default server, which honours PULSE_SERVER;
    // NOAUTOSPAWN keeps it from starting a server when none is reachable.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      failure = lastError();
    } else {
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
          failure = lastError();
          break;
        }
        waitForChange();
      }
    }
  }
  // Reached after the lock has gone out of scope, because stopping the loop joins its thread and
  // libpulse needs the lock released for that.
  if (!failure.empty()) {
    stopLoop();
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
    throw CaptureError(CaptureError::Kind::serverUnavailable, "Could not connect to the audio server: " + failure);
  }
}

PulseConnection::~PulseConnection() {
  // Stopping the loop joins the loop thread, which cannot be done from that thread itself.
  assert(!inLoopThread() && "a connection cannot be released from its own loop thread");
  {
    Lock lock(*this);
    // Clears the state callback first, so the disconnect cannot signal into an object being
    // destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  stopLoop();
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::stopLoop() {
  // Guarded so that both the failing constructor, where the loop may never have started, and the
  // destructor can call it.
  if (!loopRunning_) return;
  pa_threaded_mainloop_stop(loop_);
  loopRunning_ = false;
}

bool PulseConnection::await(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    // A context that fails mid-query cancels its operations, so this ends.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    waitForChange();
  }
  pa_operation_unref(operation);
  // Returns true even when the context failed mid-query; callers then see whatever the callbacks
  // had filled in.
  return true;
}

int PulseConnection::lastErrorCode() const { return pa_context_errno(context_); }

std::string PulseConnection::lastError() const { return pa_strerror(pa_context_errno(context_)); }

ServerDefaults PulseConnection::serverDefaults() {
  ServerQuery query{this, {}};
  Lock lock(*this);
  await(pa_context_get_server_info(context_, onServerInfo, &query));
  return query.defaults;
}

std::vector<SourceDescription> PulseConnection::sources() {
  SourceQuery query{this, {}};
  Lock lock(*this);
  await(pa_context_get_source_info_list(context_, onSourceInfo, &query));
  return std::move(query.found);
}

std::optional<SourceDescription> PulseConnection::source(const std::string& name) {
  SourceQuery query{this, {}};
  Lock lock(*this);
  await(pa_context_get_source_info_by_name(context_, name.c_str(), onSourceInfo, &query));
  // An unknown name, a null operation or a failed context each leave found empty, giving nullopt.
  if (query.found.empty()) return std::nullopt;
  return std::move(query.found.front());
}

std::optional<std::string> PulseConnection::monitorOfSink(const std::string& sinkName) {
  SinkQuery query{this, {}};
  Lock lock(*this);
  await(pa_context_get_sink_info_by_name(context_, sinkName.c_str(), onSinkInfo, &query));
  return query.monitor;
}

}  // namespace platform::capture::internal

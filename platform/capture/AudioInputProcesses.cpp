/*
 * Lists the sound server's recording streams with a private PulseAudio main loop that lives for
 * one call. The call connects without autospawn, waits for the context to become ready, requests
 * the source-output list and collects each entry through onSourceOutput into a Query. One iterate
 * lambda drives the loop for both waits, so a single deadline covers connecting and listing
 * together. serverReachable_ is cleared at the start of every call and set only once the context
 * reaches the ready state, and any failure or timeout gives an empty list.
 */
#include "platform/capture/AudioInputProcesses.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::desktop {
namespace {

std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

// Accepts only a whole decimal number from 1 to INT32_MAX, so "12x", "0" or "-3" give no pid.
std::optional<std::int32_t> parsePid(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Query {
  std::vector<AudioInputProcess> processes;
  bool done = false;
  bool failed = false;
};

// Runs once per stream and once more with eol > 0 at the end; a negative eol marks the query
// failed so list() drops whatever was gathered.
void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  if (eol < 0) {
    query->failed = true;
    query->done = true;
    return;
  }
  if (eol > 0 || info == nullptr) {
    query->done = true;
    return;
  }
  AudioInputProcess process;
  process.objectID = info->index;
  process.pid = parsePid(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  process.applicationId = property(info->proplist, PA_PROP_APPLICATION_ID);
  // Sandboxed clients behind the desktop portal carry their id under this key.
  if (process.applicationId.empty()) process.applicationId = property(info->proplist, "pipewire.access.portal.app_id");
  process.executable = baseName(property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY));
  process.applicationName = property(info->proplist, PA_PROP_APPLICATION_NAME);
  process.isRunningInput = info->corked == 0;
  query->processes.push_back(std::move(process));
}

}  // namespace

std::vector<AudioInputProcess> PulseAudioInputProcesses::list() {
  std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), pa_mainloop_free);
  serverReachable_ = false;
  if (!loop) return {};
  pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
  std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(pa_context_new(api, "quorvalen-meeting-detector"),
                                                                   pa_context_unref);
  if (!context) return {};
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return {};

  // A timeout of zero or less makes the first iterate call fail, so nothing is listed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds_);
  auto iterate = [&]() -> bool {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Block at most 50 ms per turn so the deadline is honoured.
    pa_mainloop_prepare(loop.get(), 50 * 1000);
    if (pa_mainloop_poll(loop.get()) < 0) return false;
    return pa_mainloop_dispatch(loop.get()) >= 0;
  };

  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) {
      serverReachable_ = true;
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) {
      pa_context_disconnect(context.get());
      return {};
    }
  }

  Query query;
  pa_operation* operation = pa_context_get_source_output_info_list(context.get(), onSourceOutput, &query);
  while (operation && !query.done) {
    if (!iterate()) break;
  }
  // When the deadline cut the listing short, the operation is cancelled before it is released,
  // since Query lives on this stack frame.
  if (operation) {
    if (!query.done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  pa_context_disconnect(context.get());
  // A listing cut short is dropped even though serverReachable_ stays true.
  if (!query.done || query.failed) return {};
  return std::move(query.processes);
}

}  // namespace platform::desktop

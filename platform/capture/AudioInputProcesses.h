#pragma once
// Which client processes are recording audio right now: every stream that records
// from a sound-server source, with its process id, executable, application name and,
// for sandboxed applications, their application id.
//
//   platform::desktop::PulseAudioInputProcesses source;
//   for (const auto& p : source.list()) if (p.isRunningInput) ...
//
// A stream that is not corked is taking input. An unreachable sound server gives an
// empty list.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct AudioInputProcess {
  std::uint32_t objectID = 0;       // the server's stream index
  std::optional<std::int32_t> pid;  // absent when the stream does not say
  std::string applicationId;        // e.g. "us.zoom.Zoom"; empty when unknown
  std::string executable;           // base name of the binary; empty when unknown
  std::string applicationName;      // the name the client gives itself
  bool isRunningInput = false;
};

class AudioInputProcessSource {
 public:
  virtual ~AudioInputProcessSource() = default;
  virtual std::vector<AudioInputProcess> list() = 0;
  // Whether the last list() reached the sound server (an unreachable one lists nothing).
  virtual bool serverReachable() const { return true; }
};

// Reads the source outputs of the PulseAudio server (or PipeWire's PulseAudio server)
// named by PULSE_SERVER, or the user's default one. Each call connects, reads and
// disconnects, with a bounded wait.
class PulseAudioInputProcesses final : public AudioInputProcessSource {
 public:
  explicit PulseAudioInputProcesses(int timeoutMilliseconds = 1000) : timeoutMilliseconds_(timeoutMilliseconds) {}
  std::vector<AudioInputProcess> list() override;
  bool serverReachable() const override { return serverReachable_; }

 private:
  int timeoutMilliseconds_;
  std::atomic<bool> serverReachable_{true};
};

}  // namespace platform::desktop

#pragma once
// The states of the open voice-activity streams between requests, under the identifiers
// the front end chose. The number of open streams is capped so a client cannot grow
// the process without bound; opening an identifier that is already open restarts it
// and never counts against the cap.
//
//   VadStreamRegistry streams;
//   streams.open("mic", VadManager::makeStreamState());
//   if (auto state = streams.get("mic")) streams.update("mic", next);
//   streams.close("mic");

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "speech/vad/VadStreamState.h"

namespace VoxLattice {

class VadStreamRegistry {
 public:
  static constexpr std::size_t kDefaultMaxStreams = 64;

  explicit VadStreamRegistry(std::size_t maxStreams = kDefaultMaxStreams) : maxStreams_(maxStreams) {}

  // Stores a state, replacing one under the same identifier. Throws
  // VadError::tooManyStreams when the identifier is new and the cap is reached.
  void open(const std::string& id, VadStreamState state);
  // Stores a state (an update of an open stream; never refused).
  void update(const std::string& id, VadStreamState state);
  std::optional<VadStreamState> get(const std::string& id) const;
  // Removes the identifier; nothing happens when it is not open.
  void close(const std::string& id);

  std::size_t count() const;
  std::size_t maxStreams() const { return maxStreams_; }

 private:
  const std::size_t maxStreams_;
  mutable std::mutex mutex_;  // guards states_
  std::map<std::string, VadStreamState> states_;
};

}  // namespace VoxLattice

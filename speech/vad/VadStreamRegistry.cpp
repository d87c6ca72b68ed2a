/*
 * Keeps stream states in a map keyed by identifier, and every method takes the one mutex, so calls
 * from several threads run one at a time. Only open enforces the cap, and only for identifiers not
 * yet present; get returns a copy of the stored state.
 */
#include "speech/vad/VadStreamRegistry.h"

#include "speech/vad/VadError.h"

namespace VoxLattice {

void VadStreamRegistry::open(const std::string& id, VadStreamState state) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(id);
  if (it != states_.end()) {
    it->second = std::move(state);
    return;
  }
  // The cap is checked after the lookup, so replacing an existing stream never throws.
  if (states_.size() >= maxStreams_) throw VadError::tooManyStreams(maxStreams_);
  states_.emplace(id, std::move(state));
}

void VadStreamRegistry::update(const std::string& id, VadStreamState state) {
  std::lock_guard lock(mutex_);
  states_.insert_or_assign(id, std::move(state));
}

std::optional<VadStreamState> VadStreamRegistry::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void VadStreamRegistry::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  states_.erase(id);
}

std::size_t VadStreamRegistry::count() const {
  std::lock_guard lock(mutex_);
  return states_.size();
}

}  // namespace VoxLattice

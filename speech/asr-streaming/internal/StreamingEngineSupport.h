#pragma once
// What the cache-aware streaming engines do the same way: reading their models' outputs,
// finding or fetching a model folder, taking chunks off the pending audio, and the
// callbacks they make after a chunk with no lock held.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice::StreamingEngineSupport {

// The named output as an array; absent when the model did not produce it.
std::optional<platform::ml::MLMultiArray> outputArray(const platform::ml::MLDictionaryFeatureProvider& output,
                                                      const std::string& name);

// Replaces `cache` with the named output when there is one. The output must be usable as
// the next prediction's input: the shape and element type of the array it replaces
// (ASRError::processingFailed otherwise, `cache` unchanged).
void replaceCache(const platform::ml::MLDictionaryFeatureProvider& output, const std::string& name,
                  std::optional<platform::ml::MLMultiArray>& cache);

// base / folderName(repository) when every required entry is there; otherwise downloads
// the repository into `base` first. `family` names the models in the log lines.
std::filesystem::path cachedOrDownloadedFolder(const AppLogger& logger, const std::string& family, Repo repository,
                                               const std::filesystem::path& base, const std::set<std::string>& required,
                                               const DownloadUtils::ProgressHandler& progressHandler);

// A callback to make and its text.
struct Notification {
  std::function<void(const std::string&)> callback;
  std::string text;
};
using Notifications = std::vector<Notification>;
void deliver(const Notifications& notifications);

// The first n pending samples, taken under `mutex`; absent when fewer are pending.
std::optional<std::vector<float>> frontChunk(std::mutex& mutex, const std::vector<float>& pending, std::size_t n);
// Removes up to `count` samples from the front, under `mutex`. Only chunk processing removes
// samples, and only from the front: appends made meanwhile stay behind the chunk.
void dropFront(std::mutex& mutex, std::vector<float>& pending, std::size_t count);

// Pads what is pending, up to n samples, to one chunk of n and hands it to `processChunk`
// (nothing when nothing is pending). On success exactly the samples taken are consumed,
// and audio appended meanwhile stays for the next utterance; on failure the padded
// remainder stays pending, ahead of anything appended meanwhile, and the error is
// rethrown. `processChunk` must leave `pending` alone.
void flushRemainder(std::mutex& mutex, std::vector<float>& pending, std::size_t n,
                    const std::function<void(std::span<const float>)>& processChunk);

}  // namespace VoxLattice::StreamingEngineSupport

/*
 * Gathers helpers shared by the streaming engines: reading named arrays out of a model's output,
 * and replacing a state cache only with an array of the same shape and type. They also choose
 * between a cached model folder and a download, and take chunks off a pending sample buffer that
 * other threads append to. The buffer helpers lock the caller's mutex only while copying or
 * erasing, so chunk processing runs without it. Samples leave the buffer only from the front, and
 * only once the chunk that used them is done.
 */
#include "speech/asr-streaming/internal/StreamingEngineSupport.h"

#include <algorithm>
#include <utility>

#include "speech/asr-streaming/StreamingAsrUtils.h"
#include "speech/asr/ASRError.h"

namespace VoxLattice::StreamingEngineSupport {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;

std::optional<MLMultiArray> outputArray(const MLDictionaryFeatureProvider& output, const std::string& name) {
  const auto value = output.featureValue(name);
  // An output the model did not produce is absent rather than an error.
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

void replaceCache(const MLDictionaryFeatureProvider& output, const std::string& name,
                  std::optional<MLMultiArray>& cache) {
  const auto array = outputArray(output, name);
  if (!array) return;
  // An empty cache takes the first output of any shape. Later outputs must match it, so a change
  // of shape or type throws before the cache is overwritten.
  if (cache && (array->shape() != cache->shape() || array->dataType() != cache->dataType()))
    throw ASRError::processingFailed("Invalid encoder output " + name + ": expected the shape and type of " +
                                     cache->description() + ", got " + array->description());
  cache = *array;
}

fs::path cachedOrDownloadedFolder(const AppLogger& logger, const std::string& family, Repo repository,
                                  const fs::path& base, const std::set<std::string>& required,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path modelFolder = base / folderName(repository);
  // Every required entry, not only the encoder: a partial download is repaired.
  const bool cached = std::all_of(required.begin(), required.end(),
                                  [&](const std::string& name) { return fs::exists(modelFolder / name); });
  if (cached) {
    logger.info("Using cached " + family + " models at " + modelFolder.string());
  } else {
    logger.info("Downloading " + family + " models to " + base.string() + "...");
    // The repository is downloaded into base, and base / folderName(repository) is returned either
    // way; the folder is not checked again after the download.
    DownloadUtils::downloadRepo(repository, base, std::nullopt, progressHandler);
  }
  return modelFolder;
}

void deliver(const Notifications& notifications) {
  // Callbacks run in list order; an exception from one skips the rest.
  for (const Notification& notification : notifications) notification.callback(notification.text);
}

std::optional<std::vector<float>> frontChunk(std::mutex& mutex, const std::vector<float>& pending, std::size_t n) {
  std::lock_guard lock(mutex);
  if (pending.size() < n) return std::nullopt;
  // Copies the chunk without removing it: the samples stay pending until dropFront runs after the
  // chunk has been processed.
  return std::vector<float>(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
}

void dropFront(std::mutex& mutex, std::vector<float>& pending, std::size_t count) {
  std::lock_guard lock(mutex);
  // The count is clamped to the buffer size, so dropping more than is pending empties the buffer
  // instead of erasing past its end.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending.size())));
}

void flushRemainder(std::mutex& mutex, std::vector<float>& pending, std::size_t n,
                    const std::function<void(std::span<const float>)>& processChunk) {
  // At most one chunk is taken, and exactly what was taken is consumed: audio appended
  // since the caller's last look at the buffer (even a whole chunk of it) stays pending,
  // and so does whatever arrives while the chunk is processed.
  std::vector<float> remainder;
  {
    std::lock_guard lock(mutex);
    // Copies at most n samples. The lock is released before processing, so other threads can keep
    // appending.
    remainder.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(n, pending.size())));
  }
  // The number of samples to erase later. For example, n = 2560 with 1000 pending gives taken =
  // 1000, and samples appended during processing sit after those 1000.
  const std::size_t taken = remainder.size();
  try {
    StreamingAsrUtils::processRemainingAudio(remainder, static_cast<int>(n), processChunk);
  } catch (...) {
    std::lock_guard lock(mutex);
    // The buffer becomes the remainder, as processRemainingAudio left it, followed by everything
    // pending beyond the first taken samples, so newer audio stays behind it.
    remainder.insert(remainder.end(), pending.begin() + static_cast<std::ptrdiff_t>(taken), pending.end());
    pending = std::move(remainder);
    throw;
  }
  std::lock_guard lock(mutex);
  // Erases only the taken samples; samples appended meanwhile stay.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace VoxLattice::StreamingEngineSupport

/*
 * Writes a run's embeddings to a path as one JSON array. It goes through a temporary file of its
 * own in the same folder, which is renamed over the target once fully written. checkFolder lets a
 * caller fail before the run if the target's folder is missing. Both functions report problems as
 * OfflineDiarizationError::exportFailed, and filesystem exceptions from creating the temporary
 * file are converted to that kind.
 */
#include "speech/diarization-offline/OfflineEmbeddingExport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AtomicFile.h"

namespace VoxLattice {

namespace {

const AppLogger& logger() {
  static const AppLogger instance{"OfflineDiarizer"};
  return instance;
}

template <typename T>
bool allFinite(const std::vector<T>& values) {
  // Also true for an empty vector.
  return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

// Uses the parent of the absolute path, or the current directory when that parent comes out empty.
std::filesystem::path folderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::absolute(std::filesystem::path(path)).parent_path();
  return parent.empty() ? std::filesystem::current_path() : parent;
}

}  // namespace

void OfflineEmbeddingExport::checkFolder(const std::string& path) {
  std::error_code error;
  const std::filesystem::path folder = folderOf(path);
  // The error_code overload returns false instead of throwing, so a missing folder, a non-folder
  // and an unreadable path all end in exportFailed.
  if (!std::filesystem::is_directory(folder, error)) {
    throw OfflineDiarizationError::exportFailed("folder " + folder.string() + " of " + path + " does not exist");
  }
}

std::size_t OfflineEmbeddingExport::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                     const std::vector<std::int64_t>& assignments,
                                                     const std::string& path) {
  nlohmann::json records = nlohmann::json::array();
  std::size_t leftOut = 0;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& e = embeddings[i];
    // A record is skipped whole if any value is infinite or not-a-number. leftOut counts these for
    // the warning.
    if (!allFinite(e.embedding256) || !allFinite(e.rho128) || !std::isfinite(e.startTime) ||
        !std::isfinite(e.endTime)) {
      ++leftOut;
      continue;
    }
    // Assignments are matched by position in `embeddings`, not in the written array, so a skipped
    // record does not shift later clusters. A missing assignment is written as -2.
    records.push_back({{"chunkIndex", e.chunkIndex},
                       {"speakerIndex", e.speakerIndex},
                       {"startFrame", e.startFrame},
                       {"endFrame", e.endFrame},
                       {"startTime", e.startTime},
                       {"endTime", e.endTime},
                       {"embedding256", e.embedding256},
                       {"rho128", e.rho128},
                       {"cluster", i < assignments.size() ? assignments[i] : std::int64_t{-2}}});
  }
  if (leftOut > 0) {
    logger().warning("Left " + std::to_string(leftOut) +
                     " embeddings with non-finite values out of the export (JSON cannot hold them)");
  }
  // Serialised before any file is created.
  const std::string text = records.dump();

  // A temporary file of its own beside the target (another export to the same path may be
  // writing one too), renamed over the target once complete.
  const std::filesystem::path target(path);
  std::filesystem::path temporary;
  try {
    // The temporary file goes in the target's own folder, so the final rename never moves data
    // between folders.
    temporary = createUniqueFile(folderOf(path), target.filename().string());
  } catch (const std::filesystem::filesystem_error& failure) {
    throw OfflineDiarizationError::exportFailed("cannot write beside " + path + ": " + failure.code().message());
  }
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // The stream is closed before it is checked, so errors from the final flush count as well. On
    // failure the partial temporary file is removed.
    if (!out) {
      std::filesystem::remove(temporary, error);
      throw OfflineDiarizationError::exportFailed("cannot write " + temporary.string());
    }
  }
  // rename replaces an existing target file in one step. Readers see either the old file or the
  // new one.
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw OfflineDiarizationError::exportFailed("cannot replace " + path + ": " + error.message());
  }
  logger().info("Exported " + std::to_string(records.size()) + " embeddings to " + path);
  // The count excludes skipped records.
  return records.size();
}

}  // namespace VoxLattice

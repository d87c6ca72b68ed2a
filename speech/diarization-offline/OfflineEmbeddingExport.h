#pragma once
// The embedding export file of a run: one JSON object per embedding with its window,
// local speaker, frames, times, the 256 embedding values, the 128 PLDA values and the
// cluster the run assigned it to.
//
//   OfflineEmbeddingExport::checkFolder(path);                 // before the run
//   OfflineEmbeddingExport::exportEmbeddings(embeddings, assignments, path);
//
// Keys: "chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
// "embedding256", "rho128", "cluster". JSON cannot hold infinities or not-a-number, so an
// embedding with such a value is left out (with a warning). The file is written to a
// temporary file beside it and renamed into place: a reader never sees half a file.

#include <cstdint>
#include <string>
#include <vector>

#include "speech/diarization-offline/TimedEmbedding.h"

namespace VoxLattice {

struct OfflineEmbeddingExport {
  // Throws OfflineDiarizationError::exportFailed when the file's folder does not exist or
  // is not a folder.
  static void checkFolder(const std::string& path);
  // Writes the file and returns the number of records written. Throws
  // OfflineDiarizationError::exportFailed when it cannot be written (no file is left
  // behind then).
  static std::size_t exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                      const std::vector<std::int64_t>& assignments, const std::string& path);
};

}  // namespace VoxLattice

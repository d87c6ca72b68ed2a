/*
 * Tests the export end to end in a temporary folder. It checks the record layout and values read
 * back with nlohmann::json, and the skipping of non-finite embeddings with its warning on standard
 * error. It also checks that an existing file is replaced without leftovers, that another export's
 * temporary file is left as it was, and that a missing folder is reported by both entry points.
 */
#include "speech/diarization-offline/OfflineEmbeddingExport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// Every field is fixed except the chunk and the fill value. frameWeights is set so the test can
// show it is not exported.
TimedEmbedding embedding(std::int64_t chunk, float value) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = 1;
  e.startFrame = 3;
  e.endFrame = 9;
  // A float added to a double, so the stored value is not exactly 2.1. This checks that the double
  // survives the JSON round trip unchanged.
  e.startTime = 2.0 + 0.1f;
  e.endTime = 2.7;
  e.frameWeights = {1, 1};
  e.embedding256.assign(256, value);
  e.rho128.assign(128, 1.0 / 3.0);
  return e;
}

nlohmann::json read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(OfflineEmbeddingExport, writesNineKeysPerEmbeddingAndReplacesTheFile) {
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "embeddings.json";
  // An existing file with unrelated text that the export must replace.
  std::ofstream(path) << "old";
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<TimedEmbedding> embeddings = {embedding(0, 0.1f), embedding(1, nan), embedding(2, 0.3f),
                                                  embedding(3, 0.7f)};
  // The -2 belongs to the NaN embedding. The records after it must still get their own
  // assignments, 0 for chunk 2.
  EXPECT_EQ(OfflineEmbeddingExport::exportEmbeddings(embeddings, {1, -2, 0, 1}, path.string()), 3u);

  const nlohmann::json records = read(path);
  ASSERT_TRUE(records.is_array());
  ASSERT_EQ(records.size(), 3u);  // the not-a-number embedding is left out
  const nlohmann::json& first = records[0];
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first.at("chunkIndex"), 0);
  EXPECT_EQ(first.at("speakerIndex"), 1);
  EXPECT_EQ(first.at("startFrame"), 3);
  EXPECT_EQ(first.at("endFrame"), 9);
  EXPECT_EQ(first.at("startTime").get<double>(), 2.0 + 0.1f);  // round trip of the double
  EXPECT_EQ(first.at("endTime"), 2.7);
  EXPECT_EQ(first.at("embedding256").size(), 256u);
  EXPECT_EQ(first.at("embedding256")[0].get<float>(), 0.1f);
  EXPECT_EQ(first.at("rho128")[5].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(first.at("cluster"), 1);
  EXPECT_EQ(records[1].at("chunkIndex"), 2);
  EXPECT_EQ(records[1].at("cluster"), 0);
  EXPECT_FALSE(first.contains("frameWeights"));
  // Only the target remains: the old content was replaced and no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_NE(capture.text().find("[WARN] [VoxLattice.OfflineDiarizer] Left 1 embeddings with non-finite values out of "
                                "the export (JSON cannot hold them)\n"),
            std::string::npos);
}

TEST(OfflineEmbeddingExport, leavesAnotherExportsTemporaryFileAlone) {
  // Another export to the same path in this process, half-way through writing its
  // temporary file beside the target under a name made of the path and the process.
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "embeddings.json";
  const auto other = dir.path() / ("embeddings.json.tmp-" + std::to_string(::getpid()));
  std::ofstream(other) << "[{\"chunkIndex\": ";
  // The export must pick a different temporary name and still succeed.
  EXPECT_EQ(OfflineEmbeddingExport::exportEmbeddings({embedding(0, 0.1f)}, {0}, path.string()), 1u);
  EXPECT_EQ(read(path).size(), 1u);
  std::ifstream in(other);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[{\"chunkIndex\": ");
  // Two entries: the new target and the other export's untouched file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(OfflineEmbeddingExport, aFolderThatIsNotThereIsReportedAndNothingWritten) {
  voxl::testing::TempDir dir;
  const std::string path = (dir.path() / "missing" / "embeddings.json").string();
  // Both entry points must reject the missing folder with the same error kind and message prefix.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { OfflineEmbeddingExport::checkFolder(path); },
           [&] { OfflineEmbeddingExport::exportEmbeddings({embedding(0, 0.1f)}, {0}, path); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::exportFailed);
      EXPECT_TRUE(std::string(error.what()).starts_with("Failed to export data: ")) << error.what();
    }
  }
  // Nothing was created, not even the missing folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The folder that does exist passes the check.
  EXPECT_NO_THROW(OfflineEmbeddingExport::checkFolder((dir.path() / "embeddings.json").string()));
}

}  // namespace
}  // namespace VoxLattice

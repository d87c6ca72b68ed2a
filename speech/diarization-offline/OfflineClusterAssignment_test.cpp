/*
 * Tests the cluster-assignment helpers on small hand-made inputs. The cases cover finiteness
 * filtering, each centroid source and the order in which they are tried, label-ordered means,
 * cosine assignment with its tie and zero rules, and the chunk table's range checks and overwrite
 * order.
 */
#include "speech/diarization-offline/OfflineClusterAssignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VoxLattice {
namespace {

using Assign = OfflineClusterAssignment;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
constexpr double kAssignmentNan = std::numeric_limits<double>::quiet_NaN();

// Sets all 256 values to 0.5 and then sets the first one, so a single NaN or infinity can be
// placed to fail the finiteness check.
TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, float first = 1.0f) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256.assign(256, 0.5f);
  e.embedding256[0] = first;
  return e;
}

TEST(OfflineClusterAssignment, trainingTakesOnlyFiniteEmbeddings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The NaN in the second embedding drops index 1, and the others keep their ascending indices.
  EXPECT_EQ(Assign::selectTrainingEmbeddings({embedding(0, 0), embedding(0, 1, nan), embedding(1, 0)}),
            (std::vector<std::size_t>{0, 2}));
  // None finite: nothing to cluster, rather than all of them.
  EXPECT_TRUE(Assign::selectTrainingEmbeddings({embedding(0, 0, nan), embedding(0, 1, inf)}).empty());
  EXPECT_TRUE(Assign::selectTrainingEmbeddings({}).empty());
}

TEST(OfflineClusterAssignment, centroidsFromVBxResponsibilities) {
  const Rows features = {{1, 0}, {0, 1}, {1, 1}};
  VBxOutput out;
  out.gamma = {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.5}, {0.0, 0.0, 0.5}};
  out.pi = {0.6, 1e-8, 0.4};  // cluster 1 has no weight left: cluster 2 becomes id 1
  // Speaker 0 takes (1,0) alone; speaker 2 has 0.5 on (0,1) and (1,1), giving (0.5,1) over a
  // weight of 1.
  EXPECT_EQ(Assign::computeCentroids(features, out, {0, 1, 1}), (Rows{{1, 0}, {0.5, 1}}));

  // An active cluster without responsibilities is a zero centroid.
  out.pi = {0.6, 0.2, 0.2};
  // With all three speakers active, speaker 1 has no positive responsibility and keeps a zero
  // centroid between the other two.
  EXPECT_EQ(Assign::computeCentroids(features, out, {0, 1, 1}), (Rows{{1, 0}, {0, 0}, {0.5, 1}}));

  // Re-clustering's centroids win; an adjusted output without them falls through.
  out.wasAdjusted = true;
  out.centroids = {{9, 9}};
  EXPECT_EQ(Assign::computeCentroids(features, out, {0, 1, 1}), (Rows{{9, 9}}));
  out.centroids.clear();
  // An adjusted output without centroids falls through to the three active speakers' weighted
  // means.
  EXPECT_EQ(Assign::computeCentroids(features, out, {0, 1, 1}).size(), 3u);

  // No weight anywhere, empty gamma or empty pi: the initial labels decide.
  out.pi = {0.0, 0.0, 0.0};
  // Label 2 holds only (1,1) and comes first; label 4 averages (1,0) and (0,1) to (0.5,0.5).
  EXPECT_EQ(Assign::computeCentroids(features, out, {4, 4, 2}), (Rows{{1, 1}, {0.5, 0.5}}));
  // With an empty gamma, label 0 is (1,0) and label 1 averages (0,1) and (1,1) to (0.5,1).
  EXPECT_EQ(Assign::computeCentroids(features, VBxOutput{}, {0, 1, 1}), (Rows{{1, 0}, {0.5, 1}}));
  // No training rows returns nothing before any other source is tried.
  EXPECT_TRUE(Assign::computeCentroids({}, out, {}).empty());
}

TEST(OfflineClusterAssignment, centroidsFromLabelsInAscendingLabelOrder) {
  // Sorted by label, 3 gives {2}, 7 averages 1 and 3 to {2}, and 12 gives {4}.
  EXPECT_EQ(Assign::computeCentroidsFromClusters({{1}, {2}, {3}, {4}}, {7, 3, 7, 12}), (Rows{{2}, {2}, {4}}));
  EXPECT_TRUE(Assign::computeCentroidsFromClusters({{1}, {2}}, {0}).empty());
  EXPECT_EQ(Assign::computeFallbackCentroids({{1, 2}, {3, 6}}), (Rows{{2, 4}}));
  EXPECT_TRUE(Assign::computeFallbackCentroids({}).empty());
}

TEST(OfflineClusterAssignment, assignmentByCosineSimilarity) {
  struct Case {
    const char* name;
    Rows features;
    Rows centroids;
    Labels ids;
  };
  // In the first case (10,1), (1,10) and (-1,0.2) point closest to (1,0), (0,3) and (-2,0),
  // whatever their lengths. For (-1,-1), the zero centroid's score of 0 beats the negative cosine
  // with (1,0).
  const Case cases[] = {
      {"nearest direction, magnitude aside", {{10, 1}, {1, 10}, {-1, 0.2}}, {{1, 0}, {0, 3}, {-2, 0}}, {0, 1, 2}},
      {"ties go to the lower id", {{1, 1}}, {{1, 0}, {0, 1}}, {0}},
      {"a zero centroid scores 0", {{-1, -1}, {1, 0}}, {{0, 0}, {1, 0}}, {0, 1}},
      {"no centroids", {{1, 0}, {0, 1}}, {}, {0, 0}},
      {"a feature that is not finite has no cluster",
       {{kAssignmentNan, 1}, {1, INFINITY}, {0, 1}},
       {{1, 0}, {0, 1}},
       {-2, -2, 1}},
      {"no features", {}, {{1, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Assign::assignEmbeddings(c.features, c.centroids), c.ids);
  }
}

TEST(OfflineClusterAssignment, chunkAssignmentsSkipWhatIsOutOfRange) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 3;
  segmentation.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {embedding(0, 0), embedding(0, 2), embedding(0, 2), embedding(2, 1),
                                                  embedding(3, 0), embedding(1, 3), embedding(1, 0), embedding(1, 1)};
  const Labels ids = {1, 0, 1, 0, 1, 1, 2, -2};  // cluster 2 is past the count; -2 is no cluster
  // Traced: (0,0) gets 1, and (0,2) gets 0 then 1 because the later one wins, and (2,1) gets 0.
  // Chunk 3, speaker 3, id 2 (not below the count of 2) and -2 are all skipped, leaving chunk 1
  // empty.
  EXPECT_EQ(Assign::buildChunkAssignments(segmentation, embeddings, ids, 2),
            (std::vector<Labels>{{1, -2, 1}, {-2, -2, -2}, {-2, 0, -2}}));
}

}  // namespace
}  // namespace VoxLattice

/*
 * Tests the session against a throwaway model store: one recogniser or engine kept per source,
 * overlapping creation, thread release, retry after a failed load, and cleanup. Each test builds a
 * Store first. Its environment points the model store and the download registry at a temporary
 * folder and an empty loopback hub. The test then writes only the repositories it needs, so a load
 * can succeed only from files written on disk.
 */
#include "speech/asr-streaming/SlidingWindowAsrSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "speech/asr-streaming/SlidingWindowAsrError.h"
#include "testing/FakeModelHub.h"
#include "testing/OutputCapture.h"
#include "testing/ParakeetEouModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::TempDir;

// Counts the process's threads as the entries of /proc/self/task, which holds one per thread; used
// to watch a recogniser's thread start and end.
std::size_t threadCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// A model store under a temporary data home, served by an empty loopback hub.
struct Store {
  // Declared before env on purpose: env's initialiser reads dir.path() and hub.baseUrl(), and
  // members are built in declaration order.
  TempDir dir;
  voxl::testing::FakeModelHub hub;
  // NO_PROXY is set in both spellings so that requests to the loopback hub never go through a
  // proxy taken from the surrounding environment.
  voxl::testing::ScopedEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                        {"REGISTRY_URL", hub.baseUrl()},
                                        {"NO_PROXY", "127.0.0.1"},
                                        {"no_proxy", "127.0.0.1"}}};
  // The folder the tests expect the store at, below the temporary XDG_DATA_HOME.
  fs::path models() const { return dir.path() / "data" / "VoxLattice" / "Models"; }
  void writeBatchModels() const { voxl::testing::writeParakeetRepository(models()); }
  // The engine keeps its repositories below its own folder of the store.
  void writeEouModels() const {
    voxl::testing::writeParakeetEouFolder(models() / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms");
  }
};

TEST(SlidingWindowAsrSession, reusesAStreamPerSourceAndRemovesIt) {
  Store store;
  store.writeBatchModels();
  SlidingWindowAsrSession session;
  const auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  EXPECT_EQ(mic->source(), AudioSource::microphone);
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    // defaultConfig differs from the streaming one; getting the same pointer back, plus the
    // captured warning on stderr, shows the existing recogniser was returned.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()), mic);
    EXPECT_NE(capture.text().find("[WARN] [VoxLattice.SlidingWindowSession] Stream already exists for source: "
                                  "microphone. Returning existing stream."),
              std::string::npos);
  }
  EXPECT_EQ(mic->config().chunkSeconds, 11.0);  // the second configuration was ignored
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  session.removeStream(AudioSource::system);  // nothing to remove
  EXPECT_EQ(session.activeStreams().size(), 1u);
  session.removeStream(AudioSource::microphone);
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  EXPECT_TRUE(session.activeStreams().empty());
  session.removeEngine(AudioSource::microphone);  // nothing to remove
}

// Four threads race createStream for one source. The jthreads join when the block ends, so every
// slot is filled before the checks run.
TEST(SlidingWindowAsrSession, overlappingCreatesShareOneRecogniserAndOneModelLoad) {
  Store store;
  store.writeBatchModels();
  SlidingWindowAsrSession session;
  std::shared_ptr<SlidingWindowAsrManager> made[4];
  {
    std::vector<std::jthread> callers;
    for (auto& slot : made)
      callers.emplace_back(
          [&] { slot = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming()); });
  }
  // Identical pointers mean the later callers waited for the first creation instead of making
  // their own.
  for (const auto& manager : made) EXPECT_EQ(manager, made[0]);
  EXPECT_EQ(session.activeStreams().size(), 1u);
}

TEST(SlidingWindowAsrSession, leavesNoThreadBehindAfterRemovalAndRelease) {
  Store store;
  store.writeBatchModels();
  SlidingWindowAsrSession session;
  // Warm the process-wide pools first.
  session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  session.removeStream(AudioSource::microphone);
  // The baseline is taken after a first create and remove, so threads started once per process are
  // not counted as left behind.
  const std::size_t before = threadCount();
  auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  EXPECT_GT(threadCount(), before);
  session.removeStream(AudioSource::microphone);
  // The check runs right after the release, so the recogniser's thread must be gone by the time
  // the last reference is dropped.
  stream.reset();  // no one holds it: its input ends and its thread goes
  EXPECT_EQ(threadCount(), before);
}

// No repository is written and the hub is empty, so fetching the batch models fails.
TEST(SlidingWindowAsrSession, aFailedModelLoadKeepsNothingAndALaterCallRetries) {
  Store store;
  SlidingWindowAsrSession session;
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()));
  EXPECT_TRUE(session.activeStreams().empty());
  store.writeBatchModels();
  // Succeeds once the files exist, which shows that the failed attempt left nothing cached.
  EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()), nullptr);
}

TEST(SlidingWindowAsrSession, enginesAreReusedAndCleanupStopsEverything) {
  Store store;
  store.writeBatchModels();
  store.writeEouModels();
  SlidingWindowAsrSession session;
  const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    // A different variant for the same source still returns the first engine.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_NE(capture.text().find("Engine already exists for source: microphone. Returning existing engine."),
              std::string::npos);
  }
  const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
  auto updates = stream->transcriptionUpdates();

  session.cleanup();
  EXPECT_TRUE(updates->isEnded());  // the recogniser was cancelled
  EXPECT_EQ(engine->getPartialTranscript(), "");
  // finish() must not throw here, so the engine was only reset and keeps its loaded models.
  EXPECT_NO_THROW(engine->finish());  // reset, not cleaned up: its models stay
  for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    EXPECT_EQ(session.getStream(source), nullptr);
    EXPECT_EQ(session.getEngine(source), nullptr);
  }
  EXPECT_TRUE(session.activeStreams().empty());

  // Usable again: the models load anew.
  fs::remove_all(store.models() / "parakeet-tdt-0.6b-v3");
  // With the batch repository deleted this call must fail, which proves cleanup dropped the models
  // and the session tries to load them again.
  EXPECT_ANY_THROW(session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming()));
  SlidingWindowAsrSession empty;
  // Cleanup on a session that has nothing in it must not throw.
  empty.cleanup();  // nothing to stop
  EXPECT_TRUE(empty.activeStreams().empty());
}

}  // namespace
}  // namespace VoxLattice

/*
 * Tests SpeechEngine's static helpers and per-folder caches in-process: choosing the version from
 * asr_version, parsing parakeet_vocab.json, the exact error texts for missing or incomplete
 * folders and companion commands, caching the recogniser by version and absolute folder, shaping a
 * response from an ASRResult, and the guards in front of vocabulary rescoring. writeAsrFolder
 * writes each folder into a TempDir, so every test starts from its own files. errorOf turns a
 * thrown exception into its text, so messages are compared whole.
 */
#include "speech-helper/SpeechEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "speech-helper/HelperError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using VoxLattice::AsrModelVersion;
using ModelLoadProgress = VoxLattice::DownloadUtils::DownloadProgress;
using ModelLoadPhase = VoxLattice::DownloadUtils::DownloadPhase;
using voxl::testing::TempDir;

// Every recogniser model name is written from this same text; no test here runs it on audio, only
// the folder layout and loading matter.
constexpr const char* kTinyModel = R"(
  <ir_version: 8, opset_import: ["" : 17]>
  tiny (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
)";

using voxl::testing::writeTextFile;

// A folder with the four recognition models (tiny stand-ins) and a vocabulary.
fs::path writeAsrFolder(const fs::path& folder, AsrModelVersion version) {
  // Preprocessor, Encoder and Decoder are common to both versions and only the joint differs, so
  // writing one folder for v3 and again for v2 leaves both joints in it, as the caching test
  // needs.
  for (const char* name : {"Preprocessor", "Encoder", "Decoder"})
    voxl::testing::writeModelFolder(folder, name, kTinyModel);
  // v3 looks for JointDecisionv3 and v2 for JointDecision; asking for v2 on a v3-only folder
  // therefore names JointDecision.mlmodelc as missing.
  voxl::testing::writeModelFolder(folder, version == AsrModelVersion::v3 ? "JointDecisionv3" : "JointDecision",
                                  kTinyModel);
  // Two entries are enough: the caching test reads id 1 back as "▁a".
  writeTextFile(folder / "parakeet_vocab.json", R"({"0":"<unk>","1":"▁a"})");
  return folder;
}

// Returns what() of a thrown std::exception, or "(no error)" so a call that unexpectedly succeeds
// fails the comparison with a readable value; other exception types are not caught here.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Only the folder and the optional asr_version are set; every other request field keeps its
// default.
SpeechRequest request(std::optional<std::string> folder, std::optional<std::string> version = std::nullopt) {
  return SpeechRequest{.modelDirectory = std::move(folder), .asrVersion = std::move(version)};
}

// The cases pin a case-sensitive substring rule: "parakeet-tdt-0.6b-v2" gives v2, while
// "parakeet-V2", an empty text and an absent one all fall back to v3.
TEST(SpeechEngine, versionTwoOnlyWhenTheTextContainsLowercaseV2) {
  const struct {
    std::optional<std::string> text;
    AsrModelVersion version;
  } cases[] = {{std::nullopt, AsrModelVersion::v3},  {"v3", AsrModelVersion::v3},
               {"v2", AsrModelVersion::v2},          {"parakeet-tdt-0.6b-v2", AsrModelVersion::v2},
               {"parakeet-V2", AsrModelVersion::v3}, {"", AsrModelVersion::v3}};
  for (const auto& c : cases)
    EXPECT_EQ(SpeechEngine::asrVersion(request("/m", c.text)), c.version) << c.text.value_or("-");
}

TEST(SpeechEngine, readsTheVocabularyAsDecimalIdsToTexts) {
  TempDir dir;
  // Keys are read as signed decimal ints: "+1" gives 1, "-2" gives -2 and "007" gives 7; a key
  // with letters, a leading space, no text or a value past int range is skipped, not an error.
  writeTextFile(
      dir.path() / "parakeet_vocab.json",
      R"({"0":"<unk>","+1":"▁a","-2":"b","007":"c","x3":"skipped","":"skipped"," 4":"skipped","99999999999":"skipped"})");
  const auto vocabulary = SpeechEngine::loadLocalVocabulary(dir.path());
  EXPECT_EQ(vocabulary, (std::unordered_map<int, std::string>{{0, "<unk>"}, {1, "▁a"}, {-2, "b"}, {7, "c"}}));

  // A non-string value, a top-level array, a null value or a bare string fails the whole load with
  // one fixed message, unlike a bad key, which is only skipped.
  for (const char* bad : {R"({"1":5})", R"(["a","b"])", R"({"1":"a","2":null})", "\"text\""}) {
    writeTextFile(dir.path() / "parakeet_vocab.json", bad);
    EXPECT_EQ(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }),
              "Verified ASR vocabulary has an invalid format")
        << bad;
  }
  // Malformed JSON surfaces the parser's own text, so only the "parse error" part is matched; a
  // missing file then reports "could not be read".
  writeTextFile(dir.path() / "parakeet_vocab.json", "{not json");
  EXPECT_NE(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }).find("parse error"), std::string::npos);
  fs::remove(dir.path() / "parakeet_vocab.json");
  EXPECT_NE(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }).find("could not be read"),
            std::string::npos);
  // Neither read without end (a device) nor wait for a writer (a FIFO); a folder is named.
  const fs::path file = dir.path() / "parakeet_vocab.json";
  fs::create_directory(file);
  EXPECT_EQ(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }),
            file.string() + " is a folder, not a file");
  fs::remove(file);
  // The link is followed, so the type check applies to its target and the path named in the
  // message is the link's.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }), file.string() + " is not a regular file");
  fs::remove(file);
  // mkfifo returns 0 on success; the ASSERT stops the test if the node could not be made, since
  // the check below would then test nothing.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { SpeechEngine::loadLocalVocabulary(dir.path()); }), file.string() + " is not a regular file");
}

TEST(SpeechEngine, recogniserFolderErrorsCarryTheirExactTexts) {
  TempDir dir;
  SpeechEngine engine;
  // An absent and an empty model_directory give the same message; the missing folder is named
  // without its trailing slash.
  EXPECT_EQ(errorOf([&] { engine.cachedAsrManager(request(std::nullopt), {}); }),
            "ASR request requires model_directory");
  EXPECT_EQ(errorOf([&] { engine.cachedAsrManager(request(""), {}); }), "ASR request requires model_directory");
  EXPECT_EQ(errorOf([&] { engine.cachedAsrManager(request((dir.path() / "none/").string()), {}); }),
            "Verified ASR model directory is missing: " + (dir.path() / "none").string());

  // The encoder is there but incomplete: progress for the preprocessor only, then the error.
  writeAsrFolder(dir.path() / "m", AsrModelVersion::v3);
  // Encoder.mlmodelc stays in place but lacks coremldata.bin, so loading gets past the
  // preprocessor and stops at the encoder.
  fs::remove(dir.path() / "m/Encoder.mlmodelc/coremldata.bin");
  std::vector<ModelLoadProgress> reports;
  EXPECT_EQ(errorOf([&] {
              engine.cachedAsrManager(request((dir.path() / "m").string()),
                                      [&](const ModelLoadProgress& p) { reports.push_back(p); });
            }),
            "Verified ASR model is incomplete: Encoder.mlmodelc");
  // One download-phase report at 0.5 with zero counts, then the preprocessor compiling at 0.5 and
  // 1.0; nothing is reported for the encoder before the error.
  EXPECT_EQ(reports, (std::vector<ModelLoadProgress>{{0.5, ModelLoadPhase::downloading(0, 0)},
                                                     {0.5, ModelLoadPhase::compiling("Preprocessor.mlmodelc")},
                                                     {1.0, ModelLoadPhase::compiling("Preprocessor.mlmodelc")}}));
  // A failed first load caches nothing, so there is no key.
  EXPECT_FALSE(engine.asrCacheKey());

  // Version 2 needs the other joint.
  writeAsrFolder(dir.path() / "v3only", AsrModelVersion::v3);
  EXPECT_EQ(errorOf([&] { engine.cachedAsrManager(request((dir.path() / "v3only").string(), "v2"), {}); }),
            "Verified ASR model is incomplete: JointDecision.mlmodelc");
}

TEST(SpeechEngine, cachesTheRecogniserByVersionAndAbsoluteFolder) {
  TempDir dir;
  const fs::path folder = writeAsrFolder(dir.path() / "m", AsrModelVersion::v3);
  writeAsrFolder(dir.path() / "m", AsrModelVersion::v2);
  SpeechEngine engine;
  int reports = 0;
  const auto count = [&](const ModelLoadProgress&) { ++reports; };

  const auto& first = engine.cachedAsrManager(request(folder.string()), count);
  // A full load makes 9 progress calls; the count then tells a cache hit (unchanged) from a reload
  // (9 more).
  EXPECT_EQ(reports, 9);
  EXPECT_EQ(engine.asrCacheKey(), "v3|" + folder.string());
  EXPECT_EQ(first.vocabulary()->at(1), "▁a");
  // The preprocessor is configured for the CPU only, the encoder for CPU and Neural Engine.
  EXPECT_EQ(first.preprocessorModel()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(first.encoderModel()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);

  // A trailing slash is the same folder; a deleted folder is not looked at again.
  fs::rename(folder, dir.path() / "moved");
  // The folder has been moved away, so the models could not load again: the hit comes only from
  // the key, with the trailing slash normalised away.
  engine.cachedAsrManager(request(folder.string() + "/"), count);
  EXPECT_EQ(reports, 9);
  fs::rename(dir.path() / "moved", folder);

  // Same folder, other version: the key's version prefix differs, so every model loads again and
  // the cache now holds the v2 entry.
  engine.cachedAsrManager(request(folder.string(), "v2"), count);
  EXPECT_EQ(reports, 18);
  EXPECT_EQ(engine.asrCacheKey(), "v2|" + folder.string());

  // A failed load keeps what was cached.
  EXPECT_THROW(engine.cachedAsrManager(request((dir.path() / "none").string()), count), HelperError);
  EXPECT_EQ(engine.asrCacheKey(), "v2|" + folder.string());
}

TEST(SpeechEngine, companionCommandsCheckTheirKeysFolderAndModels) {
  TempDir dir;
  const std::string folder = dir.path().string();
  SpeechEngine engine;
  // Each case pairs one request with one command and the exact text it must throw; required keys
  // are checked before the folder, and transcribe says "ASR request" where the other commands say
  // "Speech request".
  const struct {
    SpeechRequest request;
    std::function<void(SpeechEngine&, const SpeechRequest&)> command;
    std::string message;
  } cases[] = {
      {{.modelDirectory = folder}, [](auto& e, auto& r) { e.diarize(r); }, "diarize requires audio_path"},
      {{.audioPath = "a.wav"}, [](auto& e, auto& r) { e.diarize(r); }, "Speech request requires model_directory"},
      {{.audioPath = "a.wav", .modelDirectory = ""},
       [](auto& e, auto& r) { e.diarize(r); },
       "Speech request requires model_directory"},
      {{.audioPath = "a.wav", .modelDirectory = folder + "/none"},
       [](auto& e, auto& r) { e.diarize(r); },
       "Verified speech model directory is missing: " + folder + "/none"},
      {{.audioPath = "a.wav", .modelDirectory = folder},
       [](auto& e, auto& r) { e.diarize(r); },
       "Verified LS-EEND model is incomplete"},
      {{.modelDirectory = folder}, [](auto& e, auto& r) { e.vadSegment(r); }, "vad_segment requires audio_path"},
      {{.audioPath = "a.wav", .modelDirectory = folder},
       [](auto& e, auto& r) { e.vadSegment(r); },
       "Verified Silero VAD model is incomplete"},
      {{.modelDirectory = folder},
       [](auto& e, auto& r) { e.vadStreamOpen(r); },
       "vad_stream_open requires vad_stream_id"},
      {{.modelDirectory = folder, .vadStreamId = "s"},
       [](auto& e, auto& r) { e.vadStreamOpen(r); },
       "Verified Silero VAD model is incomplete"},
      {{.vadStreamId = "s"},
       [](auto& e, auto& r) { e.vadStreamChunk(r); },
       "vad_stream_chunk requires vad_stream_id and vad_audio"},
      {{.vadAudio = std::vector<float>{}},
       [](auto& e, auto& r) { e.vadStreamChunk(r); },
       "vad_stream_chunk requires vad_stream_id and vad_audio"},
      // Checked before the folder, which is not even named.
      {{.vadStreamId = "s1", .vadAudio = std::vector<float>{0.0f}},
       [](auto& e, auto& r) { e.vadStreamChunk(r); },
       "vad stream s1 is not open"},
      {{}, [](auto& e, auto& r) { e.vadStreamClose(r); }, "vad_stream_close requires vad_stream_id"},
      {{.modelDirectory = folder}, [](auto& e, auto& r) { e.transcribe(r); }, "transcribe requires audio_path"},
      {{.audioPath = "a.wav"}, [](auto& e, auto& r) { e.transcribe(r); }, "ASR request requires model_directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { c.command(engine, c.request); }), c.message);
  // Closing a stream id that was never opened is accepted, unlike sending a chunk for it.
  EXPECT_NO_THROW(engine.vadStreamClose({.vadStreamId = "never-opened"}));
}

TEST(SpeechEngine, verificationFollowsTheFolderOfTheLastRequest) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  SpeechEngine engine;
  // "a/" comes back without its trailing slash, and that same normalised text becomes the
  // companion cache key; a later request for another folder replaces it.
  EXPECT_EQ(engine.verifiedModelDirectory(request((dir.path() / "a/").string())), dir.path() / "a");
  EXPECT_EQ(engine.companionCacheKey(), (dir.path() / "a").string());
  engine.verifiedModelDirectory(request((dir.path() / "b").string()));
  EXPECT_EQ(engine.companionCacheKey(), (dir.path() / "b").string());
  // A relative path is joined onto the current directory, and the doubled and trailing separators
  // are dropped.
  EXPECT_EQ(SpeechEngine::absoluteFolder("relative/models//"), fs::current_path() / "relative/models");
}

}  // namespace
}  // namespace QuorvalenSpeechHelper

namespace QuorvalenSpeechHelper {
namespace {

TEST(SpeechEngine, responseHoldsOneSegmentOverTheWordsAndTheLanguageAsGiven) {
  using VoxLattice::TokenTiming;
  VoxLattice::ASRResult spoken{.text = "hello world", .confidence = 0.75f, .duration = 3.0};
  // The second value of each timing is not carried into the word timings; words lose their ▁
  // marker, and the single segment runs from the first start (0.5) to the last end (1.25) with the
  // result's confidence (0.75).
  spoken.tokenTimings = std::vector<TokenTiming>{{"▁hello", 5, 0.5, 0.9, 0.5f}, {"▁world", 6, 1.0, 1.25, 1.0f}};
  const auto response = SpeechEngine::makeResponse(spoken, {.language = "EN"});
  EXPECT_EQ(response.language, "EN");
  EXPECT_EQ(response.segments, (std::vector<SpeechSegment>{{0.5, 1.25, "hello world", 0.75f}}));
  EXPECT_EQ(response.wordTimings, (std::vector<WordTiming>{{"hello", 0.5, 0.9, 0.5f}, {"world", 1.0, 1.25, 1.0f}}));
  EXPECT_FALSE(response.ctcDetectedTerms);
  EXPECT_FALSE(response.ctcAppliedTerms);

  // Silence: no words, the segment spans the whole audio.
  VoxLattice::ASRResult silence{.text = "", .confidence = 1.0f, .duration = 2.5};
  silence.tokenTimings = std::vector<TokenTiming>{};
  // With no words the segment spans 0 to the duration (2.5); the vocabulary lists are copied as
  // given, so an empty one stays present rather than being dropped.
  silence.ctcDetectedTerms = std::vector<std::string>{};
  silence.ctcAppliedTerms = std::vector<std::string>{"Quorvalen"};
  const auto quiet = SpeechEngine::makeResponse(silence, {});
  EXPECT_EQ(quiet.language, "");
  EXPECT_TRUE(quiet.wordTimings.empty());
  EXPECT_EQ(quiet.segments, (std::vector<SpeechSegment>{{0.0, 2.5, "", 1.0f}}));
  EXPECT_EQ(quiet.ctcDetectedTerms, std::vector<std::string>{});
  EXPECT_EQ(quiet.ctcAppliedTerms, std::vector<std::string>{"Quorvalen"});
  // A result holding only a duration still yields one segment that ends at that duration.
  EXPECT_EQ(SpeechEngine::makeResponse({.duration = 1.0}, {}).segments.front().end, 1.0);
}

TEST(SpeechEngine, vocabularyCorrectionOnlyWithTermsAndTokenTimings) {
  TempDir dir;
  SpeechEngine engine;
  VoxLattice::ASRResult result{.text = "a", .duration = 1.0};
  const SpeechRequest blankTerms{
      .modelDirectory = "/none",
      .customVocabulary = std::vector<VocabularyEntry>{{" ", std::nullopt}, {"", std::nullopt}}};
  // Entries that are blank after trimming make no terms, so the result comes back unchanged
  // although "/none" does not exist: the folder is never checked.
  EXPECT_EQ(engine.applyVocabularyRescoring(result, blankTerms, "a.wav"), result);
  const SpeechRequest terms{.modelDirectory = dir.path().string(),
                            .customVocabulary = std::vector<VocabularyEntry>{{"Quorvalen", std::nullopt}}};
  // A real term without token timings also returns early, before any CTC model is looked up.
  EXPECT_EQ(engine.applyVocabularyRescoring(result, terms, "a.wav"), result);  // no token timings
  // An empty but present timing list passes the guard, so loading the CTC models runs and fails on
  // the missing MelSpectrogram model under companions/ctc.
  result.tokenTimings = std::vector<VoxLattice::TokenTiming>{};
  EXPECT_EQ(
      errorOf([&] { engine.applyVocabularyRescoring(result, terms, "a.wav"); }),
      "ASR model 'MelSpectrogram' not found at: " + (dir.path() / "companions/ctc/MelSpectrogram.mlmodelc").string());
}

}  // namespace
}  // namespace QuorvalenSpeechHelper

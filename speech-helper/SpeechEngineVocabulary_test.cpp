// Vocabulary correction of transcriptions, through the built program and on the engine,
// with the small Parakeet-shaped recogniser and a small CTC companion folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "speech-helper/SpeechEngine.h"
#include "speech/asr/AsrModelsError.h"
#include "testing/ChildProcess.h"
#include "testing/CtcModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/WavFile.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxl::testing::ChildProcess;
using voxl::testing::CtcCompanionOptions;
using voxl::testing::TempDir;

const std::string kProgram = voxl::testing::programPath("quorvalen-speech-helper");

// A model folder with the v3 recogniser whose tokens 120, 250 and 100 read "▁call",
// "▁corvalen" and "." (with a CTC companion folder when options are given), and a recording in
// which the recogniser hears "call corvalen." while the CTC models hear "▁quorvalen":
//   recogniser frames (0.08 s)  5-9 token 120, 10-24 token 250, 25-27 token 100
//   CTC frames (0.0625 s)       16-25 "▁quorvalen", on the signs of the token-250 burst
// The CTC letters lie inside the time of the word "corvalen.", so the rescorer compares
// the two readings there.
class SpeechEngineVocabulary : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = writeModels(dir_.path() / "with-ctc", CtcCompanionOptions{.signedLevels = true});
    modelsWithoutCtc_ = writeModels(dir_.path() / "without-ctc", std::nullopt);
    auto audio = voxl::testing::parakeetToneBursts({{.frame = 5, .frames = 5, .token = 120},
                                                    {.frame = 10, .frames = 15, .token = 250},
                                                    {.frame = 25, .frames = 3, .token = 100}},
                                                   30);
    voxl::testing::ctcSignTokens(audio, voxl::testing::ctcWordBursts("quorvalen", 16));
    audio_ = dir_.path() / "call-quorvalen.wav";
    voxl::testing::writePcm16Wav(audio_, audio);
  }

  static fs::path writeModels(const fs::path& root, const std::optional<CtcCompanionOptions>& ctc) {
    const fs::path folder =
        voxl::testing::writeParakeetRepository(root, {.version = voxl::testing::ParakeetVersion::v3});
    nlohmann::json vocabulary = nlohmann::json::object();
    for (int id = 0; id < voxl::testing::parakeetBlankId(voxl::testing::ParakeetVersion::v3); ++id) {
      vocabulary[std::to_string(id)] = voxl::testing::parakeetTokenText(id);
    }
    vocabulary["120"] = "\u2581call";
    vocabulary["250"] = "\u2581corvalen";
    vocabulary["100"] = ".";
    std::ofstream(folder / "parakeet_vocab.json") << vocabulary.dump();
    if (ctc) voxl::testing::writeCtcCompanionFolder(folder / "companions" / "ctc", *ctc);
    return folder;
  }

  std::string request(const fs::path& models, const std::string& vocabulary) const {
    std::string line = R"({"command":"transcribe","audio_path":")" + audio_.string() + R"(","model_directory":")" +
                       models.string() + "\"";
    if (!vocabulary.empty()) line += R"(,"custom_vocabulary":)" + vocabulary;
    return line + "}\n";
  }

  // The reply envelope of each request, heartbeats left out.
  static std::vector<nlohmann::json> serve(const std::string& input) {
    ChildProcess child({kProgram, "serve"});
    child.write(input);
    child.closeInput();
    std::vector<nlohmann::json> replies;
    while (auto line = child.readLine(60s)) {
      auto envelope = nlohmann::json::parse(*line);
      if (!envelope.contains("event")) replies.push_back(std::move(envelope));
    }
    EXPECT_EQ(child.wait(30s), 0);
    return replies;
  }

  TempDir dir_;
  fs::path models_;
  fs::path modelsWithoutCtc_;
  fs::path audio_;
};

TEST_F(SpeechEngineVocabulary, correctsTheTextAndReportsTheTermsWhileTheWordsStayAsRecognised) {
  const auto replies =
      serve(request(models_, R"([{"word":" Quorvalen\n","mispellings":["corvalen"]}])") +
            request(models_, R"([{"word":"Quorvalen"}])") +
            request(models_, R"([{"word":"Quorvalen"},{"word":" Quorvalen "}])") + request(models_, ""));
  ASSERT_EQ(replies.size(), 4u);
  for (const auto& reply : replies) ASSERT_EQ(reply.at("ok"), true) << reply.dump();

  // With the misspelling; with the term alone (the word then only resembles it); with the
  // term twice (two entries that differ only by surrounding spaces are two terms).
  const std::vector<nlohmann::json> detected{{"Quorvalen"}, {"Quorvalen"}, {"Quorvalen", "Quorvalen"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& result = replies[static_cast<size_t>(i)].at("result");
    EXPECT_EQ(result.at("text"), "call Quorvalen.");
    EXPECT_EQ(result.at("segments").at(0).at("text"), "call Quorvalen.");
    EXPECT_EQ(result.at("ctc_detected_terms"), detected[static_cast<size_t>(i)]);
    EXPECT_EQ(result.at("ctc_applied_terms"), nlohmann::json::array({"Quorvalen"}));
    ASSERT_EQ(result.at("word_timings").size(), 2u);
    EXPECT_EQ(result["word_timings"][0]["word"], "call");
    EXPECT_EQ(result["word_timings"][1]["word"], "corvalen.");
    EXPECT_NEAR(result["word_timings"][1]["start"].get<double>(), 0.8, 1e-9);
  }

  // Without a vocabulary: the recogniser's text, and no vocabulary keys.
  const auto& plain = replies[3].at("result");
  EXPECT_EQ(plain.at("text"), "call corvalen.");
  EXPECT_FALSE(plain.contains("ctc_detected_terms"));
  EXPECT_FALSE(plain.contains("ctc_applied_terms"));
  EXPECT_EQ(plain.at("word_timings"), replies[0].at("result").at("word_timings"));
}

TEST_F(SpeechEngineVocabulary, blankEntriesAreSkippedAndAMissingCtcFolderOrTokenizerFailsTheRequest) {
  const fs::path withoutTokenizer = writeModels(dir_.path() / "without-tokenizer",
                                                CtcCompanionOptions{.writeTokenizer = false, .signedLevels = true});
  const auto replies =
      serve(request(models_, R"([{"word":"   "},{"word":"\u00a0\t\u3000","mispellings":["corvalen"]}])") +
            request(modelsWithoutCtc_, R"([{"word":"Quorvalen"}])") +
            request(modelsWithoutCtc_, R"([{"word":"   "}])") + request(withoutTokenizer, R"([{"word":"Quorvalen"}])"));
  ASSERT_EQ(replies.size(), 4u);

  const auto& blank = replies[0];
  ASSERT_EQ(blank.at("ok"), true) << blank.dump();
  EXPECT_EQ(blank["result"]["text"], "call corvalen.");
  EXPECT_FALSE(blank["result"].contains("ctc_detected_terms"));
  EXPECT_FALSE(blank["result"].contains("ctc_applied_terms"));

  // Recognition succeeded, yet the whole request fails.
  EXPECT_EQ(replies[1].at("ok"), false);
  EXPECT_EQ(replies[1].at("error"), "ASR model 'MelSpectrogram' not found at: " +
                                        (modelsWithoutCtc_ / "companions/ctc/MelSpectrogram.mlmodelc").string());
  EXPECT_FALSE(replies[1].contains("result"));

  // Nothing to correct: the folder's CTC models are never asked for.
  ASSERT_EQ(replies[2].at("ok"), true) << replies[2].dump();
  EXPECT_EQ(replies[2]["result"]["text"], "call corvalen.");

  EXPECT_EQ(replies[3].at("ok"), false);
  EXPECT_EQ(replies[3].at("error"), "tokenizer.json not found at " + (withoutTokenizer / "companions/ctc").string());
}

TEST_F(SpeechEngineVocabulary, ctcModelsAreLoadedOncePerFolder) {
  SpeechEngine engine;
  const SpeechRequest withCtc{.modelDirectory = models_.string()};
  const SpeechRequest withoutCtc{.modelDirectory = modelsWithoutCtc_.string()};
  const VoxLattice::CtcModels* first = &engine.cachedCtcModels(withCtc);
  EXPECT_EQ(&engine.cachedCtcModels(withCtc), first);
  EXPECT_THROW(engine.cachedCtcModels(withoutCtc), VoxLattice::AsrModelsError);
  EXPECT_NO_THROW(engine.cachedCtcModels(withCtc));  // loaded again for the folder
}

}  // namespace
}  // namespace QuorvalenSpeechHelper

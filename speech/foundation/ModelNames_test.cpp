/*
 * Checks the ModelNames lookups against file names written out as literals, so a change to any
 * constant or set shows up as a failure here. The main test drives getRequiredModelNames through a
 * table with one or more rows for every repository, including variant strings that must fall back
 * to the default set. Smaller tests cover the LS-EEND name and step helpers, the sets that depend
 * on a parameter, the Parakeet encoder precision values, and the Sortformer variant mapping. The
 * last test shows that Sortformer compatibility looks only at the model's input shapes.
 */
#include "speech/foundation/ModelNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace VoxLattice::ModelNames {
namespace {

using Names = std::set<std::string>;

// One table row: the repository, the variant string passed unchanged to getRequiredModelNames
// (std::nullopt for none), and the exact set the call must return.
struct RequiredCase {
  Repo repo;
  std::optional<std::string_view> variant;
  Names expected;
};

// Table-driven: each row is checked on its own, and a final count check makes sure no repository
// in kAllRepos is left without a row.
TEST(ModelNames, requiredNamesForEveryRepositoryAndVariant) {
  // The default parakeetV3 set. Any variant other than exactly "int4" keeps the 8-bit
  // "Encoder.mlmodelc".
  const Names asrV3Int8 = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
  const Names asrV3Int4 = {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                           "JointDecisionv3.mlmodelc"};
  const Names ctc = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
  const Names eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
  // The Nemotron encoder sits in a subfolder ("encoder/encoder_int8.mlmodelc"), not at the plain
  // encoderFile name, and the set also needs the tokenizer and metadata JSON files.
  const Names nemotron = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc",
                          "decoder.mlmodelc",      "joint.mlmodelc",
                          "tokenizer.json",        "metadata.json"};
  const Names g2p = {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};
  const Names kokoroStages = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                              "KokoroProsody.mlmodelc", "KokoroNoise.mlmodelc",      "KokoroVocoder.mlmodelc",
                              "KokoroTail.mlmodelc"};
  // Both Zododi sets start from the seven stage folders. The default adds the vocabulary and
  // "af_heart.bin"; the Chinese one adds its voice under "voices/" and the g2pw model folder.
  Names zododi = kokoroStages;
  zododi.insert({"vocab.json", "af_heart.bin"});
  Names zododiZh = kokoroStages;
  zododiZh.insert({"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"});
  const Names sortformerAll = {"Sortformer_v2.mlmodelc",           "Sortformer_v2.1.mlmodelc",
                               "SortformerNvidiaLow_v2.mlmodelc",  "SortformerNvidiaLow_v2.1.mlmodelc",
                               "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"};
  // The repository-level Qwen3 set holds the embeddings .bin file, not the embedding model that
  // Qwen3ASR::requiredModels() returns (see parameterisedSets).
  const Names qwen = {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                      "qwen3_asr_embeddings.bin"};
  const Names styleRequired = {"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                               "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                               "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                               "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
  // styleAll is the eight required models plus two files for each of the buckets 64, 128 and 256,
  // which makes fourteen.
  Names styleAll = styleRequired;
  styleAll.insert({"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                   "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                   "fused_diffusion_sampler_fp16_t256.mlmodelc"});

  // 4 short variant names times 5 steps gives 20 paths; for example "ami" and "100ms" give
  // "100ms/ls_eend_ami_100ms.mlmodelc". Every LS-EEND repository with no variant expects all 20,
  // not only the bundles of its own variant.
  Names lseendAll;
  for (const char* v : {"ami", "ch", "dih2", "dih3"}) {
    for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
      lseendAll.insert(std::string(step) + "/ls_eend_" + v + "_" + step + ".mlmodelc");
    }
  }

  // Rows such as "INT4", " int4", "Offline" and "t512" must return the default set, which shows
  // there is no case folding or trimming. A Sortformer variant is returned as it stands, with no
  // suffix, while an LS-EEND variant gets ".mlmodelc" appended.
  const RequiredCase cases[] = {
      {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
      {Repo::parakeetV3, std::nullopt, asrV3Int8},
      {Repo::parakeetV3, "int8", asrV3Int8},
      {Repo::parakeetV3, "int4", asrV3Int4},
      {Repo::parakeetV3, "INT4", asrV3Int8},  // compared exactly
      {Repo::parakeetV3, " int4", asrV3Int8},
      {Repo::parakeetV2,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetV2,
       "int4",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetCtc110m, std::nullopt, ctc},
      {Repo::parakeetCtc06b, std::nullopt, ctc},
      {Repo::parakeetCtcZhCn,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}},
      {Repo::parakeetJa,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {Repo::parakeetEou160, std::nullopt, eou},
      {Repo::parakeetEou320, std::nullopt, eou},
      {Repo::parakeetEou1280, std::nullopt, eou},
      {Repo::nemotronStreaming1120, std::nullopt, nemotron},
      {Repo::nemotronStreaming560, std::nullopt, nemotron},
      {Repo::nemotronStreaming160, std::nullopt, nemotron},
      {Repo::nemotronStreaming80, std::nullopt, nemotron},
      {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::diarizer,
       "offline",
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::kokoro, std::nullopt, g2p},
      {Repo::kokoro, "g2p-only", g2p},
      {Repo::zododiVav, std::nullopt, zododi},
      {Repo::zododiVavZh, std::nullopt, zododiZh},
      {Repo::sortformer, std::nullopt, sortformerAll},
      {Repo::sortformer, "Sortformer_v2.1.mlmodelc", {"Sortformer_v2.1.mlmodelc"}},
      {Repo::sortformer, "Sortformer_v2", {"Sortformer_v2"}},  // no suffix added
      {Repo::lseendAmi, std::nullopt, lseendAll},
      {Repo::lseendCallHome, std::nullopt, lseendAll},
      {Repo::lseendDihard2, std::nullopt, lseendAll},
      {Repo::lseendDihard3, std::nullopt, lseendAll},
      {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
      {Repo::lseendDihard3, "500ms/ls_eend_dih3_500ms", {"500ms/ls_eend_dih3_500ms.mlmodelc"}},
      {Repo::pocketTts,
       std::nullopt,
       {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc",
        "constants_bin"}},
      {Repo::qwen3Asr, std::nullopt, qwen},
      {Repo::qwen3AsrInt8, std::nullopt, qwen},
      {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
      {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::cohereTranscribeCoreml,
       std::nullopt,
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
      {Repo::magpieTts,
       std::nullopt,
       {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"}},
      {Repo::styletts2, std::nullopt, styleRequired},
      {Repo::styletts2, "all", styleAll},
      {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
      {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
      {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
      {Repo::styletts2, "t512", styleRequired},
      {Repo::supertonic3,
       std::nullopt,
       {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc",
        "tts.json", "unicode_indexer.json"}},
  };
  // Collects each repository seen in the table. Because it is a set, several rows for one
  // repository count once, so the size check below counts repositories, not rows.
  std::set<Repo> covered;
  for (const RequiredCase& c : cases) {
    // Labels any failure with the repository's raw value and the variant, or "(none)", because
    // every row reports from the same EXPECT line.
    SCOPED_TRACE(std::string(rawValue(c.repo)) + " variant " + std::string(c.variant.value_or("(none)")));
    EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
    covered.insert(c.repo);
  }
  // Adding a repository to kAllRepos without a row in the table makes this check fail.
  EXPECT_EQ(covered.size(), kAllRepos.size()) << "every repository has a case";
}

// The short names differ from the enumerator names: callhome becomes "ch", dihard2 "dih2" and
// dihard3 "dih3". The step folder comes first in the path.
TEST(ModelNames, lseendNamesAndSteps) {
  using namespace LSEEND;
  EXPECT_EQ(name(Variant::ami, StepSize::step100ms), "ls_eend_ami_100ms");
  EXPECT_EQ(fileName(Variant::ami, StepSize::step100ms), "100ms/ls_eend_ami_100ms.mlmodelc");
  EXPECT_EQ(fileName(Variant::dihard3, StepSize::step500ms), "500ms/ls_eend_dih3_500ms.mlmodelc");
  EXPECT_EQ(fileName(Variant::callhome, StepSize::step200ms), "200ms/ls_eend_ch_200ms.mlmodelc");
  EXPECT_EQ(description(Variant::dihard2), "ls_eend_dih2");
  // The default bundle is dihard3 at the 100ms step, given as a one-element list.
  EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
  EXPECT_EQ(bundle(Variant::ami, StepSize::step400ms), std::vector<std::string>{"400ms/ls_eend_ami_400ms.mlmodelc"});
  EXPECT_EQ(repo(Variant::callhome), Repo::lseendCallHome);
  EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);

  EXPECT_EQ(stepSizeFromRawValue(3), StepSize::step300ms);
  EXPECT_EQ(rawValue(StepSize::step300ms), 3);
  // Only raw values 1 to 5 map to a step; 0, 6 and -1 all give none.
  for (int raw : {0, 6, -1}) EXPECT_FALSE(stepSizeFromRawValue(raw).has_value()) << raw;
  EXPECT_EQ(description(StepSize::step500ms), "500ms");
}

TEST(ModelNames, parameterisedSets) {
  // Only 64, 128 and 256 have bucket files; 512 and 0 give an empty set rather than an error.
  EXPECT_EQ(StyleTTS2::bucketModels(512), Names{});
  EXPECT_EQ(StyleTTS2::bucketModels(0), Names{});
  // The fp16 overload builds the same contents as the cached no-argument set. int8 puts
  // flowlm_stepv2 in place of flowlm_step rather than adding it.
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::fp16), PocketTTS::requiredModels());
  const Names int8 = PocketTTS::requiredModels(PocketTtsPrecision::int8);
  EXPECT_TRUE(int8.contains("flowlm_stepv2.mlmodelc"));
  EXPECT_FALSE(int8.contains("flowlm_step.mlmodelc"));
  EXPECT_EQ(PocketTTS::flowlmStepFileFor(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc");
  EXPECT_EQ(PocketTTS::flowlmStepFileFor(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
  // The Japanese repository still gets "parakeet_vocab.json", even though its TDTJa namespace
  // names "vocab.json".
  EXPECT_EQ(ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
  EXPECT_EQ(CohereTranscribe::requiredModelsLegacy(),
            (Names{"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}));
  // Lists the embedding model, not the embeddings .bin file that the repository-level Qwen3 set
  // requires.
  EXPECT_EQ(Qwen3ASR::requiredModels(), (Names{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_embedding.mlmodelc",
                                               "qwen3_asr_decoder_stateful.mlmodelc"}));
}

// Raw values match only their exact lowercase spelling. "fp16" is not a Parakeet encoder
// precision, and int8 is the first entry of the list of precisions.
TEST(ParakeetEncoderPrecision, rawValuesAndFiles) {
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int8"), ParakeetEncoderPrecision::int8);
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int4"), ParakeetEncoderPrecision::int4);
  EXPECT_FALSE(parakeetEncoderPrecisionFromRawValue("Int4").has_value());
  EXPECT_FALSE(parakeetEncoderPrecisionFromRawValue("fp16").has_value());
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8), "Encoder.mlmodelc");
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
  EXPECT_EQ(kAllParakeetEncoderPrecisions[0], ParakeetEncoderPrecision::int8);
}

TEST(ModelNames, sortformerVariantsMapToTheirFilesAndPresets) {
  using namespace Sortformer;
  struct Case {
    Variant variant;
    const char* fileName;
    const SortformerConfig& preset;
  };
  // The rows follow the order of kAllVariants. The ASSERT stops the test before the loop indexes
  // both arrays if their sizes differ.
  const Case cases[] = {
      {Variant::fastV2, "Sortformer_v2.mlmodelc", SortformerConfig::fastV2()},
      {Variant::fastV2_1, "Sortformer_v2.1.mlmodelc", SortformerConfig::fastV2_1()},
      {Variant::balancedV2, "SortformerNvidiaLow_v2.mlmodelc", SortformerConfig::balancedV2()},
      {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1.mlmodelc", SortformerConfig::balancedV2_1()},
      {Variant::highContextV2, "SortformerNvidiaHigh_v2.mlmodelc", SortformerConfig::highContextV2()},
      {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1.mlmodelc", SortformerConfig::highContextV2_1()},
  };
  ASSERT_EQ(std::size(cases), kAllVariants.size());
  for (std::size_t i = 0; i < kAllVariants.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(kAllVariants[i], c.variant);
    EXPECT_EQ(fileName(c.variant), c.fileName);
    EXPECT_EQ(bundle(c.variant), c.fileName);
    // Compares addresses, so defaultConfiguration must return a reference to the very object that
    // the preset function returns, not an equal copy.
    EXPECT_EQ(&defaultConfiguration(c.variant), &c.preset);
    EXPECT_EQ(c.preset.modelVariant, c.variant);
    // bundle(config) goes through the preset's modelVariant, so each preset must name its own
    // variant.
    EXPECT_EQ(bundle(c.preset), c.fileName);
  }
  EXPECT_EQ(defaultVariant, Variant::fastV2_1);
  EXPECT_EQ(defaultBundle, "Sortformer_v2.1.mlmodelc");

  SortformerConfig custom = SortformerConfig::fastV2();
  // A configuration with no modelVariant has no bundle, even if its shapes match a preset.
  custom.modelVariant.reset();
  EXPECT_FALSE(bundle(custom).has_value());
}

TEST(ModelNames, sortformerCompatibilityLooksOnlyAtInputShapes) {
  using Sortformer::Variant;
  SortformerConfig thresholds = SortformerConfig::fastV2();
  // Thresholds and speaker count are not part of the input shapes, so changing them keeps the
  // configuration compatible.
  thresholds.silenceThreshold = 0.9f;
  thresholds.predScoreThreshold = 0.1f;
  thresholds.numSpeakers = 2;
  EXPECT_TRUE(Sortformer::isCompatible(Variant::fastV2, thresholds));

  SortformerConfig otherFifo = SortformerConfig::fastV2();
  otherFifo.fifoLen = 41;
  EXPECT_FALSE(Sortformer::isCompatible(Variant::fastV2, otherFifo));

  SortformerConfig otherCache = SortformerConfig::fastV2();
  otherCache.spkcacheLen = 100;
  EXPECT_FALSE(Sortformer::isCompatible(Variant::fastV2, otherCache));

  // The same chunk of mel frames split differently between core and context is compatible.
  SortformerConfig shifted = SortformerConfig::fastV2();
  // Stays compatible only if chunkLen + chunkRightContext is unchanged. With the left context
  // untouched, this relies on fastV2's chunkLen plus right context also summing to 13.
  shifted.chunkLen = 7;
  shifted.chunkRightContext = 6;
  EXPECT_TRUE(Sortformer::isCompatible(Variant::fastV2, shifted));
  // Changing the subsampling factor scales the frame count, so the shapes no longer match.
  shifted.subsamplingFactor = 4;
  EXPECT_FALSE(Sortformer::isCompatible(Variant::fastV2, shifted));

  // fastV2_1 accepts the fastV2 preset, so the two variants share input shapes; the fast, balanced
  // and high-context families do not.
  EXPECT_TRUE(Sortformer::isCompatible(Variant::fastV2_1, SortformerConfig::fastV2()));
  EXPECT_FALSE(Sortformer::isCompatible(Variant::fastV2, SortformerConfig::balancedV2()));
  EXPECT_FALSE(Sortformer::isCompatible(Variant::balancedV2, SortformerConfig::highContextV2()));
}

}  // namespace
}  // namespace VoxLattice::ModelNames

#pragma once
// The file names each model family expects inside its repository folder, and the names that
// must be present before a repository's models may be loaded.
//
//   auto names = ModelNames::getRequiredModelNames(Repo::parakeetV3, "int4");
//   // {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}
//   std::filesystem::path encoder = folder / ModelNames::ASR::encoderFile;
//
// A name ending in ".mlmodelc" is the folder of a compiled model; every name is relative to
// the repository's local folder (folderName(repo)). The names are a contract with the hub's
// repositories and with model folders prepared elsewhere: they must not change. Everything
// here is constant or pure; the fixed sets are built once, on first use, and may be read from
// any thread.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "speech/foundation/ParakeetEncoderPrecision.h"
#include "speech/foundation/PocketTtsPrecision.h"
#include "speech/foundation/Repo.h"
#include "speech/foundation/SortformerConfig.h"
#include "speech/foundation/SortformerVariant.h"

namespace VoxLattice::ModelNames {

// Parakeet TDT recogniser.
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
const std::set<std::string>& requiredModels();
// Without the encoder: the model set whose encoder is fused into the preprocessor.
const std::set<std::string>& requiredModelsFused();
// The v3 model set with the encoder of the given precision.
std::set<std::string> requiredModelsV3(ParakeetEncoderPrecision precision);
// "parakeet_vocab.json" for every repository.
std::string_view vocabulary(Repo repo);
}  // namespace ASR

// Parakeet CTC models of the custom vocabulary.
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace CTC

// Chinese CTC recogniser.
namespace CTCZhCn {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder-v2-int8";
inline constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
inline constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace CTCZhCn

// Japanese Parakeet TDT recogniser.
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace TDTJa

// Silero voice activity model.
namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace VAD

// End-of-utterance streaming recogniser.
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace ParakeetEOU

// Nemotron streaming recogniser.
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const std::set<std::string>& requiredModels();
}  // namespace NemotronStreaming

// Qwen3 recogniser.
namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const std::set<std::string>& requiredModels();
const std::set<std::string>& requiredModelsFull();
}  // namespace Qwen3ASR

// Cohere transcription pipeline.
namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const std::set<std::string>& requiredModels();
const std::set<std::string>& requiredModelsLegacy();
}  // namespace CohereTranscribe

// Chunked diarizer.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer

// Offline diarization pipeline.
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const std::set<std::string>& requiredModels();
}  // namespace OfflineDiarizer

// English grapheme-to-phoneme model of the Kokoro and StyleTTS2 voices.
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace G2P

// Multilingual grapheme-to-phoneme model.
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace MultilingualG2P

// The seven-stage Kokoro voice; its stage members are already file names.
namespace ZododiVav {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The stages in the order they run.
inline constexpr std::array<std::string_view, 7> requiredCoreMLModels = {albert, postAlbert, alignment, prosody,
                                                                         noise,  vocoder,    tail};
// Built afresh on each call.
std::set<std::string> requiredModels();
std::set<std::string> requiredModelsZh();
}  // namespace ZododiVav

// PocketTTS voice.
namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";
// The fp16 set.
const std::set<std::string>& requiredModels();
std::set<std::string> requiredModels(PocketTtsPrecision precision);
// The flow step model of a precision: flowlmStepFile for fp16, flowlmStepV2File for int8.
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);
}  // namespace PocketTTS

// Magpie voice.
namespace Magpie {
inline constexpr std::string_view textEncoder = "text_encoder";
inline constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefill = "decoder_prefill";
inline constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStep = "decoder_step";
inline constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder";
inline constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV2 = "nanocodec_decoder_v2";
inline constexpr std::string_view nanocodecDecoderV2File = "nanocodec_decoder_v2.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV3 = "nanocodec_decoder_v3";
inline constexpr std::string_view nanocodecDecoderV3File = "nanocodec_decoder_v3.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV4 = "nanocodec_decoder_v4";
inline constexpr std::string_view nanocodecDecoderV4File = "nanocodec_decoder_v4.mlmodelc";
inline constexpr std::string_view constantsDir = "constants";
inline constexpr std::string_view tokenizerDir = "tokenizer";
const std::set<std::string>& requiredModels();
}  // namespace Magpie

// StyleTTS2 voice.
namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
const std::set<std::string>& requiredModels();
// requiredModels() plus the six token-bucket files.
const std::set<std::string>& allModels();
// The two bucket files for a token bucket of 64, 128 or 256; empty for any other size.
std::set<std::string> bucketModels(int tokenBucket);
}  // namespace StyleTTS2

// Supertonic voice.
namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
const std::set<std::string>& requiredModels();
// requiredModels() plus the configuration and the unicode indexer.
const std::set<std::string>& requiredFiles();
}  // namespace Supertonic3

// Sortformer streaming diarizer. The Variant enumeration is in SortformerVariant.h.
namespace Sortformer {
// "Sortformer_v2", "Sortformer_v2.1", "SortformerNvidiaLow_v2", ...
std::string_view name(Variant variant);
// name(variant) followed by ".mlmodelc".
std::string fileName(Variant variant);
// The SortformerConfig preset of the same name.
const SortformerConfig& defaultConfiguration(Variant variant);
// True when `config` gives the model the input shapes of the variant's own configuration:
// the same (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor, fifoLen and
// spkcacheLen. Thresholds, speaker count and mel settings do not matter.
bool isCompatible(Variant variant, const SortformerConfig& config);

inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
// The six bundle files.
const std::set<std::string>& requiredModels();
// The variant's fileName.
std::string bundle(Variant variant);
// The fileName of the configuration's variant; none for a configuration without one.
std::optional<std::string> bundle(const SortformerConfig& config);
}  // namespace Sortformer

// LS-EEND streaming diarizer.
namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> kAllVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                        Variant::dihard3};

// The model's frame step; the raw value is the step in tenths of a second.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> kAllStepSizes = {StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                          StepSize::step400ms, StepSize::step500ms};
int rawValue(StepSize step);
// The step whose raw value is `raw` (1 to 5), or none.
std::optional<StepSize> stepSizeFromRawValue(int raw);
// "100ms" ... "500ms".
std::string_view description(StepSize step);

// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2" or "ls_eend_dih3"; name() is the same value.
std::string_view description(Variant variant);
std::string_view name(Variant variant);
// lseendAmi, lseendCallHome, lseendDihard2 or lseendDihard3.
Repo repo(Variant variant);
// The variant's name, "_" and the step: "ls_eend_ami_100ms".
std::string name(Variant variant, StepSize step);
// The bundle path inside the repository's sub-path: "100ms/ls_eend_ami_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// A one-element list holding fileName(variant, step).
std::vector<std::string> bundle(Variant variant, StepSize step);
// The bundle of the default variant with the default step.
std::vector<std::string> defaultBundle();
// The 20 bundle paths of every variant with every step.
const std::set<std::string>& requiredModels();
}  // namespace LSEEND

// The names that must exist in a repository's local folder before its models may be loaded.
// The variant (compared exactly, no trimming) matters only for: parakeetV3 ("int4" picks the
// 4-bit encoder; anything else the 8-bit one), diarizer ("offline"), sortformer (a complete
// bundle file name, taken as it is), the LS-EEND repositories (a bundle path without the
// ".mlmodelc" suffix, which is added) and styletts2 ("all", "t64", "t128", "t256").
std::set<std::string> getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace VoxLattice::ModelNames

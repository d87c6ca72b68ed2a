#pragma once
// A small StyleTTS2 repository for voice tests and benchmarks: the eight default bundles
// and the six token-bucket bundles with the real feature names, shapes and output
// counts, a pronunciation lexicon and the English grapheme-to-phoneme files.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeStyleTTS2Bundles(dir.path() / "styletts2", {});
//   voxl::testing::addStyleTTS2Repository(hub, dir.path() / "scratch", {});   // hub files
//
// Behaviour, with N tokens, T the padded length (57, 64, 128, 256) and F frames:
//   text_encoder       "tokens" int32 [1, N] -> "t_en" [1, 2, N]: channel 0 the id, 1 half of it.
//   bert_fp16[_tT]     "tokens", "attention_mask" int32 [1, T] (fixed T) -> "d_en" [1, 3, T]
//                      (the id on every channel) and "bert_dur" [1, T, 4] (the mask); the
//                      graph declares d_en first, so only a caller that sorts the names reads
//                      bert_dur first.
//   ref_encoder        "mel" [1, 1, 80, F_ref] -> "ref_s" [1, 256]: 0.25 + 0.01 x mean(mel).
//   fused_diffusion_sampler[_tT]  "noise_init" [1, 1, 256], "noises_aux" [4, 1, 1, 256],
//                      "embedding" [1, T, 4], "features" [1, 256] -> "s_pred": noise_init.
//   duration_predictor "d_en" [1, C, N], "s" [1, 128], "text_mask" [1, N] -> "d" [1, N, C]
//                      (d_en transposed) and "duration_logits" [1, N, framesPerToken], every
//                      logit 10, so each token lasts framesPerToken frames (declared last first).
//   fused_f0n_har_source  "en" [1, h, F], "s" [1, 128] -> "f0_pred" [1, F] (s[0] everywhere),
//                      "n_pred" [1, F] and "source_har" [1, 1, F] (zeros), declared in reverse.
//   decoder_pre        "asr" [1, w, F], "f0_pred", "n_pred" [1, F], "ref" [1, 128] -> "x_pre"
//                      [1, 512, 2F]: even channels the frame's id, odd ones its f0, each frame
//                      twice.
//   decoder_upsample   "x_pre", "ref" [1, 128], "har_source" [1, 1, M] -> "waveform" [300 F]:
//                      per frame 300 samples of ref[0] x sin(2 pi styleTTS2ToneHz(id) n / 24000)
//                      + f0, n counting samples from the start.
// So a token sounds as its tone (after the one-frame shift), with the blended acoustic
// style's first value as amplitude and the prosodic style's first value as offset.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace voxl::testing {

class FakeModelHub;

inline constexpr const char* kStyleTTS2Repository = "Orvellan/StyleTTS-2-coreml";
inline constexpr const char* kStyleTTS2HubFolder = "iteration_3/compiled";
inline constexpr const char* kKokoroHubRepository = "Orvellan/kokoro-82m-coreml";

// The tone of token id `id`: 100 Hz + 50 Hz x id.
double styleTTS2ToneHz(int id);

// The id whose tone is strongest in each token's span of framesPerToken frames (a span
// needs at least two frames), leaving out the span's first frame, which carries the
// previous token after the synthesiser's one-frame shift.
std::vector<int> styleTTS2ToneIds(const std::vector<float>& samples, int framesPerToken = 4);

struct StyleTTS2ModelSpec {
  int framesPerToken = 4;
  bool buckets = true;            // also the six bucket bundles
  std::vector<std::string> omit;  // bundle names to leave out
};

std::string styleTTS2TextEncoderOnnx();
std::string styleTTS2BertOnnx(int tokens);
std::string styleTTS2RefEncoderOnnx();
std::string styleTTS2SamplerOnnx(int tokens);
std::string styleTTS2DurationPredictorOnnx(int framesPerToken);
std::string styleTTS2SourceOnnx();
std::string styleTTS2DecoderPreOnnx();
std::string styleTTS2DecoderUpsampleOnnx();

// Writes the bundles into `folder` (created) and returns it.
std::filesystem::path writeStyleTTS2Bundles(const std::filesystem::path& folder, const StyleTTS2ModelSpec& layout);

// A lexicon file body: {"lower": ..., "caseSensitive": ...}.
std::string styleTTS2LexiconJson(const std::map<std::string, std::vector<std::string>>& lower,
                                 const std::map<std::string, std::vector<std::string>>& caseSensitive);

// The lexicon the repository serves: "hello" -> h ə l ˈ O, "world" -> w ˈ ɜ ɹ l d,
// and case-sensitive "NASA" -> n ˈ æ s ə.
std::string styleTTS2DefaultLexiconJson();

// Serves every bundle below "iteration_3/compiled/" of the StyleTTS2 repository, and the
// English grapheme-to-phoneme files (each letter a-z its own phoneme) and
// "us_lexicon_cache.json" (`lexiconJson`; none when empty) from the Kokoro repository.
// `scratch` holds the built files.
void addStyleTTS2Repository(FakeModelHub& hub, const std::filesystem::path& scratch, const StyleTTS2ModelSpec& layout,
                            const std::string& lexiconJson = styleTTS2DefaultLexiconJson());

}  // namespace voxl::testing

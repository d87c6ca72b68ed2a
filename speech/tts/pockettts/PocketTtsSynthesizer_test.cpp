/*
 * Tests the PocketTTS synthesizer's static steps against tiny text-form ONNX models. The models
 * are written to a temporary folder once per suite, and each uses arithmetic that makes its
 * outputs exact: cond_step writes a token into the cache at the current position, flowlm_step
 * reports its position as hidden state and logit, flow_decoder returns 2 * latent + s + t, and
 * mimi_decoder sums its fed-back state. The fixture shares the four loaded models through static
 * members. failure() turns an expected PocketTTSError into its detail text so messages can be
 * compared. The snapshot helper fills voice caches with k % 1000, so a copied value shows which
 * source index it came from.
 */
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Synth = PocketTtsSynthesizer;
using voxl::testing::TempDir;

// Each layer's cond step adds the conditioning token to the cache at the layer's
// position (keys and values alike) and returns the position + 1.
std::string condStepText(int layers) {
  // conditioning is one 1024-float row, reshaped below to [1,1,1,16,64], so each cache position
  // holds 16 * 64 = 1024 floats; that is why the tests address position p at index p * 1024.
  std::string inputs = "float[1, 1, 1024] conditioning";
  std::string outputs;
  // steps is 0..511, one value per cache position; comparing it with a layer's position gives a
  // one-hot mask that selects the single row the token is added to.
  std::string nodes =
      "  zero = Constant <value = float {0}> ()\n  end = Constant <value = float {512}> ()\n"
      "  one = Constant <value = float {1}> ()\n  steps = Range(zero, end, one)\n"
      "  maskShape = Constant <value = int64[5] {1, 1, 512, 1, 1}> ()\n"
      "  tokenShape = Constant <value = int64[5] {1, 1, 1, 16, 64}> ()\n"
      "  token = Reshape(conditioning, tokenShape)\n";
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    // Inputs are named cache<n> and position<n>, while outputs are named c<n> and p<n>, the names
    // that condKeys hands to the synthesizer.
    inputs += ", float[2, 1, 512, 16, 64] cache" + n + ", float[1] position" + n;
    outputs += std::string(i > 0 ? ", " : "") + "float[2, 1, 512, 16, 64] c" + n + ", float[1] p" + n;
    // The mask of shape [1,1,512,1,1] times the token of shape [1,1,1,16,64] broadcasts to one
    // filled row; adding that to the [2,...] cache broadcasts over the first axis.
    nodes += "  hit" + n + " = Equal(steps, position" + n + ")\n  hitf" + n + " = Cast <to = 1> (hit" + n + ")\n" +
             "  mask" + n + " = Reshape(hitf" + n + ", maskShape)\n  add" + n + " = Mul(mask" + n + ", token)\n" +
             "  c" + n + " = Add(cache" + n + ", add" + n + ")\n  p" + n + " = Add(position" + n + ", one)\n";
  }
  return "<ir_version: 8, opset_import: [\"\" : 17]>\ncond (" + inputs + ") => (" + outputs + ") {\n" + nodes + "}\n";
}

// Output names in layer order, matching the c<n> and p<n> outputs of condStepText.
PocketTtsLayerKeys condKeys(int layers) {
  PocketTtsLayerKeys keys;
  for (int i = 0; i < layers; ++i) {
    keys.cacheKeys.push_back("c" + std::to_string(i));
    keys.positionKeys.push_back("p" + std::to_string(i));
  }
  return keys;
}

// Reads one element by flat index through value(), so arrays of any element type compare as float.
float at(const MLMultiArray& array, std::int64_t index) { return static_cast<float>(array.value(index)); }

// The cache's first axis holds two blocks of 512 * 16 * 64 = 524288 floats each, and the second
// block begins at this index.
constexpr std::int64_t kValues = 512 * 1024;  // start of the values block

class PocketTtsSynthesizerTest : public ::testing::Test {
 protected:
  // Each model is written and loaded once for the whole suite and shared by every test through the
  // static members.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // cond_step is built for two layers, which is the layer count of the snapshots and keys used
    // in the prefill test.
    cond_ = MLModel::load(voxl::testing::writeModelFolder(dir_->path(), "cond_step", condStepText(2)));
    // flow_decoder computes v = 2 * latent + s + t, so a latent of 1.5 with s 0.25 and t 0.5 gives
    // 3 + 0.75 = 3.75 per element.
    flow_ = MLModel::load(voxl::testing::writeModelFolder(dir_->path(), "flow_decoder", R"(
      <ir_version: 8, opset_import: ["" : 17]>
      flow (float[1, 1024] transformer_out, float[1, 32] latent, float[1, 1] s, float[1, 1] t) => (float[1, 32] v) {
        two = Constant <value = float {2}> ()
        doubled = Mul(latent, two)
        st = Add(s, t)
        v = Add(doubled, st)
      })"));
    // The transformer state holds the position; the logit is position - 10.
    flowlm_ = MLModel::load(voxl::testing::writeModelFolder(dir_->path(), "flowlm_step", R"(
      <ir_version: 8, opset_import: ["" : 17]>
      flowlm (float[1, 1, 32] sequence, float[32] bos_emb, float[2, 1, 512, 16, 64] cache0, float[1] position0)
          => (float[2, 1, 512, 16, 64] c0, float[1] p0, float[1, 1, 1024] hidden, float[1, 1, 1] logit) {
        zero = Constant <value = float {0}> ()
        one = Constant <value = float {1}> ()
        ten = Constant <value = float {10}> ()
        c0 = Add(cache0, zero)
        p0 = Add(position0, one)
        wide = Constant <value = int64[3] {1, 1, 1024}> ()
        hidden = Expand(position0, wide)
        shifted = Sub(position0, ten)
        logitShape = Constant <value = int64[3] {1, 1, 1}> ()
        logit = Reshape(shifted, logitShape)
      })"));
    // Audio: the sum of the state in every sample; the state grows by one a frame.
    mimi_ = MLModel::load(voxl::testing::writeModelFolder(dir_->path(), "mimi_decoder", R"(
      <ir_version: 8, opset_import: ["" : 17]>
      mimi (float[1, 32] latent, float[1, 4] conv0_prev) => (float[1, 1, 1920] audio, float[1, 4] next) {
        total = ReduceSum <keepdims = 1> (conv0_prev)
        wide = Constant <value = int64[3] {1, 1, 1920}> ()
        audio = Expand(total, wide)
        one = Constant <value = float {1}> ()
        next = Add(conv0_prev, one)
      })"));
  }
  // The models are released first, and only then is the directory their folders were written into
  // deleted.
  static void TearDownTestSuite() {
    cond_.reset();
    flowlm_.reset();
    flow_.reset();
    mimi_.reset();
    delete dir_;
  }

  // Returns the detail of a thrown PocketTTSError after checking that its kind is
  // processingFailed. Returns "no error" when nothing is thrown, and lets any other exception
  // escape so the test fails.
  static std::string failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
      return error.detail();
    }
    return "no error";
  }

  // Inline statics let the suite-level setup and every test share one directory and one set of
  // models.
  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const MLModel> cond_, flowlm_, flow_, mimi_;
};

// Each layer gets seq * 2048 floats: the first seq * 1024 are keys and the rest are values.
// Element k is set to k % 1000, so a copied value reveals its source index.
PocketTtsVoiceCacheSnapshot snapshot(int layers, std::int64_t seq) {
  PocketTtsVoiceCacheSnapshot out;
  out.cacheSeqLen = seq;
  for (int i = 0; i < layers; ++i) {
    std::vector<float> cache(static_cast<std::size_t>(seq) * 2048);
    for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k % 1000);
    out.layers.push_back({std::move(cache), seq});
  }
  return out;
}

TEST_F(PocketTtsSynthesizerTest, snapshotsFillTheStartOfBothBlocks) {
  // With seq 3 each layer holds 6144 floats. Indices below 3072 fill the keys block from its
  // start, and the rest fill the values block.
  const Synth::KVCacheState state = Synth::kvCacheStateFromSnapshot(snapshot(2, 3), 2);
  ASSERT_EQ(state.caches.size(), 2u);
  EXPECT_EQ(state.caches[1].shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));
  EXPECT_EQ(at(state.caches[1], 5), 5.0f);
  EXPECT_EQ(at(state.caches[1], 3 * 1024), 0.0f);              // beyond the snapshot
  // Snapshot index 3072 is the first float of the values half, and 3072 % 1000 = 72, which must
  // appear at kValues.
  EXPECT_EQ(at(state.caches[1], kValues), 3072.0f - 3000.0f);  // the second half goes to the values block
  // After loading, the position equals the snapshot's cacheSeqLen of 3.
  EXPECT_EQ(at(state.positions[0], 0), 3.0f);
  // 512 positions fill the model's capacity exactly and are accepted; the 513 below is one too
  // many.
  EXPECT_NO_THROW(Synth::kvCacheStateFromSnapshot(snapshot(1, 512), 1));

  // Layer 3 is left one float short, because 2 positions need 2 * 2048 = 4096 floats.
  PocketTtsVoiceCacheSnapshot shortLayer = snapshot(4, 2);
  shortLayer.layers[3].cache.pop_back();
  EXPECT_EQ(failure([] { Synth::kvCacheStateFromSnapshot(snapshot(1, 513), 1); }),
            "voice snapshot seqLen 513 exceeds model capacity 512");
  EXPECT_EQ(failure([] { Synth::kvCacheStateFromSnapshot(snapshot(5, 2), 6); }),
            "voice snapshot layer count 5 != model layer count 6");
  EXPECT_EQ(failure([&] { Synth::kvCacheStateFromSnapshot(shortLayer, 4); }),
            "voice snapshot layer 3 has 4095 floats, expected 4096");
}

TEST_F(PocketTtsSynthesizerTest, clonesAreDeepAndKeepTheElementType) {
  // Writes made after cloning must not show in the clone, and a float16 position must stay
  // float16.
  Synth::KVCacheState state = Synth::emptyKVCacheState(1);
  state.positions[0] = MLMultiArray({1}, MLMultiArrayDataType::float16);
  // 2.5 is exact in float16, so the comparison after cloning can be exact.
  state.positions[0].setValue(0, 2.5);
  state.caches[0].setValue(7, 1.0);
  const Synth::KVCacheState clone = Synth::cloneKVCacheState(state);
  state.caches[0].setValue(7, 9.0);
  state.positions[0].setValue(0, 4.0);
  EXPECT_EQ(at(clone.caches[0], 7), 1.0f);
  EXPECT_EQ(clone.positions[0].dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(at(clone.positions[0], 0), 2.5f);
}

TEST_F(PocketTtsSynthesizerTest, arraysAreReadByTheirElementType) {
  // Each element type is filled with 1..4 and read back, so readFloatArray has to convert by the
  // array's own type.
  for (const MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                          MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    SCOPED_TRACE(std::string(platform::ml::dataTypeName(type)));
    MLMultiArray array({1, 4}, type);
    for (int i = 0; i < 4; ++i) array.setValue(i, i + 1);
    EXPECT_EQ(Synth::readFloatArray(array, 3), (std::vector<float>{1, 2, 3}));
    // reshapeToFlat yields float32 whatever the source type is.
    const MLMultiArray flat = Synth::reshapeToFlat(array, 4);
    EXPECT_EQ(flat.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(Synth::readFloatArray(flat, 4), (std::vector<float>{1, 2, 3, 4}));
    // Asking for 5 values from a 4-element array throws rather than reading past the end.
    EXPECT_THROW(Synth::readFloatArray(array, 5), PocketTTSError);
  }
  // A zero-element array read for zero values gives an empty vector.
  EXPECT_TRUE(Synth::readFloatArray(MLMultiArray({0}, MLMultiArrayDataType::float32), 0).empty());
}

TEST_F(PocketTtsSynthesizerTest, prefillWritesVoiceThenTextAtSuccessivePositions) {
  const PocketTtsLayerKeys keys = condKeys(2);
  // Two text rows, one of 10s and one of 20s, so each can be recognised wherever it lands.
  const std::vector<std::vector<float>> rows = {std::vector<float>(1024, 10.0f), std::vector<float>(1024, 20.0f)};

  PocketTtsVoiceData snapshotVoice{{}, 0, snapshot(2, 3)};
  // The snapshot fills positions 0..2, so the two text rows go to positions 3 and 4 and the final
  // position is 5.
  Synth::KVCacheState state = Synth::prefillKVCache(snapshotVoice, rows, std::nullopt, *cond_, keys);
  EXPECT_EQ(at(state.positions[1], 0), 5.0f);
  EXPECT_EQ(at(state.caches[1], 3 * 1024), 10.0f);
  EXPECT_EQ(at(state.caches[1], 4 * 1024 + 1023), 20.0f);
  // The second row also appears in the values block, because cond_step adds to both halves.
  EXPECT_EQ(at(state.caches[1], kValues + 4 * 1024), 20.0f);

  std::vector<float> prompt(2 * 1024, 1.0f);
  std::fill(prompt.begin() + 1024, prompt.end(), 2.0f);
  // A cloned voice with two prompt frames, 1s then 2s. Prefill puts bos at position 0, the frames
  // at 1 and 2, and the text row at 3, ending at position 4.
  const PocketTtsVoiceData cloned{prompt, 2, std::nullopt};
  const std::vector<float> bos(1024, 0.5f);
  state = Synth::prefillKVCache(cloned, {rows[0]}, bos, *cond_, keys);
  EXPECT_EQ(at(state.positions[0], 0), 4.0f);
  for (const auto& [position, value] :
       std::vector<std::pair<int, float>>{{0, 0.5f}, {1, 1.0f}, {2, 2.0f}, {3, 10.0f}}) {
    EXPECT_EQ(at(state.caches[0], position * 1024), value) << position;
  }

  // No prompt frames: no bos_before_voice needed, and an empty text keeps the voice alone.
  state = Synth::prefillKVCache(PocketTtsVoiceData{}, {}, std::nullopt, *cond_, keys);
  EXPECT_EQ(at(state.positions[0], 0), 0.0f);

  // Prompt frames without a bos_before_voice vector make prefill fail.
  EXPECT_EQ(failure([&] { Synth::prefillKVCache(cloned, rows, std::nullopt, *cond_, keys); }),
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin (added in the VoxLattice #592 fix).");
  // The bos vector must hold exactly 1024 floats.
  EXPECT_EQ(failure([&] { Synth::prefillKVCache(cloned, rows, std::vector<float>(1023), *cond_, keys); }),
            "bos_before_voice has 1023 floats, expected 1024");
  // Two frames are declared but only 1024 floats are given, so 2 * 1024 = 2048 are expected.
  const PocketTtsVoiceData shortPrompt{std::vector<float>(1024), 2, std::nullopt};
  EXPECT_EQ(failure([&] { Synth::prefillKVCache(shortPrompt, rows, bos, *cond_, keys); }),
            "voice prompt has 1024 floats, expected 2048");

  // Layer 1's position output is renamed, so runCondStep fails only after it has already replaced
  // layer 0.
  PocketTtsLayerKeys wrong = keys;
  wrong.positionKeys[1] = "nothing";
  Synth::KVCacheState fresh = Synth::emptyKVCacheState(2);
  EXPECT_EQ(
      failure([&] { Synth::runCondStep(Synth::createConditioningToken(rows[0], 0, 1024), fresh, *cond_, wrong); }),
      "Missing cond_step position output: nothing");
  EXPECT_EQ(at(fresh.positions[0], 0), 1.0f);  // layer 0 was replaced before the failure
}

TEST_F(PocketTtsSynthesizerTest, flowLMStepReturnsItsStateAndLogit) {
  // Fields in order: cache keys, position keys, transformer output and eos logit.
  PocketTtsLayerKeys keys{{"c0"}, {"p0"}, "hidden", "logit"};
  Synth::KVCacheState state = Synth::emptyKVCacheState(1);
  const MLMultiArray sequence({1, 1, 32}, MLMultiArrayDataType::float32);
  const MLMultiArray bos({32}, MLMultiArrayDataType::float32);
  // flowlm_step's logit is position - 10 and its hidden state repeats the position, so three steps
  // from an empty state give logits -10, -9, -8 and hidden values 0, 1, 2.
  for (const float position : {0.0f, 1.0f, 2.0f}) {
    const Synth::FlowLMStepResult step = Synth::runFlowLMStep(sequence, bos, state, *flowlm_, keys);
    EXPECT_EQ(step.eosLogit, position - 10.0f);
    EXPECT_EQ(at(step.transformerOut, 1023), position);
  }
  // Each step replaced the state with the incremented position, which ends at 3.
  EXPECT_EQ(at(state.positions[0], 0), 3.0f);

  PocketTtsLayerKeys noEos = keys;
  // eosLogit is optional in the keys, but runFlowLMStep refuses keys that lack it.
  noEos.eosLogit.reset();
  EXPECT_EQ(failure([&] { Synth::runFlowLMStep(sequence, bos, state, *flowlm_, noEos); }),
            "flowlm_step layer keys missing transformer/eos outputs");
  PocketTtsLayerKeys wrong = keys;
  wrong.transformerOut = "other";
  EXPECT_EQ(failure([&] { Synth::runFlowLMStep(sequence, bos, state, *flowlm_, wrong); }),
            "Missing flowlm_step transformer output");
  wrong = keys;
  wrong.cacheKeys[0] = "other";
  EXPECT_EQ(failure([&] { Synth::runFlowLMStep(sequence, bos, state, *flowlm_, wrong); }),
            "Missing flowlm_step cache output: other");
}

TEST_F(PocketTtsSynthesizerTest, flowDecoderAndMimiDecoderSteps) {
  // With s 0.25 and t 0.5, each latent of 1.5 gives 2 * 1.5 + 0.75 = 3.75.
  std::vector<float> latent(32, 1.5f);
  const std::vector<float> velocity =
      Synth::runFlowDecoderStep(MLMultiArray({1, 1024}, MLMultiArrayDataType::float32), latent, 0.25f, 0.5f, *flow_);
  EXPECT_EQ(velocity, std::vector<float>(32, 3.75f));

  // Holds the audio output name, the state input-to-output pairs and the state shapes. "empty" has
  // shape {0, 3} and no file.
  PocketTtsMimiKeys keys{"audio", {{"conv0_prev", "next"}}, {{"conv0_prev", {1, 4}}, {"empty", {0, 3}}}};
  TempDir pack;
  // The initial state is read from constants_bin/mimi_init_state/<name>.bin under the pack
  // directory; 16 bytes are the four floats of a {1, 4} tensor.
  fs::create_directories(pack.path() / "constants_bin" / "mimi_init_state");
  const std::vector<float> initial = {1, 1, 1, 0.5f};
  std::ofstream(pack.path() / "constants_bin" / "mimi_init_state" / "conv0_prev.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(initial.data()), 16);
  Synth::MimiState state = Synth::loadMimiInitialState(pack.path(), keys);
  // A zero-sized shape loads as an empty tensor even with no file present.
  EXPECT_EQ(state.tensors.at("empty").count(), 0);
  // mimi_decoder outputs the sum of its state and returns the state plus one. The state
  // {1,1,1,0.5} sums to 3.5, then 7.5, then 11.5, which is only possible if next is fed back as
  // conv0_prev.
  for (const float expected : {3.5f, 7.5f, 11.5f}) {  // the state fed back frame after frame
    const std::vector<float> audio = Synth::runMimiDecoder(latent, state, *mimi_, keys);
    ASSERT_EQ(audio.size(), 1920u);
    EXPECT_EQ(audio.front(), expected);
    EXPECT_EQ(audio.back(), expected);
  }

  // A file one float short is ignored.
  std::ofstream(pack.path() / "constants_bin" / "mimi_init_state" / "conv0_prev.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(initial.data()), 12);
  state = Synth::loadMimiInitialState(pack.path(), keys);
  // The 12-byte file holds three floats, so it is skipped and all four floats stay at zero.
  EXPECT_EQ(Synth::readFloatArray(state.tensors.at("conv0_prev"), 4), std::vector<float>(4, 0.0f));

  // Without the tensor the decoder has nothing to feed its state input, and it fails naming that
  // input.
  state.tensors.erase("conv0_prev");
  EXPECT_EQ(failure([&] { Synth::runMimiDecoder(latent, state, *mimi_, keys); }),
            "Mimi state missing tensor 'conv0_prev'");
  state = Synth::loadMimiInitialState(pack.path(), keys);
  PocketTtsMimiKeys wrongAudio = keys;
  wrongAudio.audioOutput = "pcm";
  EXPECT_EQ(failure([&] { Synth::runMimiDecoder(latent, state, *mimi_, wrongAudio); }), "Missing Mimi audio output");
  PocketTtsMimiKeys wrongState = keys;
  // The state output is renamed, so the error must name both the output and the input it feeds.
  wrongState.stateMapping[0].second = "later";
  EXPECT_EQ(failure([&] { Synth::runMimiDecoder(latent, state, *mimi_, wrongState); }),
            "Missing Mimi state output: later (for conv0_prev)");
}

}  // namespace
}  // namespace VoxLattice

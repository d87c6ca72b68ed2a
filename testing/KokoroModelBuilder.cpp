/*
 * Builds the small Kokoro test voice: seven ONNX text graphs that turn phoneme ids into one sine
 * tone per token, a letter vocabulary, float voice packs and English G2P files. Each graph gets
 * kHeader in front of it and goes to writeModelFolder. writeKokoroEnglishFolder writes one variant
 * folder to disk. addKokoroRepository builds the stage folders and G2P files under `scratch` and
 * then copies every regular file into the hub, under "ANE/", "ANE-zh/" or the top level. The
 * graphs chain by feature name, so the constants inside them must stay in step with kokoroToneHz
 * and kKokoroSamplesPerFrame.
 */
#include "testing/KokoroModelBuilder.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "testing/FakeModelHub.h"
#include "testing/G2PModelBuilder.h"
#include "testing/MandarinModelBuilder.h"
#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace fs = std::filesystem;
namespace {

// The ONNX text-format model header (IR version 8, default opset 17) that goes in front of every
// stage graph below.
const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

// Casts the ids and the mask to float and multiplies them, so bert_dur holds each token's id, or 0
// where the mask is 0.
const char* kAlbert = R"(
albert (int32[1, T] input_ids, int32[1, T] attention_mask) => (float[1, T] bert_dur) {
  ids = Cast <to = 1> (input_ids)
  mask = Cast <to = 1> (attention_mask)
  bert_dur = Mul (ids, mask)
})";

// Slice with axes {1} takes style_s[:, 0:1], and dividing by speed gives one [1, 1] value. Adding
// it to bert_dur × 0 broadcasts it to [1, T], so every token gets the same duration. d keeps the
// ids for alignment and prosody.
const char* kPostAlbert = R"(
post_albert (float[1, T] bert_dur, int32[1, T] input_ids, float[1, 128] style_s, float[1] speed,
             int32[1, T] attention_mask) => (float[1, T] duration, float[1, T] d, float[1, T] t_en) {
  zero = Constant <value = int64[1] {0}> ()
  one = Constant <value = int64[1] {1}> ()
  nothing = Constant <value = float {0}> ()
  first = Slice (style_s, zero, one, one)
  per = Div (first, speed)
  blank = Mul (bert_dur, nothing)
  duration = Add (blank, per)
  d = Identity (bert_dur)
  t_en = Cast <to = 1> (input_ids)
})";

// index[f] counts the tokens whose cumulative end is at or before frame f, which is the token that
// owns frame f. For durations [2, 4], cum is [2, 6] and total is 6. Frames 0–1 get index 0 and
// frames 2–5 get index 1, so Gather repeats d[0] twice and d[1] four times.
const char* kAlignment = R"(
alignment (int32[1, L] pred_dur, float[1, T] d, float[1, T] t_en) => (float[1, F] en, float[1, F] asr) {
  zero = Constant <value = int64[1] {0}> ()
  one = Constant <value = int64[1] {1}> ()
  zs = Constant <value = int64 {0}> ()
  os = Constant <value = int64 {1}> ()
  dur = Cast <to = 7> (pred_dur)
  row = Squeeze (dur, zero)
  cum = CumSum (row, zs)
  total = ReduceSum <keepdims = 0> (row)
  frames = Range (zs, total, os)
  fcol = Unsqueeze (frames, one)
  crow = Unsqueeze (cum, zero)
  done = LessOrEqual (crow, fcol)
  counted = Cast <to = 7> (done)
  index = ReduceSum <keepdims = 0> (counted, one)
  drow = Squeeze (d, zero)
  picked = Gather <axis = 0> (drow, index)
  en = Unsqueeze (picked, zero)
  asr = Identity (en)
})";

// F0 = 50 × id + 100, the same formula as kokoroToneHz. For id 3 that is 250 Hz.
const char* kProsody = R"(
prosody (float[1, F] en, float[1, 128] style_s) => (float[1, F] F0, float[1, F] N) {
  fifty = Constant <value = float {50}> ()
  hundred = Constant <value = float {100}> ()
  scaled = Mul (en, fifty)
  F0 = Add (scaled, hundred)
  N = Identity (en)
})";

// Both source outputs pass the frequency curve through unchanged, so the vocoder reads the
// frequencies from x_source_0.
const char* kNoise = R"(
noise (float[1, F] F0_curve, float[1, 128] style_timbre) => (float[1, F] x_source_0, float[1, F] x_source_1) {
  x_source_0 = Identity (F0_curve)
  x_source_1 = Identity (F0_curve)
})";

// Phase from the sample index modulo one second keeps float32 exact, and stays
// continuous for whole-hertz tones.
const char* kVocoder = R"(
vocoder (float[1, F] asr, float[1, F] F0_curve, float[1, F] N_pred, float[1, F] x_source_0,
         float[1, F] x_source_1, float[1, 128] style_timbre) => (float[1, S] x_pre) {
  zero = Constant <value = int64[1] {0}> ()
  one = Constant <value = int64[1] {1}> ()
  zs = Constant <value = int64 {0}> ()
  os = Constant <value = int64 {1}> ()
  f0 = Squeeze (x_source_0, zero)
  shp = Shape (f0)
  count = Squeeze (shp, zero)
  frames = Range (zs, count, os)
  framesf = Cast <to = 1> (frames)
  per = Constant <value = float {600}> ()
  rate = Constant <value = float {24000}> ()
  kzero = Constant <value = float {0}> ()
  kone = Constant <value = float {1}> ()
  k = Range (kzero, per, kone)
  base = Mul (framesf, per)
  basec = Unsqueeze (base, one)
  n = Add (basec, k)
  seconds = Div (n, rate)
  whole = Floor (seconds)
  wholen = Mul (whole, rate)
  inside = Sub (n, wholen)
  t = Div (inside, rate)
  fc = Unsqueeze (f0, one)
  cycles = Mul (fc, t)
  tau = Constant <value = float {6.2831855}> ()
  phase = Mul (cycles, tau)
  wave = Sin (phase)
  flat = Constant <value = int64[2] {1, -1}> ()
  x_pre = Reshape (wave, flat)
})";

// Passes the vocoder's samples straight through as the final audio.
const char* kTail = R"(
tail (float[1, S] x_pre) => (float[1, S] audio) {
  audio = Identity (x_pre)
})";

// Creates any missing parent folders and writes the text as raw bytes. It throws only when the
// flush reports a stream failure.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Returns the whole file as bytes, so binary voice packs and model files keep their exact
// contents.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `folder`, added under `prefix` (a repository path ending in "/").
void addFolder(FakeModelHub& hub, const fs::path& folder, const std::string& prefix) {
  // Files are added at paths relative to `folder` with '/' separators, whatever the platform.
  // Directories and other non-regular entries are skipped.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    hub.addFile(kKokoroRepository, prefix + fs::relative(entry.path(), folder).generic_string(),
                readFile(entry.path()));
  }
}

}  // namespace

// Must match the prosody graph's 50 × id + 100. For example, id 1 ("a") gives 150 Hz and id 26
// ("z") gives 1400 Hz.
double kokoroToneHz(int id) { return 100.0 + 50.0 * id; }

void writeKokoroStageModels(const fs::path& folder) {
  // The first of each pair is the folder name passed to writeModelFolder, and the second is the
  // graph text.
  const std::pair<const char*, const char*> stages[] = {
      {"KokoroAlbert", kAlbert},   {"KokoroPostAlbert", kPostAlbert}, {"KokoroAlignment", kAlignment},
      {"KokoroProsody", kProsody}, {"KokoroNoise", kNoise},           {"KokoroVocoder", kVocoder},
      {"KokoroTail", kTail}};
  fs::create_directories(folder);
  for (const auto& [name, graph] : stages) writeModelFolder(folder, name, std::string(kHeader) + graph);
}

// Maps "a" → 1 through "z" → 26. No entry is ever 0, so id 0 stays free for the blank.
std::string kokoroVocabJson() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i + 1;
  return vocab.dump();
}

// There are 510 rows of 256 floats, and 510 × 256 × 4 = 522,240 bytes. Column 128, the start of
// each row's second 128 values, carries the frames count. Every other column holds row / 1000.
// memcpy copies the floats in the host's byte order.
std::string kokoroVoicePackBytes(const std::function<float(int row)>& framesForRow) {
  std::vector<float> values(510 * 256);
  for (int row = 0; row < 510; ++row) {
    for (int col = 0; col < 256; ++col) values[static_cast<std::size_t>(row * 256 + col)] = row / 1000.0f;
    values[static_cast<std::size_t>(row * 256 + 128)] = framesForRow(row);
  }
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Rows cycle through 2, 4 and 6 frames: row 0 → 2, row 1 → 4, row 2 → 6, row 3 → 2. At 600 samples
// per frame that is 1200, 2400 or 3600 samples per token.
float kokoroHeartFrames(int row) { return static_cast<float>(2 * (1 + row % 3)); }

void writeKokoroEnglishFolder(const fs::path& folder) {
  writeKokoroStageModels(folder);
  writeText(folder / "vocab.json", kokoroVocabJson());
  writeText(folder / "af_heart.bin", kokoroVoicePackBytes(kokoroHeartFrames));
}

void addKokoroRepository(FakeModelHub& hub, const fs::path& scratch) {
  // The stage folders are written once and added under both prefixes, so "ANE/" and "ANE-zh/" get
  // byte-identical stage models.
  const fs::path stages = scratch / "stages";
  writeKokoroStageModels(stages);
  const std::string heart = kokoroVoicePackBytes(kokoroHeartFrames);
  for (const std::string prefix : {"ANE/", "ANE-zh/"}) addFolder(hub, stages, prefix);
  hub.addFile(kKokoroRepository, "ANE/vocab.json", kokoroVocabJson());
  hub.addFile(kKokoroRepository, "ANE-zh/vocab.json", kokoroMandarinVocabJson());
  hub.addFile(kKokoroRepository, "ANE/af_heart.bin", heart);
  // Every row of this pack asks for 5 frames, so each token lasts 3000 samples.
  hub.addFile(kKokoroRepository, "ANE/af_bella.bin", kokoroVoicePackBytes([](int) { return 5.0f; }));
  hub.addFile(kKokoroRepository, "ANE-zh/voices/zf_001.bin", heart);
  hub.addFile(kKokoroRepository, "ANE-zh/g2pw/g2pw.mlmodelc/coremldata.bin", "voxl-mlmodelc 1\n");

  // Letters map to ids from 5 upward ('a' → 5, 'z' → 30). 'q' and 'x' are left out of both tables,
  // so the G2P model cannot spell them, and each phoneme id maps back to its own letter.
  std::map<std::string, int> graphemes;
  std::map<int, std::string> phonemes;
  for (char c = 'a'; c <= 'z'; ++c) {
    if (c == 'q' || c == 'x') continue;
    graphemes[std::string(1, c)] = c - 'a' + 5;
    phonemes[c - 'a' + 5] = std::string(1, c);
  }
  const fs::path g2p = scratch / "g2p";
  writeEnglishG2PFiles(g2p, graphemes, phonemes);
  // The G2P files go at the repository top level, because the prefix is empty.
  addFolder(hub, g2p, "");
}

}  // namespace voxl::testing

/*
 * Builds the test grapheme-to-phoneme models as ONNX text and passes each to writeModelFolder; the
 * English pair also gets a JSON vocabulary. Each decoder body is built from shared pieces.
 * header() sets the IR version and operator set. prologue() derives the step count n from
 * decoder_input_ids. A middle part computes the int32 ids "next" and the float flag "ok".
 * oneHotLogits turns these into one-hot scores scaled by ok. The copying and echoing decoders read
 * their answers back from the encoder output and set ok to 0 when an input check fails. The
 * scripted decoders read their answers from a constant table instead.
 */
#include "testing/G2PModelBuilder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace {

constexpr int kMultilingualVocabularySize = 259;  // ids 0 ... 258
constexpr std::size_t kScriptLength = 160;        // beyond both decoders' step caps

std::string header() { return "<ir_version: 8, opset_import: [\"\" : 17]>\n"; }

// Common constants and n (as [1] "nv" and scalar "ns") of a decoder body.
std::string prologue() {
  // nv is element 1 of the shape of decoder_input_ids ([1, n]). It is kept as a one-element tensor
  // for Slice bounds, and ns is its scalar form for Range.
  return R"(
    zero = Constant <value = int64[1] {0}> ()
    one = Constant <value = int64[1] {1}> ()
    two = Constant <value = int64[1] {2}> ()
    zs = Constant <value = int64 {0}> ()
    os = Constant <value = int64 {1}> ()
    shp = Shape (decoder_input_ids)
    nv = Slice (shp, one, two)
    ns = Squeeze (nv)
  )";
}

// logits [1, n, V] = one-hot of "next" ([1, n] int32) times the scalar "ok".
std::string oneHotLogits(int vocabularySize) {
  // Comparing Range 0..V-1 with next widened to [1, n, 1] gives [1, n, V], true at each step's id.
  // Example: next [[5, 2]] with V 64 puts a 1 at index 5 in row 0 and at index 2 in row 1. When ok
  // is 0, every score becomes 0.
  return R"(
    vs = Constant <value = int64 {)" +
         std::to_string(vocabularySize) + R"(}> ()
    vocab = Range (zs, vs, os)
    vocab32 = Cast <to = 6> (vocab)
    next3 = Unsqueeze (next, two)
    hot = Equal (next3, vocab32)
    hotf = Cast <to = 1> (hot)
    logits = Mul (hotf, ok)
  )";
}

// The script is padded with its last token up to kScriptLength, so slicing the first n entries
// works at any step the decoders reach. Example: {7, 2} becomes 7, 2, 2, … with 160 entries; a
// longer script is kept whole.
std::string scriptedNext(std::vector<std::int32_t> script) {
  if (script.empty()) throw std::invalid_argument("empty decoder script");
  while (script.size() < kScriptLength) script.push_back(script.back());
  std::string values;
  for (std::size_t i = 0; i < script.size(); ++i) values += (i ? ", " : "") + std::to_string(script[i]);
  // taken holds entries 0..n-1, reshaped to [1, n], so step p gets script[p] whatever inputs
  // arrive. ok is a constant 1, so nothing can zero the scores.
  return R"(
    script = Constant <value = int32[)" +
         std::to_string(script.size()) + "] {" + values + R"(}> ()
    taken = Slice (script, zero, nv, zero)
    next = Unsqueeze (taken, zero)
    ok = Constant <value = float {1}> ()
  )";
}

// Only the flush is checked; a stream that failed to open is already bad, so it throws here as
// well.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

const char* kEnglishDecoderSignature =
    "g2p_decoder (int32[1, n] decoder_input_ids, float[1, m] encoder_hidden_states, int32[1, n] position_ids, "
    "float[1, n, n] causal_mask) => (float[1, n, 64] logits) {";

const char* kMultilingualDecoderSignature =
    "ml_decoder (int32[1, n] decoder_input_ids, float[1, m] encoder_hidden_states, int32[1, m] "
    "encoder_attention_mask) => (float[1, n, 259] logits) {";

}  // namespace

std::string englishG2PVocabJson(const std::map<std::string, int>& graphemeToId,
                                const std::map<int, std::string>& idToPhoneme) {
  nlohmann::json vocab;
  vocab["grapheme_to_id"] = nlohmann::json::object();
  for (const auto& [grapheme, id] : graphemeToId) vocab["grapheme_to_id"][grapheme] = id;
  vocab["id_to_phoneme"] = nlohmann::json::object();
  // JSON object keys are strings, so each id is written as decimal text: 5 becomes "5".
  for (const auto& [id, phoneme] : idToPhoneme) vocab["id_to_phoneme"][std::to_string(id)] = phoneme;
  return vocab.dump();
}

void writeEnglishG2PFiles(const std::filesystem::path& folder, const std::map<std::string, int>& graphemeToId,
                          const std::map<int, std::string>& idToPhoneme) {
  std::filesystem::create_directories(folder);
  writeText(folder / "g2p_vocab.json", englishG2PVocabJson(graphemeToId, idToPhoneme));
  // The encoder passes its input ids through as floats, so a decoder can read the word's ids back
  // from encoder_hidden_states.
  writeModelFolder(folder, "G2PEncoder", header() + R"(
    g2p_encoder (int32[1, N] input_ids) => (float[1, N] encoder_hidden_states) {
      encoder_hidden_states = Cast <to = 1> (input_ids)
    })");
  // At n steps, next is encoder ids 1..n and prev is ids 0..n-1. Each check is reduced by
  // ReduceMin to 1 only when every element matches, and their product is ok. Example: encoder ids
  // [1, 5, 6, 2] at n 2 require decoder ids [1, 5], positions [2, 3] and mask [[0, -10000], [0,
  // 0]], and give next [5, 6].
  writeModelFolder(folder, "G2PDecoder",
                   header() + kEnglishDecoderSignature + prologue() + R"(
    np1 = Add (nv, one)
    hid = Cast <to = 6> (encoder_hidden_states)
    next = Slice (hid, one, np1, one)
    prev = Slice (hid, zero, nv, one)
    idsok = Equal (prev, decoder_input_ids)
    r = Range (zs, ns, os)
    r2 = Add (r, two)
    pos = Cast <to = 6> (r2)
    posok = Equal (position_ids, pos)
    rows = Unsqueeze (r, one)
    cols = Unsqueeze (r, zero)
    upper = Greater (cols, rows)
    upperf = Cast <to = 1> (upper)
    masked = Constant <value = float {-10000}> ()
    expected = Mul (upperf, masked)
    maskok = Equal (causal_mask, expected)
    a = Cast <to = 1> (idsok)
    b = Cast <to = 1> (posok)
    c = Cast <to = 1> (maskok)
    amin = ReduceMin <keepdims = 0> (a)
    bmin = ReduceMin <keepdims = 0> (b)
    cmin = ReduceMin <keepdims = 0> (c)
    ab = Mul (amin, bmin)
    ok = Mul (ab, cmin)
  )" + oneHotLogits(kEnglishG2PVocabularySize) +
                       "}");
}

void writeScriptedEnglishG2PDecoder(const std::filesystem::path& folder, std::vector<std::int32_t> script) {
  // The whole compiled folder is removed first, so no file of the previous decoder stays beside
  // the scripted one.
  std::filesystem::remove_all(folder / "G2PDecoder.mlmodelc");
  writeModelFolder(folder, "G2PDecoder",
                   header() + kEnglishDecoderSignature + prologue() + scriptedNext(std::move(script)) +
                       oneHotLogits(kEnglishG2PVocabularySize) + "}");
}

void writeMultilingualG2PFiles(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Multiplying by the mask makes padded positions read as 0.
  writeModelFolder(folder, "MultilingualG2PEncoder", header() + R"(
    ml_encoder (int32[1, L] input_ids, int32[1, L] attention_mask) => (float[1, L] last_hidden_state) {
      ids = Cast <to = 1> (input_ids)
      mask = Cast <to = 1> (attention_mask)
      last_hidden_state = Mul (ids, mask)
    })");
  // next is the encoder ids followed by end id 1, cut to n entries. prev is pad 0 followed by the
  // ids, cut to n, and decoder_input_ids must match it. Every attention-mask entry must also be 1.
  // Example: ids [10, 11] at n 3 give prev [0, 10, 11] and next [10, 11, 1].
  writeModelFolder(folder, "MultilingualG2PDecoder", header() + kMultilingualDecoderSignature + prologue() + R"(
    hid = Cast <to = 6> (encoder_hidden_states)
    eos = Constant <value = int32[1, 1] {1}> ()
    pad = Constant <value = int32[1, 1] {0}> ()
    ext = Concat <axis = 1> (hid, eos)
    next = Slice (ext, zero, nv, one)
    shifted = Concat <axis = 1> (pad, hid)
    prev = Slice (shifted, zero, nv, one)
    idsok = Equal (prev, decoder_input_ids)
    onei = Constant <value = int32 {1}> ()
    maskok = Equal (encoder_attention_mask, onei)
    a = Cast <to = 1> (idsok)
    b = Cast <to = 1> (maskok)
    amin = ReduceMin <keepdims = 0> (a)
    bmin = ReduceMin <keepdims = 0> (b)
    ok = Mul (amin, bmin)
  )" + oneHotLogits(kMultilingualVocabularySize) + "}");
}

void writeScriptedMultilingualG2PDecoder(const std::filesystem::path& folder, std::vector<std::int32_t> script) {
  // As for the English decoder, the old folder goes first so only the scripted decoder's files
  // remain.
  std::filesystem::remove_all(folder / "MultilingualG2PDecoder.mlmodelc");
  writeModelFolder(folder, "MultilingualG2PDecoder",
                   header() + kMultilingualDecoderSignature + prologue() + scriptedNext(std::move(script)) +
                       oneHotLogits(kMultilingualVocabularySize) + "}");
}

}  // namespace voxl::testing

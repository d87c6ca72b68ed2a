// The PocketTTS tokenizer encoding a 1 000-character English text with a vocabulary of
// 4 001 pieces (the size of the real ones: single letters, the word mark and frequent
// substrings of up to 12 characters). Goal: under 1 ms per call on one thread.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "speech/tts/pockettts/SentencePieceTokenizer.h"

namespace {

using VoxLattice::SentencePieceTokenizer;

const std::string kParagraph =
    "The meeting opened with a short review of last quarter's numbers, which were better than expected. "
    "Everyone agreed that the new onboarding flow had reduced support tickets, although several people "
    "wanted more data before drawing firm conclusions. ";

std::string text1000() {
  std::string out;
  while (out.size() < 1000) out += kParagraph;
  out.resize(1000);
  return out;
}

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// 4 001 distinct pieces: every printable ASCII character, the word mark, then
// substrings of the marked paragraph text (spaces as marks) chosen at random.
std::string vocabularyModel() {
  std::string marked = "\u2581";
  for (const char c : kParagraph) marked += c == ' ' ? std::string("\u2581") : std::string(1, c);
  std::set<std::string> seen;
  std::vector<std::string> pieces;
  auto add = [&](const std::string& piece) {
    if (seen.insert(piece).second) pieces.push_back(piece);
  };
  add("\u2581");
  for (char c = 0x20; c < 0x7F; ++c) add(std::string(1, c));
  std::mt19937 random(7);
  // Substrings by scalar boundaries of the marked text.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if ((static_cast<unsigned char>(marked[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(marked.size());
  const std::size_t scalars = starts.size() - 1;
  for (int attempt = 0; pieces.size() < 4001 && attempt < 1000000; ++attempt) {
    const std::size_t length = 2 + random() % 11;
    const std::size_t begin = random() % (scalars - length);
    add(marked.substr(starts[begin], starts[begin + length] - starts[begin]));
  }
  for (int i = 0; pieces.size() < 4001; ++i) add("<extra_" + std::to_string(i) + ">");
  std::string model;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const float score = -1.0f - static_cast<float>(i) / 500.0f;
    std::string body = "\x0A" + varint(pieces[i].size()) + pieces[i] + "\x15";
    char bits[4];
    std::memcpy(bits, &score, 4);
    body.append(bits, 4);
    model += "\x0A" + varint(body.size()) + body;
  }
  return model;
}

void BM_EncodeThousandCharacters(benchmark::State& state) {
  const SentencePieceTokenizer tokenizer(vocabularyModel());
  const std::string text = text1000();
  std::size_t tokens = 0;
  for (auto _ : state) {
    const std::vector<int> ids = tokenizer.encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["pieces"] = static_cast<double>(tokenizer.pieces().size());
  state.counters["max_piece_length"] = static_cast<double>(tokenizer.maxPieceLength());
}
BENCHMARK(BM_EncodeThousandCharacters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The parameters of the four-state word-segmentation HMM (begin, middle, end, single):
// start scores, the transition matrix and per-character emission scores, all natural
// log-probabilities, read from three headerless little-endian files of 32-bit floats.
//
//   auto tables = MandarinJiebaHmmTables::load(resources);  // the three .bin files
//   MandarinJiebaHmm(tables).segment("...");
//
// "jieba_hmm_start.bin": 16 bytes, the start scores in state order B, M, E, S.
// "jieba_hmm_trans.bin": 64 bytes, trans[from][to] row by row.
// "jieba_hmm_emit.bin": 20-byte records: u32 scalar value, then the scores in B, M, E, S.
// A later emission record for the same character replaces an earlier one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace VoxLattice {

class MandarinJiebaHmmTables {
 public:
  using Scores = std::array<double, 4>;
  // Character (UTF-8 text of one character) -> its emission score in each state.
  using EmissionTable = std::unordered_map<std::string, Scores>;

  // The emission score of a character the table lacks, in every state.
  static constexpr double unknownCharLogProb = -3.14e38;

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { truncated, wrongSize };
    // "Jieba HMM table " + part + " is truncated"
    static LoadError truncated(const std::string& part);
    // "Jieba HMM table " + part + " has size " + actual + " bytes, expected " + expected
    static LoadError wrongSize(const std::string& part, std::int64_t expected, std::int64_t actual);

    Kind kind() const { return kind_; }
    const std::string& part() const { return part_; }
    // wrongSize only (0 otherwise).
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

   private:
    LoadError(Kind kind, const std::string& message, std::string part, std::int64_t expected, std::int64_t actual);
    Kind kind_;
    std::string part_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  struct Encoded {
    std::vector<std::uint8_t> start;
    std::vector<std::uint8_t> trans;
    std::vector<std::uint8_t> emit;
  };

  MandarinJiebaHmmTables(Scores start, std::array<Scores, 4> trans, EmissionTable emit);
  // From the three file contents; throws LoadError. Checks the start size, then the
  // transition size, then the emission records.
  MandarinJiebaHmmTables(std::span<const std::uint8_t> startData, std::span<const std::uint8_t> transData,
                         std::span<const std::uint8_t> emitData);
  // Reads "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" from the
  // folder, in that order. Throws std::filesystem::filesystem_error (first unreadable
  // file) or LoadError.
  static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

  // The three files' contents: scores narrowed to single precision, emission records in
  // ascending scalar order (only the first scalar of a multi-scalar key is written).
  Encoded encoded() const;

  const Scores& start() const { return start_; }
  const std::array<Scores, 4>& trans() const { return trans_; }
  const EmissionTable& emit() const { return emit_; }

 private:
  Scores start_;
  std::array<Scores, 4> trans_;
  EmissionTable emit_;
};

}  // namespace VoxLattice

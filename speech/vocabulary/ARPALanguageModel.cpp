/*
 * Loads an ARPA back-off language model into unigram and bigram maps and scores words against it.
 * A buffered line reader feeds load raw lines. load checks that each line is UTF-8, trims it,
 * tracks the current section header, splits it into fields and stores entries under canonical
 * keys, scaling base-10 values to natural logs. score tries the bigram first; otherwise it adds
 * the context's back-off to the word's unigram value or to unkLogProb.
 */
#include "speech/vocabulary/ARPALanguageModel.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {
namespace {

// Reads a file in 64 KiB blocks and hands out its lines (split at line feeds only).
class ARPALineReader {
 public:
  // Binary mode does no newline translation, so a carriage return stays in the raw line.
  explicit ARPALineReader(const std::filesystem::path& path) : file_(path, std::ios::binary) {}
  bool isOpen() const { return file_.is_open(); }

  // The next raw line without its line feed; none at the end of the file.
  std::optional<std::string> readLine() {
    for (;;) {
      // The search starts at scanned_, so bytes already searched are not searched again after each
      // new block.
      const auto feed = buffer_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      // At the end, bytes after the last feed form a final line; an empty buffer means no lines
      // remain.
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      char chunk[kChunkSize];
      file_.read(chunk, kChunkSize);
      const std::streamsize got = file_.gcount();
      if (got > 0) {
        buffer_.append(chunk, static_cast<size_t>(got));
      } else {
        eof_ = true;
      }
    }
  }

 private:
  static constexpr std::streamsize kChunkSize = 65536;
  std::ifstream file_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
};

// A whole field as a C-locale float; none when it is not one.
std::optional<float> parseFloat(const std::string& field) {
  // strtof would skip leading whitespace; rejecting it here, and checking that every byte is used
  // below, makes the whole field have to be a number.
  if (field.empty() || field[0] == ' ' || field[0] == '\t') return std::nullopt;
  // Created once, so '.' is the decimal point whatever the process locale is.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  const float value = strtof_l(field.c_str(), &end, cLocale);
  // Trailing text rejects the field; for example "-1.0x" is not a number.
  if (end != field.c_str() + field.size()) return std::nullopt;
  return value;
}

// Fields of an ARPA line: separated by runs of tabs and spaces.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  // Example: "-0.9  meeting   notes" gives three fields.
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return fields;
}

// A missing or unreadable back-off counts as 0, so it adds no penalty.
float backoffField(const std::vector<std::string>& fields, size_t index) {
  if (fields.size() <= index) return 0.0f;
  return parseFloat(fields[index]).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

}  // namespace

ARPAError ARPAError::cannotOpen(const std::string& path) {
  return {Kind::cannotOpen, "Cannot open ARPA file: " + path};
}

ARPAError ARPAError::invalidText(const std::string& path, long line, const std::string& detail) {
  return {Kind::invalidText, "Invalid ARPA file: " + path + ", line " + std::to_string(line) + ": " + detail};
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
  const AppLogger logger("ARPALanguageModel");
  ARPALineReader reader(path);
  // A directory path is reported as cannotOpen too.
  if (!reader.isOpen() || std::filesystem::is_directory(path)) throw ARPAError::cannotOpen(path.string());
  ARPALanguageModel model;
  std::string section;
  long lineNumber = 0;
  while (auto raw = reader.readLine()) {
    // Every raw line is counted, blank and header lines included, so error messages match the
    // file's line numbers.
    ++lineNumber;
    // Bad UTF-8 stops the whole load, whereas a bad probability only skips its line.
    if (!unicode::isValidUtf8(*raw)) throw ARPAError::invalidText(path.string(), lineNumber, "not UTF-8 text");
    const std::string line = unicode::trimmed(*raw);
    if (line.empty() || line.starts_with("\\data\\")) continue;
    // Nothing after the end marker is read.
    if (line == "\\end\\") break;
    // Lines in other sections, such as 3-grams, still get the probability check below, so they can
    // warn, but they are never stored.
    if (line.starts_with("\\")) {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) continue;
    const auto fields = splitFields(line);
    const auto logProb = fields.empty() ? std::nullopt : parseFloat(fields[0]);
    if (!logProb) {
      logger.warning("Skipping malformed ARPA line: " + line);
      continue;
    }
    // Lines with too few fields are dropped without a warning; a repeated n-gram overwrites the
    // earlier one.
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[unicode::canonical(fields[1])] = {*logProb * log10ToNat, backoffField(fields, 2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.bigrams[unicode::canonical(fields[1])][unicode::canonical(fields[2])] = {*logProb * log10ToNat,
                                                                                     backoffField(fields, 3)};
    }
  }
  return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
  const std::string w = unicode::canonical(word);
  float backoff = 0.0f;
  if (prev) {
    const std::string p = unicode::canonical(*prev);
    if (const auto context = bigrams.find(p); context != bigrams.end()) {
      // A known bigram is returned as it is, with no back-off added.
      if (const auto entry = context->second.find(w); entry != context->second.end()) return entry->second.logProb;
    }
    // The back-off applies only when the context word is a known unigram; otherwise it stays 0.
    if (const auto known = unigrams.find(p); known != unigrams.end()) backoff = known->second.backoff;
  }
  const auto unigram = unigrams.find(w);
  // Example: score("the", "meeting") is the back-off of "meeting" plus the unigram of "the".
  return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace VoxLattice

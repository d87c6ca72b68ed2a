/*
 * Parses a text catalog of polyphonic hanzi, with one hanzi and a bopomofo reading per line, into
 * three structures. These are a character list in first-seen order, a sorted list of distinct
 * labels, and each character's candidate label indices. The constructor makes two passes because a
 * label's index is only known once every label has been collected and sorted. Malformed lines
 * throw LoadError with a detail message. Lookups give null or nullopt for unknown characters or
 * out-of-range labels.
 */
#include "speech/tts/frontend/mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <set>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// Pieces between carriage returns and line feeds, empty ones dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Using <= handles text that ends in a separator: start then equals size, the empty tail is
  // dropped, and the loop breaks. "\r\n" yields an empty piece between the two characters, which
  // is dropped as well.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(const std::string& detail)
    : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + detail), detail_(detail) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(const std::string& detail) {
  return LoadError(detail);
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> readings;
  std::set<std::string> labelSet;
  for (const std::string_view raw : nonEmptyLines(text)) {
    const std::string line = TtsText::trimmedBlanks(raw);
    // Blank lines and lines starting with '#' after trimming are skipped.
    if (line.empty() || line.starts_with('#')) continue;
    // The first tab or space ends the hanzi. The rest is trimmed, so runs of separators are
    // allowed.
    const std::size_t separator = line.find_first_of("\t ");
    if (separator == std::string::npos) {
      throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
    }
    const std::string character = line.substr(0, separator);
    if (mandarin_text::graphemeCount(character) != 1) {
      throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
    }
    std::string label = TtsText::trimmedBlanks(std::string_view(line).substr(separator + 1));
    if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
    // emplace fails for a character already seen, so each character enters chars_ once, with its
    // index equal to its position.
    if (charIndex_.emplace(character, static_cast<std::int64_t>(chars_.size())).second) chars_.push_back(character);
    // The set removes duplicate labels and keeps them sorted for the index lookup below.
    labelSet.insert(label);
    readings.emplace_back(character, std::move(label));
  }
  // std::string orders by unsigned bytes, which for UTF-8 is scalar order.
  labels_.assign(labelSet.begin(), labelSet.end());
  for (const auto& [character, label] : readings) {
    // The label is always in labels_, so lower_bound lands exactly on it.
    const auto index =
        static_cast<std::int64_t>(std::lower_bound(labels_.begin(), labels_.end(), label) - labels_.begin());
    std::vector<std::int64_t>& list = candidatesByChar_[character];
    // A repeated hanzi-label pair adds no second index. Candidates keep the file order of their
    // first appearance.
    if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
  }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes = mandarin_text::readFile(file);
  const std::string text(bytes.begin(), bytes.end());
  // The constructor does not check UTF-8 itself, so load checks it before parsing.
  if (!TtsText::isValidUtf8(text)) throw LoadError::malformed("file is not valid UTF-8 at " + file.string());
  return MandarinPolyphoneCatalog(text);
}

// The pointer stays valid as long as the catalog is alive and unchanged.
const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(const std::string& character) const {
  const auto found = candidatesByChar_.find(character);
  return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
  // A negative or too-large index gives nullopt rather than reading outside the list.
  if (label < 0 || label >= static_cast<std::int64_t>(labels_.size())) return std::nullopt;
  return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
  const auto text = bopomofo(label);
  if (!text) return std::nullopt;
  return toneDigitForm(*text);
}

// Bopomofo ˊ, ˇ and ˋ become 2, 3 and 4, and ˙ becomes 5. A label with none of these gets 1, so
// "ㄓㄨㄥ" gives "ㄓㄨㄥ1" and "ㄓㄨㄥˋ" gives "ㄓㄨㄥ4".
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
  // An empty label stays empty and gets no digit.
  if (label.empty()) return {};
  static constexpr std::pair<std::string_view, char> kMarks[] = {
      {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
  for (const auto& [mark, digit] : kMarks) {
    if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
  }
  return std::string(label) + '1';
}

}  // namespace VoxLattice

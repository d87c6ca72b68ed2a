/*
 * Checks hub listing bodies for HTML, parses a body into entries, judges listed paths, and decides
 * which entries a download walk enters or keeps. The expected order is validateJSONResponse, then
 * parseListing, then the path checks and KeepRules for each entry. firstCharacters and
 * quotedForLog shorten and escape text for errors and logs; firstCharacters, like the UTF-8 check,
 * steps through sequence lengths.
 */
#include "speech/foundation/internal/HubListing.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "speech/foundation/HuggingFaceDownloadError.h"

namespace VoxLattice::internal {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Length of the UTF-8 sequence starting with `lead`, 0 for a byte no sequence starts with.
std::size_t sequenceLength(unsigned char lead) {
  // Bytes 80 to C1 and F5 to FF give 0; these are continuation bytes, overlong two-byte leads and
  // leads beyond the Unicode range.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequenceLength(lead);
    // An invalid lead byte or a sequence cut off by the end of the text fails.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // Second-byte limits reject the rest of the invalid forms. E0 needs at least A0 (no overlong
    // three-byte form), ED at most 9F (no surrogates), F0 at least 90, and F4 at most 8F (nothing
    // above U+10FFFF).
    if (length == 3) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return false;
    } else if (length == 4) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return false;
    }
    i += length;
  }
  return true;
}

bool isSpaceOrLineBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void validateJSONResponse(std::string_view body, const std::string& folder) {
  // A body that is not UTF-8 returns without throwing, so only UTF-8 bodies are examined for HTML.
  if (!isValidUtf8(body)) return;
  std::size_t start = 0;
  std::size_t end = body.size();
  while (start < end && isSpaceOrLineBreak(body[start])) ++start;
  while (end > start && isSpaceOrLineBreak(body[end - 1])) --end;
  const std::string_view trimmed = body.substr(start, end - start);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lower-cased copy finds a doctype in any case anywhere in the body, and a leading "<" after
  // trimming also counts. For example, "\n <html>" trims to "<html>" and throws.
  if (startsWith(trimmed, "<") || lower.find("<!doctype html") != std::string::npos) {
    // The body is valid UTF-8 here, so the 100-character excerpt ends on a code point boundary.
    throw HuggingFaceDownloadError::htmlErrorResponse(folder, firstCharacters(trimmed, 100));
  }
}

std::vector<ListingEntry> parseListing(std::string_view body) {
  const nlohmann::json json = nlohmann::json::parse(body);
  if (!json.is_array()) throw HuggingFaceDownloadError::invalidResponse();
  std::vector<ListingEntry> entries;
  // Every item is checked before any is read, so one non-object anywhere throws even after good
  // entries. Objects lacking a usable type or path are only skipped below.
  for (const nlohmann::json& item : json) {
    if (!item.is_object()) throw HuggingFaceDownloadError::invalidResponse();
  }
  for (const nlohmann::json& item : json) {
    const auto type = item.find("type");
    const auto path = item.find("path");
    if (type == item.end() || path == item.end() || !type->is_string() || !path->is_string()) continue;
    ListingEntry entry;
    if (*type == "file") {
      entry.type = ListingEntry::Type::file;
    } else if (*type == "directory") {
      entry.type = ListingEntry::Type::directory;
    } else {
      continue;
    }
    entry.path = path->get<std::string>();
    const auto size = item.find("size");
    // Only integer sizes are read; floats, strings and null leave -1. An unsigned value above
    // INT64_MAX, such as 18446744073709551615, also becomes -1.
    if (size != item.end() && size->is_number_integer()) {
      if (size->is_number_unsigned()) {
        const auto value = size->get<std::uint64_t>();
        entry.size = value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(value);
      } else {
        entry.size = size->get<std::int64_t>();
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool isSafeRelativePath(std::string_view path) {
  // Splits on "/" and checks each part. "a//b" has an empty part, "a/" ends with one, and "a/./b"
  // has ".", so all three fail.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isBelowFolder(std::string_view path, std::string_view folder) {
  // With folder "160ms", "160ms/x" passes. "160ms/" fails because the path must be longer than the
  // folder plus the slash. "160msx/y" fails because byte 5 must be '/'. With an empty folder, any
  // non-empty path passes.
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() + 1 && startsWith(path, folder) && path[folder.size()] == '/';
}

KeepRules::KeepRules(std::optional<std::string> subPath, const std::vector<std::string>& requiredNames)
    : subPath_(std::move(subPath)) {
  for (const std::string& name : requiredNames) {
    // For example, subPath "160ms" and name "Encoder.mlmodelc" give the prefix
    // "160ms/Encoder.mlmodelc/". The trailing slash keeps a prefix from matching a sibling name
    // that merely starts the same.
    prefixes_.push_back(subPath_ ? *subPath_ + "/" + name + "/" : name + "/");
  }
}

bool KeepRules::startsWithSomePrefix(std::string_view path) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) { return startsWith(path, p); });
}

bool KeepRules::somePrefixStartsWith(std::string_view text) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) { return startsWith(p, text); });
}

// A folder is entered if it is the sub-path or below it, lies inside a prefix, or leads to one
// (its path plus "/" begins some prefix). For example, "160ms" is entered for the prefix
// "160ms/Encoder.mlmodelc/", while "16" is not. Without a sub-path and with no prefixes, every
// folder is entered.
bool KeepRules::descends(std::string_view directoryPath) const {
  const std::string withSlash = std::string(directoryPath) + "/";
  if (subPath_) {
    return directoryPath == *subPath_ || startsWith(directoryPath, *subPath_ + "/") ||
           startsWithSomePrefix(directoryPath) || somePrefixStartsWith(withSlash);
  }
  return prefixes_.empty() || startsWithSomePrefix(directoryPath) || somePrefixStartsWith(withSlash);
}

bool KeepRules::keeps(std::string_view filePath) const {
  if (subPath_) {
    if (!startsWith(filePath, *subPath_ + "/")) return false;
    return endsWith(filePath, ".json") || endsWith(filePath, ".model") || endsWith(filePath, ".bin") ||
           prefixes_.empty() || startsWithSomePrefix(filePath);
  }
  return prefixes_.empty() || startsWithSomePrefix(filePath) || endsWith(filePath, ".json") ||
         endsWith(filePath, ".txt");
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    // The max with 1 lets an invalid lead byte still advance one byte, and the min stops a
    // truncated sequence at the end of the text. Each step therefore counts one character.
    const std::size_t length = std::max<std::size_t>(1, sequenceLength(static_cast<unsigned char>(text[i])));
    i = std::min(text.size(), i + length);
  }
  return std::string(text.substr(0, i));
}

std::string quotedForLog(std::string_view text) {
  // dump(-1) writes the string on one line. The replace handler puts replacement characters in
  // place of invalid UTF-8 instead of throwing, and ensure_ascii false leaves other non-ASCII text
  // unescaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace VoxLattice::internal

#pragma once
// The hub's tree listings: the check that a body is no HTML page, the parse of one
// folder level, which listed paths are safe to store, and which entries a repository
// download walks into or keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

struct ListingEntry {
  enum class Type { file, directory };
  Type type = Type::file;
  std::string path;        // from the repository root
  std::int64_t size = -1;  // -1 when the listing gives no integer size
};

// Throws HuggingFaceDownloadError::htmlErrorResponse (with `folder` as its path and the
// first 100 characters of the trimmed body) when the body is an HTML page. A body that
// is not UTF-8 passes.
void validateJSONResponse(std::string_view body, const std::string& folder);

// One folder level. Entries without a "path" or with a "type" other than "file" or
// "directory" are skipped. Throws the JSON parser's error for a body that is no JSON,
// and HuggingFaceDownloadError::invalidResponse for JSON that is not an array of objects.
std::vector<ListingEntry> parseListing(std::string_view body);

// A relative path of plain names: not empty, no NUL, no leading "/", no empty, "."
// or ".." component. Only such paths may become file paths below a folder.
bool isSafeRelativePath(std::string_view path);

// Whether `path` lies strictly below `folder` (the repository root when empty).
bool isBelowFolder(std::string_view path, std::string_view folder);

// Which entries the walk of a repository download descends into and keeps: the
// repository's sub-path S (if any) and the required-model prefixes P
// ("<S>/<name>/" or "<name>/").
class KeepRules {
 public:
  KeepRules(std::optional<std::string> subPath, const std::vector<std::string>& requiredNames);

  bool descends(std::string_view directoryPath) const;
  bool keeps(std::string_view filePath) const;
  const std::vector<std::string>& prefixes() const { return prefixes_; }

 private:
  bool startsWithSomePrefix(std::string_view path) const;
  bool somePrefixStartsWith(std::string_view text) const;

  std::optional<std::string> subPath_;
  std::vector<std::string> prefixes_;
};

// "text" limited to its first `count` characters (UTF-8 code points).
std::string firstCharacters(std::string_view text, std::size_t count);

// `text` quoted as a JSON string, so control characters in hub paths reach the log
// escaped.
std::string quotedForLog(std::string_view text);

}  // namespace VoxLattice::internal

/*
 * Creates a folder path one component at a time beneath a root. It first refuses any target that
 * does not normalize to a path strictly below the root. Each step is then checked without
 * following links.
 */
#include "speech/foundation/internal/ConfinedDirectories.h"

#include <system_error>

namespace VoxLattice::internal {
namespace fs = std::filesystem;

bool isLexicallyBelow(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  // An equal path gives "." and an uncomputable relation gives empty, and neither counts as below.
  // For example, root /a with /a/b/../c normalizes to relative "c" and is below, while /a/../b
  // gives "../b" and is not.
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

void createDirectoriesBelow(const fs::path& root, const fs::path& target, bool replaceBlocking,
                            const AppLogger& logger) {
  // A target equal to the root counts as already made; it returns before the below-root check,
  // which would otherwise reject it.
  if (target.lexically_normal() == root.lexically_normal()) return;
  if (!isLexicallyBelow(root, target)) {
    throw fs::filesystem_error("Refusing to create a folder outside", root, target,
                               std::make_error_code(std::errc::operation_not_permitted));
  }
  const fs::path relative = target.lexically_normal().lexically_relative(root.lexically_normal());
  fs::path current = root;
  for (const fs::path& component : relative) {
    if (component.empty()) continue;
    current /= component;
    std::error_code error;
    // symlink_status reports the link itself, so a link to a folder is not taken for a folder and
    // cannot steer creation outside the root. A lookup error reads as not_found.
    const fs::file_status status = fs::symlink_status(current, error);
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() != fs::file_type::not_found) {
      if (!replaceBlocking) {
        throw fs::filesystem_error("Not a folder", current, std::make_error_code(std::errc::not_a_directory));
      }
      logger.warning("Removing file blocking directory creation: " + current.string());
      fs::remove(current);  // a link goes, never what it points to
    }
    // create_directory also returns false when a folder already exists there, and the second
    // status check accepts that case. Otherwise it throws with the error code, or with
    // not_a_directory when none was set.
    if (!fs::create_directory(current, error) && fs::symlink_status(current).type() != fs::file_type::directory) {
      throw fs::filesystem_error("Could not create folder", current,
                                 error ? error : std::make_error_code(std::errc::not_a_directory));
    }
  }
}

}  // namespace VoxLattice::internal

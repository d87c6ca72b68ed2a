#pragma once
// The asset downloader's status rule, apart so that statuses a loopback server cannot
// send (1xx, none at all) are testable.

#include <string_view>

namespace VoxLattice::internal {

// Returns when `statusCode` is 200 to 299; otherwise throws
// AssetDownloader::Error::invalidResponse with the status, or -1 for a status below 1
// (an answer that carried none).
void checkAssetStatus(int statusCode, std::string_view description);

}  // namespace VoxLattice::internal

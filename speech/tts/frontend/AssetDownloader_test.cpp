/*
 * Drives AssetDownloader against a FakeModelHub through a session with no proxies. The tests check
 * the 2xx rule in both transfer modes and in fetchData, the skip and replace paths, and that
 * folder failures and refused addresses come before any answer. They also check that callback
 * errors pass through unchanged and how the default writer and mover behave. The fixture serves
 * "new bytes" at voices/af.bin and builds descriptors that target cache/voices/af.bin in a fresh
 * temporary folder. Tests that call answerWith replace that content with a fixed status and body.
 */
#include "speech/tts/frontend/AssetDownloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "speech/tts/frontend/internal/AssetStatus.h"
#include "testing/FakeModelHub.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::TempDir;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Counts only direct entries, which lets tests prove that no temporary file was left beside the
// destination.
int entriesIn(const fs::path& folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

class AssetDownloaderTest : public ::testing::Test {
 protected:
  AssetDownloaderTest() { hub_.addFile("Org/voices", "voices/af.bin", "new bytes"); }

  platform::net::Url url(const std::string& path = "voices/af.bin") const {
    // Dereferences the parse result directly, relying on the hub's base address forming a valid
    // URL.
    return *platform::net::Url::parse(hub_.baseUrl() + "/Org/voices/resolve/main/" + path);
  }

  AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skipIfExists = false) const {
    return {.description = "af.bin",
            .remoteURL = url(),
            .destinationURL = dir_.path() / "cache" / "voices" / "af.bin",
            .skipIfExists = skipIfExists,
            .transferMode = std::move(mode)};
  }

  void answerWith(int status) {
    // The handler ignores the request path and returns the same status and "status body" for every
    // request.
    hub_.setHandler([status](const FakeModelHub::Request&) -> std::optional<FakeModelHub::Reply> {
      return FakeModelHub::Reply{.status = status, .body = "status body", .contentType = "text/plain"};
    });
  }

  FakeModelHub hub_;
  TempDir dir_;
  // Direct to the loopback hub, whatever proxy the environment names.
  platform::net::HttpSession session_{{.proxies = platform::net::ProxySettings{}}};
  AppLogger logger_{"AssetDownloaderTest"};
};

TEST_F(AssetDownloaderTest, statusRuleAcceptsOnly200To299InBothModes) {
  struct Case {
    int status;
    bool ok;
  };
  // (1xx answers are interim in HTTP and never reach us from a real server; the rule
  // itself is checked for them below.)
  const Case cases[] = {{200, true}, {299, true}, {304, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    for (const bool fileMode : {false, true}) {
      SCOPED_TRACE("status " + std::to_string(c.status) + (fileMode ? " file" : " data"));
      answerWith(c.status);
      // Clears the previous case's file, which the next case could otherwise leave in place, so
      // the absence check after a rejected status means this case wrote nothing.
      fs::remove_all(dir_.path() / "cache");
      auto mode = fileMode ? AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())
                           : AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
      const auto d = descriptor(std::move(mode));
      if (c.ok) {
        EXPECT_EQ(AssetDownloader::ensure(d, session_, logger_), d.destinationURL);
        EXPECT_EQ(readFile(d.destinationURL), "status body");
      } else {
        try {
          AssetDownloader::ensure(d, session_, logger_);
          ADD_FAILURE() << "no error";
        } catch (const AssetDownloader::Error& e) {
          EXPECT_EQ(e.statusCode(), c.status);
          EXPECT_EQ(e.description(), "af.bin");
          EXPECT_EQ(std::string(e.what()),
                    "Unexpected response (status " + std::to_string(c.status) + ") while downloading af.bin");
        }
        // A rejected status throws before the writer or mover runs, so no destination file appears
        // in either mode.
        EXPECT_FALSE(fs::exists(d.destinationURL));
      }
    }
    SCOPED_TRACE("fetchData status " + std::to_string(c.status));
    if (c.ok) {
      EXPECT_EQ(AssetDownloader::fetchData(url(), "af.bin", session_, logger_), "status body");
    } else {
      // For fetchData only the exception type is checked; the status and text are covered by the
      // ensure loop above.
      EXPECT_THROW(AssetDownloader::fetchData(url(), "af.bin", session_, logger_), AssetDownloader::Error);
    }
  }
}

TEST(AssetDownloaderStatus, boundariesAndAnAnswerWithoutStatus) {
  struct Case {
    int status;
    int reported;  // 0: accepted
  };
  // 199 and 300 lie just outside the accepted range, and 0 and -1 both show the non-positive rule
  // mapping to -1.
  const Case cases[] = {{199, 199}, {200, 0}, {299, 0}, {300, 300}, {0, -1}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A reported value of 0 marks a case that must be accepted.
    if (c.reported == 0) {
      EXPECT_NO_THROW(internal::checkAssetStatus(c.status, "vocab.json"));
      continue;
    }
    try {
      internal::checkAssetStatus(c.status, "us_lexicon_cache.json");
      ADD_FAILURE() << "accepted";
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.statusCode(), c.reported);
      EXPECT_EQ(std::string(e.what()), "Unexpected response (status " + std::to_string(c.reported) +
                                           ") while downloading us_lexicon_cache.json");
    }
  }
}

TEST_F(AssetDownloaderTest, fileAddressIsRefusedBeforeAnyAnswer) {
  writeFile(dir_.path() / "local.bin", "x");
  auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()));
  // A file: address is refused by the session before any answer exists, so the error is
  // TransportError and not AssetDownloader::Error.
  d.remoteURL = *platform::net::Url::parse("file://" + (dir_.path() / "local.bin").string());
  EXPECT_THROW(AssetDownloader::ensure(d, session_, logger_), platform::net::TransportError);
  EXPECT_THROW(AssetDownloader::fetchData(d.remoteURL, "local.bin", session_, logger_), platform::net::TransportError);
  EXPECT_FALSE(fs::exists(d.destinationURL));
}

// An empty file still counts as existing; a request count of zero proves that ensure never reached
// the network.
TEST_F(AssetDownloaderTest, skipIfExistsMakesNoRequestEvenForAnEmptyFile) {
  auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()), true);
  fs::create_directories(d.destinationURL.parent_path());
  writeFile(d.destinationURL, "");
  EXPECT_EQ(AssetDownloader::ensure(d, session_, logger_), d.destinationURL);
  EXPECT_EQ(hub_.requestCount(), 0);
  EXPECT_EQ(readFile(d.destinationURL), "");

  // A folder at the path counts as well.
  fs::remove(d.destinationURL);
  // fs::exists is also true for a directory, so a folder at the destination skips the download as
  // well.
  fs::create_directory(d.destinationURL);
  EXPECT_EQ(AssetDownloader::ensure(d, session_, logger_), d.destinationURL);
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(AssetDownloaderTest, withoutSkipAnExistingFileIsReplacedWithNoLeftovers) {
  for (const bool fileMode : {false, true}) {
    SCOPED_TRACE(fileMode ? "file" : "data");
    auto mode = fileMode ? AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())
                         : AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
    const auto d = descriptor(std::move(mode));
    fs::create_directories(d.destinationURL.parent_path());
    writeFile(d.destinationURL, "old bytes");
    // Clearing the hub's record per mode makes the count of one show that each mode sent exactly
    // one request.
    hub_.clearRequests();
    AssetDownloader::ensure(d, session_, logger_);
    EXPECT_EQ(hub_.requestCount("/Org/voices/resolve/main/voices/af.bin"), 1);
    EXPECT_EQ(readFile(d.destinationURL), "new bytes");
    // One entry means the destination alone: neither the writer nor the mover left a temporary
    // file in that folder.
    EXPECT_EQ(entriesIn(d.destinationURL.parent_path()), 1);
  }
}

TEST_F(AssetDownloaderTest, parentFolderFailureComesBeforeAnyRequest) {
  // A regular file where a folder is expected makes create_directories throw.
  writeFile(dir_.path() / "blocker", "a file where a folder should be");
  auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()));
  d.destinationURL = dir_.path() / "blocker" / "af.bin";
  EXPECT_THROW(AssetDownloader::ensure(d, session_, logger_), fs::filesystem_error);
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(AssetDownloaderTest, callbacksReceiveTheBodyAndTheirErrorsPassUnchanged) {
  std::string written;
  fs::path writtenTo;
  // The lambda captures by reference so the test can inspect the body and path that ensure handed
  // over.
  auto d = descriptor(AssetDownloader::TransferMode::data([&](const std::string& data, const fs::path& to) {
    written = data;
    writtenTo = to;
  }));
  AssetDownloader::ensure(d, session_, logger_);
  EXPECT_EQ(written, "new bytes");
  EXPECT_EQ(writtenTo, d.destinationURL);

  struct MoverFailure {};
  fs::path temporary;
  // The mover checks the downloaded bytes and then throws a type that is not a std::exception, to
  // show that ensure adds no translation.
  d.transferMode = AssetDownloader::TransferMode::file([&](const fs::path& from, const fs::path&) {
    temporary = from;
    EXPECT_EQ(readFile(from), "new bytes");
    throw MoverFailure{};
  });
  EXPECT_THROW(AssetDownloader::ensure(d, session_, logger_), MoverFailure);
  EXPECT_FALSE(temporary.empty());
  // The scratch file was removed while the exception unwound out of ensure.
  EXPECT_FALSE(fs::exists(temporary)) << "the downloaded temporary file is cleaned up";
}

// The default mover must never lose the old file: a failed move leaves it whole.
TEST(AssetDownloaderDefaults, failedMoveKeepsTheOldDestination) {
  TempDir dir;
  const fs::path destination = dir.path() / "af.bin";
  writeFile(destination, "old bytes");
  // The source does not exist, so the move must fail before it touches the destination.
  EXPECT_THROW(AssetDownloader::defaultFileMover()(dir.path() / "missing.tmp", destination), fs::filesystem_error);
  EXPECT_EQ(readFile(destination), "old bytes");

  // A failed write (no such folder) likewise leaves nothing behind.
  EXPECT_THROW(AssetDownloader::defaultDataWriter()("x", dir.path() / "absent" / "af.bin"), fs::filesystem_error);
  // Only af.bin remains; the failed write left no temporary file in the folder.
  EXPECT_EQ(entriesIn(dir.path()), 1);
}

TEST(AssetDownloaderDefaults, moverCopiesAcrossFileSystemsAndRemovesTheSource) {
  // On Linux /dev/shm is normally a separate tmpfs, so a rename from it into the temporary folder
  // can cross file systems.
  const fs::path otherFileSystem = "/dev/shm";
  std::error_code error;
  if (!fs::is_directory(otherFileSystem, error)) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  // The process id in the name keeps test processes that run in parallel from sharing a source
  // file.
  const fs::path source = otherFileSystem / ("voxl-asset-test-" + std::to_string(::getpid()));
  writeFile(source, "moved bytes");
  // Skips the test when the write silently failed, since writeFile does not report errors.
  if (!fs::exists(source)) GTEST_SKIP() << "/dev/shm is not writable";
  const fs::path destination = dir.path() / "af.bin";
  writeFile(destination, "old bytes");
  AssetDownloader::defaultFileMover()(source, destination);
  EXPECT_EQ(readFile(destination), "moved bytes");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(entriesIn(dir.path()), 1);
}

}  // namespace
}  // namespace VoxLattice

/*
 * Tests DownloadUtils against a fake model hub. Each test seeds the hub with files, or installs a
 * request handler that overrides its replies. It then calls downloadRepo, downloadSubdirectory,
 * fetchHuggingFaceFile, loadModels or the cache-clearing calls, and checks four things: the files
 * left under a temporary folder, the requests the hub counted, the progress reports gathered by
 * ProgressLog, and the kind and text of any HuggingFaceDownloadError. Google Test builds a fresh
 * fixture for every test, so hub, environment and folder start empty. Tests that loop over cases
 * clear the request log or make a TempDir per case, so that one case's counts and files never
 * reach the next.
 */
#include "speech/foundation/DownloadUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/internal/RepoFolderLock.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::ScopedEnvironment;
using Phase = DownloadUtils::DownloadPhase;
using Progress = DownloadUtils::DownloadProgress;

// A file that cannot be opened reads as the empty string instead of throwing, so a missing
// download shows up as a content mismatch.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root`, relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> files;
  // A missing root gives the empty set rather than letting the iterator throw, so a failed
  // download that never made its folder still compares equal to {}.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// Records every progress report in the order the handler is called. The mutex keeps the vector
// consistent if reports arrive from several threads; the tests read reports only after the
// download call has returned.
struct ProgressLog {
  std::mutex mutex;
  std::vector<Progress> reports;

  DownloadUtils::ProgressHandler handler() {
    // The lambda captures this, so the ProgressLog must outlive every download given this handler.
    // Each test keeps it as a local declared before the call.
    return [this](const Progress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

class DownloadUtilsTest : public ::testing::Test {
 protected:
  FakeModelHub hub_;
  // Members are built in declaration order, so hub_ exists before the environment that is wired to
  // it; swapping these two lines would pass an unconstructed hub.
  voxl::testing::FakeHubEnvironment env_{hub_};
  voxl::testing::TempDir dir_;
};

// Repository "Org/plain" with no sub-path, stored in folder "plain"; callers vary only the
// required names.
DownloadUtils::HubRepository plainRepo(std::vector<std::string> required) {
  return {
      .remotePath = "Org/plain", .subPath = std::nullopt, .folderName = "plain", .requiredNames = std::move(required)};
}

TEST_F(DownloadUtilsTest, walksAndKeepsTheFilesTheRepositoryNeeds) {
  // hubFiles are seeded on the hub, stored is the exact set expected below folderName, and
  // foldersNeverListed are hub folders whose tree listing must never be requested.
  struct Case {
    const char* name;
    DownloadUtils::HubRepository repo;
    std::vector<std::string> hubFiles;
    std::set<std::string> stored;
    std::vector<std::string> foldersNeverListed;
  };
  // Without a sub-path, the required folder Encoder.mlmodelc comes down whole, including a name
  // with a space, '#' and '%'. Root files config.json and vocab.txt are kept, README.md is not,
  // and Other.mlmodelc and extra are never listed. With sub-path "160ms", everything below it is
  // stored with the prefix removed, the unrequired Other.mlmodelc included, while 320ms and
  // root.json are left alone.
  const Case cases[] = {
      {"without a sub-path",
       plainRepo({"Encoder.mlmodelc", "config.json"}),
       {"Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/notes.txt",
        "Encoder.mlmodelc/a b#%1.bin", "config.json", "vocab.txt", "README.md", "Other.mlmodelc/coremldata.bin",
        "Other.mlmodelc/meta.json", "extra/tokenizer.model", "extra/x.json"},
       {"Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/notes.txt",
        "Encoder.mlmodelc/a b#%1.bin", "config.json", "vocab.txt"},
       {"Other.mlmodelc", "extra"}},
      {"with a sub-path",
       {.remotePath = "Org/multi",
        .subPath = "160ms",
        .folderName = "multi/160ms",
        .requiredNames = {"Encoder.mlmodelc"}},
       {"160ms/Encoder.mlmodelc/weights/weight.bin", "160ms/Encoder.mlmodelc/coremldata.bin",
        "160ms/Encoder.mlmodelc/notes.txt", "160ms/notes.txt", "160ms/config.json", "160ms/Other.mlmodelc/model.bin",
        "160ms/Other.mlmodelc/info.txt", "160ms/tok.model", "320ms/config.json", "root.json"},
       {"Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/notes.txt",
        "config.json", "Other.mlmodelc/model.bin", "tok.model"},
       {"320ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture hub, but under different repository paths, so the second case's
    // files never show up in the first repository's listings.
    for (const std::string& file : c.hubFiles) hub_.addFile(c.repo.remotePath, file, "content of " + file);
    // Clearing here makes the never-listed counts below reflect only this case's walk, not the
    // seeding or the earlier case.
    hub_.clearRequests();
    DownloadUtils::downloadRepo(c.repo, dir_.path());

    const fs::path folder = dir_.path() / c.repo.folderName;
    EXPECT_EQ(filesBelow(folder), c.stored);
    for (const std::string& file : c.stored) {
      // The hub path puts the sub-path back in front. For example, stored "config.json" in the
      // second case must hold "content of 160ms/config.json".
      const std::string hubPath = c.repo.subPath ? *c.repo.subPath + "/" + file : file;
      EXPECT_EQ(readFile(folder / file), "content of " + hubPath);
    }
    for (const std::string& skipped : c.foldersNeverListed) {
      // Tree listings are requested as /api/models/<remotePath>/tree/main/<folder>; a count of
      // zero shows the walk never went into that folder.
      EXPECT_EQ(hub_.requestCount("/api/models/" + c.repo.remotePath + "/tree/main/" + skipped), 0) << skipped;
    }
  }
}

TEST_F(DownloadUtilsTest, walksTheRepositoryOfARepoCase) {
  // The voice-activity repository: no sub-path, folder "silero-vad".
  const DownloadUtils::HubRepository hubRepo = DownloadUtils::HubRepository::of(Repo::vad);
  // Guards the loops below, which would pass vacuously if the repository required nothing.
  ASSERT_FALSE(hubRepo.requiredNames.empty());
  for (const std::string& name : hubRepo.requiredNames) {
    // Each required name is seeded as a folder holding one file whose content names it, so a
    // mix-up between models shows in the comparison.
    hub_.addFile("Orvellan/silero-vad-coreml", name + "/coremldata.bin", "model " + name);
  }
  hub_.addFile("Orvellan/silero-vad-coreml", "README.md", "readme");
  DownloadUtils::downloadRepo(Repo::vad, dir_.path());
  for (const std::string& name : hubRepo.requiredNames) {
    EXPECT_EQ(readFile(dir_.path() / "silero-vad" / name / "coremldata.bin"), "model " + name);
  }
  // README.md at the hub root is listed but not stored.
  EXPECT_FALSE(fs::exists(dir_.path() / "silero-vad" / "README.md"));
}

TEST_F(DownloadUtilsTest, reportsProgressByBytesThenByFiles) {
  // Sizes: 0 (created, never requested), 30000, unknown, 10000.
  hub_.addFile("Org/plain", "M.mlmodelc/empty.bin", "");
  // The known sizes add up to 40000 bytes. The size of b.bin is given as -1, so it contributes
  // nothing to that total.
  hub_.addFile("Org/plain", "M.mlmodelc/a.bin", std::string(30000, 'a'));
  hub_.addFile("Org/plain", "M.mlmodelc/b.bin", "unknown size", -1);
  hub_.addFile("Org/plain", "M.mlmodelc/c.bin", std::string(10000, 'c'));
  ProgressLog log;
  // In downloadRepo the transfer fills only the first half of the progress range; the rest is left
  // for the compiling phase that loadModels adds.
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path(), log.handler());

  // A listed size of zero lets the file be created locally without any transfer request.
  EXPECT_EQ(hub_.requestCount("/Org/plain/resolve/main/M.mlmodelc/empty.bin"), 0);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "plain/M.mlmodelc/empty.bin"));
  ASSERT_FALSE(log.reports.empty());
  EXPECT_EQ(log.reports.front(), (Progress{0.0, Phase::listing()}));
  // Listing order: a.bin, b.bin, c.bin, empty.bin (k = 0...3 of 4).
  // Byte reports never pass 0.5 (the unknown-size file's bytes may push them past the
  // next file report, which counts it as 0 bytes).
  std::vector<Progress> fileDone;
  // Trace: a.bin completes at 0.5 × 30000 / 40000 = 0.375. b.bin of unknown size adds nothing, so
  // it is still 0.375. c.bin brings the total to 0.5 × 40000 / 40000 = 0.5.
  for (const Progress& p : log.reports) {
    EXPECT_LE(p.fractionCompleted, 0.5);
    // Byte reports between file completions carry the same file count, so only the first report at
    // each new count is kept. The expected list has three entries, so the zero-byte file adds no
    // report with a count of 4.
    if (p.phase.kind == Phase::Kind::downloading && p.phase.completedFiles > 0 &&
        (fileDone.empty() || fileDone.back().phase.completedFiles != p.phase.completedFiles)) {
      fileDone.push_back(p);
    }
  }
  const std::vector<Progress> expected = {
      {0.5 * 30000 / 40000, Phase::downloading(1, 4)},
      {0.5 * 30000 / 40000, Phase::downloading(2, 4)},
      {0.5, Phase::downloading(3, 4)},
  };
  EXPECT_EQ(fileDone, expected);

  // Everything present: the listing report alone.
  ProgressLog again;
  // The second run sees every file already on disk at its listed size: it sends no transfer
  // request and makes only the listing report.
  hub_.clearRequests();
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path(), again.handler());
  EXPECT_EQ(again.reports, (std::vector<Progress>{{0.0, Phase::listing()}}));
  EXPECT_EQ(hub_.requestCount("/Org/plain/resolve"), 0);
}

TEST_F(DownloadUtilsTest, countsFilesWhenNoSizeIsKnown) {
  // Both sizes are -1, so the total is zero bytes and progress falls back to file counts: 0.5 ×
  // 1/2 = 0.25, then 0.5 × 2/2 = 0.5, with no byte reports in between.
  hub_.addFile("Org/plain", "M.mlmodelc/a.bin", "aaa", -1);
  hub_.addFile("Org/plain", "M.mlmodelc/b.bin", "bbb", -1);
  ProgressLog log;
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path(), log.handler());
  const std::vector<Progress> expected = {
      {0.0, Phase::listing()}, {0.25, Phase::downloading(1, 2)}, {0.5, Phase::downloading(2, 2)}};
  EXPECT_EQ(log.reports, expected);
}

TEST_F(DownloadUtilsTest, failsWithTheHubsErrors) {
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "abc");
  struct Case {
    const char* name;
    std::string path;  // requests starting with it get the reply
    // The reply replaces the hub's normal answer for every request whose path starts with `path`;
    // other requests are served from the seeded files.
    FakeModelHub::Reply reply;
    DownloadUtils::HubRepository repo;
    HuggingFaceDownloadError::Kind kind;
    std::string message;
  };
  // The leading "  \n " is four characters, so the expected message is the body with that
  // whitespace dropped and cut to 100 characters. The 200 filler characters make the body longer
  // than the cut.
  const std::string html = "  \n <!DOCTYPE html><html><head><title>Too many requests</title></head><body>" +
                           std::string(200, 'x') + "</body></html>";
  // HTTP 429 and 503 both map to rateLimited, for listings and transfers alike; 500 and 404 map to
  // downloadFailed. A path of "/none" matches no request, so the fake hub answers on its own: it
  // gives 401 for the unknown repository and leaves Missing.mlmodelc absent from the listing.
  const Case cases[] = {
      {"listing 429",
       "/api/models/",
       {429, "slow down"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"listing 503",
       "/api/models/",
       {503, "busy"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"file 429",
       "/Org/plain/resolve/",
       {429, ""},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while downloading M.mlmodelc/coremldata.bin"},
      {"file 500",
       "/Org/plain/resolve/",
       {500, "oops"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::downloadFailed,
       "Failed to download M.mlmodelc/coremldata.bin: HTTP error 500"},
      {"listing of a missing repository",
       "/none",
       {},
       {.remotePath = "Org/missing", .folderName = "missing"},
       HuggingFaceDownloadError::Kind::downloadFailed,
       "Failed to download Org/missing/tree/main: HTTP error 401"},
      {"listing 404",
       "/api/models/",
       {404, R"({"error":"Entry not found"})"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::downloadFailed,
       "Failed to download Org/plain/tree/main: HTTP error 404"},
      {"HTML listing",
       "/api/models/",
       {200, html, "text/html"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::htmlErrorResponse,
       "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " + html.substr(4, 100)},
      {"listing that is no array",
       "/api/models/",
       {200, R"({"entries":[]})"},
       plainRepo({"M.mlmodelc"}),
       HuggingFaceDownloadError::Kind::invalidResponse,
       "Received an invalid response from Hugging Face."},
      {"required name the hub lacks",
       "/none",
       {},
       plainRepo({"M.mlmodelc", "Missing.mlmodelc"}),
       HuggingFaceDownloadError::Kind::modelNotFound,
       "Model file not found: Missing.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    // The handler captures the current case by reference and is replaced on every pass, so it
    // never sees a case that has ended.
    hub_.setHandler([&c](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
      // rfind with position 0 is a starts-with test on the request path.
      if (request.path.rfind(c.path, 0) == 0) return c.reply;
      return std::nullopt;
    });
    try {
      DownloadUtils::downloadRepo(c.repo, dir.path());
      // FAIL() returns from the test body, so a case that fails to throw also stops the remaining
      // cases.
      FAIL() << "no error";
    } catch (const HuggingFaceDownloadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Only the required-name check fails here, so the files that do exist must already be
    // downloaded when it throws.
    if (c.kind == HuggingFaceDownloadError::Kind::modelNotFound) {
      // The other files are in place before the check fails.
      EXPECT_TRUE(fs::exists(dir.path() / "plain/M.mlmodelc/coremldata.bin"));
    }
    // A transfer that ends with HTTP 500 must leave no file, whether under its own name or any
    // other, inside the repository folder.
    if (std::string(c.name) == "file 500") {
      // Nothing of the failed transfer remains under any name.
      EXPECT_EQ(filesBelow(dir.path() / "plain"), std::set<std::string>{});
    }
  }
}

TEST_F(DownloadUtilsTest, neverWritesOutsideTheRepositoryFolder) {
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "good");
  hub_.addFile("Org/plain", "escape.json", "bad");
  // Every file entry would land outside the folder or carries a NUL byte. The empty directory path
  // and "M.mlmodelc/.." point back at the root, and only the last entry is a proper folder.
  const std::string hostile = R"([
    {"type":"file","path":"../escape.json","size":3},
    {"type":"file","path":"/tmp/escape.json","size":3},
    {"type":"file","path":"M.mlmodelc/../../escape.json","size":3},
    {"type":"file","path":"a\u0000b.json","size":3},
    {"type":"directory","path":"","size":0},
    {"type":"directory","path":"M.mlmodelc/..","size":0},
    {"type":"directory","path":"M.mlmodelc","size":0}
  ])";
  hub_.setHandler([&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
    // Only the root listing is replaced; the M.mlmodelc listing falls through to the seeded files,
    // which is where coremldata.bin comes from.
    if (request.path == "/api/models/Org/plain/tree/main") return FakeModelHub::Reply{200, hostile};
    return std::nullopt;
  });
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path() / "models");
  // The lock file sits next to the repository folder in its parent, which is why it appears under
  // models/ and not inside plain/.
  EXPECT_EQ(filesBelow(dir_.path()),
            (std::set<std::string>{"models/plain.lock", "models/plain/M.mlmodelc/coremldata.bin"}));
  EXPECT_EQ(hub_.requestCount("/Org/plain/resolve/main/M.mlmodelc/coremldata.bin"), 1);
  // The root is listed once, M.mlmodelc once, and neither the empty path nor "M.mlmodelc/.."
  // causes a further listing.
  EXPECT_EQ(hub_.requestCount("/api/models/Org/plain/tree/main"), 2);  // the root, then M.mlmodelc once
  EXPECT_NE(capture.text().find("Skipping unsafe path in the listing of Org/plain/: \"../escape.json\""),
            std::string::npos)
      << capture.text();
  EXPECT_NE(capture.text().find("\"a\\u0000b.json\""), std::string::npos);
}

// Listings and transfers of a hub that lies: each ends in an error with bounded work,
// and no file of the failed transfer stays behind.
TEST_F(DownloadUtilsTest, refusesAHubThatListsOrSendsWithoutBounds) {
  // Every case points its handler at this root listing; the deep-folder case also answers the
  // longer paths below it.
  const std::string tree = "/api/models/Org/plain/tree/main";
  std::string manyEntries = "[";
  // i runs from 0 through 100000, giving 100001 entries: one more than the limit named in the
  // expected message.
  for (int i = 0; i <= 100'000; ++i) {
    // The first object gets no leading comma, so the reply stays a valid JSON array.
    manyEntries += std::string(i ? ",{" : "{") + R"("type":"file","path":"f)" + std::to_string(i) + "\"}";
  }
  manyEntries += "]";
  struct Case {
    const char* name;
    FakeModelHub::Handler handler;
    std::string message;
  };
  // Each case breaks one bound: a total size past the largest signed 64-bit value, a nesting depth
  // past 32 folders, an entry count past 100000, or a body longer than its listed size. Each one
  // must end in downloadFailed.
  const Case cases[] = {
      {"sizes whose sum overflows",
       [&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
         if (request.path != tree) return std::nullopt;
         return FakeModelHub::Reply{200, R"([{"type":"file","path":"a.json","size":9223372036854775807},
                                             {"type":"file","path":"b.json","size":9223372036854775807}])"};
       },
       "Failed to download a.json: the listing gives an impossible size of 9223372036854775807 bytes"},
      {"ever deeper folders",
       [&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
         if (request.path.rfind(tree, 0) != 0) return std::nullopt;
         // The folder is the part of the path after tree + "/". Each listing answers with one
         // child "d" below the folder it was asked about, so the tree never ends.
         const std::string folder = request.path.size() > tree.size() ? request.path.substr(tree.size() + 1) : "";
         return FakeModelHub::Reply{
             200, R"([{"type":"directory","path":")" + (folder.empty() ? "" : folder + "/") + "d\"}]"};
       },
       "Failed to download " +
           [] {
             // "d" followed by 32 more "/d" segments gives 33 levels; the error names this first
             // path beyond the limit.
             std::string deepest = "d";
             for (int i = 0; i < 32; ++i) deepest += "/d";
             return deepest;
           }() +
           ": the listing is more than 32 folders deep"},
      {"too many entries",
       [&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
         if (request.path != tree) return std::nullopt;
         return FakeModelHub::Reply{200, manyEntries};
       },
       "Failed to download Org/plain: the listing has more than 100000 entries"},
      {"more bytes than listed",
       [&](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
         if (request.path == tree) return FakeModelHub::Reply{200, R"([{"type":"file","path":"a.json","size":3}])"};
         // Every transfer gets 1 MiB while the listing promises 3 bytes, so the transfer must stop
         // once it has more than 3 bytes.
         return FakeModelHub::Reply{200, std::string(1 << 20, 'x')};
       },
       "Failed to download a.json: the server sent more than the listed 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    hub_.setHandler(c.handler);
    hub_.clearRequests();
    try {
      // No required names, so every failure comes from the bounds and not from the missing-model
      // check.
      DownloadUtils::downloadRepo(plainRepo({}), dir.path());
      ADD_FAILURE() << "no error";
    } catch (const HuggingFaceDownloadError& error) {
      EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // At most the root plus 32 nested folders may be listed: 33 requests.
    EXPECT_LE(hub_.requestCount("/api/models/"), 33);
    EXPECT_EQ(filesBelow(dir.path() / "plain"), std::set<std::string>{});
  }
}

TEST_F(DownloadUtilsTest, refusesARepositoryFolderThatIsALink) {
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "m");
  // The repository folder is a directory link to this outside folder; the download must refuse it
  // and write nothing through it.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_.path() / "models");
  fs::create_directory_symlink(outside, dir_.path() / "models/plain");
  try {
    DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path() / "models");
    FAIL() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to download plain: the repository folder " +
                                             (dir_.path() / "models/plain").string() +
                                             " is not a real folder (a link or a file is in the way)");
  }
  // The refusal comes before any write, so the link's target stays empty.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DownloadUtilsTest, skipsANameTooLongToStore) {
  // 5005 characters is longer than a file name the filesystem will store, so the entry is skipped
  // with a warning while the rest of the repository is still stored.
  const std::string longName = std::string(5000, 'n') + ".json";
  hub_.addFile("Org/plain", longName, "long");
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "m");
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path());
  EXPECT_EQ(filesBelow(dir_.path() / "plain"), std::set<std::string>{"M.mlmodelc/coremldata.bin"});
  EXPECT_NE(capture.text().find("Skipping over-long name in the listing of Org/plain/: \"" + longName + "\""),
            std::string::npos);
}

TEST_F(DownloadUtilsTest, replacesWhatBlocksAFolderWithoutFollowingLinks) {
  hub_.addFile("Org/plain", "M.mlmodelc/weights/weight.bin", "weights");
  hub_.addFile("Org/plain", "N.mlmodelc/coremldata.bin", "n");
  const fs::path folder = dir_.path() / "models/plain";
  fs::create_directories(folder / "M.mlmodelc");
  // A regular file sits where the weights folder has to go; it is removed, and the removal is
  // reported on stderr.
  std::ofstream(folder / "M.mlmodelc/weights") << "a file in the way";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // A link to an outside folder sits where N.mlmodelc has to go. It must be replaced by a real
  // folder rather than followed, so outside stays empty.
  fs::create_directory_symlink(outside, folder / "N.mlmodelc");

  voxl::testing::OutputCapture capture(STDERR_FILENO);
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc", "N.mlmodelc"}), dir_.path() / "models");
  EXPECT_EQ(readFile(folder / "M.mlmodelc/weights/weight.bin"), "weights");
  EXPECT_NE(
      capture.text().find("Removing file blocking directory creation: " + (folder / "M.mlmodelc/weights").string()),
      std::string::npos);
  EXPECT_FALSE(fs::is_symlink(folder / "N.mlmodelc"));
  EXPECT_EQ(readFile(folder / "N.mlmodelc/coremldata.bin"), "n");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DownloadUtilsTest, sendsTheFirstNonEmptyTokenAsBearer) {
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "x");
  struct Case {
    const char* name;
    // nullopt unsets the variable and an empty string sets it to "". The variables are checked in
    // the order HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN.
    std::optional<std::string> hfToken, hubToken, apiToken;
    std::string header;  // empty: none
  };
  // An empty value counts as unset, so with "" then "two" the header uses "two"; with no non-empty
  // value no header is sent at all.
  const Case cases[] = {
      {"first set", "one", "two", std::nullopt, "Bearer one"},
      {"an empty one is skipped", "", "two", "three", "Bearer two"},
      {"all empty", "", "", "", ""},
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    ScopedEnvironment env(
        {{"HF_TOKEN", c.hfToken}, {"HUGGING_FACE_HUB_TOKEN", c.hubToken}, {"HUGGINGFACEHUB_API_TOKEN", c.apiToken}});
    hub_.clearRequests();
    DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir.path());
    const auto requests = hub_.requests();
    // The header rule must hold for listings and transfers alike, so all three requests are
    // checked.
    ASSERT_EQ(requests.size(), 3u);  // root listing, model folder listing, one file
    for (const auto& request : requests) {
      // With no token there must be no Authorization header at all, not an empty one.
      EXPECT_EQ(request.hasAuthorization, !c.header.empty()) << request.path;
      EXPECT_EQ(request.authorization, c.header) << request.path;
    }
  }
}

TEST_F(DownloadUtilsTest, countsOnlyCompleteFilesOfTheListedSize) {
  hub_.addFile("Org/plain", "M.mlmodelc/coremldata.bin", "0123456789");
  // The listing claims 10 bytes but only 5 are served, so this transfer must fail on its length.
  hub_.addFile("Org/plain", "M.mlmodelc/short.bin", "01234", 10);  // the hub sends less than it lists
  const fs::path folder = dir_.path() / "plain/M.mlmodelc";
  fs::create_directories(folder);
  // A five-byte copy already on disk does not match the listed 10 bytes, so it is fetched again
  // instead of being counted as present.
  std::ofstream(folder / "coremldata.bin") << "01234";  // left over, too short

  try {
    DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path());
    FAIL() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
    EXPECT_EQ(std::string(error.what()),
              "Failed to download M.mlmodelc/short.bin: received 5 bytes, the listing gives 10");
  }
  // coremldata.bin is replaced with all ten bytes even though the other file fails later in the
  // same run.
  EXPECT_EQ(readFile(folder / "coremldata.bin"), "0123456789");  // replaced by the full file
  // No copy of the short transfer remains.
  EXPECT_EQ(filesBelow(folder), std::set<std::string>{"coremldata.bin"});

  // Adding the path again gives it ten real bytes, and a second run completes the folder.
  hub_.addFile("Org/plain", "M.mlmodelc/short.bin", "0123456789");
  DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path());
  EXPECT_EQ(readFile(folder / "short.bin"), "0123456789");
}

TEST_F(DownloadUtilsTest, serialisesDownloadsIntoOneFolder) {
  for (int i = 0; i < 6; ++i) {
    hub_.addFile("Org/plain", "M.mlmodelc/part" + std::to_string(i) + ".bin", std::string(50000, char('a' + i)));
  }
  std::vector<std::thread> threads;
  // Failures are counted in an atomic because the three threads may add to it at the same time;
  // the threads are joined before it is read.
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      try {
        DownloadUtils::downloadRepo(plainRepo({"M.mlmodelc"}), dir_.path());
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Six files and six transfer requests across three concurrent runs: each file was fetched once,
  // because the later runs found it already complete.
  EXPECT_EQ(hub_.requestCount("/Org/plain/resolve"), 6);  // each file fetched once
  EXPECT_EQ(filesBelow(dir_.path() / "plain").size(), 6u);
  // The lock file is left on disk after the runs end.
  EXPECT_TRUE(fs::exists(internal::RepoFolderLock::lockFilePath(dir_.path() / "plain")));
}

TEST_F(DownloadUtilsTest, downloadsASubdirectoryAtFullPaths) {
  hub_.addFile("Org/ls", "optimized/ami/100ms/model.mlmodelc/coremldata.bin", "m");
  hub_.addFile("Org/ls", "optimized/ami/100ms/model.mlmodelc/weights/weight.bin", "w");
  hub_.addFile("Org/ls", "optimized/ami/100ms/empty.txt", "");
  hub_.addFile("Org/ls", "optimized/ami/200ms/other.bin", "o");
  // The sub-path here chooses only the repository's local folder name; the sub-folder actually
  // fetched is passed to downloadSubdirectory.
  const DownloadUtils::HubRepository repo{.remotePath = "Org/ls", .subPath = "optimized/ami", .folderName = "ls/ami"};
  const fs::path to = dir_.path() / "ls/ami";

  ProgressLog log;
  DownloadUtils::downloadSubdirectory(repo, "optimized/ami/100ms", to, log.handler());
  // Unlike downloadRepo with a sub-path, files are stored under `to` at their full hub paths,
  // prefix included.
  EXPECT_EQ(filesBelow(to),
            (std::set<std::string>{"optimized/ami/100ms/empty.txt", "optimized/ami/100ms/model.mlmodelc/coremldata.bin",
                                   "optimized/ami/100ms/model.mlmodelc/weights/weight.bin"}));
  // Progress runs over the whole range from 0 to 1, one third per file, the zero-byte empty.txt
  // included. A downloading(0, 3) report comes first, once the count is known.
  const std::vector<Progress> expected = {{0.0, Phase::listing()},
                                          {0.0, Phase::downloading(0, 3)},
                                          {1.0 / 3, Phase::downloading(1, 3)},
                                          {2.0 / 3, Phase::downloading(2, 3)},
                                          {1.0, Phase::downloading(3, 3)}};
  EXPECT_EQ(log.reports, expected);

  hub_.addFile("Org/ls", "optimized/none/.keep", "");
  hub_.removeFile("Org/ls", "optimized/none/.keep");
  ProgressLog empty;
  // Listings of optimized/none return an empty array and listings of optimized/busy return 429;
  // everything else falls through to the seeded files.
  hub_.setHandler([](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
    if (request.path.find("tree/main/optimized/none") != std::string::npos) return FakeModelHub::Reply{200, "[]"};
    if (request.path.find("tree/main/optimized/busy") != std::string::npos) return FakeModelHub::Reply{429, ""};
    return std::nullopt;
  });
  DownloadUtils::downloadSubdirectory(repo, "optimized/none", to, empty.handler());
  // An empty sub-folder still reports completion: downloading(0, 0) at 1.0.
  EXPECT_EQ(empty.reports, (std::vector<Progress>{{0.0, Phase::listing()}, {1.0, Phase::downloading(0, 0)}}));

  try {
    DownloadUtils::downloadSubdirectory(repo, "optimized/busy", to);
    FAIL() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    // The rate-limit message names the sub-folder being listed.
    EXPECT_EQ(std::string(error.what()),
              "Hugging Face rate limit encountered: Rate limited while listing files in optimized/busy");
  }
  // A path that climbs out with ".." is refused with invalid_argument.
  EXPECT_THROW(DownloadUtils::downloadSubdirectory(repo, "../up", to), std::invalid_argument);
}

TEST_F(DownloadUtilsTest, fetchRetriesWithDoublingBackOff) {
  int calls = 0;
  // The first call gets 503, the second 500 and the third 200, so the fetch succeeds on its third
  // and last allowed attempt.
  hub_.setHandler([&](const FakeModelHub::Request&) -> std::optional<FakeModelHub::Reply> {
    ++calls;
    if (calls <= 2) return FakeModelHub::Reply{calls == 1 ? 503 : 500, ""};
    return FakeModelHub::Reply{200, "body"};
  });
  const auto url = platform::net::Url::parse(hub_.baseUrl() + "/Org/plain/resolve/main/x.json").value();
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    // Three attempts with a base delay of 0.5 s: the waits double from 0.5 s to 1.0 s.
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "x.json", 3, 0.5), "body");
    const std::string text = capture.text();
    EXPECT_NE(text.find("Download attempt 1 for x.json failed: Hugging Face rate limit encountered: HTTP 503. "
                        "Retrying in 0.5s."),
              std::string::npos)
        << text;
    // Per the expected text, a 500 on a transfer is reported as an invalid response, not as a rate
    // limit.
    EXPECT_NE(text.find("Download attempt 2 for x.json failed: Received an invalid response from Hugging Face.. "
                        "Retrying in 1.0s."),
              std::string::npos)
        << text;
  }

  // Every reply is now 429. With two attempts and no delay the call must give up after exactly two
  // requests and keep the status code in the error.
  calls = 0;
  hub_.setHandler([&](const FakeModelHub::Request&) -> std::optional<FakeModelHub::Reply> {
    ++calls;
    return FakeModelHub::Reply{429, ""};
  });
  try {
    DownloadUtils::fetchHuggingFaceFile(url, "x.json", 2, 0.0);
    FAIL() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::rateLimited);
    EXPECT_EQ(error.statusCode(), 429);
  }
  EXPECT_EQ(calls, 2);

  std::stop_source stop;
  // The stop is requested 100 ms in, during the 60 s wait after the first 429. The fetch must
  // throw CancellationError instead of sleeping the full wait. jthread joins when the scope ends.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url, "x.json", 2, 60.0, stop.get_token()),
               DownloadUtils::CancellationError);
  // Zero attempts is refused outright with invalid_argument.
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url, "x.json", 0, 1.0), std::invalid_argument);
}

// ---- Cached model loading ----

constexpr const char* kTinyModel = R"(
  <ir_version: 8, opset_import: ["" : 17]>
  tiny (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
)";

// Builds a loadable model folder and puts every file of it on the hub below `hubFolder`.
void addModelToHub(FakeModelHub& hub, const std::string& repo, const std::string& hubFolder, const std::string& name) {
  // The model is built in a temporary folder; paths are taken relative to that folder, so the
  // model folder's own name stays at the front of each hub path.
  voxl::testing::TempDir build;
  const fs::path folder = voxl::testing::writeModelFolder(build.path(), name, kTinyModel);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), build.path()).string();
    hub.addFile(repo, hubFolder.empty() ? relative : hubFolder + "/" + relative, readFile(entry.path()));
  }
}

// Turns a list of string literals into the vector of names loadModels takes.
std::vector<std::string> modelNames(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

TEST_F(DownloadUtilsTest, loadsFromTheCacheWithoutTheNetwork) {
  // A complete cache made by a first load; then the hub goes away.
  const auto repo = plainRepo({"A.mlmodelc", "B.mlmodelc", "C.mlmodelc"});
  // All three models are seeded, and the first load below fetches the whole repository even though
  // it loads only A.
  for (const char* name : {"A", "B", "C"}) addModelToHub(hub_, "Org/plain", "", name);
  DownloadUtils::loadModels(repo, modelNames({"A.mlmodelc"}), dir_.path(), platform::ml::MLComputeUnits::cpuOnly);
  // From here every request would fail with 503, so the second load can succeed only from the
  // cache.
  hub_.setHandler([](const FakeModelHub::Request&) { return FakeModelHub::Reply{503, "offline"}; });
  hub_.clearRequests();

  ProgressLog log;
  const auto models =
      DownloadUtils::loadModels(repo, modelNames({"A.mlmodelc", "B.mlmodelc", "C.mlmodelc"}), dir_.path(),
                                platform::ml::MLComputeUnits::cpuAndNeuralEngine, log.handler());
  // No request at all: a complete cache is used without contacting the hub.
  EXPECT_EQ(hub_.requestCount(), 0);
  ASSERT_EQ(models.size(), 3u);
  // Models loaded from the cache get the compute units of this call, not the cpuOnly of the first
  // load.
  EXPECT_EQ(models.at("B.mlmodelc")->configuration().computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.at("B.mlmodelc")->configuration().allowLowPrecisionAccumulationOnGPU);
  // A cache hit reports downloading(0, 0) at 0.5; then the second half is split evenly over the
  // three models: 0.5, 0.5 + 0.5/3 and 0.5 + 1/3. A final compiling("") report comes at 1.0.
  const std::vector<Progress> expected = {{0.5, Phase::downloading(0, 0)},
                                          {0.5, Phase::compiling("A.mlmodelc")},
                                          {0.5 + 0.5 / 3, Phase::compiling("B.mlmodelc")},
                                          {0.5 + 1.0 / 3, Phase::compiling("C.mlmodelc")},
                                          {1.0, Phase::compiling("")}};
  EXPECT_EQ(log.reports, expected);
}

TEST_F(DownloadUtilsTest, downloadsAMissingRepositoryAndLoadsIt) {
  // A Repo case: the voice-activity repository and its required model.
  const std::string name = std::string(ModelNames::VAD::sileroVadFile);
  // Drops the last nine characters, the length of ".mlmodelc", because addModelToHub takes the
  // bare model name.
  addModelToHub(hub_, "Orvellan/silero-vad-coreml", "", name.substr(0, name.size() - 9));
  hub_.addFile("Orvellan/silero-vad-coreml", "config.json", "{}");
  ProgressLog log;
  const auto models = DownloadUtils::loadModels(Repo::vad, {name}, dir_.path(), platform::ml::MLComputeUnits::all,
                                                std::nullopt, log.handler());
  ASSERT_EQ(models.count(name), 1u);
  EXPECT_TRUE(fs::exists(dir_.path() / "silero-vad/config.json"));
  // The first report is the listing and the last three are the end of the transfer at 0.5, the
  // model's compile at 0.5, and completion at 1.0.
  ASSERT_GE(log.reports.size(), 4u);
  EXPECT_EQ(log.reports.front(), (Progress{0.0, Phase::listing()}));
  const auto& last = log.reports;
  EXPECT_EQ(last[last.size() - 3].phase.kind, Phase::Kind::downloading);
  EXPECT_EQ(last[last.size() - 3].fractionCompleted, 0.5);
  EXPECT_EQ(last[last.size() - 2], (Progress{0.5, Phase::compiling(name)}));
  EXPECT_EQ(last.back(), (Progress{1.0, Phase::compiling("")}));

  // Nothing requested: the cache check still runs, the result is empty.
  ProgressLog none;
  // With no names requested, the cache is still checked and completion is still reported, but no
  // model is loaded.
  EXPECT_TRUE(DownloadUtils::loadModels(Repo::vad, {}, dir_.path(), platform::ml::MLComputeUnits::all, std::nullopt,
                                        none.handler())
                  .empty());
  EXPECT_EQ(none.reports, (std::vector<Progress>{{0.5, Phase::downloading(0, 0)}, {1.0, Phase::compiling("")}}));
}

TEST_F(DownloadUtilsTest, refetchesADamagedCacheOnce) {
  const auto repo = plainRepo({"A.mlmodelc", "B.mlmodelc"});
  addModelToHub(hub_, "Org/plain", "", "A");
  addModelToHub(hub_, "Org/plain", "", "B");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;  // applied to a complete repository folder
    std::string firstError;
  };
  // Each case damages model B in a different way; the first load must fail with the given text
  // before the refetch.
  const Case cases[] = {
      {"model folder without coremldata.bin", [](const fs::path& f) { fs::remove(f / "B.mlmodelc/coremldata.bin"); },
       "Missing coremldata.bin in model: B.mlmodelc"},
      {"model name is a plain file",
       [](const fs::path& f) {
         fs::remove_all(f / "B.mlmodelc");
         std::ofstream(f / "B.mlmodelc") << "x";
       },
       "Model path is not a directory: B.mlmodelc"},
      {"graph that does not load",
       [](const fs::path& f) {
         // Truncates every .onnx file in the folder and writes text that is not a graph into it,
         // so the folder looks complete but B fails to load.
         for (const auto& entry : fs::directory_iterator(f / "B.mlmodelc")) {
           if (entry.path().extension() == ".onnx") std::ofstream(entry.path(), std::ios::trunc) << "not a graph";
         }
       },
       "B.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    // Loading no names fills the cache with the whole repository, giving each case a complete
    // folder to damage.
    DownloadUtils::loadModels(repo, {}, dir.path(), platform::ml::MLComputeUnits::cpuOnly);
    c.damage(dir.path() / "plain");
    hub_.clearRequests();
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    ProgressLog log;
    const auto models = DownloadUtils::loadModels(repo, modelNames({"A.mlmodelc", "B.mlmodelc"}), dir.path(),
                                                  platform::ml::MLComputeUnits::cpuOnly, log.handler());
    EXPECT_EQ(models.size(), 2u);
    const std::string text = capture.text();
    EXPECT_NE(text.find("[WARN] [VoxLattice.DownloadUtils] First load failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.firstError), std::string::npos) << text;
    // After the first load fails, the repository is walked once: root, A and B make three
    // listings.
    EXPECT_EQ(hub_.requestCount("/api/models/Org/plain/tree/main"), 3);  // one walk: root, A, B
    // The second attempt reports its whole sequence again, from the listing.
    const auto listing = std::find(log.reports.begin(), log.reports.end(), Progress{0.0, Phase::listing()});
    ASSERT_NE(listing, log.reports.end());
    EXPECT_EQ(log.reports.front(), (Progress{0.5, Phase::downloading(0, 0)}));
    EXPECT_EQ(log.reports.back(), (Progress{1.0, Phase::compiling("")}));
  }
}

TEST_F(DownloadUtilsTest, keepsTheCacheWhenTheHubFails) {
  const auto repo = plainRepo({"A.mlmodelc", "B.mlmodelc"});
  addModelToHub(hub_, "Org/plain", "", "A");
  addModelToHub(hub_, "Org/plain", "", "B");
  DownloadUtils::loadModels(repo, {}, dir_.path(), platform::ml::MLComputeUnits::cpuOnly);
  // With B's folder gone, the cache is incomplete, so even a load of only A must reach the hub.
  fs::remove_all(dir_.path() / "plain/B.mlmodelc");  // incomplete: B must come from the hub
  hub_.setHandler([](const FakeModelHub::Request&) { return FakeModelHub::Reply{429, ""}; });
  hub_.clearRequests();

  EXPECT_THROW(
      DownloadUtils::loadModels(repo, modelNames({"A.mlmodelc"}), dir_.path(), platform::ml::MLComputeUnits::cpuOnly),
      HuggingFaceDownloadError);
  // One rate-limited listing ends the call: the hub error is not retried, and the cached A stays
  // in place.
  EXPECT_EQ(hub_.requestCount(), 1);  // no second attempt
  EXPECT_TRUE(fs::exists(dir_.path() / "plain/A.mlmodelc/coremldata.bin"));
}

TEST_F(DownloadUtilsTest, failsBothAttemptsForANameTheRepositoryDoesNotKeep) {
  // Without a sub-path only required model folders are fetched.
  const auto repo = plainRepo({"A.mlmodelc"});
  addModelToHub(hub_, "Org/plain", "", "A");
  addModelToHub(hub_, "Org/plain", "", "Extra");
  DownloadUtils::loadModels(repo, {}, dir_.path(), platform::ml::MLComputeUnits::cpuOnly);
  hub_.clearRequests();
  try {
    // Extra.mlmodelc is on the hub but not among the required names, so the walk never fetches it.
    // The cached load fails, the folder is cleared and walked again, and the load fails a second
    // time.
    DownloadUtils::loadModels(repo, modelNames({"Extra.mlmodelc"}), dir_.path(), platform::ml::MLComputeUnits::cpuOnly);
    FAIL() << "no error";
  } catch (const DownloadUtils::ModelFileError& error) {
    EXPECT_EQ(error.kind(), DownloadUtils::ModelFileError::Kind::fileNoSuchFile);
    EXPECT_EQ(std::string(error.what()), "Model file not found: Extra.mlmodelc");
    EXPECT_EQ(error.path(), dir_.path() / "plain/Extra.mlmodelc");
  }
  // The retry's one walk lists the root and A.mlmodelc: two requests, and no third attempt.
  EXPECT_EQ(hub_.requestCount("/api/models/Org/plain/tree/main"), 2);  // deleted and walked again once
}

TEST_F(DownloadUtilsTest, serialisesConcurrentLoadsOfOneRepository) {
  const auto repo = plainRepo({"A.mlmodelc", "B.mlmodelc"});
  addModelToHub(hub_, "Org/plain", "", "A");
  addModelToHub(hub_, "Org/plain", "", "B");
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three threads load the same repository into the same folder at once; each must get both
    // models.
    threads.emplace_back([&] {
      try {
        if (DownloadUtils::loadModels(repo, modelNames({"A.mlmodelc", "B.mlmodelc"}), dir_.path(),
                                      platform::ml::MLComputeUnits::cpuOnly)
                .size() == 2) {
          ++loaded;
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loaded.load(), 3);
  // Three listings in total, root, A and B, mean one thread downloaded while the others waited and
  // then used its cache.
  EXPECT_EQ(hub_.requestCount("/api/models/"), 3);  // one walk: root, A, B
}

TEST_F(DownloadUtilsTest, clearsCaches) {
  const fs::path home = dir_.path() / "home";
  // HOME points into the temporary folder and XDG_DATA_HOME is unset, so both default cache
  // locations fall below the test's own home.
  ScopedEnvironment env({{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
  for (const fs::path& folder :
       {home / ".local/share/VoxLattice/Models/silero-vad", home / ".cache/voxlattice/Models/kokoro",
        dir_.path() / "models/silero-vad", dir_.path() / "models/kokoro"}) {
    fs::create_directories(folder);
    std::ofstream(folder / "f") << "x";
  }
  // Only this repository's folder under the given directory is removed; other repositories there
  // stay.
  DownloadUtils::clearModelCache(Repo::vad, dir_.path() / "models");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/silero-vad"));
  EXPECT_TRUE(fs::exists(dir_.path() / "models/kokoro/f"));
  // A directory that does not exist is not an error.
  DownloadUtils::clearModelCache(Repo::vad, dir_.path() / "nowhere");  // never fails

  // Removes the Models folders in both default home locations, but leaves the custom directory
  // alone.
  DownloadUtils::clearAllModelCaches();
  EXPECT_FALSE(fs::exists(home / ".local/share/VoxLattice/Models"));
  EXPECT_FALSE(fs::exists(home / ".cache/voxlattice/Models"));
  EXPECT_TRUE(fs::exists(dir_.path() / "models/kokoro/f"));
}

}  // namespace
}  // namespace VoxLattice

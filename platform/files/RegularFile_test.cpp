/*
 * Checks readRegularFile and RegularFile against real files in a temporary folder: the byte cap,
 * the refusal of folders, devices, FIFOs, link loops and missing paths with their exact kinds and
 * messages, and reading through procPath after the name is gone.
 */
#include "platform/files/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/TempDir.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using voxl::testing::TempDir;

TEST(RegularFile, readsARegularFileUpToTheCap) {
  TempDir dir;
  const fs::path file = dir.path() / "a.json";
  std::ofstream(file, std::ios::binary) << "0123456789";
  EXPECT_EQ(readRegularFile(file, 10), "0123456789");
  try {
    // The ten-byte size recorded at open already exceeds 9, so this throws before any read.
    readRegularFile(file, 9);
    FAIL() << "a file over the cap was read";
  } catch (const FileReadError& error) {
    EXPECT_EQ(error.kind(), FileReadError::Kind::tooLarge);
    EXPECT_EQ(std::string(error.what()), file.string() + " is larger than 9 bytes");
  }
}

// Each of these would block, never end, or give a misleading error if read as a file.
TEST(RegularFile, refusesEverythingButARegularFileAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path loop = dir.path() / "loop";
  // A link pointing at itself, so open fails with ELOOP.
  fs::create_symlink(loop, loop);
  struct Case {
    fs::path path;
    FileReadError::Kind kind;
    std::string message;
  };
  // /dev/zero would never end and the FIFO would block if read; the folder and the loop get kinds
  // of their own, and the two cannotOpen messages carry strerror text.
  const Case cases[] = {
      {dir.path(), FileReadError::Kind::isFolder, dir.path().string() + " is a folder, not a file"},
      {"/dev/zero", FileReadError::Kind::notRegular, "/dev/zero is not a regular file"},
      {fifo, FileReadError::Kind::notRegular, fifo.string() + " is not a regular file"},
      {loop, FileReadError::Kind::cannotOpen, "cannot open " + loop.string() + ": Too many levels of symbolic links"},
      {dir.path() / "missing", FileReadError::Kind::cannotOpen,
       "cannot open " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      readRegularFile(c.path, 1 << 20);
      ADD_FAILURE() << "read";
    } catch (const FileReadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(RegularFile, procPathNamesTheOpenFile) {
  TempDir dir;
  const fs::path file = dir.path() / "a.wav";
  std::ofstream(file, std::ios::binary) << "abc";
  const RegularFile open = RegularFile::open(file);
  // Unlinking the name leaves the file alive while the descriptor stays open.
  fs::remove(file);  // still readable through the open descriptor
  std::ifstream in(open.procPath(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "abc");
  // size() is the size at open, unchanged by the removal.
  EXPECT_EQ(open.size(), 3u);
}

}  // namespace
}  // namespace platform::files

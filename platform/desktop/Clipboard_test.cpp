#include "platform/desktop/Clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/RequiredService.h"
#include "testing/XvfbServer.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;

// Contents larger than one X request travel in pieces (incremental transfers), both
// when they are saved from an owner and when they are offered again.
SelectionContents largeContents() {
  SelectionContents contents = SelectionContents::text("caf\xC3\xA9");
  std::string image(1'500'000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 % 251);
  contents.targets.push_back({"image/png", "image/png", 8, image.size(), image});
  return contents;
}

const SelectionTarget* find(const SelectionContents& contents, const std::string& target) {
  for (const auto& item : contents.targets) {
    if (item.target == target) return &item;
  }
  return nullptr;
}

// Saves until the contents hold `target`: each save is bounded by the clipboard's own
// budget, which a loaded machine can exhaust while a large target is still on its way.
SelectionContents saveUntilItHolds(Clipboard& clipboard, Selection selection, const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto saved = clipboard.save(selection);
    if (find(saved, target) != nullptr || std::chrono::steady_clock::now() > deadline) return saved;
  }
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { VOXL_SKIP_UNLESS(xvfb_.running(), xvfb_.failure()); }
  voxl::testing::XvfbServer xvfb_;
};

TEST_F(ClipboardTest, savesEveryTargetOfAnOwnerLargeOnesIncluded) {
  auto ownerDisplay = DisplayConnection::open();
  auto readerDisplay = DisplayConnection::open();
  Clipboard owner(*ownerDisplay);
  Clipboard reader(*readerDisplay);
  EXPECT_FALSE(reader.save(Selection::clipboard).owned);
  EXPECT_EQ(reader.readText(Selection::clipboard), std::nullopt);

  const auto before = reader.changeCount(Selection::clipboard);
  ASSERT_TRUE(owner.own(Selection::clipboard, largeContents()));
  EXPECT_TRUE(reader.waitForChange(Selection::clipboard, before, 2s));
  SelectionContents saved;
  std::optional<std::string> text;
  std::thread readerThread([&] {
    saved = reader.save(Selection::clipboard);
    text = reader.readText(Selection::clipboard);
  });
  // Serves until the reader has asked for everything and gone quiet.
  owner.serveUntilTaken(5s, 500ms);
  readerThread.join();

  EXPECT_TRUE(saved.owned);
  EXPECT_EQ(text, "caf\xC3\xA9");
  const auto* image = find(saved, "image/png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bytes, find(largeContents(), "image/png")->bytes);
  ASSERT_NE(find(saved, "UTF8_STRING"), nullptr);
  EXPECT_EQ(find(saved, "STRING"), nullptr);  // not Latin-1, so not offered as STRING
}

TEST_F(ClipboardTest, restoredContentsOutliveTheirOwnerAndAnEmptyOneClears) {
  auto display = DisplayConnection::open();
  Clipboard clipboard(*display);
  ASSERT_TRUE(clipboard.restore(Selection::clipboard, largeContents()));
  const auto saved = saveUntilItHolds(clipboard, Selection::clipboard, "image/png");
  ASSERT_NE(find(saved, "image/png"), nullptr);
  EXPECT_EQ(find(saved, "image/png")->bytes, find(largeContents(), "image/png")->bytes);
  EXPECT_EQ(clipboard.readText(Selection::clipboard), "caf\xC3\xA9");

  // The detached owner leaves when someone else takes the selection; here nobody does.
  ASSERT_TRUE(clipboard.restore(Selection::clipboard, SelectionContents{}));
  EXPECT_FALSE(clipboard.save(Selection::clipboard).owned);
}

TEST_F(ClipboardTest, anOfferNobodyTakesEndsUntakenAtItsBound) {
  auto display = DisplayConnection::open();
  Clipboard clipboard(*display);
  ASSERT_TRUE(clipboard.own(Selection::clipboard, SelectionContents::text("unused")));
  EXPECT_FALSE(clipboard.serveUntilTaken(300ms));
}

}  // namespace
}  // namespace platform::desktop

/*
 * Tests the commit layer against a manual timer queue, where time moves only on advance(). Every
 * update the callback reports is recorded, so each test can check both the returned update and how
 * many updates were sent. The cases cover commits at the last mark, cumulative and restarted
 * partial texts, commits at the end of an utterance and on request, and debounce timing. They also
 * check stale timers on a queue that cannot cancel, a timer outliving its layer, and refused
 * timeouts.
 */
#include "speech/asr-streaming/PunctuationCommitLayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "testing/ManualTimerQueue.h"

namespace VoxLattice {
namespace {

using std::chrono::milliseconds;
using Kind = CommitReason::Kind;

struct Layer {
  // The queue starts 1000 hours after the clock's epoch, so a timestamp equal to now() is not
  // merely a default-built time point.
  voxl::testing::ManualTimerQueue queue{std::chrono::system_clock::time_point{} + std::chrono::hours(1000)};
  std::shared_ptr<PunctuationCommitLayer> layer;
  std::vector<CommitLayerUpdate> updates;

  explicit Layer(bool commitOnTimeout = true, double timeout = 1.0) {
    layer = PunctuationCommitLayer::create(timeout, {".", "?", "!"}, commitOnTimeout, queue);
    // The callback captures this, so updates arrive in the fixture that owns the layer.
    layer->setUpdateCallback([this](const CommitLayerUpdate& update) { updates.push_back(update); });
  }
};

void expectTexts(const CommitLayerUpdate& update, const std::string& committed, const std::string& ghost) {
  EXPECT_EQ(update.committedText, committed);
  EXPECT_EQ(update.ghostText, ghost);
  // totalText must always be the plain concatenation, with no separator added between the two
  // parts.
  EXPECT_EQ(update.totalText, committed + ghost);
}

TEST(PunctuationCommitLayer, commitsUpToTheLastMarkOfEachPartialText) {
  struct Case {
    const char* name;
    const char* text;
    const char* committed;
    const char* ghost;
    const char* mark;  // empty: no reason
  };
  const Case cases[] = {
      {"sentence, space, two words", "It works. Two more", "It works. ", "Two more", "."},
      {"mark at the end gets one space", "Is it?", "Is it? ", "", "?"},
      {"whitespace after the mark kept as it is", "Yes!  \n\tnext", "Yes!  \n\t", "next", "!"},
      {"Unicode line and paragraph breaks are whitespace", "Go.\u2028\u0085on", "Go.\u2028\u0085", "on", "."},
      {"the last of several marks", "One. Two? Three", "One. Two? ", "Three", "?"},
      {"a mark inside a grapheme cluster is no mark", "Odd.\u0301 text", "", "Odd.\u0301 text", ""},
      {"no mark", "just words", "", "just words", ""},
      {"empty text", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l;
    const CommitLayerUpdate update = l.layer->processPartialText(c.text);
    expectTexts(update, c.committed, c.ghost);
    if (*c.mark) EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(c.mark));
    else EXPECT_EQ(update.lastCommitReason, std::nullopt);
    EXPECT_EQ(update.timestamp, l.queue.now());
    ASSERT_EQ(l.updates.size(), 1u);
    EXPECT_EQ(l.updates[0].totalText, update.totalText);
    // A timer runs only after a partial text without a mark.
    EXPECT_EQ(l.queue.timerDelays().size(), *c.mark ? 0u : 1u);
  }
}

TEST(PunctuationCommitLayer, cumulativePartialTextsCommitOnlyTheirNewPart) {
  Layer l;
  // This commits 11 bytes of the running text. The next partial text is checked against that
  // prefix.
  expectTexts(l.layer->processPartialText("First one. And"), "First one. ", "And");
  expectTexts(l.layer->processPartialText("First one. And the second"), "First one. ", "And the second");
  // The first sentence is not committed a second time.
  expectTexts(l.layer->processPartialText("First one. And the second? Then"), "First one. And the second? ", "Then");
  // A ghost committed by request, then the running text goes on from there.
  expectTexts(l.layer->manualCommit(), "First one. And the second? Then", "");
  // After the manual commit, the whole running text counts as committed. The continuation " more.
  // " is appended exactly, with no extra space before it.
  expectTexts(l.layer->processPartialText("First one. And the second? Then more. X"),
              "First one. And the second? Then more. ", "X");
  // A partial text that does not continue the running text: the recogniser started over,
  // so the old ghost is kept before the new text is taken.
  expectTexts(l.layer->processPartialText("New start"), "First one. And the second? Then more. X", "New start");
  // The restart left runningCommitted_ at 0, so this text counts as a new utterance. It is kept
  // apart from "X" by one added space.
  expectTexts(l.layer->processPartialText("New start. Yes"), "First one. And the second? Then more. X New start. ",
              "Yes");
}

TEST(PunctuationCommitLayer, commitsTheGhostOnEndOfUtteranceAndRequest) {
  Layer l;
  l.layer->processPartialText("Well,");
  l.layer->manualCommit();
  l.layer->reset();
  EXPECT_EQ(l.updates.back().lastCommitReason, std::nullopt);
  expectTexts(l.updates.back(), "", "");

  // After a comma one space is added; after whitespace none.
  l.layer->processPartialText("Hello, ");
  expectTexts(l.layer->processEOU(), "Hello, ", "");
  l.layer->reset();
  l.layer->processPartialText("Done. ");  // commits "Done. " with its own space
  l.layer->processPartialText("Done. x");
  expectTexts(l.layer->processEOU(), "Done. x", "");
  l.layer->reset();
  l.layer->processPartialText("a,");
  l.layer->manualCommit();
  // "b" does not continue "a,", so the empty ghost commits nothing. "b" becomes the ghost and is
  // joined at the end of the utterance with one space.
  l.layer->processPartialText("b");  // started over
  const auto update = l.layer->processEOU();
  expectTexts(update, "a, b", "");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

  // Nothing to commit still reports.
  const auto empty = l.layer->processEOU();
  expectTexts(empty, "a, b", "");
  EXPECT_EQ(empty.lastCommitReason, CommitReason::endOfUtterance());
  EXPECT_EQ(l.layer->manualCommit().lastCommitReason, CommitReason::manualCommit());
}

TEST(PunctuationCommitLayer, debounceCommitsTheLatestGhostOnce) {
  Layer l(true, 1.0);
  l.layer->processPartialText("hel");
  // The first timer is due at 1000 ms. The second partial text cancels it at 600 ms and starts one
  // due at 1600 ms.
  l.queue.advance(milliseconds(600));
  l.layer->processPartialText("hello");  // cancels the first timer
  l.queue.advance(milliseconds(600));
  // At 1200 ms only the two partial-text updates exist.
  ASSERT_EQ(l.updates.size(), 2u);
  l.queue.advance(milliseconds(400));
  ASSERT_EQ(l.updates.size(), 3u);
  expectTexts(l.updates.back(), "hello", "");
  EXPECT_EQ(l.updates.back().lastCommitReason, CommitReason::debounceTimeout());
  l.queue.advance(std::chrono::seconds(10));
  EXPECT_EQ(l.updates.size(), 3u);

  // The empty partial text starts a timer that commits nothing.
  l.layer->processPartialText("");
  l.queue.advance(std::chrono::seconds(2));
  // The fourth update is the empty text's own update. Its timer finds no ghost and reports
  // nothing.
  EXPECT_EQ(l.updates.size(), 4u);
}

// A queue whose cancel does nothing, so that superseded timers still run.
class NonCancellingQueue final : public platform::concurrency::TimerQueue {
 public:
  // Forwards every call to the manual queue except cancel, so stale timers still fire and only the
  // generation check stops them.
  explicit NonCancellingQueue(voxl::testing::ManualTimerQueue& inner) : inner_(inner) {}
  std::chrono::system_clock::time_point now() const override { return inner_.now(); }
  void post(std::function<void()> work) override { inner_.post(std::move(work)); }
  void sync(const std::function<void()>& work) override { inner_.sync(work); }
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    return inner_.after(delay, std::move(work));
  }
  void cancel(TimerId) override {}

 private:
  voxl::testing::ManualTimerQueue& inner_;
};

TEST(PunctuationCommitLayer, supersededTimerCommitsNothingEvenWhenItRuns) {
  voxl::testing::ManualTimerQueue manual{std::chrono::system_clock::time_point{}};
  NonCancellingQueue queue(manual);
  auto layer = PunctuationCommitLayer::create(1.0, {"."}, true, queue);
  std::vector<CommitLayerUpdate> updates;
  layer->setUpdateCallback([&](const CommitLayerUpdate& update) { updates.push_back(update); });
  const std::uint64_t start = layer->debounceGeneration();
  layer->processPartialText("a");
  EXPECT_EQ(layer->debounceGeneration(), start + 2);  // the operation's invalidation and the timer's
  manual.advance(milliseconds(500));
  layer->processPartialText("ab");
  // The first timer was due at 1000 ms and fires at 1100 ms, but the generation has moved on.
  manual.advance(milliseconds(600));  // the first timer runs, stale
  EXPECT_EQ(updates.size(), 2u);
  // The second timer was due at 1500 ms and commits the ghost "ab".
  manual.advance(milliseconds(400));  // the second commits
  ASSERT_EQ(updates.size(), 3u);
  expectTexts(updates.back(), "ab", "");
  // Any operation makes a running timer stale.
  layer->processPartialText("ab c");
  layer->processEOU();
  manual.advance(std::chrono::seconds(2));
  // Five updates in all: the three before, then "ab c" and the end-of-utterance commit. The timer
  // from "ab c" fires at 2500 ms, is stale, and adds none.
  EXPECT_EQ(updates.size(), 5u);
}

TEST(PunctuationCommitLayer, quietPeriodNeverCommitsWhenTurnedOff) {
  Layer l(false);
  l.layer->processPartialText("words");
  // The timer is still scheduled, but onTimer returns at once because commitOnTimeout is off.
  l.queue.advance(std::chrono::seconds(5));
  EXPECT_EQ(l.updates.size(), 1u);
  expectTexts(l.layer->manualCommit(), "words", "");
}

TEST(PunctuationCommitLayer, pendingTimerDoesNotKeepTheLayer) {
  voxl::testing::ManualTimerQueue queue{std::chrono::system_clock::time_point{}};
  int calls = 0;
  {
    auto layer = PunctuationCommitLayer::create(0.5, {"."}, true, queue);
    layer->setUpdateCallback([&](const CommitLayerUpdate&) { ++calls; });
    layer->processPartialText("pending");
  }
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(calls, 1);  // only the partial text's own update
}

TEST(PunctuationCommitLayer, refusesUnusableTimeouts) {
  voxl::testing::ManualTimerQueue queue{std::chrono::system_clock::time_point{}};
  for (const double timeout :
       {-0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e10}) {
    SCOPED_TRACE(timeout);
    EXPECT_THROW(PunctuationCommitLayer::create(timeout, {"."}, true, queue), std::invalid_argument);
  }
  EXPECT_NO_THROW(PunctuationCommitLayer::create(0.0, {"."}, true, queue));
  // A zero timeout is allowed, and 9e9 seconds is just below the limit.
  EXPECT_NO_THROW(PunctuationCommitLayer::create(9e9, {"."}, true, queue));
}

}  // namespace
}  // namespace VoxLattice

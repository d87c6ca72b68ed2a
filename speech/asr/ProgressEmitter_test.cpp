/*
 * Tests the session lifecycle: one opening 0.0 per session, clamping, calls with no session open,
 * an error arriving after the values, buffering for a reader on another thread, and destruction
 * ending an open session.
 */
#include "speech/asr/ProgressEmitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

namespace VoxLattice {
namespace {

// Everything the stream holds, read to its end (or up to its error).
std::vector<double> drain(const ProgressStream& stream, std::string* error = nullptr) {
  std::vector<double> values;
  try {
    while (auto v = stream.next()) values.push_back(*v);
  } catch (const std::exception& e) {
    // Values read before the error are still returned.
    if (error) *error = e.what();
  }
  return values;
}

TEST(ProgressEmitter, aSessionOpensWithZeroAndEndsWithOne) {
  ProgressEmitter emitter;
  const ProgressStream first = emitter.ensureSession();
  const ProgressStream again = emitter.ensureSession();
  EXPECT_TRUE(first.isSameStream(again));
  emitter.report(0.25);
  emitter.report(1.7);
  emitter.report(-0.2);
  emitter.report(0.0);
  emitter.report(std::nan(""));
  emitter.finishSession();
  const auto values = drain(first);
  // The opening 0.0, five reported values and the final 1.0 make 7.
  ASSERT_EQ(values.size(), 7u);  // one 0.0 although the session was asked for twice
  EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 5), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 0.0}));
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_EQ(values[6], 1.0);
  EXPECT_TRUE(first.isFinished());

  // The next session is a new stream that starts with 0.0 again.
  const ProgressStream second = emitter.ensureSession();
  EXPECT_FALSE(second.isSameStream(first));
  EXPECT_EQ(second.tryNext(), 0.0);
  EXPECT_FALSE(second.tryNext().has_value());
}

TEST(ProgressEmitter, idleCallsChangeNothing) {
  ProgressEmitter emitter;
  emitter.report(0.5);
  emitter.finishSession();
  // No session is open, so there is no stream for this error to end.
  emitter.failSession(std::make_exception_ptr(std::runtime_error("ignored")));
  const ProgressStream stream = emitter.ensureSession();
  emitter.finishSession();
  EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, aFailedSessionEndsWithItsErrorAfterItsValues) {
  ProgressEmitter emitter;
  const ProgressStream stream = emitter.ensureSession();
  emitter.report(0.5);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("chunk 3 failed")));
  emitter.report(0.9);  // dropped: no session
  std::string error;
  EXPECT_EQ(drain(stream, &error), (std::vector<double>{0.0, 0.5}));
  EXPECT_EQ(error, "chunk 3 failed");
  // The error was cleared on first throw, so the stream now reads as ended.
  EXPECT_FALSE(stream.next().has_value());  // the error is thrown once
}

TEST(ProgressEmitter, unreadValuesAreKeptAndReadersOnOtherThreadsSeeThem) {
  ProgressEmitter emitter;
  const ProgressStream stream = emitter.ensureSession();
  std::vector<double> seen;
  std::thread reader([&] { seen = drain(stream); });
  for (int i = 1; i <= 1000; ++i) emitter.report(i / 1000.0);
  emitter.finishSession();
  reader.join();
  // 1002 is the opening 0.0, 1000 reports and the final 1.0. Index 500 is report 500, which is
  // 0.5.
  ASSERT_EQ(seen.size(), 1002u);
  EXPECT_EQ(seen[500], 0.5);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST(ProgressEmitter, discardingTheEmitterEndsAnOpenSession) {
  std::optional<ProgressStream> stream;
  {
    ProgressEmitter emitter;
    stream = emitter.ensureSession();
    emitter.report(0.3);
  }
  // The destructor ends the session without the final 1.0.
  EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.3}));
}

}  // namespace
}  // namespace VoxLattice

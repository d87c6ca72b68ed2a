/*
 * Runs the same range cases through an in-memory source and a disk-backed source over identical
 * bytes. Any rule that only one of them follows fails here. Destinations are prefilled with a
 * sentinel, so each case checks both the copied prefix and the elements that must stay as they
 * were.
 */
#include "speech/foundation/AudioSampleSource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <numeric>

#include "speech/foundation/ArrayAudioSampleSource.h"
#include "speech/foundation/DiskBackedAudioSampleSource.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// A value no case copies, marking destination elements that must stay unwritten.
constexpr float kUntouched = -7.0f;

TEST(AudioSampleSource, copyRulesAreTheSameForMemoryAndDisk) {
  std::vector<float> samples(100);
  std::iota(samples.begin(), samples.end(), 0.0f);
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "samples.raw";
  // Raw native floats of 4 bytes each, with no header, the same bytes the memory source holds.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  const ArrayAudioSampleSource memory(samples);
  const DiskBackedAudioSampleSource disk(DiskBackedAudioSampleSource::MappedData::load(path), path);

  struct Case {
    std::int64_t offset, count;
    int firstSample;  // value of destination[0] when something is copied
    int copied;
  };
  // {95, 10} copies only 95..99. Offsets of 100 or more, and counts of 0 or less, write nothing.
  const Case cases[] = {
      {0, 10, 0, 10},    {-5, 10, 0, 10},  // a negative offset reads from 0, count not reduced
      {95, 10, 95, 5},   {100, 10, 0, 0},  {250, 10, 0, 0}, {10, 0, 0, 0},
      {10, -1, 0, 0},    {40, 20, 40, 20}, {0, 100, 0, 100},
  };
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&memory),
                                          static_cast<const AudioSampleSource*>(&disk)}) {
    ASSERT_EQ(source->sampleCount(), 100);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count));
      std::vector<float> destination(110, kUntouched);
      source->copySamples(destination.data(), c.offset, c.count);
      for (int i = 0; i < 110; ++i) {
        EXPECT_EQ(destination[i], i < c.copied ? static_cast<float>(c.firstSample + i) : kUntouched) << i;
      }
    }
  }
}

TEST(AudioSampleSource, emptySourcesNeverWrite) {
  voxl::testing::TempDir dir;
  std::ofstream(dir.path() / "empty.raw");
  const ArrayAudioSampleSource memory({});
  const DiskBackedAudioSampleSource disk(DiskBackedAudioSampleSource::MappedData::load(dir.path() / "empty.raw"),
                                         dir.path() / "empty.raw");
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&memory),
                                          static_cast<const AudioSampleSource*>(&disk)}) {
    EXPECT_EQ(source->sampleCount(), 0);
    float destination = kUntouched;
    source->copySamples(&destination, 0, 1);
    EXPECT_EQ(destination, kUntouched);
  }
}

TEST(DiskBackedAudioSampleSource, cleanupDeletesTheFileOnceAndSamplesStayReadable) {
  voxl::testing::TempDir dir;
  const auto path = dir.path() / "s.raw";
  const float values[] = {1.5f, 2.5f, 3.5f};
  // A trailing partial sample is not counted.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values), sizeof values + 0).put('x');
  const DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::load(path), path);
  const DiskBackedAudioSampleSource copy = source;
  EXPECT_EQ(source.sampleCount(), 3);
  // The file is deleted through the original, the copy's cleanup must not fail, and reads through
  // the copy must still return the samples.
  source.cleanup();
  EXPECT_FALSE(std::filesystem::exists(path));
  copy.cleanup();  // silent
  float out[3];
  copy.copySamples(out, 0, 3);
  EXPECT_EQ(out[2], 3.5f);
}

}  // namespace
}  // namespace VoxLattice

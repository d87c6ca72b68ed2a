#pragma once
// A sample source over a temporary file of raw little-endian float32 samples, memory-
// mapped so that the system pages samples in as they are read. Made by
// AudioSourceFactory::makeDiskBackedSource; copies share the mapping and the file.
//
//   auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
//   source.copySamples(chunk.data(), 0, 240000);
//   source.cleanup();   // once, after the last read: deletes the file

#include <cstddef>
#include <filesystem>
#include <memory>

#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  // The bytes of a whole file: mapped read-only where the system can map it, else read.
  class MappedData {
   public:
    // Throws std::system_error when the file cannot be opened or read.
    static std::shared_ptr<const MappedData> load(const std::filesystem::path& path);
    // The same from an open descriptor (which the caller keeps and closes; the mapping
    // outlives it). `path` names the file in errors.
    static std::shared_ptr<const MappedData> load(int fd, const std::filesystem::path& path);
    ~MappedData();
    MappedData(const MappedData&) = delete;
    MappedData& operator=(const MappedData&) = delete;

    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Drops the mapped pages that hold samples [offset, offset + count) from the resident
    // set; their contents stay readable (faulted back in from the file). No-op for a copy.
    void release(std::int64_t offset, std::int64_t count) const;

   private:
    MappedData() = default;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::unique_ptr<std::byte[]> copy_;
  };

  static constexpr std::int64_t floatStride = 4;

  DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData, std::filesystem::path fileURL);

  std::int64_t sampleCount() const override { return sampleCount_; }
  // Copies as every source does, then releases the copied pages (MappedData::release), so
  // reading a long file chunk by chunk keeps only the chunks in flight resident.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // The name the file was made with (a factory's file lost its name at once: see
  // AudioSourceFactory).
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Deletes the file; a failure (or a file already gone) is ignored. The samples stay
  // readable until the last copy of the source goes away.
  void cleanup() const;

 private:
  std::shared_ptr<const MappedData> mappedData_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_ = 0;
};

}  // namespace VoxLattice

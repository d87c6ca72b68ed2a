#include "speech/foundation/DiskBackedAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace VoxLattice {

namespace {

std::system_error systemError(const std::string& what) { return {errno, std::generic_category(), what}; }

}  // namespace

std::shared_ptr<const DiskBackedAudioSampleSource::MappedData> DiskBackedAudioSampleSource::MappedData::load(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw systemError("cannot open " + path.string());
  try {
    auto result = load(fd, path);
    ::close(fd);
    return result;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::shared_ptr<const DiskBackedAudioSampleSource::MappedData> DiskBackedAudioSampleSource::MappedData::load(
    int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw systemError("cannot read the size of " + path.string());
  std::shared_ptr<MappedData> result(new MappedData);
  result->size_ = static_cast<std::size_t>(info.st_size);
  if (result->size_ > 0) {
    void* mapping = ::mmap(nullptr, result->size_, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping != MAP_FAILED) {
      result->data_ = static_cast<const std::byte*>(mapping);
      result->mapped_ = true;
    } else {
      // Some file systems refuse mappings: read the file instead.
      result->copy_ = std::make_unique<std::byte[]>(result->size_);
      std::size_t done = 0;
      while (done < result->size_) {
        const ssize_t n = ::pread(fd, result->copy_.get() + done, result->size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw systemError("cannot read " + path.string());
        done += static_cast<std::size_t>(n);
      }
      result->data_ = result->copy_.get();
    }
  }
  return result;
}

DiskBackedAudioSampleSource::MappedData::~MappedData() {
  if (mapped_) ::munmap(const_cast<std::byte*>(data_), size_);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copyRange(reinterpret_cast<const float*>(mappedData_->data()), sampleCount_, destination, offset, count);
  mappedData_->release(offset, count);
}

void DiskBackedAudioSampleSource::MappedData::release(std::int64_t offset, std::int64_t count) const {
  // The pages just copied leave this process's resident set: a long file read from start
  // to end would otherwise stay resident as a whole. They are clean pages of the file, so
  // a later read faults them back in from the page cache with the same contents.
  const auto size = static_cast<std::int64_t>(size_);
  const std::int64_t samples = size / floatStride;
  if (!mapped_ || count <= 0 || offset < 0 || offset >= samples) return;
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t firstByte = offset * floatStride;
  const std::int64_t endByte = (offset + std::min(count, samples - offset)) * floatStride;
  // Every page the range touches, and a margin on both sides: a fault maps the pages
  // around it too (the kernel's fault-around, 64 KB by default), pages that a later
  // release of a neighbouring range would otherwise never cover.
  const std::int64_t margin = 64 * page;
  const std::int64_t first = std::max<std::int64_t>(firstByte - margin, 0) / page * page;
  const std::int64_t end = std::min((endByte + margin + page - 1) / page * page, (size + page - 1) / page * page);
  if (page <= 0 || end <= first) return;
  ::madvise(const_cast<std::byte*>(data_) + first, static_cast<std::size_t>(end - first), MADV_DONTNEED);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace VoxLattice

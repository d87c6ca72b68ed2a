#include "speech/foundation/DiskBackedAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const auto error = systemError("cannot read the size of " + path.string());
    ::close(fd);
    throw error;
  }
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
        if (n <= 0) {
          const auto error = systemError("cannot read " + path.string());
          ::close(fd);
          throw error;
        }
        done += static_cast<std::size_t>(n);
      }
      result->data_ = result->copy_.get();
    }
  }
  ::close(fd);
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
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace VoxLattice

#pragma once
// Facts about the host: a one-line summary for the log, and the process's resident
// memory. `SystemInfo::logOnce` writes the summary once per process, whoever asks first.
//
//   VoxLattice::SystemInfo::logOnce(logger);  // "Host environment: Linux 6.1.0, arch=x86_64, ..."

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

namespace SystemInfo {

// "Linux <kernel release>, arch=<machine>, chip=<CPU model>, cores=<online>/<configured>,
// mem=<physical memory, binary units>". The chip is "UnknownChip" when the CPU model
// cannot be read.
std::string summary();

// Whether the package runs on 64-bit Arm, or on x86-64.
bool isArm64();
bool isX86_64();

// Resident and peak resident memory of this process in bytes; absent when unreadable.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// Logs "Host environment: " + summary() at info level through `logger`, once per process.
void logOnce(const AppLogger& logger);

// Byte count in binary units as a person reads it: "512 bytes", "1.5 KB", "23.4 GB".
std::string formatBinaryByteCount(std::uint64_t bytes);

}  // namespace SystemInfo

// The once-only step behind SystemInfo::logOnce (the shared reporter); a reporter of its
// own logs once for itself.
class SystemInfoReporter {
 public:
  SystemInfoReporter() = default;
  static SystemInfoReporter& shared();

  // Returns whether this call wrote the host line.
  bool logIfNeeded(const AppLogger& logger);

 private:
  std::mutex mutex_;  // guards didLog_
  bool didLog_ = false;
};

}  // namespace VoxLattice

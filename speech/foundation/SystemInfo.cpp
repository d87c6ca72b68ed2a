/*
 * Describes the Linux host for logging: summary() joins the kernel release and architecture from
 * uname, a CPU name from /proc/cpuinfo, the core counts and physical memory from sysconf. Memory
 * use comes from /proc/self/status. logOnce() routes through a process-wide reporter whose flag,
 * checked under a mutex, lets only the first call log.
 */
#include "speech/foundation/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

namespace VoxLattice {
namespace {

std::string cpuModelName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Each line is tested against the keys in order, and the first line that matches with a
  // non-empty value after its colon wins. An unreadable file ends the loop at once and yields an
  // empty name.
  while (std::getline(cpuinfo, line)) {
    // x86 names the model "model name"; some Arm kernels only give "Hardware"/"Model".
    for (std::string_view key : {"model name", "Hardware", "Model"}) {
      // rfind at position 0 is a prefix test, so "model name" matches only at the start of a line.
      if (line.rfind(key, 0) != 0) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto value = line.substr(colon + 1);
      const auto first = value.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      return value.substr(first);
    }
  }
  return {};
}

// Reads "<key>: <n> kB" from /proc/self/status.
std::optional<std::uint64_t> statusKilobytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requires the colon right after the key, so a longer key that merely starts with the same
    // letters is skipped.
    if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    unsigned long long kb = 0;
    // sscanf skips the spaces before the number; the kB value is scaled to bytes. The first line
    // with the key decides, so an unparsable number gives nullopt without reading further.
    if (std::sscanf(line.c_str() + key.size() + 1, "%llu", &kb) == 1) return kb * 1024ull;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string SystemInfo::formatBinaryByteCount(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Handled before the loop so that unit is at least 0 when it indexes kUnits; 0 gives "0 bytes".
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Capping unit at 5 keeps the index inside the table; for example, 1536 bytes divides once to
  // 1.5 and prints "1.5 KB".
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string SystemInfo::summary() {
  utsname names{};
  std::string release = "unknown";
  std::string machine = "unknown";
  if (uname(&names) == 0) {
    release = names.release;
    machine = names.machine;
  }
  std::string chip = cpuModelName();
  if (chip.empty()) chip = "UnknownChip";
  // sysconf returns -1 on failure, and that value is printed as is.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Falls back to 0 bytes when either sysconf query fails.
  const std::uint64_t memory =
      pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
  return "Linux " + release + ", arch=" + machine + ", chip=" + chip + ", cores=" + std::to_string(online) + "/" +
         std::to_string(configured) + ", mem=" + formatBinaryByteCount(memory);
}

bool SystemInfo::isArm64() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

bool SystemInfo::isX86_64() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;
  return reporter;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    std::lock_guard lock(mutex_);
    if (didLog_) return false;
    // The flag is set under the lock before logging, so concurrent callers see it at once and
    // return false, while the summary and log call run outside the lock.
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
  return true;
}

}  // namespace VoxLattice

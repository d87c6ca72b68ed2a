#include "platform/desktop/ProcessIdentity.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::desktop {
namespace {

std::string readFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool isDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// systemd escapes a unit name's characters as \xNN.
std::string unescapeUnit(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      result += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string currentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

std::vector<std::filesystem::path> applicationFolders() {
  std::vector<std::filesystem::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome != nullptr && *dataHome != '\0') {
    folders.emplace_back(std::filesystem::path(dataHome) / "applications");
  } else if (home != nullptr && *home != '\0') {
    folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    if (!dir.empty()) folders.emplace_back(std::filesystem::path(dir) / "applications");
  }
  return folders;
}

}  // namespace

bool ProcessIdentity::isRunning(std::int32_t processId) {
  if (processId <= 0) return false;
  return kill(processId, 0) == 0 || errno == EPERM;
}

std::optional<ProcessIdentity> ProcessIdentity::of(std::int32_t processId) {
  if (!isRunning(processId)) return std::nullopt;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(processId);
  ProcessIdentity identity;
  identity.processId = processId;
  std::error_code error;
  auto executable = std::filesystem::read_symlink(proc / "exe", error);
  if (!error) {
    std::string name = executable.filename().string();
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
      name.resize(name.size() - deleted.size());
    }
    identity.executable = name;
  } else {
    identity.executable = readFirstLine(proc / "comm");
  }
  std::ifstream cgroup(proc / "cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (auto id = applicationIdFromCgroup(line)) {
      identity.applicationId = id;
      break;
    }
  }
  if (identity.applicationId) identity.displayName = desktopEntryName(*identity.applicationId);
  return identity;
}

std::optional<std::string> ProcessIdentity::applicationIdFromCgroup(const std::string& cgroupLine) {
  // "0::/user.slice/.../app.slice/app-gnome-org.gnome.Terminal-1234.scope": the unit is
  // app[-<launcher>]-<application id>[-<random>].scope, or [@<random>].service.
  const auto slash = cgroupLine.rfind('/');
  std::string unit = slash == std::string::npos ? cgroupLine : cgroupLine.substr(slash + 1);
  std::string suffix;
  for (const char* ending : {".scope", ".service"}) {
    const std::string e(ending);
    if (unit.size() > e.size() && unit.compare(unit.size() - e.size(), e.size(), e) == 0) suffix = e;
  }
  if (suffix.empty() || unit.rfind("app-", 0) != 0) return std::nullopt;
  unit = unit.substr(4, unit.size() - 4 - suffix.size());
  if (const auto at = unit.find('@'); at != std::string::npos) unit.resize(at);
  if (const auto dash = unit.rfind('-'); dash != std::string::npos && isDigits(unit.substr(dash + 1)))
    unit.resize(dash);
  // A launcher is a plain word ("gnome", "kde", "flatpak"); application ids are not.
  if (const auto dash = unit.find('-'); dash != std::string::npos &&
                                        unit.substr(0, dash).find('.') == std::string::npos &&
                                        unit.substr(0, dash).find('\\') == std::string::npos) {
    unit = unit.substr(dash + 1);
  }
  unit = unescapeUnit(unit);
  if (unit.empty()) return std::nullopt;
  return unit;
}

std::optional<std::string> ProcessIdentity::desktopEntryName(const std::string& applicationId) {
  if (applicationId.empty() || applicationId.find('/') != std::string::npos) return std::nullopt;
  for (const auto& folder : applicationFolders()) {
    const auto file = folder / (applicationId + ".desktop");
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) return desktopEntryName(file, currentLocale());
  }
  return std::nullopt;
}

std::optional<std::string> ProcessIdentity::desktopEntryName(const std::filesystem::path& desktopFile,
                                                             const std::string& locale) {
  std::ifstream in(desktopFile);
  if (!in) return std::nullopt;
  // "de_DE.UTF-8@euro" -> keys Name[de_DE@euro], Name[de_DE], Name[de@euro], Name[de].
  std::string language = locale;
  std::string modifier;
  if (const auto at = language.find('@'); at != std::string::npos) {
    modifier = language.substr(at);
    language.resize(at);
  }
  if (const auto dot = language.find('.'); dot != std::string::npos) language.resize(dot);
  std::string shortLanguage = language.substr(0, language.find('_'));
  std::vector<std::string> wanted;
  if (!modifier.empty()) wanted.push_back("Name[" + language + modifier + "]");
  wanted.push_back("Name[" + language + "]");
  if (!modifier.empty()) wanted.push_back("Name[" + shortLanguage + modifier + "]");
  wanted.push_back("Name[" + shortLanguage + "]");
  wanted.push_back("Name");

  std::optional<std::string> best;
  std::size_t bestRank = wanted.size();
  bool inEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (std::size_t rank = 0; rank < bestRank; ++rank) {
      if (key == wanted[rank]) {
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (!value.empty()) {
          best = value;
          bestRank = rank;
        }
        break;
      }
    }
  }
  return best;
}

}  // namespace platform::desktop

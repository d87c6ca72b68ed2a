#include "platform/net/Url.h"

#include <algorithm>
#include <cctype>

namespace platform::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// Checks that `part` holds only unreserved characters, sub-delimiters, valid percent
// escapes and the characters of `extra`.
bool isMadeOf(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "127.a.b.c" with four decimal parts of at most three digits.
bool isIpv4Loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    if (parts == 0 && part != "127") return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // Scheme: a letter, then letters, digits, "+", "-", "."; only when a ":" comes
  // before any "/", "?" or "#".
  const std::size_t colon = rest.find(':');
  const std::size_t firstDelimiter = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme_ = toLower(scheme);
    rest.remove_prefix(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      if (!isMadeOf(userInfo, ":")) return std::nullopt;
      url.userInfo_ = std::string(userInfo);
      authority.remove_prefix(at + 1);
    }

    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty() || !isMadeOf(literal, ":")) return std::nullopt;
      url.host_ = std::string(literal);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      const std::size_t portColon = authority.rfind(':');
      std::string_view host = authority;
      if (portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        hasPort = true;
        portText = authority.substr(portColon + 1);
      }
      if (!isMadeOf(host, "")) return std::nullopt;
      url.host_ = std::string(host);
    }
    if (hasPort && !portText.empty()) {
      if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
      const int port = std::stoi(std::string(portText));
      if (port > 65535) return std::nullopt;
      url.port_ = static_cast<std::uint16_t>(port);
    }
  }

  // Path, then an optional query, then an optional fragment.
  const std::size_t hash = rest.find('#');
  const std::string_view beforeFragment = rest.substr(0, hash);
  const std::size_t question = beforeFragment.find('?');
  if (!isMadeOf(beforeFragment.substr(0, question), ":@/")) return std::nullopt;
  if (question != std::string_view::npos && !isMadeOf(beforeFragment.substr(question + 1), ":@/?")) {
    return std::nullopt;
  }
  if (hash != std::string_view::npos && !isMadeOf(rest.substr(hash + 1), ":@/?")) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

std::uint16_t Url::effectivePort() const {
  if (port_) return *port_;
  if (scheme_ == "https") return 443;
  if (scheme_ == "http") return 80;
  return 0;
}

bool Url::isLoopback() const {
  const std::string host = toLower(host_);
  return host == "localhost" || host == "::1" || isIpv4Loopback(host);
}

bool Url::hasSameOrigin(const Url& other) const {
  return scheme_ == other.scheme_ && toLower(host_) == toLower(other.host_) && effectivePort() == other.effectivePort();
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isAlpha(c) || isDigit(c) || std::string_view("!$&'()*+,-./:;=@_~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string redactUserInfo(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t schemeEnd = text.find("://");
  const std::size_t start = (schemeEnd != std::string_view::npos && schemeEnd < at) ? schemeEnd + 3 : 0;
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace platform::net

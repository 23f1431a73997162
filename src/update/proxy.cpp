#include "update/proxy.h"

#include <cctype>
#include <optional>
#include <vector>

namespace {

struct Address {
  std::string scheme;  // lower case
  std::string host;    // lower case, an IPv6 literal without its brackets
  std::string port;    // as written, or the scheme's own; empty when unknown
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && Lower(text.substr(0, start.size())) == start;
}

// The lists of the Internet Settings separate their entries with ";", and
// users type blanks around them or instead of them.
std::vector<std::string> Entries(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  for (char c : list) {
    if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) entries.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(current);
  return entries;
}

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const long number = std::stol(text);
  return number >= 1 && number <= 65535;
}

// host and port of "host", "host:port", "[v6]" or "[v6]:port"; false for
// anything else. The port stays empty when none is written.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  port.clear();
  if (!rest.empty()) {
    if (rest[0] != ':' || !IsPort(rest.substr(1))) return false;
    port = rest.substr(1);
  }
  return !host.empty();
}

std::optional<Address> ReadAddress(const std::string& url) {
  const auto separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  Address address;
  address.scheme = Lower(url.substr(0, separator));
  const auto start = separator + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!SplitHostPort(Lower(authority), address.host, address.port)) return std::nullopt;
  if (address.port.empty()) {
    if (address.scheme == "http") address.port = "80";
    if (address.scheme == "https") address.port = "443";
  }
  return address;
}

bool IsHostCharacter(char c, bool literal) {
  if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') return true;
  return literal && (c == ':' || c == '%');
}

struct ProxyEntry {
  std::string scheme;    // empty: every scheme
  std::string hostPort;  // "host:port", "[v6]:port"
};

std::optional<ProxyEntry> ReadProxyEntry(std::string text) {
  ProxyEntry entry;
  const auto equals = text.find('=');
  if (equals != std::string::npos) {
    entry.scheme = Lower(text.substr(0, equals));
    if (entry.scheme.empty()) return std::nullopt;
    text.erase(0, equals + 1);
  }
  // WinHTTP takes "http://host:port" as well; any other kind of proxy
  // (SOCKS, a TLS proxy) is one it does not speak, and neither do we.
  if (StartsWithIgnoringCase(text, "http://")) text.erase(0, 7);
  if (text.find("://") != std::string::npos) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Credentials have no place in the setting, and must never reach the log
  // line that names the proxy.
  const auto at = text.rfind('@');
  if (at != std::string::npos) text.erase(0, at + 1);
  std::string host;
  std::string port;
  if (!SplitHostPort(text, host, port)) return std::nullopt;
  const bool literal = host.find(':') != std::string::npos;
  for (char c : host)
    if (!IsHostCharacter(c, literal)) return std::nullopt;
  // libcurl's own default proxy port is 1080; WinHTTP's is 80.
  if (port.empty()) port = "80";
  entry.hostPort = (literal ? "[" + host + "]" : host) + ":" + port;
  return entry;
}

// Whether text matches pattern, whose "*" stands for any run of characters.
bool WildcardMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool BypassEntryMatches(std::string entry, const Address& address) {
  if (Lower(entry) == "<local>") {
    // An intranet name ("fileserver"); an IPv6 literal has no dot either.
    return address.host.find('.') == std::string::npos && address.host.find(':') == std::string::npos;
  }
  entry = Lower(entry);
  const auto separator = entry.find("://");
  if (separator != std::string::npos) {
    if (entry.substr(0, separator) != address.scheme) return false;
    entry.erase(0, separator + 3);
  }
  std::string pattern;
  std::string port;
  if (!SplitHostPort(entry, pattern, port)) return false;
  if (!port.empty() && port != address.port) return false;
  return WildcardMatches(pattern, address.host);
}

}  // namespace

std::string ChooseProxy(const std::string& proxyList, const std::string& bypassList, const std::string& url) {
  const std::optional<Address> address = ReadAddress(url);
  if (!address) return {};
  for (const std::string& entry : Entries(bypassList))
    if (BypassEntryMatches(entry, *address)) return {};
  std::string forEveryScheme;
  for (const std::string& text : Entries(proxyList)) {
    const std::optional<ProxyEntry> entry = ReadProxyEntry(text);
    if (!entry) continue;
    if (entry->scheme == address->scheme) return entry->hostPort;
    if (entry->scheme.empty() && forEveryScheme.empty()) forEveryScheme = entry->hostPort;
  }
  return forEveryScheme;
}

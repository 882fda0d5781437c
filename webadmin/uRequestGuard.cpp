/*
 * Judges a request's head by text alone. IsAddressOrLocalhost accepts a Host that is an IP literal
 * or localhost, with an optional numeric port. IsCrossSitePost compares the host parsed from
 * Origin or Referer with the host of Host or VTOrigURL, ignoring case.
 */
#include "webadmin/uRequestGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "platform/SysUtils.h"

namespace {

// Five digits at most, so "8080" passes and "123456" fails.
bool IsPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAddress(int family, std::string_view text) {
  unsigned char buf[16];
  return inet_pton(family, std::string(text).c_str(), buf) == 1;
}

// The host of an authority ("host:port", "[v6]:port"): a bracketed literal
// keeps its brackets.
std::string_view HostOfAuthority(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    // An unclosed bracket gives an empty host, which IsCrossSitePost counts as another site.
    return close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The host of an absolute URL (an Origin or Referer value); "" for any other
// text, as the opaque origin "null".
std::string_view HostOfUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return HostOfAuthority(authority);
}

}  // namespace

bool IsAddressOrLocalhost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket, only nothing or ":" plus a port may follow, as in "[::1]:8080".
    if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) return false;
    return IsAddress(AF_INET6, host.substr(1, close - 1));
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return SameText(name, "localhost") || IsAddress(AF_INET, name);
}

bool IsCrossSitePost(const web::HttpRequest& req) {
  if (req.method != "POST") return false;
  std::string page = req.header("Origin");
  if (page.empty()) page = req.header("Referer");
  if (page.empty()) return false;
  const std::string forwarded = req.header("VTOrigURL");
  // VTOrigURL's host part is its text before the first blank.
  const std::string target = forwarded.empty() ? req.header("Host") : forwarded.substr(0, forwarded.find(' '));
  const std::string_view pageHost = HostOfUrl(page);
  const std::string_view targetHost = HostOfAuthority(target);
  // Brackets stay on both sides, so "[::1]" matches "[::1]". An empty host on either side counts
  // as another site.
  return pageHost.empty() || targetHost.empty() || !SameText(pageHost, targetHost);
}

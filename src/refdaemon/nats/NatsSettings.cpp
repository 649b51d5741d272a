/*
 * Checks a server URL and a bucket name by their form alone, without any lookup or connection; the
 * first rule broken sets `why` and ends the check.
 */
#include "refdaemon/nats/NatsSettings.h"

#include <algorithm>
#include <string>

namespace ovlen::refdaemon::nats {

bool ValidServerUrl(std::string_view url, std::string* why) {
  std::string_view rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name != "nats" && name != "tls") {
      *why = "the scheme is not nats:// or tls://";
      return false;
    }
    rest.remove_prefix(scheme + 3);
  }
  // Credentials in a URL would show in logs and process lists: options only.
  if (rest.find('@') != std::string_view::npos) {
    *why = "give credentials with the options, not in the URL";
    return false;
  }
  // Without a colon rfind gives npos, so the host is all of `rest` and the port check is skipped.
  const size_t colon = rest.rfind(':');
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || host.find_first_of(" \t,/?#") != std::string_view::npos) {
    *why = "the host is missing or malformed";
    return false;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    // The length and digit tests come first so that std::stol cannot throw or overflow: "99999" is
    // converted and fails the range, "123456" is never converted.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stol(std::string(port)) < 1 || std::stol(std::string(port)) > 65535) {
      *why = "the port is not a number from 1 to 65535";
      return false;
    }
  }
  return true;
}

bool ValidBucketName(std::string_view name, std::string* why) {
  // Plain ASCII ranges, so the answer does not depend on the locale.
  const auto bad = [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  };
  if (name.empty() || name.size() > 200 || std::any_of(name.begin(), name.end(), bad)) {
    *why = "a bucket's name is 1 to 200 letters, digits, '-' or '_'";
    return false;
  }
  return true;
}

}  // namespace ovlen::refdaemon::nats

// What the NATS source is given: the servers, the subject templates, the
// client's security, and the key-value bucket if subjects are its keys;
// with the checks the program makes on a server URL and a bucket's name
// before it builds the settings.
//
// Thread safety: plain data and pure functions.
#ifndef OVLEN_REFDAEMON_NATS_NATSSETTINGS_H_
#define OVLEN_REFDAEMON_NATS_NATSSETTINGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "refdaemon/nats/Subjects.h"

namespace ovlen::refdaemon::nats {

struct NatsSettings {
  std::vector<std::string> urls;  // one server, or the servers of a cluster
  SubjectTemplates templates;
  // Security, as the client offers it; the secrets are never logged.
  std::string user, password;  // both or neither
  std::string token;
  std::string credentialsFile;  // a user JWT and its seed (a .creds file)
  bool tls = false;             // also implied by a tls:// URL
  std::string caFile;           // the trusted authorities (PEM)
  std::string certFile, keyFile;  // this client's certificate chain and key
  std::string kvBucket;  // with a name, subjects are keys of this bucket
};

// Checks a server URL: [nats|tls://]host[:port], no spaces or commas. False
// with the reason otherwise.
bool ValidServerUrl(std::string_view url, std::string* why);

// Checks a key-value bucket's name: letters, digits, '-' and '_'.
bool ValidBucketName(std::string_view name, std::string* why);

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_NATSSETTINGS_H_

// The test CA for the certificate manager's tests: Debian's pebble on
// loopback ports of its own, with pebble-challtestsrv as its DNS server
// answering every name with 127.0.0.1, so that validations connect to the
// test's challenge port. Its TLS certificate comes from the test CA of
// tests/ca, which the CTest fixture certmgr_ca puts into the trust store.
#pragma once

#include <sys/types.h>

#include <string>

#include "certmgr/test_util.h"

namespace certmgr::testing {

struct PebbleOptions {
  int tls_port = 0;          // where tls-alpn-01 validations connect
  int validity_seconds = 0;  // lifetime of issued certificates; 0: pebble's default
  int nonce_reject = 0;      // percentage of good nonces answered with badNonce
};

class Pebble {
 public:
  // Starts both programs and waits until the directory answers; throws
  // with their logs when they do not come up.
  explicit Pebble(const PebbleOptions& opts);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string DirectoryUrl() const { return url_; }
  // Ends pebble (and its DNS server); later requests find no CA.
  void Stop();

 private:
  bool Start(const PebbleOptions& opts);
  std::string Logs() const;

  TempDir dir_;
  pid_t dns_ = -1;
  pid_t pebble_ = -1;
  std::string url_;
};

}  // namespace certmgr::testing

// The operator listener (operator.listen), for the people who run the
// bastion and never for its users: the greeter's metrics for Prometheus at
// /metrics, and a page at / that finds session recordings
// (/api/recordings) and plays them in the browser (/api/cast, asciicast).
// It answers on the bastion host only, unless a password file guards it
// with HTTP Basic.
#pragma once

#include <memory>
#include <string>

#include "ozk/error.h"

namespace boost::asio::ssl {
class context;
}

namespace zelno {

// Starts the listener on a thread of its own, over TLS when `tls` is given.
// A listener outside loopback without operator.password_file, a password
// file that cannot be read, and a failure to listen are returned. Nothing
// is started when operator.listen is empty.
ozk::Err startOperator(std::shared_ptr<boost::asio::ssl::context> tls);

// Whether `listen` ("host:port") names a loopback address.
bool isLoopback(const std::string& listen);

}  // namespace zelno

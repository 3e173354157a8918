// Outgoing HTTP requests over TCP, TLS or a Unix socket, one blocking call
// per exchange. HTTPS trusts only the system store; proxies from the
// environment are never used. Calls may come from any number of threads;
// each thread keeps its own idle connections for the next call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "net/headers.h"

namespace net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given after the fields the transport sets itself (Host,
  // Content-Length); a field set here replaces the transport's own.
  Headers header;
  std::string body;
  // "@name" connects to the abstract Unix socket "name", any other
  // non-empty text to the socket file at that path; the URL's host is then
  // only a name and never resolved.
  std::string unix_socket;
  // With a Unix socket, the peer's credentials (SO_PEERCRED) must show this
  // uid before a byte is sent: an abstract name has no file permissions, so
  // anyone may have bound it first. Such a call always opens a connection of
  // its own and keeps none.
  std::optional<uid_t> server_uid;
  // Limit of the whole exchange, connecting and reading the reply included.
  std::chrono::milliseconds timeout{9000};
  // Longest response body accepted; a longer one fails the call.
  std::size_t max_body = std::size_t{4} << 20;
};

struct ClientResponse {
  int status = 0;
  // Code and reason as in "404 Not Found"; the standard reason when the
  // peer sent none.
  std::string status_line;
  Headers header;
  std::string body;
};

// Sends the request and reads the whole response. Transport failures
// (connect, TLS, a socket served by another user than `server_uid`, time
// limit, oversized body) raise an ozk::Error whose text
// names the method and the URL without its query or user information, so
// it can be logged; a response of any status is a result.
ClientResponse Do(const ClientRequest& req);

}  // namespace net

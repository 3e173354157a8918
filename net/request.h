// One HTTP request as a handler sees it: the request line, the header, the
// body as a stream, and what the route table and the framework attach.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/cookie.h"
#include "net/headers.h"
#include "net/response_writer.h"
#include "net/url.h"

namespace net {

class MultipartReader;
class MultipartForm;

// The process at the other end of a Unix socket (SO_PEERCRED).
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Request {
 public:
  // A request with the method and the request target as sent in the request
  // line: "/path?query", "http://host/path?query", "*", or "host:port" for
  // CONNECT. A malformed target raises ("invalid URL escape "%zz"", ...).
  Request(std::string method, std::string target);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The target as sent in the request line.
  const std::string& RequestURI() const { return target_; }
  // The path with %XX escapes decoded; the route table answers unclean
  // paths with a redirect, so handlers behind it see clean ones.
  const std::string& Path() const { return path_; }
  // The path as sent, escapes kept.
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The query parameters; malformed pairs are left out.
  const Values& Query() const;

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // The Host header, or the host of an absolute request target.
  std::string_view Host() const;

  // The first cookie of the name, or nothing.
  std::optional<net::Cookie> Cookie(std::string_view name) const;
  std::vector<net::Cookie> Cookies() const;

  // "ip:port" of the peer; "@" for a Unix socket.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The peer's address without its port; empty for a Unix socket.
  std::string RemoteHost() const;
  // The peer's process and user, for requests over a Unix socket.
  const std::optional<PeerCred>& Peer() const { return peer_; }
  bool TLS() const { return tls_; }
  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0".
  std::string Proto() const;
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }
  // Body length in bytes; -1 when unknown (chunked).
  std::int64_t ContentLength() const { return content_length_; }
  // The client asked to close the connection after this request.
  bool WantsClose() const { return close_; }

  // The request body; reads block until bytes arrive. Empty without body.
  Reader& Body();

  // The text the route table matched for the wildcard {name}; "" if none.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Reads a URL-encoded body of POST, PUT and PATCH (up to 10 MiB) into
  // PostForm and makes Form: the body's values of each name, then the
  // query's. Failures raise; calling it again does nothing.
  void ParseForm();
  // ParseForm, also for multipart/form-data bodies: parts up to
  // `max_memory` bytes stay in memory, larger files go to temporary files
  // that are removed with the request. Their fields join Form and PostForm.
  void ParseMultipartForm(std::int64_t max_memory);
  // Form and PostForm parse first when needed; failures raise.
  const Values& Form();
  const Values& PostForm();
  // The first value of the name in Form; "" when none or on failure.
  std::string FormValue(std::string_view name);
  // The parsed multipart form, or null before ParseMultipartForm.
  net::MultipartForm* MultipartForm() { return multipart_.get(); }
  // A reader of the multipart/form-data body, part by part, for a handler
  // that streams the parts itself. Raises when the body is not multipart.
  std::unique_ptr<net::MultipartReader> MultipartReader();
  // For a handler that read the body itself: its form values become
  // PostForm, and Form them followed by the query's. ParseForm and
  // ParseMultipartForm then leave the body alone; MultipartForm() is empty.
  void SetForm(Values post_form);

  // A value of type T attached to the request (trace context, language),
  // made on first use and destroyed with the request.
  template <class T>
  T& Ext() {
    static const char key = 0;
    for (auto& [k, v] : ext_)
      if (k == &key) return *static_cast<T*>(v.get());
    auto p = std::make_shared<T>();
    T& ref = *p;
    ext_.emplace_back(&key, std::move(p));
    return ref;
  }

  // Set by the server, or by tests that build a request by hand.
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }
  void SetPeer(std::optional<PeerCred> p) { peer_ = p; }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetProtoMinor(int minor) { proto_minor_ = minor; }
  void SetProtoMajor(int major) { proto_major_ = major; }
  void SetWantsClose(bool c) { close_ = c; }
  // The body and its length (-1 for unknown).
  void SetBody(std::unique_ptr<Reader> body, std::int64_t content_length);
  // A body given as text, for tests.
  void SetBody(std::string body);

 private:
  // The boundary of a multipart/form-data body; raises for other bodies.
  std::string MultipartBoundary() const;

  std::string method_, target_, path_, raw_path_, raw_query_, url_host_;
  Headers header_;
  mutable std::optional<Values> query_;
  std::string remote_addr_;
  std::optional<PeerCred> peer_;
  bool tls_ = false;
  bool close_ = false;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  std::int64_t content_length_ = 0;
  std::unique_ptr<Reader> body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::optional<Values> form_, post_form_;
  std::unique_ptr<net::MultipartForm> multipart_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> ext_;
};

}  // namespace net

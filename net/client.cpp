#include "net/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "net/status.h"
#include "ozk/ozk.h"

namespace net {
namespace {

// Idle connections a thread keeps for reuse.
constexpr long kMaxIdleConnections = 4;

// The system's trusted CAs as a directory of hashed names: OpenSSL reads
// only the issuers a handshake needs, where the bundle file beside them
// would be parsed whole (some 150 certificates) by every new process.
constexpr const char* kTrustDir = "/etc/ssl/certs";

bool HasTrustDir() {
  static const bool has = [] {
    struct stat st {};
    return ::stat(kTrustDir, &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return has;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A field value may not end the line early or smuggle another field in.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The URL as errors may show it: no user information, query or fragment,
// which can carry passwords and tokens.
std::string LogSafeUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto host = scheme + 3;
  const auto path = std::min(url.find('/', host), url.size());
  const auto at = url.substr(host, path - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The calling thread's handle, with default options. Its connection cache
// outlives the call, so the next call to the same peer skips the connect
// and the TLS handshake.
CURL* ThreadHandle() {
  thread_local const Easy handle = [] {
    static std::once_flag once;
    std::call_once(once, [] {
      const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
      ozk::Assert(rc == CURLE_OK, "libcurl: %s", curl_easy_strerror(rc));
    });
    Easy h(curl_easy_init());
    ozk::Assert(h != nullptr, "libcurl: no handle");
    return h;
  }();
  return handle.get();
}

// Puts the handle back to default options when a call ends, so that it
// keeps no pointers into the call's buffers.
class ResetAtEnd {
 public:
  explicit ResetAtEnd(CURL* h) : h_(h) {}
  ResetAtEnd(const ResetAtEnd&) = delete;
  ResetAtEnd& operator=(const ResetAtEnd&) = delete;
  ~ResetAtEnd() { curl_easy_reset(h_); }

 private:
  CURL* h_;
};

template <class T>
void SetOpt(CURL* h, CURLoption opt, T value) {
  const CURLcode rc = curl_easy_setopt(h, opt, value);
  ozk::Assert(rc == CURLE_OK, "libcurl option %d: %s", static_cast<int>(opt), curl_easy_strerror(rc));
}

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  ozk::Assert(next != nullptr, "libcurl: out of memory");
  (void)list.release();
  list.reset(next);
}

// What the callbacks collect during one exchange.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool body_too_large = false;
  std::string reason;
  std::vector<Headers::Field> fields;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (len > t.max_body - t.body.size()) {
    t.body_too_large = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

// libcurl hands over one header line per call, interim responses (100,
// 103) included; each status line starts the field list afresh. Lines
// after the body has begun are trailers and are not kept. libcurl itself
// bounds the size of a response's header.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.empty() || !t.body.empty()) return len;
  if (line.starts_with("HTTP/")) {
    t.fields.clear();
    t.reason.clear();
    // "HTTP/1.1 404 Not Found": the reason follows the code.
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) t.reason = Trim(line.substr(reason + 1));
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t.fields.empty()) {
      const auto more = Trim(line);
      if (!more.empty()) t.fields.back().second.append(" ").append(more);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.fields.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

// The peer a call insists on. The socket is noted when libcurl makes it and
// its peer checked once connected, before the request goes out. (Connecting
// it here instead does not work with libcurl 7.88: after
// CURL_SOCKOPT_ALREADY_CONNECTED it connects again and fails.)
struct PeerCheck {
  uid_t uid = 0;
  std::string_view socket;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string refusal;
};

std::string UserName(uid_t uid) { return uid == 0 ? "root" : "uid " + std::to_string(uid); }

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<PeerCheck*>(user)->fd = fd;
  return CURL_SOCKOPT_OK;
}

int OnConnected(void* user, char*, char*, int, int) {
  auto& c = *static_cast<PeerCheck*>(user);
  try {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (c.fd == CURL_SOCKET_BAD || ::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      c.refusal = ozk::Sprintf("cannot tell who serves %s", c.socket);
      return CURL_PREREQFUNC_ABORT;
    }
    if (peer.uid == c.uid) return CURL_PREREQFUNC_OK;
    c.refusal = ozk::Sprintf("%s is served by uid %d, not %s", c.socket, peer.uid, UserName(c.uid));
  } catch (...) {
    // No exception may cross libcurl; the call fails all the same.
  }
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

ClientResponse Do(const ClientRequest& req) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) ozk::Raise(ozk::Sprintf("invalid method %q for %s", method, LogSafeUrl(req.url)));
  const std::string where = method + " " + LogSafeUrl(req.url);
  const auto fail = [&](std::string_view what) { ozk::Raise(ozk::Sprintf("%s: %s", where, what)); };

  if (req.timeout.count() <= 0) fail("time limit must be positive");
  if (req.unix_socket == "@") fail("empty abstract socket name");
  if (req.server_uid && req.unix_socket.empty()) fail("a server uid needs a Unix socket");

  Slist headers;
  for (const auto& [name, value] : req.header.Fields()) {
    if (!IsToken(name)) fail(ozk::Sprintf("invalid header field name %q", name));
    if (!IsFieldValue(value)) fail(ozk::Sprintf("invalid value of header field %s", name));
    // "Name;" is libcurl's way to send a field with an empty value.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for "100 Continue" before a large body.
  if (!req.header.Has("Expect")) Append(headers, "Expect:");

  CURL* h = ThreadHandle();
  Transfer t;
  t.max_body = req.max_body;
  PeerCheck peer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const ResetAtEnd reset(h);

  SetOpt(h, CURLOPT_URL, req.url.c_str());
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  SetOpt(h, CURLOPT_PROXY, "");
  SetOpt(h, CURLOPT_NOPROXY, "*");
  SetOpt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (HasTrustDir()) {
    SetOpt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    SetOpt(h, CURLOPT_CAPATH, kTrustDir);
  }
  SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  SetOpt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  SetOpt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  SetOpt(h, CURLOPT_ERRORBUFFER, errbuf);
  SetOpt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOpt(h, CURLOPT_WRITEDATA, &t);
  SetOpt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOpt(h, CURLOPT_HEADERDATA, &t);

  if (req.unix_socket.starts_with("@")) {
    SetOpt(h, CURLOPT_ABSTRACT_UNIX_SOCKET, req.unix_socket.c_str() + 1);
  } else if (!req.unix_socket.empty()) {
    SetOpt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  }
  if (req.server_uid) {
    peer.uid = *req.server_uid;
    peer.socket = req.unix_socket;
    SetOpt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    SetOpt(h, CURLOPT_SOCKOPTDATA, &peer);
    SetOpt(h, CURLOPT_PREREQFUNCTION, &OnConnected);
    SetOpt(h, CURLOPT_PREREQDATA, &peer);
    // The check needs the socket libcurl makes for this call: an idle
    // connection of an earlier call, perhaps made without the check, is not
    // taken, and this one is not left for a later call.
    SetOpt(h, CURLOPT_FRESH_CONNECT, 1L);
    SetOpt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  // libcurl picks GET, POST (with a body) or HEAD itself; any other method,
  // or one of those with a body it would not have, is named explicitly.
  const bool head = method == "HEAD";
  const bool has_body = !head && (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
  if (head) SetOpt(h, CURLOPT_NOBODY, 1L);
  if (has_body) {
    SetOpt(h, CURLOPT_POSTFIELDS, req.body.data());
    SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl would otherwise label the body as a form.
    if (!req.header.Has("Content-Type")) Append(headers, "Content-Type:");
  }
  if (method != (head ? "HEAD" : has_body ? "POST" : "GET")) SetOpt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  SetOpt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.server_uid) {
    fail(peer.refusal.empty() ? std::string("peer check failed") : peer.refusal);
  }
  if (t.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    fail(ozk::Sprintf("response body exceeds %d bytes", req.max_body));
  }
  if (rc != CURLE_OK) fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));

  ClientResponse resp;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  const std::string_view reason = t.reason.empty() ? StatusText(resp.status) : std::string_view(t.reason);
  resp.status_line = std::to_string(resp.status);
  if (!reason.empty()) resp.status_line.append(" ").append(reason);
  for (auto& [name, value] : t.fields) resp.header.Add(name, std::move(value));
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace net

/*
 * Splits a request target into host, raw path, decoded path and query, then keeps the request's
 * header, body reader, peer data and attachments for handlers. Query, form and multipart parsing
 * run on demand and cache their results in optionals, so repeated calls parse once. ParseForm
 * fills PostForm and Form, ParseMultipartForm builds on it, and SetForm fills both in advance so
 * that neither touches the body. The body defaults to an empty reader.
 */
#include "net/request.h"

#include <cstring>

#include "net/form.h"
#include "net/url.h"
#include "net/mime.h"
#include "net/multipart.h"
#include "ozk/assert.h"

namespace net {

namespace {

// Stands in when no body was set, so Body() always returns a reader that ends at once.
class EmptyReader final : public Reader {
 public:
  std::size_t Read(std::span<char>) override { return 0; }
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  std::size_t Read(std::span<char> buf) override {
    // pos_ never passes s_.size(), so a drained reader returns 0. Example: 10 bytes read with a
    // 4-byte buffer give 4, 4, 2, then 0.
    const std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// 10 << 20 is 10,485,760 bytes.
constexpr std::int64_t kMaxFormBytes = 10 << 20;

}  // namespace

Request::Request(std::string method, std::string target) : method_(std::move(method)), target_(std::move(target)) {
  std::string_view t = target_;
  ozk::Assert(!t.empty(), "invalid request URI");
  // A CONNECT target not starting with '/' is only "host:port"; path and query stay empty.
  if (method_ == "CONNECT" && t.front() != '/') {
    url_host_ = target_;  // authority form
    return;
  }
  if (t == "*") {
    path_ = raw_path_ = "*";
    return;
  }
  if (StartsWithFold(t, "http://") || StartsWithFold(t, "https://")) {
    t.remove_prefix(t.find("://") + 3);
    const std::size_t end = t.find_first_of("/?");
    url_host_ = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
    if (t.front() == '?') {
      raw_query_ = std::string(t.substr(1));
      t = "/";
    }
  }
  // Every other form must be origin form now, a path starting with '/'.
  ozk::Assert(t.front() == '/', "invalid request URI %q", target_);
  if (const std::size_t q = t.find('?'); q != std::string_view::npos) {
    raw_query_ = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  raw_path_ = std::string(t);
  auto decoded = PathUnescape(raw_path_);
  if (!decoded) {
    const std::size_t pct = raw_path_.find('%');
    std::string_view bad = std::string_view(raw_path_).substr(pct, 3);
    ozk::Raise(ozk::Sprintf("invalid URL escape %q", bad));
  }
  path_ = std::move(*decoded);
}

Request::~Request() = default;

// Parsed once into the mutable cache; errors are dropped, so malformed pairs are simply missing.
const Values& Request::Query() const {
  if (!query_) {
    query_.emplace();
    (void)ParseQuery(raw_query_, *query_);
  }
  return *query_;
}

std::string_view Request::Host() const {
  // The host of an absolute target takes precedence over the Host header.
  if (!url_host_.empty()) return url_host_;
  return header_.Get("Host");
}

std::optional<net::Cookie> Request::Cookie(std::string_view name) const {
  auto all = ReadCookies(header_, name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<net::Cookie> Request::Cookies() const { return ReadCookies(header_); }

std::string Request::RemoteHost() const {
  const std::string_view host = HostPart(remote_addr_);
  return host == remote_addr_ ? std::string() : std::string(host);
}

std::string Request::Proto() const {
  // Major 2 wins whatever the minor; otherwise minor 0 is HTTP/1.0 and any other minor HTTP/1.1.
  if (proto_major_ == 2) return "HTTP/2.0";
  return proto_minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1";
}

Reader& Request::Body() {
  if (!body_) body_ = std::make_unique<EmptyReader>();
  return *body_;
}

void Request::SetBody(std::unique_ptr<Reader> body, std::int64_t content_length) {
  body_ = std::move(body);
  content_length_ = content_length;
}

void Request::SetBody(std::string body) {
  // The length is the string's size, so a text body is never treated as chunked.
  const auto n = static_cast<std::int64_t>(body.size());
  SetBody(std::make_unique<StringReader>(std::move(body)), n);
}

std::string_view Request::PathValue(std::string_view name) const {
  // Linear search; SetPathValue keeps names unique, so the first match is the only one.
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

namespace {

// Form: the body's values of each name first, then the query's.
Values MergeForm(const Values& body, const Values& query) {
  // Example: body a=1 and query a=2 give Form a = ["1", "2"].
  Values form = body;
  for (const auto& [name, values] : query)
    for (const auto& v : values) form.Add(name, v);
  return form;
}

bool HasFormBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

void Request::ParseForm() {
  // post_form_ is set before the body is read, so a failed parse still leaves it set and later
  // calls do nothing.
  if (post_form_) return;
  post_form_.emplace();
  // Form starts as the query alone; only POST, PUT and PATCH add body values.
  form_.emplace(Query());
  if (!HasFormBody(method_)) return;
  std::string_view ct = header_.Get("Content-Type");
  // With no Content-Type the body counts as opaque and is not read as a form.
  if (ct.empty()) ct = "application/octet-stream";
  MediaType mt;
  (void)ParseMediaType(ct, mt);
  if (mt.type != "application/x-www-form-urlencoded") return;
  Values body;
  const ozk::Err err = ReadUrlEncodedForm(Body(), body, kMaxFormBytes);
  *post_form_ = std::move(body);
  *form_ = MergeForm(*post_form_, Query());
  ozk::Assert(err);
}

void Request::ParseMultipartForm(std::int64_t max_memory) {
  // SetForm sets multipart_ too, so a form given by the handler stops this from reading the body.
  if (multipart_) return;
  ParseForm();
  // MultipartBoundary raises for other bodies; ParseForm has already run, so the query and
  // URL-encoded values remain.
  multipart_ = ReadMultipartForm(Body(), MultipartBoundary(), max_memory);
  for (const auto& [name, values] : multipart_->value)
    for (const auto& v : values) post_form_->Add(name, v);
  *form_ = MergeForm(*post_form_, Query());
}

const Values& Request::Form() {
  ParseForm();
  return *form_;
}

const Values& Request::PostForm() {
  ParseForm();
  return *post_form_;
}

std::string Request::FormValue(std::string_view name) {
  try {
    // 32 << 20 bytes may stay in memory; any failure, a non-multipart body included, is swallowed
    // here.
    ParseMultipartForm(32 << 20);
  } catch (const std::exception&) {
    // As with a form that is not multipart: the values parsed so far count.
  }
  if (!form_) return {};
  return form_->Get(name);
}

std::string Request::MultipartBoundary() const {
  MediaType mt;
  const ozk::Err err = ParseMediaType(header_.Get("Content-Type"), mt);
  // multipart/mixed is accepted as well as form-data.
  ozk::Assert(!err && (mt.type == "multipart/form-data" || mt.type == "multipart/mixed"),
              "request Content-Type isn't multipart/form-data");
  const auto b = mt.params.find("boundary");
  ozk::Assert(b != mt.params.end() && !b->second.empty(), "no multipart boundary param in Content-Type");
  return b->second;
}

void Request::SetForm(Values post_form) {
  post_form_ = std::move(post_form);
  form_ = MergeForm(*post_form_, Query());
  // An empty MultipartForm makes ParseMultipartForm return at once and MultipartForm() non-null.
  multipart_ = std::make_unique<net::MultipartForm>();
}

std::unique_ptr<net::MultipartReader> Request::MultipartReader() {
  // The boundary is checked first, so a non-multipart body raises before a reader is built.
  return std::make_unique<net::MultipartReader>(Body(), MultipartBoundary());
}

}  // namespace net

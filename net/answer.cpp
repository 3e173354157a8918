/*
 * Helpers the HTTP answer writers share: a cached Date value, which statuses carry a body, a guess
 * at a body's media type from its first bytes, and AnswerWriter's steps for counting body bytes
 * and committing the head. BeginCommit fixes the status and a valid Content-Length,
 * SniffContentType names the type from held-back bytes, and Count checks body writes against the
 * declared length.
 */
#include "net/answer.h"

#include <charconv>
#include <ctime>

#include "net/headers.h"
#include "ozk/assert.h"

namespace net {

std::string_view HttpDate() {
  // Kept per thread, so no lock is needed, and rebuilt only when the second changes; if strftime
  // fails, len is 0 and the view is empty.
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string_view SniffType(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  const std::string_view t = b.substr(i);
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
                               "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // Tags match in any case and need a following space or '>', so <BR> matches but <BRIEF does
    // not; the comment opener takes any next byte, but some byte must follow every signature.
    if (t.size() > sig.size() && EqualFold(t.substr(0, sig.size()), sig) &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>' || sig == "<!--"))
      return "text/html; charset=utf-8";
  }
  if (t.starts_with("%PDF-")) return "application/pdf";
  if (t.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (t.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (t.starts_with("GIF87a") || t.starts_with("GIF89a")) return "image/gif";
  if (t.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  for (unsigned char c : b.substr(0, 512))
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void AnswerWriter::Count(std::size_t n) {
  written_ += static_cast<std::int64_t>(n);
  // declared_ stays -1 until a valid Content-Length is committed, and until then no count raises.
  if (declared_ >= 0 && written_ > declared_) ozk::Raise("http: wrote more than the declared Content-Length");
}

bool AnswerWriter::BeginCommit() {
  if (status_ == 0) status_ = 200;
  committed_ = true;
  if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
    std::int64_t v = -1;
    const auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole field must parse as a nonnegative number: 12abc, +5, -5 and out-of-range values
    // all drop the field rather than declare a length.
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) declared_ = v;
    else header_.Del("Content-Length");
  }
  const bool body_ok = BodyAllowed(status_);
  // Only the status matters here, so an answer to HEAD keeps its length.
  if (!body_ok) header_.Del("Content-Length");
  return body_ok;
}

void AnswerWriter::SniffContentType(bool body_ok) {
  // Nothing is sniffed for a bodiless status or an empty hold-back, and a type the handler set is
  // kept.
  if (body_ok && !header_.Has("Content-Type") && !pend_.empty())
    header_.Set("Content-Type", std::string(SniffType(pend_)));
}

}  // namespace net

// Small helpers shared by the tests of the HTTP layer: whole bodies, a
// SHA-256 of streamed bytes, and what the process holds (memory, threads).
#pragma once

#include <dirent.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <string_view>

#include "net/response_writer.h"
#include "ozk/format.h"

namespace net::testkit {

inline std::string ReadAll(Reader& r) {
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = r.Read(buf)) > 0;) s.append(buf, n);
  return s;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += ozk::Sprintf("%02x", static_cast<int>(md[i]));
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The resident set of this process in KiB; -1 when unknown.
inline long RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The threads of this process.
inline int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace net::testkit

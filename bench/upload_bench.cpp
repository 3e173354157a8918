// Uploads through the chunk protocol against nginx's WebDAV module and
// against what the disk and MD5 allow.
//
//   upload_bench [CHUNKS [DIR [DAV_URL]]]
//
// Sends a file of CHUNKS chunks of 1,000,000 bytes (default 105, about
// 100 MiB) over loopback to the upload handler, one request after another
// as the page does (multipart with name, cnt, idx and md5), and times it
// until the merged file is in the store. Against it: the same chunks PUT one
// by one below DAV_URL (nginx with dav_methods PUT, when given), and the same
// bytes written to a file in DIR while their MD5 is computed, the least the
// server must do per byte. Prints the best rate of each over two
// alternating rounds; the last line is "ratio R", ours over nginx (over the
// disk without DAV_URL). The client's own digests are computed before the
// clock starts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/server.h"
#include "zupo/handler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1000000;  // what the page sends
constexpr int kPatterns = 8;  // distinct chunk contents, used in turn

std::string Md5(const void* data, std::size_t n) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, sum, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[sum[i] >> 4];
    hex += "0123456789abcdef"[sum[i] & 15];
  }
  return hex;
}

std::string Pattern(int seed) {
  std::string s(kChunk, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * std::uint64_t(seed + 1);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  return s;
}

double Rate(std::size_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Sends the file through the protocol; the time until the merged file is
// in the store, or none on a failure.
std::optional<Clock::duration> Upload(const fs::path& dir, int chunks, const std::vector<std::string>& patterns,
                                      const std::vector<std::string>& digests) {
  const std::size_t total = std::size_t(chunks) * kChunk;
  zupo::Config cfg;
  cfg.Queue = (dir / "store" / "queue").string();
  cfg.Store = (dir / "store").string();
  cfg.Limit = std::int64_t(total) + 1;
  cfg.Chunk = kChunk;
  cfg.Conns = 1;
  cfg.CORS = cfg.Iso = cfg.Check = true;
  auto [handler, err] = zupo::NewHandler(cfg);
  if (err) {
    std::fprintf(stderr, "NewHandler: %s\n", err.what());
    return std::nullopt;
  }
  net::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.handler = [h = handler](net::ResponseWriter& w, net::Request& r) { h->ServeHTTP(w, r); };
  net::Server server(std::move(opts));
  if (ozk::Err e = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", e.what());
    return std::nullopt;
  }
  std::thread serving([&] { (void)server.Serve(); });

  // The bodies are made before the clock starts, like the digests: the
  // client's work is not the server's.
  const std::string boundary = "upload-bench-boundary";
  std::vector<std::string> bodies(std::size_t(chunks), "");
  for (int i = 0; i < chunks; ++i) {
    std::string& body = bodies[std::size_t(i)];
    body.reserve(kChunk + 1024);
    body = "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
    body += patterns[std::size_t(i % kPatterns)];
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"name", "bench.bin"},
                               {"cnt", std::to_string(chunks)},
                               {"idx", std::to_string(i + 1)},
                               {"md5", digests[std::size_t(i % kPatterns)]}})
      body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v;
    body += "\r\n--" + boundary + "--\r\n";
  }
  ::sync();
  const auto start = Clock::now();
  bool ok = true;
  for (int i = 0; i < chunks && ok; ++i) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + server.Addr() + "/upload?t=bench";
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = std::move(bodies[std::size_t(i)]);
    req.timeout = std::chrono::seconds(120);
    const net::ClientResponse resp = net::Do(req);
    const std::string want = i + 1 < chunks ? "\"code\":100" : "\"code\":200";
    if (resp.body.find(want) == std::string::npos) {
      std::fprintf(stderr, "chunk %d: %s", i + 1, resp.body.c_str());
      ok = false;
    }
  }
  const auto took = Clock::now() - start;
  server.Shutdown(std::chrono::seconds(2));
  serving.join();
  const fs::path stored = dir / "store" / "bench" / "bench.bin";
  if (!ok || !fs::exists(stored) || fs::file_size(stored) != total) return std::nullopt;
  fs::remove_all(dir / "store");
  return took;
}

// PUTs the chunks one by one below `url`; the time, or none on a failure.
std::optional<Clock::duration> Dav(const std::string& url, int chunks, const std::vector<std::string>& patterns) {
  std::vector<std::string> bodies;
  for (int i = 0; i < chunks; ++i) bodies.push_back(patterns[std::size_t(i % kPatterns)]);
  const auto start = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    net::ClientRequest req;
    req.method = "PUT";
    req.url = url + "bench.bin.chunk_" + std::to_string(i + 1);
    req.header.Set("Content-Type", "application/octet-stream");
    req.body = std::move(bodies[std::size_t(i)]);
    req.timeout = std::chrono::seconds(120);
    const net::ClientResponse resp = net::Do(req);
    if (resp.status != 201 && resp.status != 204) {
      std::fprintf(stderr, "PUT chunk %d: status %d\n", i + 1, resp.status);
      return std::nullopt;
    }
  }
  return Clock::now() - start;
}

// Writes the same bytes to a file chunk by chunk with their MD5.
std::optional<Clock::duration> Disk(const fs::path& dir, int chunks, const std::vector<std::string>& patterns) {
  const std::string plain = (dir / "plain.bin").string();
  ::sync();
  const auto start = Clock::now();
  const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  bool ok = true;
  for (int i = 0; i < chunks && ok; ++i) {
    const std::string& data = patterns[i % kPatterns];
    EVP_DigestUpdate(md5, data.data(), data.size());
    for (std::size_t off = 0; off < data.size() && ok;) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      ok = n > 0;
      off += ok ? std::size_t(n) : 0;
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md5, sum, &len);
  EVP_MD_CTX_free(md5);
  ::close(fd);
  const auto took = Clock::now() - start;
  fs::remove(plain);
  if (!ok) return std::nullopt;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 105;
  const std::string dav = argc > 3 ? argv[3] : "";
  const char* env = std::getenv("TMPDIR");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(env && *env ? env : "/tmp");
  if (chunks < 1) {
    std::fprintf(stderr, "usage: %s [CHUNKS [DIR [DAV_URL]]]\n", argv[0]);
    return 2;
  }
  std::string tmpl = (base / "upload-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const std::size_t total = std::size_t(chunks) * kChunk;

  std::vector<std::string> patterns, digests;
  for (int i = 0; i < kPatterns; ++i) {
    patterns.push_back(Pattern(i));
    digests.push_back(Md5(patterns.back().data(), kChunk));
  }

  // Alternating rounds, the best of each: the machine is shared.
  std::optional<Clock::duration> upload, disk, nginx;
  const auto best = [](std::optional<Clock::duration>& best, const std::optional<Clock::duration>& d) {
    if (d && (!best || *d < *best)) best = d;
    return d.has_value();
  };
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {
    ok = best(disk, Disk(dir, chunks, patterns)) && best(upload, Upload(dir, chunks, patterns, digests)) &&
         (dav.empty() || best(nginx, Dav(dav, chunks, patterns)));
  }
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "failed\n");
    return 1;
  }
  const auto line = [total](const char* what, Clock::duration d) {
    std::printf("%-36s %8.1f MB/s (%.2f s)\n", what, Rate(total, d), std::chrono::duration<double>(d).count());
  };
  std::printf("file: %d chunks of %zu bytes, best of 2 rounds\n", chunks, kChunk);
  line("upload through the chunk protocol:", *upload);
  if (nginx) line("the same chunks PUT to nginx WebDAV:", *nginx);
  line("disk write + MD5 of the same bytes:", *disk);
  std::printf("ratio to the disk %.2f\n", Rate(total, *upload) / Rate(total, *disk));
  std::printf("ratio %.2f\n", Rate(total, *upload) / Rate(total, nginx ? *nginx : *disk));
  return 0;
}

#include "zelno/operator.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <thread>

#include "net/asio.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "zelno/conf.h"
#include "zelno/metrics.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

std::string decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  out.resize(std::size_t(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t pad = 0; pad < 2 && text.ends_with(std::string(pad + 1, '=')); ++pad) out.pop_back();
  return out;
}

// "USER:PASSWORD" from the request, compared with the file's in time that
// does not depend on where they differ: both are hashed first.
bool authorized(const net::Request& r, const std::string& expected) {
  const std::string_view header = r.Header().Get("Authorization");
  if (!header.starts_with("Basic ")) return false;
  const std::string given = decodeBase64(header.substr(6));
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr);
  EVP_Digest(expected.data(), expected.size(), b, &lb, EVP_sha256(), nullptr);
  return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

std::string readPassword(const std::string& path) {
  std::string text = ReadWhole(path);
  if (const std::size_t nl = text.find_first_of("\r\n"); nl != std::string::npos) text.resize(nl);
  ozk::Assert(text.find(':') != std::string::npos, "operator.password_file %s: expected one line USER:PASSWORD", path);
  return text;
}

}  // namespace

bool isLoopback(const std::string& listen) {
  std::string host(net::HostPart(listen));
  if (host == "localhost") return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  return ::inet_pton(AF_INET6, host.c_str(), addr) == 1 && host.find_first_not_of("0:") != std::string::npos &&
         std::string_view(host).ends_with("::1") && host.find_first_not_of(":1") == std::string::npos;
}

ozk::Err startOperator(std::shared_ptr<boost::asio::ssl::context> tls) {
  return ozk::Catch([&] {
    const OperatorConfig& o = Config().Operator;
    if (o.Listen.empty()) return;
    ozk::Assert(isLoopback(o.Listen) || !o.PasswordFile.empty(),
                "operator.listen %s is not a loopback address: operator.password_file must be set", o.Listen);
    const std::string password = o.PasswordFile.empty() ? std::string() : readPassword(o.PasswordFile);

    auto router = std::make_shared<net::Router>();
    router->Handle("/metrics", [](net::ResponseWriter& w, net::Request&) {
      const std::string text = Metrics().Expose();
      w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(text.size()));
      w.WriteHeader(200);
      w.Write(text);
    });
    net::ServerOptions opts;
    opts.addr = o.Listen;
    opts.tls = std::move(tls);
    opts.handler = withRequestMetrics(
        [router, password](net::ResponseWriter& w, net::Request& r) {
          if (!password.empty() && !authorized(r, password)) {
            w.Header().Set("WWW-Authenticate", "Basic realm=\"zelno operator\", charset=\"UTF-8\"");
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(401);
            w.Write("unauthorized\n");
            return;
          }
          router->ServeHTTP(w, r);
        },
        "operator");
    // Threads of its own: a scrape never waits behind the web service.
    opts.runtime = std::make_shared<net::Runtime>(1, 4);
    auto server = std::make_unique<net::Server>(std::move(opts));
    const ozk::Err err = server->Listen();
    ozk::Assert(err, "operator listener: %v", err);
    std::thread([server = std::move(server)] { ozk::CatchLog([&] { ozk::Assert(server->Serve()); }); }).detach();
  });
}

}  // namespace zelno

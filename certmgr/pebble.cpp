/*
 * Runs pebble-challtestsrv and pebble as child processes on freshly chosen loopback ports, with
 * their output appended to logs in a temporary directory. The constructor first checks through the
 * test CA script that the CA is installed, then calls Start up to three times, calling Stop after
 * each failure. Start brings up the DNS server, waits for its management port, writes pebble's
 * config, starts pebble and polls the directory URL until it answers 200. Stop and the destructor
 * end both children with SIGTERM, then SIGKILL.
 */
#include "certmgr/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/client.h"
#include "tests/support/process.h"

// The parent's environment, passed on to each child after the extra variables.
extern char** environ;

namespace certmgr::testing {
namespace {

using namespace std::chrono_literals;

// The shared test CA and the pebble certificate made by the CTest fixture.
const std::string kFixtureDir = CERTMGR_FIXTURE_DIR;
const std::string kTestCa = TESTCA_PY;
const std::string kCaName = CERTMGR_CA_NAME;

// The child's stdin is /dev/null and its stdout and stderr both append to the log. posix_spawnp
// searches PATH for argv[0]. The strings behind args and env stay alive in argv and env_text until
// the spawn has copied them.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, const std::string& log) {
  std::vector<std::string> env_text(env_extra);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1 so that stderr duplicates the log and not the parent's
  // stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Non-blocking wait: true only on the call that reaps the child, which is why callers clear the
// pid right after.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits up to 100 × 50 ms = 5 s after SIGTERM, then kills and reaps. A pid of -1 makes repeated
// calls no-ops.
void End(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (Exited(pid)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A plain blocking connect to loopback: true once something accepts on the port.
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port free for both TCP and UDP (the DNS server takes both).
int FreeDnsPort() {
  // A candidate from FreePort is kept only if UDP can also bind it on loopback. The probe socket
  // closes at once, so the port can still be taken before the child binds it. After 20 failures
  // this gives up.
  for (int i = 0; i < 20; ++i) {
    const int port = FreePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free DNS port");
}

}  // namespace

Pebble::Pebble(const PebbleOptions& opts) {
  // The CA script's exit status alone decides; a nonzero status means the fixture has not
  // installed the CA.
  const auto trusted = testutil::Run({"/usr/bin/python3", kTestCa, "installed", TEST_CA_DIR, "--name", kCaName});
  if (trusted.status != 0) {
    throw std::runtime_error("the test CA is not trusted: run the tests through ctest (fixture certmgr_ca)");
  }
  // A port taken by someone else between choosing and binding: try anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start(opts)) return;
    // Clears any child left running by the failed attempt before new ports are chosen.
    Stop();
  }
  throw std::runtime_error("pebble did not start:\n" + Logs());
}

Pebble::~Pebble() {
  Stop();
}

// Returns false on any startup failure so the constructor can retry with new ports. The empty
// addresses turn off the server's HTTP, HTTPS and TLS-ALPN challenge responders, leaving DNS and
// management.
bool Pebble::Start(const PebbleOptions& opts) {
  const int dns_port = FreeDnsPort();
  const int mgmt_port = FreePort();
  const int acme_port = FreePort();
  const std::string dns = "127.0.0.1:" + std::to_string(dns_port);
  dns_ = Spawn({"pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                "127.0.0.1:" + std::to_string(mgmt_port), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
               {}, dir_ / "challtestsrv.log");
  // The management port opens after the DNS server.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A child that exits or is still unreachable after 10 s makes the attempt fail.
  while (!CanConnect(mgmt_port)) {
    if (Exited(dns_) || std::chrono::steady_clock::now() > deadline) {
      dns_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }

  {
    // The scope closes and flushes the file before pebble is started and reads it.
    std::ofstream cfg(dir_ / "pebble.json");
    cfg << "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" << acme_port << "\", \"managementListenAddress\": \"\""
        << ", \"certificate\": \"" << kFixtureDir << "/tls/server.crt\", \"privateKey\": \"" << kFixtureDir
        << "/tls/server.key\", \"httpPort\": 0, \"tlsPort\": " << opts.tls_port
        << ", \"ocspResponderURL\": \"\", \"certificateValidityPeriod\": " << opts.validity_seconds << "}}\n";
  }
  // NOSLEEP drops pebble's validation delays, AUTHZREUSE=0 makes every issuance validate anew, and
  // NONCEREJECT sets the badNonce percentage from opts.
  pebble_ = Spawn(
      {"pebble", "-config", dir_ / "pebble.json", "-dnsserver", dns},
      {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0", "PEBBLE_WFE_NONCEREJECT=" + std::to_string(opts.nonce_reject)},
      dir_ / "pebble.log");
  url_ = "https://127.0.0.1:" + std::to_string(acme_port) + "/dir";
  // pebble gets the DNS deadline plus 5 s, at most about 15 s from the start of the attempt.
  while (std::chrono::steady_clock::now() < deadline + 5s) {
    if (Exited(pebble_)) {
      pebble_ = -1;
      return false;
    }
    net::ClientRequest req;
    req.url = url_;
    req.timeout = 2s;
    try {
      // Only a 200 from the directory counts; connection errors and TLS errors are taken as "not
      // up yet".
      if (net::Do(req).status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Pebble::Stop() {
  // pebble is ended before its DNS server.
  End(pebble_);
  End(dns_);
}

std::string Pebble::Logs() const {
  std::ostringstream out;
  for (const char* name : {"pebble.log", "challtestsrv.log"}) {
    std::ifstream in(dir_ / name);
    out << "--- " << name << "\n" << in.rdbuf() << "\n";
  }
  return out.str();
}

}  // namespace certmgr::testing

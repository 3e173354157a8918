/*
 * Loads the YAML configuration into the process-wide record, fills in its defaults and prepares
 * the host for the service. loadConfig works in a fixed order: it settles the path, reads and
 * decodes the file, applies the logging defaults, starts logging, checks the UMS address, applies
 * the remaining defaults and settles the bind address, and only with effective group id 0 goes on
 * to prepareHost. prepareHost resolves the hosts, creates the group and user, then the directories
 * and the upload handler. readSettings stops after the logging defaults. Decoding and setup
 * failures are raised as exceptions that loadConfig turns into an Err, while settleBind ends the
 * process itself.
 */
#include "zelno/conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "zelno/utils.h"
#include "zupo/handler.h"

namespace zelno {
namespace fs = std::filesystem;

// One record per process, built on the first call; loadConfig assigns into it in place, so
// references taken earlier see the loaded values.
config& Config() {
  static config c;
  return c;
}

// A relative path is taken against the configuration file's directory, not the current one: with
// file "/etc/zelno/zelno.yaml", "logs" becomes "/etc/zelno/logs".
std::string config::absPath(const std::string& p) const {
  if (!p.empty() && p[0] == '/') return p;
  return joinPath(fs::path(file).parent_path().string(), p);
}

namespace {

// An operator's directory as the system names it: a root configured as a
// symbolic link (logs on another disk) is resolved once, here, so that what
// lies beneath it can be opened without following any link. Clean, for
// names are compared: weakly_canonical keeps a trailing "/" on a path that
// does not exist yet.
std::string resolved(const std::string& dir) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(dir, ec);
  // When the path cannot be canonicalised, the name as given is cleaned and used instead of
  // failing.
  return cleanPath(ec ? dir : real.string());
}

}  // namespace

// An empty path is made absolute as the current directory, which is a directory, so it also takes
// the fallback below.
std::string settleConfigPath(const std::string& path) {
  fs::path p = path;
  if (p.empty() || !p.is_absolute()) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    ozk::Assert(ec, "abs " + path);
  }
  // A path that cannot be stat'ed or that names a directory is replaced by the original argument
  // joined to the executable's directory, e.g. "zelno.yaml" missing from the current directory
  // becomes "<executable dir>/zelno.yaml".
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // The name as given, relative or not, goes under the executable's directory.
    p = joinPath(fs::path(self()).parent_path().string(), path);
  }
  return p.string();
}

// --- decoding ------------------------------------------------------------

namespace {

// Scalars of every kind report "!!str", so a bad number such as `abc` reads "cannot unmarshal
// !!str `abc` into int".
const char* TagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!str";
  }
}

// Mark().line is zero-based, hence the +1; only scalars are quoted in backticks, so a list given
// for a string reads "!!seq into string (key 'user')".
[[noreturn]] void WrongType(const YAML::Node& n, const std::string& key, const char* want) {
  const std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  ozk::Raise(ozk::Sprintf("yaml: line %d: cannot unmarshal %s%s into %s (key '%s')", n.Mark().line + 1, TagOf(n),
                          shown, want, key));
}

// A key whose value is null (or missing) leaves the field as it is.
bool Present(const YAML::Node& n) { return n && !n.IsNull(); }

// An IPv4 or IPv6 address in the text the server compares peers with.
std::string canonicalAddr(const std::string& addr) {
  // IPv4 is tried before IPv6, and the address is printed back in canonical form, so
  // "2001:DB8:0::1" becomes "2001:db8::1"; a host name raises.
  unsigned char raw[16];
  char text[INET6_ADDRSTRLEN];
  for (const int af : {AF_INET, AF_INET6}) {
    if (::inet_pton(af, addr.c_str(), raw) == 1) return ::inet_ntop(af, raw, text, sizeof text);
  }
  ozk::Raise(ozk::Sprintf("proxy_from: %q is not an IP address", addr));
}

// Any scalar is accepted, a bare number included, and is kept as its text.
void Decode(const YAML::Node& n, const std::string& key, std::string& out) {
  if (!Present(n)) return;
  if (!n.IsScalar()) WrongType(n, key, "string");
  out = n.Scalar();
}

void Decode(const YAML::Node& n, const std::string& key, std::int64_t& out) {
  if (!Present(n)) return;
  std::int64_t v = 0;
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) WrongType(n, key, "int");
  out = v;
}

// Seeding v with the current value keeps a missing key from changing the field; a present value
// outside the 32-bit range is reported as a wrong type.
void Decode(const YAML::Node& n, const std::string& key, int& out) {
  std::int64_t v = out;
  Decode(n, key, v);
  if (v < INT32_MIN || v > INT32_MAX) WrongType(n, key, "int");
  out = int(v);
}

void Decode(const YAML::Node& n, const std::string& key, bool& out) {
  if (!Present(n)) return;
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) WrongType(n, key, "bool");
  out = v;
}

// Values below 0 or above 255 are refused like text that is not a number.
void Decode(const YAML::Node& n, const std::string& key, std::uint8_t& out) {
  if (!Present(n)) return;
  std::int64_t v = 0;
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v) || v < 0 || v > 255)
    WrongType(n, key, "uint8");
  out = std::uint8_t(v);
}

// A missing or null section is returned as it is, for callers to test with Present; only a present
// non-mapping is refused.
const YAML::Node Section(const YAML::Node& n, const std::string& key) {
  if (Present(n) && !n.IsMap()) WrongType(n, key, "a mapping");
  return n;
}

}  // namespace

config decodeConfig(const std::string& yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    // Parse errors carry the parser's zero-based line, reported one-based like the type errors.
    ozk::Raise(ozk::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  // An empty document (nothing, or only comments) is the end of input.
  if (!root || root.IsNull()) ozk::Raise("EOF");
  // A scalar or list at the top level is refused with an empty key.
  if (!root.IsMap()) WrongType(root, "", "config");

  // Keys are looked up one by one, so any key not named here is ignored without error.
  config c;
  Decode(root["user"], "user", c.User);
  Decode(root["group"], "group", c.Group);
  Decode(root["https_domain"], "https_domain", c.HttpsDomain);
  Decode(root["certs_dir"], "certs_dir", c.CertsDir);
  Decode(root["acme_directory"], "acme_directory", c.AcmeDirectory);
  Decode(root["webroot"], "webroot", c.WebRoot);
  Decode(root["ums"], "ums", c.UMS);
  Decode(root["bind"], "bind", c.Bind);
  Decode(root["max_idle"], "max_idle", c.MaxIdle);
  Decode(root["port"], "port", c.Port);
  Decode(root["http_port"], "http_port", c.HttpPort);
  Decode(root["clean_up"], "clean_up", c.CleanUp);
  Decode(root["client_conns"], "client_conns", c.ClientConns);

  // Each entry is decoded as a string and then canonicalised; a null entry leaves addr empty,
  // which canonicalAddr refuses.
  if (const auto balancers = root["proxy_from"]; Present(balancers)) {
    if (!balancers.IsSequence()) WrongType(balancers, "proxy_from", "a list");
    for (std::size_t i = 0; i < balancers.size(); ++i) {
      std::string addr;
      Decode(balancers[i], "proxy_from", addr);
      c.ProxyFrom.push_back(canonicalAddr(addr));
    }
  }
  if (const auto hosts = root["hosts"]; Present(hosts)) {
    if (!hosts.IsSequence()) WrongType(hosts, "hosts", "a list");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // Each entry must be a mapping or null; a null entry still adds a HostEntry with every field
      // empty, and name and desc stay empty until prepareHost fills them.
      const auto h = Section(hosts[i], ozk::Sprintf("hosts[%d]", i));
      HostEntry e;
      if (Present(h)) {
        Decode(h["name"], "hosts.name", e.name);
        Decode(h["addr"], "hosts.addr", e.addr);
        Decode(h["desc"], "hosts.desc", e.desc);
      }
      c.Hosts.push_back(std::move(e));
    }
  }
  // A missing section keeps the record's own defaults, so the operator listener stays on unless
  // listen is set to an empty string.
  if (const auto o = Section(root["operator"], "operator"); Present(o)) {
    Decode(o["listen"], "operator.listen", c.Operator.Listen);
    Decode(o["password_file"], "operator.password_file", c.Operator.PasswordFile);
  }
  if (const auto t = Section(root["ttyd"], "ttyd"); Present(t)) {
    Decode(t["exe_path"], "ttyd.exe_path", c.TTYD.ExePath);
    Decode(t["max_conn"], "ttyd.max_conn", c.TTYD.MaxConn);
    Decode(t["reconnect"], "ttyd.reconnect", c.TTYD.Reconnect);
  }
  if (const auto l = Section(root["logging"], "logging"); Present(l)) {
    Decode(l["path"], "logging.path", c.Logging.Path);
    Decode(l["split"], "logging.split", c.Logging.Split);
    Decode(l["keep"], "logging.keep", c.Logging.Keep);
    Decode(l["debug"], "logging.debug", c.Logging.Debug);
    Decode(l["trace"], "logging.trace", c.Logging.Trace);
  }
  if (const auto u = Section(root["upload"], "upload"); Present(u)) {
    // The upload record exists only when the file has an upload section; keys it leaves out keep
    // zupo::Config's defaults.
    auto up = std::make_shared<zupo::Config>();
    Decode(u["queue"], "upload.queue", up->Queue);
    Decode(u["store"], "upload.store", up->Store);
    Decode(u["limit"], "upload.limit", up->Limit);
    Decode(u["chunk"], "upload.chunk", up->Chunk);
    Decode(u["conns"], "upload.conns", up->Conns);
    Decode(u["cors"], "upload.cors", up->CORS);
    Decode(u["isolated"], "upload.isolated", up->Iso);
    Decode(u["check"], "upload.check", up->Check);
    Decode(u["verify"], "upload.verify", up->Verify);
    c.Upload = std::move(up);
  }
  return c;
}

// --- defaults -------------------------------------------------------------

void applyLoggingDefaults(config& c) {
  // The split size defaults to 10 MiB (10 × 1048576 bytes).
  if (c.Logging.Path.empty()) c.Logging.Path = "/var/log/zelno";
  if (c.Logging.Split == 0) c.Logging.Split = 10485760;
  if (c.Logging.Keep == 0) c.Logging.Keep = 10;
  // The log path is settled before webroot because webroot's default is derived from it: with no
  // keys at all both become "/var/log/zelno" and "/var/log/zelno/files".
  c.Logging.Path = resolved(c.absPath(c.Logging.Path));
  if (c.WebRoot.empty()) c.WebRoot = joinPath(c.Logging.Path, "files");
  c.WebRoot = resolved(c.absPath(c.WebRoot));
}

void applyDefaults(config& c) {
  // Zero or negative picks 600 before the clamp; any other value is held to 60–3600, so 30 becomes
  // 60 and 7200 becomes 3600.
  if (c.MaxIdle <= 0) c.MaxIdle = 600;
  c.MaxIdle = std::clamp<std::int64_t>(c.MaxIdle, 60, 3600);
  // Out-of-range ports are reset to 0 so that the choice at the end of this function picks them
  // again.
  if (c.Port < 0 || c.Port > 65535) c.Port = 0;
  if (c.HttpPort < 0 || c.HttpPort > 65535) c.HttpPort = 0;
  // The default is relative to the configuration file, so "/etc/zelno/zelno.yaml" yields
  // "/etc/bin/ttyd" once cleaned.
  if (c.TTYD.ExePath.empty()) c.TTYD.ExePath = "../bin/ttyd";
  c.TTYD.ExePath = c.absPath(c.TTYD.ExePath);
  if (!c.Operator.PasswordFile.empty()) c.Operator.PasswordFile = c.absPath(c.Operator.PasswordFile);
  if (c.TTYD.MaxConn <= 0) c.TTYD.MaxConn = 16;
  c.TTYD.MaxConn = std::min<std::int64_t>(c.TTYD.MaxConn, 100);
  // Reconnect starts at -1, so only a value left unset or made negative takes 60; an explicit 0 is
  // kept.
  if (c.TTYD.Reconnect < 0) c.TTYD.Reconnect = 60;
  c.TTYD.Reconnect = std::min<std::int64_t>(c.TTYD.Reconnect, 3600);
  // The certificate directory is kept as written and not made absolute.
  if (c.CertsDir.empty()) c.CertsDir = "/var/lib/zelno/certs";
  if (c.AcmeDirectory.empty()) c.AcmeDirectory = kDefaultAcmeDirectory;
  if (c.User.empty()) c.User = "zelno";
  if (c.Group.empty()) c.Group = "zelno";
  // With HTTPS the ports default to 443 and 80; without it the HTTP port follows the main port, so
  // "port: 8080" gives 8080 for both.
  if (c.Port == 0) c.Port = c.IsSecure() ? 443 : 80;
  if (c.HttpPort == 0) c.HttpPort = c.IsSecure() ? 80 : c.Port;
  // The zero test must precede the floor, or an unset value would become 600 instead of 3600; 600
  // or less, -1 included, becomes 600, and 601 is kept.
  if (c.CleanUp == 0) c.CleanUp = 3600;
  if (c.CleanUp <= 600) c.CleanUp = 600;
  if (c.CleanUp > 86400) c.CleanUp = 86400;
  if (c.ClientConns <= 0) c.ClientConns = 1024;
}

// Needs the logging defaults applied first, since the store's default lies under the log path.
void applyUploadDefaults(config& c) {
  if (!c.Upload) c.Upload = std::make_shared<zupo::Config>();
  auto& u = *c.Upload;
  // CORS, isolation and the check are forced on whatever the file says; verify is left as given.
  u.CORS = true;
  u.Iso = true;
  if (u.Store.empty()) u.Store = joinPath(c.Logging.Path, "upload");
  u.Store = resolved(c.absPath(u.Store));
  // The queue's default lies under the resolved store, e.g. "/var/log/zelno/upload/queue"; a
  // relative queue such as "q" is taken against the configuration file's directory instead.
  if (u.Queue.empty()) u.Queue = joinPath(u.Store, "queue");
  u.Queue = resolved(c.absPath(u.Queue));
  if (u.Limit <= 0) u.Limit = 104857600;
  if (u.Chunk <= 0) u.Chunk = 1048576;
  if (u.Conns <= 0) u.Conns = 1;
  u.Check = true;
}

// --- bind address --------------------------------------------------------

std::vector<std::string> getBindableAddrs() {
  ifaddrs* list = nullptr;
  ozk::Sys(::getifaddrs(&list), "route ip+net: netlinkrib");
  // The guard frees the list on every exit, exceptions included.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  std::vector<std::string> addrs;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Loopback has no broadcast flag and so drops out here, along with interfaces that are down.
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_BROADCAST)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // IPv6 addresses count only when IPv4-mapped, and are then printed as the dotted IPv4
      // address held in their last four bytes.
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      ::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      continue;
    }
    addrs.emplace_back(text);
  }
  return addrs;
}

// --- host preparation ----------------------------------------------------

namespace {

// Only checks that the name resolves; the addresses are discarded.
void Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    ozk::Raise(ozk::Sprintf("lookup %s: %s", host, why));
  }
  ::freeaddrinfo(res);
}

// Creates `dir` with missing parents (mode 0755) and hands it to uid:gid
// with `mode`, whatever the umask, without following a symbolic link
// planted in its place.
void MakeOwnedDir(const std::string& dir, uid_t uid, gid_t gid, mode_t mode) {
  fs::path made;
  for (const auto& part : fs::path(dir)) {
    made /= part;
    // Each prefix is created in turn and existing ones are accepted; whether the last one is
    // really a directory is left to the open below.
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) throw ozk::SysError(errno, "mkdir " + made.string());
  }
  // O_NOFOLLOW refuses a symbolic link as the last component, reported as ENOTDIR; working on the
  // descriptor makes the owner and mode land on the directory that was checked.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw ozk::SysError(errno == ELOOP ? ENOTDIR : errno, "chown " + dir);
  // The mode is set only after the owner was changed, and errno is kept before close can overwrite
  // it.
  const int rc = ::fchown(fd, uid, gid) == 0 ? ::fchmod(fd, mode) : -1;
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw ozk::SysError(err, "chown " + dir);
}

}  // namespace

void makeUploadDirs(const config& c) {
  // Needs the upload record and the group id, so it runs after applyUploadDefaults and the group
  // lookup.
  MakeOwnedDir(c.Upload->Store, 0, c.gid, 0750);
  MakeOwnedDir(c.Upload->Queue, 0, c.gid, 0750);
}

std::string escortLogDir(const config& c) { return joinPath(c.Logging.Path, "escorts"); }

void prepareHost(config& c) {
  for (auto& h : c.Hosts) {
    // A host that does not resolve raises and stops the preparation; name and desc fall back to
    // the address.
    Resolve(h.addr);
    if (h.name.empty()) h.name = h.addr;
    if (h.desc.empty()) h.desc = h.addr;
  }

  // The group comes first because the user is created with the group's numeric id.
  runCommand({"groupadd", "-f", c.Group});
  const group* g = ::getgrnam(c.Group.c_str());
  ozk::Assert(g != nullptr, "group: unknown group %s", c.Group);
  c.gid = g->gr_gid;

  runCommand({"useradd", "-r", "-m", "-g", std::to_string(c.gid), "-s", "/usr/sbin/nologin", "-K", "UMASK=077",
              c.User},
             {9});
  const passwd* u = ::getpwnam(c.User.c_str());
  ozk::Assert(u != nullptr, "user: unknown user %s", c.User);
  c.uid = u->pw_uid;

  // The log directory is root's: the service's group may pass to the
  // recordings and the uploads, but neither read nor touch root's log.
  MakeOwnedDir(c.Logging.Path, 0, c.gid, 0750);
  // Recordings and escort logs belong to the service user, beneath a log directory that root
  // keeps.
  MakeOwnedDir(joinPath(c.Logging.Path, "sessions"), c.uid, c.gid, 0750);
  MakeOwnedDir(escortLogDir(c), c.uid, c.gid, 0750);
  MakeOwnedDir(c.WebRoot, c.uid, c.gid, 0755);

  // A store that cannot be made here is reported by the certificate
  // manager, which makes it again and names the failure.
  if (c.IsSecure()) {
    std::error_code ec;
    if (fs::create_directories(c.CertsDir, ec) || fs::is_directory(c.CertsDir, ec)) {
      ::chmod(c.CertsDir.c_str(), 0700);
    }
  }

  // Upload defaults, directories and handler follow in this order, since the handler is built from
  // the finished record.
  applyUploadDefaults(c);
  makeUploadDirs(c);
  c.uh = ozk::Ensure(zupo::NewHandler(*c.Upload));
}

// --- loading -------------------------------------------------------------

std::string ReadWhole(const std::string& file) {
  // Reads until end of file, retrying reads interrupted by a signal; on a read error the
  // descriptor is closed before raising.
  const int fd = ozk::Sys(::open(file.c_str(), O_RDONLY | O_CLOEXEC), "open " + file);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw ozk::SysError(err, "read " + file);
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  return text;
}

void settleBind(config& c) {
  // A bind address set in the file is kept without looking at the interfaces.
  if (!c.Bind.empty()) return;
  std::vector<std::string> addrs;
  if (const auto err = ozk::Catch([&] { addrs = getBindableAddrs(); })) {
    std::fprintf(stderr, "getBindableAddrs: %s\n", std::string(err.Text()).c_str());
    // _Exit ends the process at once with status 1, without running exit handlers.
    std::_Exit(1);
  }
  if (addrs.size() == 1) {
    c.Bind = addrs[0];
    return;
  }
  std::fputs(addrs.empty() ? "bind: no network interface available\n"
                           : "bind: multiple network interfaces available, must specify\n",
             stderr);
  std::_Exit(1);
}

// Leaves the global record untouched and does no logging or host work.
config readSettings(const std::string& path) {
  const std::string file = settleConfigPath(path);
  config c = decodeConfig(ReadWhole(file));
  c.file = file;
  applyLoggingDefaults(c);
  return c;
}

ozk::Err loadConfig(const std::string& path) {
  ozk::SetLogWriter(nullptr);
  return ozk::Catch([&] {
    config& c = Config();
    const std::string file = settleConfigPath(path);
    c = decodeConfig(ReadWhole(file));
    c.file = file;

    applyLoggingDefaults(c);
    ozk::Assert(qel::InitLogging(&c.Logging));
    // The writer is static so that the pointer handed to the log stays valid for the life of the
    // process.
    static qel::Writer writer = qel::NewWriter();
    ozk::SetLogWriter(&writer);

    utils::SetUMS(c.UMS);
    const std::string written = c.UMS;
    // The UMS address is checked with a real request before the remaining defaults, so a bad
    // address stops loading before bind is looked at.
    ozk::Assert(utils::HttpReq(std::nullopt, "GET", utils::UMSApi("login/spec"), {}, nullptr),
                "'%s' is not valid UMS address", written);

    applyDefaults(c);
    settleBind(c);
    // Only the effective group id is tested; otherwise the lambda returns early and loading
    // succeeds without preparing the host.
    if (::getegid() != 0) return;
    prepareHost(c);
  });
}

}  // namespace zelno

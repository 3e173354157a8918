/*
 * Checks the configuration code on in-memory YAML: the decoder's refusals and their messages, the
 * default and range table, the forced upload values, the naming of resolved directories and the
 * UMS address rules. Loaded repeats loadConfig's decoding and default steps without reading a
 * file, starting logging, probing the UMS or touching the host. The interface tests run in a
 * forked child with its own network namespace; exit status 77 means namespaces are unavailable and
 * the test is skipped, and 78 means the setup commands failed.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/support/process.h"
#include "utils/consts.h"
#include "zelno/conf.h"

namespace {

using zelno::config;

// Turns a throw into its text and the lack of one into "<not raised>", so a missing refusal shows
// as a plain mismatch.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<not raised>";
}

// The default file "/etc/zelno/zelno.yaml" makes every relative path resolve under "/etc/zelno".
config Loaded(const std::string& yaml, const std::string& file = "/etc/zelno/zelno.yaml") {
  config c = zelno::decodeConfig(yaml);
  c.file = file;
  zelno::applyLoggingDefaults(c);
  zelno::applyDefaults(c);
  return c;
}

TEST(DecodeConfig, Refusals) {
  struct {
    std::string yaml, want;
  } cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"ums: x\nport: abc\n", "yaml: line 2: cannot unmarshal !!str `abc` into int (key 'port')"},
      {"ums: x\nlogging:\n  debug: maybe\n", "yaml: line 3: cannot unmarshal !!str `maybe` into bool (key 'logging.debug')"},
      {"hosts: web1\n", "yaml: line 1: cannot unmarshal !!str `web1` into a list (key 'hosts')"},
      {"user: [a, b]\n", "yaml: line 1: cannot unmarshal !!seq into string (key 'user')"},
  };
  // Both an empty document and one with only a comment give "EOF"; every other message names the
  // one-based line and the key.
  for (const auto& c : cases) EXPECT_EQ(RaisedText([&] { zelno::decodeConfig(c.yaml); }), c.want) << c.yaml;
  // An unclosed flow list is a parser error, so only its prefix is checked.
  EXPECT_NE(RaisedText([] { zelno::decodeConfig("ums: [\n"); }).find("yaml: line"), std::string::npos);
}

TEST(DecodeConfig, KnownKeysAndUnknownOnes) {
  const config c = zelno::decodeConfig(R"(
ums: https://ums.example/
whatever: ignored
hosts:
  - {name: web1, addr: 10.0.0.5, desc: web server}
  - addr: db.example
ttyd: {exe_path: /usr/bin/ttyd, max_conn: 4}
logging: {path: logs, split: 1000, keep: 3, debug: true, trace: 2}
upload: {store: up, limit: 5, verify: true}
)");
  EXPECT_EQ(c.UMS, "https://ums.example/");
  ASSERT_EQ(c.Hosts.size(), 2u);
  EXPECT_EQ(c.Hosts[0].desc, "web server");
  EXPECT_EQ(c.Hosts[1].addr, "db.example");
  // Decoding fills no defaults, so a host given only an address keeps an empty name here.
  EXPECT_EQ(c.Hosts[1].name, "");
  EXPECT_EQ(c.TTYD.MaxConn, 4);
  EXPECT_EQ(c.Logging.Split, 1000);
  EXPECT_TRUE(c.Logging.Debug);
  EXPECT_EQ(c.Logging.Trace, 2);
  ASSERT_TRUE(c.Upload);
  EXPECT_EQ(c.Upload->Limit, 5);
  EXPECT_TRUE(c.Upload->Verify);
  EXPECT_FALSE(zelno::decodeConfig("ums: x\n").Upload) << "no upload record unless the file has one";
}

TEST(ApplyDefaults, Table) {
  const config base = Loaded("ums: https://u\n");
  EXPECT_EQ(base.Logging.Path, "/var/log/zelno");
  EXPECT_EQ(base.Logging.Split, 10485760);
  EXPECT_EQ(base.Logging.Keep, 10);
  EXPECT_EQ(base.WebRoot, "/var/log/zelno/files");
  EXPECT_EQ(base.Port, 80);
  EXPECT_EQ(base.HttpPort, 80);
  EXPECT_EQ(base.MaxIdle, 600);
  EXPECT_EQ(base.CleanUp, 3600);
  // "../bin/ttyd" joined to "/etc/zelno" and cleaned gives "/etc/bin/ttyd".
  EXPECT_EQ(base.TTYD.ExePath, "/etc/bin/ttyd");
  EXPECT_EQ(base.TTYD.MaxConn, 16);
  EXPECT_EQ(base.CertsDir, "/var/lib/zelno/certs");
  EXPECT_EQ(base.AcmeDirectory, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(Loaded("acme_directory: https://ca.corp.example/acme/directory\n").AcmeDirectory,
            "https://ca.corp.example/acme/directory");
  EXPECT_EQ(base.User, "zelno");
  EXPECT_EQ(base.Group, "zelno");

  struct {
    std::string yaml;
    std::function<std::int64_t(const config&)> field;
    std::int64_t want;
  } cases[] = {
      {"max_idle: 30", [](auto& c) { return c.MaxIdle; }, 60},
      {"max_idle: 7200", [](auto& c) { return c.MaxIdle; }, 3600},
      {"max_idle: -5", [](auto& c) { return c.MaxIdle; }, 600},
      {"clean_up: 600", [](auto& c) { return c.CleanUp; }, 600},
      {"clean_up: 100000", [](auto& c) { return c.CleanUp; }, 86400},
      {"clean_up: -1", [](auto& c) { return c.CleanUp; }, 600},
      {"clean_up: 601", [](auto& c) { return c.CleanUp; }, 601},
      {"client_conns: 0", [](auto& c) { return c.ClientConns; }, 1024},
      {"client_conns: 8", [](auto& c) { return c.ClientConns; }, 8},
      {"port: 70000", [](auto& c) { return c.Port; }, 80},
      {"port: 8080", [](auto& c) { return c.HttpPort; }, 8080},
      {"port: 8080\nhttp_port: -1", [](auto& c) { return c.HttpPort; }, 8080},
      {"https_domain: a.example", [](auto& c) { return c.Port; }, 443},
      {"https_domain: a.example", [](auto& c) { return c.HttpPort; }, 80},
      {"https_domain: a.example\nport: 8443\nhttp_port: 8080", [](auto& c) { return c.HttpPort; }, 8080},
      {"ttyd: {max_conn: 500}", [](auto& c) { return c.TTYD.MaxConn; }, 100},
      {"ttyd: {max_conn: -3}", [](auto& c) { return c.TTYD.MaxConn; }, 16},
      {"ttyd: {max_conn: 4}", [](auto& c) { return c.TTYD.Reconnect; }, 60},
      {"ttyd: {reconnect: 0}", [](auto& c) { return c.TTYD.Reconnect; }, 0},
      {"ttyd: {reconnect: 90000}", [](auto& c) { return c.TTYD.Reconnect; }, 3600},
  };
  // Each case is appended after a UMS line, e.g. "port: 8080\nhttp_port: -1": -1 is out of range,
  // becomes 0 and then follows the port, 8080.
  for (const auto& c : cases) EXPECT_EQ(c.field(Loaded("ums: https://u\n" + c.yaml + "\n")), c.want) << c.yaml;

  // Balancers are compared as the server prints peers; the operator
  // listener is on unless turned off.
  const config lb = Loaded("ums: https://u\nproxy_from: [10.0.0.5, '2001:DB8:0::1']\noperator: {password_file: pw}\n");
  EXPECT_EQ(lb.ProxyFrom, (std::vector<std::string>{"10.0.0.5", "2001:db8::1"}));
  EXPECT_EQ(lb.Operator.Listen, "127.0.0.1:9464");
  EXPECT_EQ(lb.Operator.PasswordFile, "/etc/zelno/pw");
  EXPECT_EQ(Loaded("ums: https://u\noperator: {listen: ''}\n").Operator.Listen, "");
  // A host name is not an IP address, so canonicalAddr raises during decoding.
  EXPECT_THROW(Loaded("ums: https://u\nproxy_from: [lb.example]\n"), std::exception);

  // No UMS key is needed here, since decoding and defaults never check it.
  const config rel = Loaded("logging: {path: logs}\nwebroot: www\nttyd: {exe_path: /opt/ttyd}\ncerts_dir: certs\n");
  EXPECT_EQ(rel.Logging.Path, "/etc/zelno/logs");
  EXPECT_EQ(rel.WebRoot, "/etc/zelno/www");
  EXPECT_EQ(rel.TTYD.ExePath, "/opt/ttyd");
  EXPECT_EQ(rel.CertsDir, "certs") << "certs_dir is used as given";
}

TEST(ApplyUploadDefaults, ForcedAndDefaultValues) {
  // Every false flag is overridden except verify, which is not forced.
  config c = Loaded("upload: {cors: false, isolated: false, check: false, verify: true, queue: q}\n");
  zelno::applyUploadDefaults(c);
  EXPECT_TRUE(c.Upload->CORS);
  EXPECT_TRUE(c.Upload->Iso);
  EXPECT_TRUE(c.Upload->Check);
  EXPECT_TRUE(c.Upload->Verify);
  // The store defaults under the log path, while the relative queue "q" resolves under the
  // configuration file's directory.
  EXPECT_EQ(c.Upload->Store, "/var/log/zelno/upload");
  EXPECT_EQ(c.Upload->Queue, "/etc/zelno/q");
  EXPECT_EQ(c.Upload->Limit, 104857600);
  EXPECT_EQ(c.Upload->Chunk, 1048576);
  EXPECT_EQ(c.Upload->Conns, 1);

  config none = Loaded("ums: x\n");
  zelno::applyUploadDefaults(none);
  EXPECT_EQ(none.Upload->Queue, "/var/log/zelno/upload/queue");
}

// Directories are named without a trailing "/", whether they exist yet or
// not: the janitors tell the queue in the store by its name.
TEST(ApplyUploadDefaults, DirectoriesWrittenWithATrailingSlash) {
  // A real directory is made so that paths which exist and paths which do not are both resolved.
  char tmpl[] = "/tmp/zelno-conf-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  // Trailing, doubled and "." components must all vanish, whether the directory exists (tmp) or
  // not (tmp/new/upload).
  for (const std::string& store : {tmp + "/", tmp + "//", tmp + "/new/upload/", tmp + "/new/./upload//"}) {
    config c = Loaded("upload: {store: '" + store + "'}\nlogging: {path: '" + store + "'}\n");
    zelno::applyUploadDefaults(c);
    const std::string want = store.starts_with(tmp + "/new") ? tmp + "/new/upload" : tmp;
    EXPECT_EQ(c.Upload->Store, want) << store;
    EXPECT_EQ(c.Upload->Queue, want + "/queue") << store;
    EXPECT_EQ(c.Logging.Path, want) << store;
    EXPECT_EQ(c.WebRoot, want + "/files") << store;
  }
  ::rmdir(tmpl);
}

TEST(SetUMS, AddressRules) {
  // The scheme is checked without regard to case, and an empty address is refused like a plain
  // HTTP one.
  EXPECT_EQ(RaisedText([] { utils::SetUMS("http://ums.example"); }), "'ums' must be a HTTPS url");
  EXPECT_EQ(RaisedText([] { utils::SetUMS(""); }), "'ums' must be a HTTPS url");
  utils::SetUMS("HTTPS://Ums.Example//");
  // One trailing slash is trimmed before "/api/um/" is appended, so two trailing slashes leave
  // one.
  EXPECT_EQ(utils::UMSApi("login/spec"), "HTTPS://Ums.Example//api/um/login/spec") << "one slash dropped";
  utils::SetUMS("https://ums.example");
  EXPECT_EQ(utils::UMSApi("logout"), "https://ums.example/api/um/logout");
}

// Runs `body` in a child with a network namespace of its own, so interfaces
// can be added freely and vanish with the child.
testutil::Outcome InFreshNetns(const std::string& setup, const std::function<void()>& body) {
  return testutil::Fork([&] {
    // unshare needs privileges; 77 tells the caller to skip instead of failing.
    if (::unshare(CLONE_NEWNET) != 0) std::_Exit(77);
    if (!setup.empty() && std::system(setup.c_str()) != 0) std::_Exit(78);
    body();
  });
}

TEST(GetBindableAddrs, OnlyUpBroadcastIPv4) {
  // Loopback lacks the broadcast flag, d3 is never brought up, and fd00::1 is IPv6 but not
  // IPv4-mapped, so only the two IPv4 addresses on d1 and d2 remain.
  const auto o = InFreshNetns(
      "ip link set lo up && ip link add d1 type veth peer name d2 && ip link add d3 type veth peer name d4"
      " && ip addr add 10.77.0.1/24 dev d1 && ip addr add 10.78.0.1/24 dev d2 && ip addr add 10.79.0.1/24 dev d3"
      " && ip -6 addr add fd00::1/64 dev d1 && ip link set d1 up && ip link set d2 up",
      [] {
        auto addrs = zelno::getBindableAddrs();
        // Sorted because the kernel's interface order is not part of the contract.
        std::sort(addrs.begin(), addrs.end());
        std::printf("%zu", addrs.size());
        for (const auto& a : addrs) std::printf(" %s", a.c_str());
        // Flushed so that the output is written before the child ends.
        std::fflush(stdout);
      });
  if (o.status == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "2 10.77.0.1 10.78.0.1") << "loopback and the interface that is down drop out";
}

TEST(SettleBind, EndsTheProcessUnlessExactlyOneAddress) {
  struct {
    std::string setup, err;
  } cases[] = {
      {"ip link set lo up", "bind: no network interface available\n"},
      {"ip link add d1 type veth peer name d2 && ip addr add 10.77.0.1/24 dev d1"
       " && ip addr add 10.78.0.1/24 dev d2 && ip link set d1 up && ip link set d2 up",
       "bind: multiple network interfaces available, must specify\n"},
  };
  for (const auto& c : cases) {
    const auto o = InFreshNetns(c.setup, [] {
      config cfg;
      zelno::settleBind(cfg);
      std::printf("%s", cfg.Bind.c_str());
    });
    if (o.status == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
  const auto one = InFreshNetns("ip link add d1 type veth peer name d2 && ip addr add 10.77.0.1/24 dev d1 && ip link set d1 up", [] {
    config cfg;
    zelno::settleBind(cfg);
    std::printf("%s", cfg.Bind.c_str());
    std::fflush(stdout);
  });
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "10.77.0.1");
}

}  // namespace

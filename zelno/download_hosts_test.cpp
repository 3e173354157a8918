// The download service as target hosts meet it: real curl and wget inside
// the hosts' network namespaces, authorised by their real addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/server.h"
#include "ozk/ozk.h"
#include "tests/support/process.h"
#include "zelno/api_download.h"
#include "zelno/conf.h"
#include "zelno/filemgr.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Binary mode, so downloaded files compare byte for byte with the payload.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Host {
  // addr is the address Config().Hosts lists for the host, hostAddr is where the service listens,
  // and netns names the namespace On enters.
  std::string name, addr, hostAddr, netns;
};

// Runs a shell command inside a target host.
testutil::Outcome On(const Host& h, const std::string& command) {
  // ip netns exec puts the shell in the host's network namespace, so requests leave from that
  // host's address. Each command gets 60 s.
  return testutil::Run({"/usr/sbin/ip", "netns", "exec", h.netns, "sh", "-c", command}, {}, 60s);
}

TEST(DownloadFromTargetHosts, CurlAndWgetFetchWhatTheListingShows) {
  const json hosts = json::parse(ReadFile(fs::path(ZELNO_HOSTS_DIR) / "hosts.json"));
  std::vector<Host> hs;
  for (const auto& h : hosts["hosts"]) hs.push_back({h["name"], h["addr"], h["host_addr"], h["netns"]});
  // Two hosts are needed: web1 owns the drawer and web2 must be refused.
  ASSERT_GE(hs.size(), 2u);
  const Host& web1 = hs[0];
  const Host& web2 = hs[1];

  // The pid in the name keeps concurrent runs apart. A leftover tree with the same name is removed
  // first.
  const fs::path root = fs::temp_directory_path() / ("zelno-download-hosts-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "store/queue");
  fs::create_directories(root / "log/sessions");
  fs::create_directories(root / "fetched");

  auto& c = zelno::Config();
  c.Bind = web1.hostAddr;
  // Each request is matched to a host name by its source address through this list.
  c.Hosts = {{web1.name, web1.addr, ""}, {web2.name, web2.addr, ""}};
  c.Logging.Path = (root / "log").string();
  c.Upload = std::make_shared<zupo::Config>();
  c.Upload->Store = (root / "store").string();

  net::Router router;
  zelno::registerDownloadAPIs(router);
  net::ServerOptions opts;
  // Port 0 lets the kernel choose. The port actually bound is read back from Addr.
  opts.addr = web1.hostAddr + ":0";
  opts.handler = std::ref(router);
  opts.read_timeout = 1s;
  opts.write_timeout = 60s;
  net::Server server(std::move(opts));
  ASSERT_FALSE(server.Listen());
  const std::string addr = server.Addr();
  // Takes the text after the last colon of Addr: an Addr ending in ":41234" gives 41234.
  c.HttpPort = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread serving([&server] { (void)server.Serve(); });
  // A shared_ptr holding null still runs its deleter at scope exit, even after a failed ASSERT.
  // Close comes first so Serve returns and the join can finish, then the tree is removed.
  const std::shared_ptr<void> stop(nullptr, [&](void*) {
    server.Close();
    serving.join();
    fs::remove_all(root);
  });

  // A drawer for web1 holding one uploaded file.
  const std::string token = zelno::newDrawer("alice");
  net::Request admit("POST", "/upload");
  net::Values form;
  form.Set("token", token);
  form.Set("host", web1.name);
  form.Set("name", "report-2026.tar.gz");
  admit.SetForm(form);
  std::string upload;
  // admitUpload must return no error for web1's drawer. The file is then written straight into the
  // store under the token.
  ASSERT_FALSE(zelno::admitUpload(upload, admit));
  std::string payload(300000, '\0');
  // Bytes are derived from the index, so a shifted or truncated copy does not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 31 + i / 251);
  std::ofstream(root / "store" / token / "report-2026.tar.gz", std::ios::binary) << payload;

  const std::string base = "http://" + addr + "/download";
  const auto listing = On(web1, "curl -sS " + base + "/");
  ASSERT_EQ(listing.status, 0) << listing.err;
  // The listing line for the file is checked up to the opening parenthesis.
  EXPECT_NE(listing.out.find("1 file available for download:\n\n" + base + "/" + token + " => report-2026.tar.gz ("),
            std::string::npos)
      << listing.out;

  // Runs the commands exactly as the listing shows them.
  std::smatch m;
  // The two commands are the lines indented by four spaces, separated by a line holding "or".
  ASSERT_TRUE(std::regex_search(listing.out, m, std::regex("\n    (curl -OJ [^\n]+)\nor\n    (wget [^\n]+)\n")))
      << listing.out;
  int n = 0;
  for (const std::string& command : {m[1].str(), m[2].str()}) {
    const fs::path dir = root / "fetched" / std::to_string(++n);
    fs::create_directories(dir);
    // Each command runs in its own empty directory, so the two downloads cannot overwrite each
    // other and each file is read back under the expected name.
    const auto got = On(web1, "cd " + dir.string() + " && " + command + " 2>&1");
    EXPECT_EQ(got.status, 0) << command << "\n" << got.out;
    EXPECT_EQ(ReadFile(dir / "report-2026.tar.gz"), payload) << command;
  }

  std::tm today{};
  const std::time_t now = std::time(nullptr);
  ::localtime_r(&now, &today);
  char date[16];
  // The local date, as year/month/day directories in the session tree.
  std::strftime(date, sizeof date, "%Y/%m/%d", &today);
  const fs::path record = root / "log/sessions" / date / web1.name / token;
  // fs::equivalent holds only when both paths reach the same file. The session record must
  // therefore lead to the stored file and index themselves, not to copies.
  EXPECT_TRUE(fs::equivalent(record / "report-2026.tar.gz", root / "store" / token / "report-2026.tar.gz"));
  EXPECT_TRUE(fs::equivalent(record / "index.json", root / "store" / token / "index.json"));

  // web2 has no drawer, so it gets the empty listing.
  EXPECT_EQ(On(web2, "curl -sS " + base + "/").out, "no file available for download\n");
  const struct {
    const Host* from;
    std::string token, want;
  } refusals[] = {
      {&web2, token, "403 file download prohibited"},
      {&web1, "no-such-token", "404 file download invalid"},
  };
  for (const auto& r : refusals) {
    // -w writes the status code and a space to stdout while -o sends the body to stderr. out plus
    // err then reads, for example, "403 file download prohibited".
    const auto got = On(*r.from, "curl -sS -w '%{http_code} ' -o /dev/stderr " + base + "/" + r.token);
    EXPECT_EQ(got.out + got.err, r.want) << r.token;
  }
}

}  // namespace

// The greeter's route table through a real server on loopback.
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "ozk/ozk.h"
#include "zelno/api_version.h"
#include "zelno/conf.h"
#include "zelno/home.h"

namespace {

// Starts one real server on an ephemeral loopback port for the whole suite, with the version API
// and the home page registered in the default router. The web root does not exist, so only
// built-in files are served.
class GreeterRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ozk::SetLogWriter(nullptr);
    zelno::Config().WebRoot = "/nonexistent-webroot";
    zelno::initVersionAPI();
    zelno::handleHomePage();
    net::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    server_ = new net::Server(std::move(opts));
    ASSERT_FALSE(server_->Listen());
    // Serve runs until Close in TearDownTestSuite, which joins the thread before deleting the
    // server.
    serving_ = std::thread([] { (void)server_->Serve(); });
  }
  static void TearDownTestSuite() {
    server_->Close();
    serving_.join();
    delete server_;
  }

  static net::ClientResponse Get(const std::string& path, const std::string& method = "GET") {
    net::ClientRequest req;
    req.method = method;
    // Addr gives the bound address, including the port the system picked for ":0".
    req.url = "http://" + server_->Addr() + path;
    req.timeout = std::chrono::seconds(10);
    return net::Do(req);
  }

  static inline net::Server* server_ = nullptr;
  static inline std::thread serving_;
};

TEST_F(GreeterRoutes, VersionEndpoint) {
  const auto resp = Get("/api/version");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, "{\n    \"code\": 200,\n    \"data\": \"V122.9d6uz6e\"\n}\n");
  const auto post = Get("/api/version", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
}

TEST_F(GreeterRoutes, UncleanPathsAreRedirected) {
  // (the client itself resolves dot segments, so a double slash stands in)
  const auto resp = Get("/js//index.js");
  EXPECT_EQ(resp.status, 301);
  // A double slash gets a permanent redirect to the cleaned path, which itself is served.
  EXPECT_EQ(resp.header.Get("Location"), "/js/index.js");
  EXPECT_EQ(Get("/js/index.js").status, 200);
  EXPECT_EQ(Get("/").status, 200);
}

}  // namespace

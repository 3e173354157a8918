/*
 * Tests the UMS request functions against a development UMS. That server's address is read from
 * ZELNO_UMS_DIR/url, and it appends every call it receives to calls.jsonl. Each test sends a
 * marker value unique to the process and test, and then looks up its own call in that shared log.
 * OneShot is a one-request loopback server that sends fixed answers the development UMS would not
 * give. Capture replaces the log writer so tests can check exactly what ZivReq logs.
 */
#include "utils/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "ozk/ozk.h"
#include "utils/consts.h"
#include "vusk/vusk.h"

namespace {

std::string UmsUrl() {
  // Only the first line is read. A missing file gives an empty string, which makes SetUp fail with
  // a message.
  std::ifstream in(std::string(ZELNO_UMS_DIR) + "/url");
  std::string url;
  std::getline(in, url);
  return url;
}

// A value no other test sends, to find this test's calls in the shared log.
std::string Marker() {
  // The process id and the test name together keep markers apart between concurrent runs and
  // between tests.
  return "m" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Path and parameters of the call the development UMS logged with `marker`
// among its values; empty when there is none.
std::string CallWith(const std::string& marker) {
  std::ifstream in(std::string(ZELNO_UMS_DIR) + "/calls.jsonl");
  std::string line, found;
  // When several lines match, the last one is kept, so a rerun under the same pid still finds the
  // latest call.
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos) found = line;
  if (found.empty()) return "";
  const auto j = nlohmann::json::parse(found);
  // The result has the form "path params", where params is the logged parameter list as compact
  // JSON.
  return j["path"].get<std::string>() + " " + j["params"].dump();
}

class Capture final : public ozk::Writer {
 public:
  void Write(std::string_view t) override {
    // Log lines may arrive from more than one thread, so appends are taken under the lock.
    std::lock_guard lock(mu);
    lines.emplace_back(t);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Answers one request on loopback with a fixed HTTP answer.
class OneShot {
 public:
  explicit OneShot(std::string answer) {
    // Port 0 is left in the address, so the kernel picks a free port; getsockname then reads that
    // port back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      // Only the headers are read, up to the blank line. Any body is ignored, which is enough for
      // the GET requests these tests send.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, std::size_t(n));
      }
      ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // shutdown makes a blocked accept return, so join does not hang when no request ever came.
  ~OneShot() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Content-Length and Connection: close let the client read the whole body and see the end of the
// connection.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class UmsCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(UmsUrl().empty()) << "the development UMS is not running";
    utils::SetUMS(UmsUrl());
  }
  // Tests that swap the log writer are reset to stderr here, even when an assertion ended them
  // early.
  void TearDown() override { ozk::SetLogWriter(ozk::Stderr()); }
};

// The query "?b=2&a=1&b=9" with args b=3 must reach the UMS as a=1 and a single b=3, plus the
// marker parameter c.
TEST_F(UmsCalls, GetMergesTheQueryNameByName) {
  net::Values args;
  args.Add("b", "3");
  args.Add("c", Marker() + " y");
  std::string body;
  ASSERT_FALSE(utils::HttpReq(std::nullopt, "GET", utils::UMSApi("login/spec") + "?b=2&a=1&b=9", args,
                              [&](std::string_view b) { body = b; }));
  EXPECT_EQ(CallWith(Marker()), R"(/api/um/login/spec [["a","1"],["b","3"],["c",")" + Marker() + R"( y"]])");
}

TEST_F(UmsCalls, PostSendsAFormAndOtherMethodsAreRefused) {
  net::Values args;
  args.Add("realm", "zelno");
  args.Add("login", Marker());
  args.Add("password", "wrong");
  // A wrong password still comes back as HTTP 200, so HttpReq reports no error. The refusal sits
  // inside the envelope, which only ZivReq reads.
  EXPECT_FALSE(utils::HttpReq(std::nullopt, "POST", utils::UMSApi("login"), args, nullptr));
  EXPECT_EQ(CallWith(Marker()),
            R"(/api/um/login [["login",")" + Marker() + R"("],["password","wrong"],["realm","zelno"]])");

  // A separate marker shows whether the refused PUT produced any logged call.
  args.Set("login", Marker() + "put");
  const ozk::Err err = utils::HttpReq(std::nullopt, "PUT", utils::UMSApi("login"), args, nullptr);
  ASSERT_TRUE(err);
  const auto* reply = err.As<vusk::internal::Reply>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 400);
  EXPECT_EQ(reply->Mesg(), "qq7.HttpReq: method 'PUT' not supported");
  EXPECT_EQ(CallWith(Marker() + "put"), "") << "nothing is sent";
}

TEST_F(UmsCalls, StatusOtherThan200IsTheError) {
  // This address bypasses UMSApi, so it points at a path the UMS does not serve.
  const ozk::Err err = utils::HttpReq(std::nullopt, "GET", UmsUrl() + "/nothing", {}, nullptr);
  EXPECT_EQ(err.Text(), "404 Not Found");
}

TEST_F(UmsCalls, ZivReqLogsARefusalWithoutValues) {
  Capture log;
  ozk::SetLogWriter(&log);
  net::Values args;
  args.Add("realm", "zelno");
  args.Add("login", "alice");
  // This value must not appear in any captured log line.
  args.Add("password", "secret-value");
  const ozk::Err err = utils::ZivReq("POST", utils::UMSApi("login"), args);
  ASSERT_TRUE(err);
  const auto* reply = err.As<vusk::internal::Reply>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 401);
  // ZivReq logs five lines for a refusal: method and URL, the args' names, code, message and data.
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[0], "POST " + utils::UMSApi("login") + "\n");
  EXPECT_EQ(log.lines[1], "args=login,password,realm\n");
  EXPECT_EQ(log.lines[2], "code=401\n");
  EXPECT_EQ(log.lines[3], "mesg=" + reply->Mesg() + "\n");
  EXPECT_TRUE(log.lines[4].starts_with("data=")) << log.lines[4];
  for (const auto& l : log.lines) EXPECT_EQ(l.find("secret-value"), std::string::npos) << l;
}

TEST_F(UmsCalls, ZivReqFillsDataWithLowerCasedKeys) {
  net::Values args;
  args.Add("realm", "zelno");
  args.Add("login", "alice");
  args.Add("password", "alice123");
  nlohmann::json out;
  // On the development UMS, alice/alice123 is accepted, and its data carries login and token.
  ASSERT_FALSE(utils::ZivReq("POST", utils::UMSApi("login"), args, &out));
  EXPECT_EQ(out["login"], "alice");
  EXPECT_FALSE(out["token"].get<std::string>().empty());

  // Mixed-case keys are used to show that ZivReq lower-cases them before filling out.
  OneShot server(Answer(200, R"({"code":200,"data":{"Login":"bob","TOKEN":"t"}})"));
  ASSERT_FALSE(utils::ZivReq("GET", server.Url() + "/x", {}, &out));
  EXPECT_EQ(out, nlohmann::json::parse(R"({"login":"bob","token":"t"})"));
}

TEST(ZivReq, EnvelopeWithoutNumericCodeIsAnError) {
  // The logger is silenced, because each rejected envelope below would otherwise log to stderr.
  ozk::SetLogWriter(nullptr);
  // Each body fails: a code given as a string, no code at all, a top-level array, and text that is
  // not JSON.
  for (const auto& body : {std::string(R"({"code":"200"})"), std::string(R"({"data":1})"), std::string("[]"),
                           std::string("not json")}) {
    OneShot server(Answer(200, body));
    EXPECT_TRUE(utils::ZivReq("GET", server.Url() + "/x", {})) << body;
  }
  ozk::SetLogWriter(ozk::Stderr());
}

}  // namespace

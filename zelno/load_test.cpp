// loadConfig through the executable, against the development UMS.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testutil::Outcome;

std::string UmsUrl() {
  std::ifstream in(std::string(ZELNO_UMS_DIR) + "/url");
  std::string url;
  std::getline(in, url);
  return url;
}

// A scratch directory with a configuration file in it.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelno-load-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(UmsUrl().empty()) << "the development UMS is not running";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& yaml) {
    const auto file = dir_ / "zelno.yaml";
    std::ofstream(file) << yaml;
    return file.string();
  }
  Outcome Greet(const std::string& yaml, std::vector<std::string> prefix = {}) {
    const auto file = Write(yaml);
    std::vector<std::string> argv = std::move(prefix);
    for (const auto& a : {std::string(ZELNO_EXE), std::string("-c"), file, std::string("greet")}) argv.push_back(a);
    return testutil::Run(argv);
  }
  // Logging into the scratch directory, a fixed bind address.
  // A ttyd that does not exist: a greeter that gets as far as starting it
  // has loaded its configuration and prepared the host.
  std::string Base() {
    return "bind: 127.0.0.1\nlogging: {path: " + (dir_ / "log").string() + "}\nttyd: {exe_path: /nonexistent/ttyd}\n";
  }
  static constexpr char kReachedTTY[] = "zelno: error: fork/exec /nonexistent/ttyd: no such file or directory\n";

  fs::path dir_;
};

TEST_F(LoadConfig, Refusals) {
  struct {
    std::string yaml, err;
  } cases[] = {
      {"ums: http://ums.example\n", "zelno: error: 'ums' must be a HTTPS url\n"},
      {"port: 8080\n", "zelno: error: 'ums' must be a HTTPS url\n"},
      {"ums: https://127.0.0.1:1\n", "zelno: error: 'https://127.0.0.1:1' is not valid UMS address\n"},
      {"ums: " + UmsUrl() + "/elsewhere/\n", "zelno: error: '" + UmsUrl() + "/elsewhere/' is not valid UMS address\n"},
  };
  const auto empty = Greet("");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "zelno: error: EOF\n");
  for (const auto& c : cases) {
    const auto o = Greet(Base() + c.yaml);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err) << c.yaml;
  }
  // The probe's failure is logged once logging runs.
  std::ifstream log(dir_ / "log" / "log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("is not valid UMS address"), std::string::npos) << text;
}

// Runs greet as root: the host is prepared with a service user and group of
// the test's own, removed again afterwards.
TEST_F(LoadConfig, PreparesTheHostAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string user = "zlt" + std::to_string(::getpid());
  const auto cleanup = [&] {
    std::system(("userdel -r " + user + " >/dev/null 2>&1; groupdel " + user + " >/dev/null 2>&1").c_str());
  };
  cleanup();
  const std::string yaml = Base() + "ums: " + UmsUrl() + "\nuser: " + user + "\ngroup: " + user +
                           "\nhttps_domain: zelno.example\ncerts_dir: " + (dir_ / "certs").string() +
                           "\nhosts:\n  - addr: localhost\n";
  for (int run = 0; run < 2; ++run) {  // the second run meets an existing user (useradd status 9)
    const auto o = Greet(yaml);
    EXPECT_EQ(o.err, kReachedTTY) << "run " << run;
  }
  const passwd* pw = ::getpwnam(user.c_str());
  const group* gr = ::getgrnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(pw->pw_gid, gr->gr_gid);
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  // The log directory is root's, what the service user writes its own.
  const struct {
    const char* sub;
    uid_t uid;
    mode_t mode;
  } dirs[] = {{"log", 0, 0750},
              {"log/sessions", pw->pw_uid, 0750},
              {"log/escorts", pw->pw_uid, 0750},
              {"log/files", pw->pw_uid, 0755},
              {"log/upload", 0, 0750},
              {"log/upload/queue", 0, 0750}};
  for (const auto& d : dirs) {
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / d.sub).c_str(), &st), 0) << d.sub;
    EXPECT_EQ(st.st_uid, d.uid) << d.sub;
    EXPECT_EQ(st.st_gid, gr->gr_gid) << d.sub;
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.sub;
  }
  struct stat certs{};
  ASSERT_EQ(::stat((dir_ / "certs").c_str(), &certs), 0);
  EXPECT_EQ(certs.st_mode & 0777, 0700u);
  EXPECT_EQ(certs.st_uid, 0u);
  cleanup();
}

TEST_F(LoadConfig, ResolverFailureStopsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto o = Greet(Base() + "ums: " + UmsUrl() + "\nuser: nobody\ngroup: nogroup\nhosts:\n  - addr: nowhere.invalid\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "zelno: error: lookup nowhere.invalid: no such host\n");
}

TEST_F(LoadConfig, UnprivilegedRunPreparesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fs::permissions(dir_, fs::perms::all);
  const std::string user = "zlu" + std::to_string(::getpid());
  // An unresolvable host would stop the host preparation: the run must not get there.
  const auto o = Greet(Base() + "ums: " + UmsUrl() + "\nuser: " + user + "\ngroup: " + user +
                           "\nhosts:\n  - addr: nowhere.invalid\n",
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The service user's ids were never looked up (no host preparation), so
  // starting ttyd as them is not even tried as an unprivileged user.
  EXPECT_NE(o.err.find("zelno: error: fork/exec /nonexistent/ttyd: "), std::string::npos) << o.err;
  EXPECT_EQ(::getpwnam(user.c_str()), nullptr);
  EXPECT_EQ(::getgrnam(user.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "log/sessions"));
  EXPECT_FALSE(fs::exists(dir_ / "log/files"));
  EXPECT_FALSE(fs::exists(dir_ / "log/upload"));
}

}  // namespace

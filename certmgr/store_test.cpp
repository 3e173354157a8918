/*
 * Tests FileStore's directory and file modes, atomic replacement, name checks and symbolic-link
 * handling, then CertManager's Init errors and its account keys. Each test works inside its own
 * TempDir.
 */
#include "certmgr/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "certmgr/certmgr.h"
#include "certmgr/test_util.h"

namespace certmgr {
namespace {

namespace fs = std::filesystem;

// lstat reports on the link itself, not on its target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileStore, CreatesPrivateDirectoriesAndTightensAnExistingOne) {
  const testing::TempDir tmp;
  // Three missing levels are created, so checking the top level and the leaf covers both the
  // recursion and the last mkdir.
  const FileStore nested(tmp / "a/b/certs");
  EXPECT_EQ(Mode(tmp / "a"), 0700u);
  EXPECT_EQ(Mode(tmp / "a/b/certs"), 0700u);

  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  const FileStore existing(tmp / "open");
  EXPECT_EQ(Mode(tmp / "open"), 0700u);
}

TEST(FileStore, WritesAtomicallyWithMode0600) {
  const testing::TempDir tmp;
  const FileStore store(tmp / "certs");
  EXPECT_EQ(store.Read("x.crt"), std::nullopt);
  store.Write("x.crt", "one");
  store.Write("x.crt", "two");
  EXPECT_EQ(store.Read("x.crt"), "two");
  EXPECT_EQ(Mode(tmp / "certs/x.crt"), 0600u);
  // Nothing but the file itself stays behind.
  std::vector<std::string> names;
  // Any temporary file left behind by either Write would show up here as a second name.
  for (const auto& e : fs::directory_iterator(tmp / "certs")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"x.crt"});
  // A name with a slash, and the empty name, are rejected by CheckName before any file is touched.
  EXPECT_THROW(store.Write("../escape", "x"), std::exception);
  EXPECT_THROW(store.Read(""), std::exception);
}

TEST(FileStore, NeverFollowsASymbolicLink) {
  const testing::TempDir tmp;
  const FileStore store(tmp / "certs");
  { std::ofstream(tmp / "victim") << "untouched"; }
  fs::create_symlink(tmp / "victim", tmp / "certs/x.key");
  // Reading through the link fails instead of returning the victim's text; the Write that follows
  // replaces the link with a regular file.
  EXPECT_THROW(store.Read("x.key"), std::system_error);
  store.Write("x.key", "secret");
  EXPECT_EQ(Slurp(tmp / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(tmp / "certs/x.key"));
  EXPECT_EQ(store.Read("x.key"), "secret");
}

TEST(CertManagerInit, StoreThatCannotBeCreated) {
  const testing::TempDir tmp;
  { std::ofstream(tmp / "file") << "x"; }
  // The error names the path that is in the way.
  for (const std::string& path : {tmp / "file", tmp / "file/certs"}) {
    CertManager m("zelno.test", path);
    const ozk::Err err = m.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "create cert store: mkdir " + (tmp / "file") + ": not a directory");
    const auto* sys = err.Cause().As<std::system_error>();
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->code().value(), ENOTDIR);
    // A failed Init leaves no TLS configuration.
    EXPECT_EQ(m.TLSConfig(), nullptr);
  }
}

TEST(CertManagerInit, OtherFailuresAreInitErrors) {
  const testing::TempDir tmp;
  const struct {
    std::string domain, url, text;
  } cases[] = {
      {"../etc", "", "certmgr init: invalid domain \"../etc\""},
      {"zelno.test", "http://ca.test/dir", "certmgr init: acme directory \"http://ca.test/dir\" is not a HTTPS url"},
  };
  for (const auto& c : cases) {
    CertManager m(c.domain, tmp / "certs", {.directory_url = c.url});
    const ozk::Err err = m.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(CertManagerInit, KeepsOneAccountKeyPerDirectory) {
  const testing::TempDir tmp;
  const std::string store = tmp / "certs";
  std::string first_key;
  // This makes two runs with two managers each on one directory. The second run must reuse the key
  // written by the first, and the manager with the default directory URL gets a key file of its
  // own.
  for (int run = 0; run < 2; ++run) {
    CertManager a("zelno.test", store, {.directory_url = "https://ca.test:14000/dir"});
    CertManager b("zelno.test", store);
    ASSERT_FALSE(a.Init());
    ASSERT_FALSE(b.Init());
    if (run == 0) first_key = Slurp(store + "/account-ca.test_14000.key");
  }
  EXPECT_EQ(Slurp(store + "/account-ca.test_14000.key"), first_key);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The test expects the key file's name to come from the directory URL's host and port, with the
  // colon turned into an underscore.
  EXPECT_EQ(names, (std::vector<std::string>{"account-acme-v02.api.letsencrypt.org.key", "account-ca.test_14000.key"}));
  EXPECT_EQ(Mode(store + "/account-ca.test_14000.key"), 0600u);
  EXPECT_NE(Slurp(store + "/account-ca.test_14000.key").find("BEGIN PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace certmgr

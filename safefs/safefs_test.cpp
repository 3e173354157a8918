/*
 * Tests the confined file helpers in safefs. Each test builds a fresh tree in the temp directory:
 * a regular file, a symlink from inside the tree to a sibling file outside it, and a symlink to a
 * directory. The tests then expect OpenBeneath and MakeDirsBeneath to refuse a link anywhere in
 * the path or as the root, to refuse "." and ".." components, and to create only through real
 * directories, checking errno on each refusal. The last test checks the names and d_type values
 * that ListDirEntries and ListDir return.
 */
#include "safefs/safefs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class OpenBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs, and each test, on a tree of its own.
    root_ = fs::temp_directory_path() / ("safefs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "a");
    std::ofstream(root_ / "a/file") << "inside";
    // The target sits next to root_, not under it, so a write through a/link would land outside
    // the tree; remove_all(root_) does not reach it, which is why TearDown removes it separately.
    std::ofstream(root_.string() + "-outside") << "outside";
    fs::create_symlink(root_.string() + "-outside", root_ / "a/link");
    fs::create_directory_symlink(root_ / "a", root_ / "dirlink");
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove(root_.string() + "-outside");
  }
  fs::path root_;
};

// A leading or doubled slash is accepted, a final symlink gives ELOOP, a symlink in a middle
// component gives ENOTDIR, and a "." or ".." component gives EINVAL even when the path would
// resolve inside.
TEST_F(OpenBeneath, RefusesLinksAndUncleanPaths) {
  struct {
    const char* rel;
    // Otherwise, the errno expected after the refusal.
    int err;  // 0: opens
  } cases[] = {
      {"a/file", 0}, {"/a//file", 0}, {"a/link", ELOOP}, {"dirlink/file", ENOTDIR},
      {"a/../a/file", EINVAL}, {"./a/file", EINVAL}, {"a/missing", ENOENT}, {"a/file/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    // Cleared so that an errno left by an earlier case cannot match or be printed for this one.
    errno = 0;
    const auto fd = safefs::OpenBeneath(root_.string(), c.rel, O_RDONLY);
    if (c.err == 0) {
      EXPECT_TRUE(fd) << c.rel << ": " << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd) << c.rel;
      EXPECT_EQ(errno, c.err) << c.rel;
    }
  }
}

TEST_F(OpenBeneath, OpensDirectoriesAndPaths) {
  // A readable directory descriptor and a path-only descriptor should both open.
  for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH}) {
    EXPECT_TRUE(safefs::OpenBeneath(root_.string(), "a", flags)) << flags << ": " << std::strerror(errno);
  }
  EXPECT_FALSE(safefs::OpenBeneath(root_.string(), "dirlink", O_RDONLY | O_DIRECTORY));
}

TEST_F(OpenBeneath, CreatesFilesButNotThroughLinks) {
  ASSERT_TRUE(safefs::MakeDirsBeneath(root_.string(), "x/y", 0750));
  const auto fd = safefs::OpenBeneath(root_.string(), "x/y/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << std::strerror(errno);
  EXPECT_EQ(::write(fd.get(), "hi", 2), 2);
  EXPECT_EQ(fs::file_size(root_ / "x/y/new"), 2u);
  EXPECT_FALSE(safefs::OpenBeneath(root_.string(), "a/link", O_WRONLY | O_CREAT | O_TRUNC));
  std::ifstream outside(root_.string() + "-outside");
  std::string text;
  std::getline(outside, text);
  EXPECT_EQ(text, "outside") << "a planted link is not written through";
}

TEST_F(OpenBeneath, MakesDirectoriesGivingNewOnesToTheOwner) {
  EXPECT_FALSE(safefs::MakeDirsBeneath(root_.string(), "dirlink/new", 0755));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(fs::exists(root_ / "a/new"));
  EXPECT_FALSE(safefs::MakeDirsBeneath(root_.string(), "x/../y", 0755));
  EXPECT_EQ(errno, EINVAL);

  const uid_t owner = ::geteuid() == 0 ? 4242 : uid_t(-1);
  const mode_t umask = ::umask(0077);
  const auto fd = safefs::MakeDirsBeneath(root_.string(), "a/b/c", 0750, owner, 4343);
  ::umask(umask);
  ASSERT_TRUE(fd) << std::strerror(errno);
  struct stat made{}, kept{};
  ASSERT_EQ(::stat((root_ / "a/b/c").c_str(), &made), 0);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &kept), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0750u) << "the mode, whatever the umask";
  if (owner != uid_t(-1)) {
    EXPECT_EQ(made.st_uid, owner);
    EXPECT_EQ(made.st_gid, 4343u);
    // "a" existed before the call, so it should not be chowned.
    EXPECT_EQ(kept.st_uid, ::geteuid()) << "an existing directory keeps its owner";
  }
  // The descriptor is the last directory.
  ASSERT_EQ(::mkdirat(fd.get(), "d", 0700), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c/d"));
  // Calling again on directories that already exist should succeed and open the last one.
  EXPECT_TRUE(safefs::MakeDirsBeneath(root_.string(), "a/b/c", 0755)) << "existing directories open";
}

TEST_F(OpenBeneath, ARootThatIsALinkIsRefused) {
  const std::string root = (root_ / "dirlink").string();
  EXPECT_FALSE(safefs::OpenBeneath(root, "file", O_RDONLY));
  EXPECT_FALSE(safefs::OpenBeneath(root, "new", O_WRONLY | O_CREAT, 0600));
  EXPECT_FALSE(safefs::MakeDirsBeneath(root, "new", 0750));
  EXPECT_FALSE(fs::exists(root_ / "a/new"));
  EXPECT_TRUE(safefs::OpenBeneath((root_ / "a").string(), "file", O_RDONLY));
}

TEST_F(OpenBeneath, ListsEntriesWithTheirTypes) {
  const safefs::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::ofstream(root_ / "plain") << "x";
  std::map<std::string, unsigned char> got;
  for (const auto& e : safefs::ListDirEntries(dir.get(), "root")) got[e.name] = e.type;
  // "." and ".." are absent, and dirlink is reported as DT_LNK rather than followed.
  const std::map<std::string, unsigned char> want = {{"a", DT_DIR}, {"dirlink", DT_LNK}, {"plain", DT_REG}};
  EXPECT_EQ(got, want);
  std::vector<std::string> names = safefs::ListDir(dir.get(), "root");
  // ListDir's order is not relied on.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dirlink", "plain"}));
  EXPECT_THROW(safefs::ListDirEntries(-1, "nothing"), std::system_error);
}

}  // namespace

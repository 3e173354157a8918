// The cookie jar's eviction action: the kill through the escort's pidfd, the
// sign-out at the development UMS (CTest fixture "ums") and the trace.
#include "adm/cookie.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/url.h"
#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "zelno/escort_test_support.h"

namespace adm {
namespace {

using namespace std::chrono_literals;

// Keeps what the process logs.
class Captured final : public ozk::Writer {
 public:
  Captured() { ozk::SetLogWriter(this); }
  ~Captured() override { ozk::SetLogWriter(ozk::Stderr()); }

  void Write(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    }
    changed_.notify_all();
  }

  // The eviction trace of `key`, waiting for it (generous bound).
  std::string Eviction(const std::string& key) {
    const std::string head = "cookie eviction: " + KeyTag(key) + "\n";
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, 30s, [&] {
      for (const auto& t : texts_)
        if (t.starts_with(head)) found = t;
      return !found.empty();
    });
    return found;
  }

  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& t : texts_) all += t;
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// A process standing in for an escort.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t Pid() const { return pid_; }
  // Its end: exit status or 128 + signal; -1 when it still ran after 30 s.
  int Wait() {
    const int status = escort_test::WaitChild(pid_, 30s);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

TokenRef MakeToken(const std::string& login, const std::string& token, const std::string& dialog, pid_t pid) {
  return std::make_shared<const Token>(Token{.Login = login,
                                             .Token = token,
                                             .Dialog = dialog,
                                             .EsPID = pid,
                                             .Ceased = false,
                                             .Escort = std::make_shared<const Pidfd>(pid)});
}

// A real sign-in at the shared development UMS; its token.
std::string SignIn() {
  utils::SetUMS(escort_test::SharedUmsUrl());
  net::Values args;
  args.Set("realm", "zelno");
  args.Set("login", "alice");
  args.Set("password", "alice123");
  args.Set("ttl", "259200");
  args.Set("_session", std::to_string(::getpid()));
  nlohmann::json data;
  const ozk::Err err = utils::ZivReq("POST", utils::UMSApi("login"), args, &data);
  if (err) throw std::runtime_error(std::string(err.Text()));
  return data.at("token").get<std::string>();
}

int SignOuts(const std::string& token) {
  int n = 0;
  for (const auto& call : escort_test::SharedUmsCalls())
    if (call.value("path", "") == "/api/um/logout" && escort_test::Param(call, "t") == token) ++n;
  return n;
}

std::string Info(const std::string& login, const std::string& dialog, pid_t pid, bool ceased) {
  return ozk::Sprintf("  info:\n    login: %s\n    dialog: %s\n    espid: %d\n    ceased: %v\n", login, dialog, pid,
                      ceased);
}

// Two terminals of one browser share a sign-in. An eviction kills its
// escort and keeps the token while another item uses it; the last one
// signs it out. A deletion is the escort's own sign-out: it signs out the
// same way but leaves the escort to end by itself.
TEST(CookieJar, EvictionKillsItsEscortAndSignsOutTheLastUser) {
  Captured log;
  const std::string token = SignIn();
  Sleeper a, b;
  {
    CookieJar jar(2s, 8);
    const std::string keyA = JarKey("ck", a.Pid()), keyB = JarKey("ck", b.Pid());
    jar.Store(keyA, MakeToken("alice", token, "w1", a.Pid()));
    jar.Store(keyB, MakeToken("alice", token, "w2", b.Pid()));
    ASSERT_TRUE(jar.Restore(keyB, MakeToken("alice", token, "w2", b.Pid()), 10min));

    EXPECT_EQ(log.Eviction(keyA), "cookie eviction: " + KeyTag(keyA) + "\n  reason: expired (idle=2s)\n" +
                                      Info("alice", "w1", a.Pid(), false) +
                                      ozk::Sprintf("  action: kill escort #%d (err=<nil>)\n", a.Pid()) +
                                      "  checked 1 items, inuse=true\n");
    EXPECT_EQ(a.Wait(), 128 + SIGKILL);
    EXPECT_EQ(SignOuts(token), 0);

    jar.Delete(keyB);
    EXPECT_EQ(log.Eviction(keyB), "cookie eviction: " + KeyTag(keyB) + "\n  reason: deleted\n" +
                                      Info("alice", "w2", b.Pid(), false) +
                                      ozk::Sprintf("  action: none, escort #%d signed out\n", b.Pid()) +
                                      "  checked 0 items, inuse=false\n  logout: not in use (err=<nil>)\n");
    EXPECT_EQ(::waitpid(b.Pid(), nullptr, WNOHANG), 0) << "the escort was killed";
  }
  EXPECT_EQ(SignOuts(token), 1);
  EXPECT_EQ(log.All().find(token), std::string::npos) << "the access token reached the log";
}

// An item outlives its escort: the kill goes to the process that stored
// it, which has gone, so it fails instead of reaching whoever has the pid.
TEST(CookieJar, EvictionOfAnEndedEscortReportsTheFailedKill) {
  Captured log;
  utils::SetUMS(escort_test::SharedUmsUrl());
  Sleeper gone;
  CookieJar jar(10min, 8);
  const pid_t pid = gone.Pid();
  const std::string key = JarKey("ck2", pid);
  const TokenRef token = MakeToken("bob", "unknown-token", "w9", pid);
  jar.Store(key, token);
  ::kill(pid, SIGTERM);
  ASSERT_EQ(gone.Wait(), 128 + SIGTERM);
  ASSERT_TRUE(jar.Restore(key, token, 1ms));

  const std::string trace = log.Eviction(key);
  EXPECT_NE(trace.find(ozk::Sprintf("  action: kill escort #%d (err=no such process)\n", pid)),
            std::string::npos)
      << trace;
  // The UMS does not know the token: the sign-out's refusal is traced.
  EXPECT_NE(trace.find("  logout: not in use (err=HTTP/404 "), std::string::npos) << trace;
}

// A full jar makes room with the items of ended escorts, least recent
// first, whatever their cookie; live items of other cookies stay, even
// when that takes the jar past its capacity.
TEST(CookieJar, AFullJarDropsEndedEscortsItemsFirst) {
  Captured log;
  utils::SetUMS(escort_test::SharedUmsUrl());
  Sleeper live, ended;
  const auto running = std::make_shared<const Pidfd>(live.Pid());
  const auto gone = std::make_shared<const Pidfd>(ended.Pid());
  ::kill(ended.Pid(), SIGTERM);
  ASSERT_EQ(ended.Wait(), 128 + SIGTERM);

  constexpr std::size_t kFull = CookieJar::kCapacity;
  CookieJar jar(10min, kFull);
  // Every cookie its own; the least recent item is live, the next ended.
  const auto store = [&](std::size_t i) {
    const bool isEnded = i % 2 == 1 && i < kFull;
    jar.Store(JarKey(ozk::Sprintf("g%d", i), std::int64_t(i)),
              std::make_shared<const Token>(Token{.Login = "alice",
                                                  .Token = ozk::Sprintf("t-%d", i),
                                                  .Dialog = "w",
                                                  .EsPID = std::int64_t(i),
                                                  .Escort = isEnded ? gone : running}));
  };
  for (std::size_t i = 0; i < kFull; ++i) store(i);
  ASSERT_EQ(jar.Live(), kFull);

  store(kFull);
  const std::string first = log.Eviction(JarKey("g1", 1));
  EXPECT_TRUE(first.starts_with("cookie eviction: " + KeyTag(JarKey("g1", 1)) + "\n  reason: capacity reached\n" +
                                Info("alice", "w", 1, false) + "  action: kill escort #1 (err=no such process)\n"))
      << first;
  EXPECT_EQ(jar.Live(), kFull);

  // Half the items were ended, one of them is gone: as many stores more
  // as are left leave only live items, and the next store finds none to
  // drop.
  for (std::size_t i = kFull + 1; i < kFull + kFull / 2; ++i) store(i);
  EXPECT_EQ(jar.Live(), kFull);
  store(kFull + kFull / 2);
  EXPECT_EQ(jar.Live(), kFull + 1);
  for (std::size_t i = 0; i < kFull; i += 2)
    EXPECT_TRUE(jar.Refresh(JarKey(ozk::Sprintf("g%d", i), std::int64_t(i)))) << "live item " << i << " went";
  EXPECT_EQ(::waitpid(live.Pid(), nullptr, WNOHANG), 0) << "a live escort was killed";
}

TEST(CookieJar, AnItemWithoutValueIsOnlyTraced) {
  Captured log;
  CookieJar jar(10min, 8);
  jar.Store("nil|1", nullptr);
  jar.Delete("nil|1");
  EXPECT_EQ(log.Eviction("nil|1"),
            "cookie eviction: " + KeyTag("nil|1") + "\n  reason: deleted\n  error: item value is nil\n");
}

TEST(CookieJar, LogsTellCookiesApartWithoutShowingThem) {
  const std::string a = "LpQKUgEl9RBURNkvFVoYQw", b = "LpQKUgEl9RBURNkvFVoYQx";
  EXPECT_EQ(GuestTag(a), "2ac6cb44");  // sha256sum of the cookie, first 8 digits
  EXPECT_NE(GuestTag(a), GuestTag(b));
  EXPECT_EQ(KeyTag(a + "|42"), GuestTag(a) + "|42");
  EXPECT_EQ(KeyTag(a + "|"), GuestTag(a) + "|");
  EXPECT_EQ(KeyTag(a), GuestTag(a));
}

TEST(CookieJar, TheJsonFormHasLoginAndTokenOnly) {
  const Token t{.Login = "alice", .Token = "tok", .Dialog = "w1", .EsPID = 7, .Ceased = true};
  EXPECT_EQ(nlohmann::ordered_json(t).dump(), R"({"login":"alice","token":"tok"})");
}

}  // namespace
}  // namespace adm

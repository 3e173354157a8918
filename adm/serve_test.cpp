// The control API through real requests on "@zelno.socket". Each case runs
// in a forked child with a network namespace of its own, so the fixed name
// is private; the escorts are processes forked from it that call through
// the escort's own control client.
#include "adm/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adm/cookie.h"
#include "adm/event.h"
#include "net/client.h"
#include "net/server.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "vusk/vusk.h"
#include "zelno/control.h"
#include "zelno/escort_test_support.h"

namespace adm {
namespace {

using namespace std::chrono_literals;

constexpr char kNoNamespace[] = "no private network namespace\n";
constexpr uid_t kServiceUid = 4242;
constexpr std::size_t kMaxConn = 16;

// Keeps what the process logs.
class Captured final : public ozk::Writer {
 public:
  Captured() { ozk::SetLogWriter(this); }
  ~Captured() override { ozk::SetLogWriter(nullptr); }

  void Write(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    }
    changed_.notify_all();
  }
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  // The texts written since `mark` that begin with `head`.
  std::vector<std::string> Since(std::size_t mark, std::string_view head) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = mark; i < texts_.size(); ++i)
      if (texts_[i].starts_with(head)) out.push_back(texts_[i]);
    return out;
  }
  // Waits (generous bound) for a text that begins with `head`.
  std::string Await(std::string_view head) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, 30s, [&] {
      for (const auto& t : texts_)
        if (t.starts_with(head)) found = t;
      return !found.empty();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// A process standing in for an escort. It runs its steps one at a time when
// told to, sends back what each answered, and then idles until killed.
// Peers are forked before the server's threads start and before the test
// process makes a call of its own (so no connection of it is inherited).
class Peer {
 public:
  using Step = std::function<std::string()>;

  explicit Peer(std::vector<Step> steps) {
    int cmd[2], ack[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(cmd[1]);
      ::close(ack[0]);
      char c;
      for (const Step& step : steps) {
        if (::read(cmd[0], &c, 1) != 1) std::_Exit(0);
        const std::string out = step();
        const auto n = std::uint32_t(out.size());
        if (::write(ack[1], &n, sizeof n) != sizeof n || ::write(ack[1], out.data(), n) != ssize_t(n)) std::_Exit(1);
      }
      while (::read(cmd[0], &c, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(cmd_);
    ::close(ack_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t Pid() const { return pid_; }

  // Runs the next step; its answer, or nothing when the peer ended first.
  std::optional<std::string> Next() {
    if (::write(cmd_, "x", 1) != 1) return std::nullopt;
    std::uint32_t n = 0;
    if (!ReadAll(&n, sizeof n)) return std::nullopt;
    std::string out(n, '\0');
    if (!ReadAll(out.data(), n)) return std::nullopt;
    return out;
  }

  // Its end: 128 + signal, or the exit status; -1 when it still runs.
  int Wait() {
    const int status = escort_test::WaitChild(pid_, 30s);
    pid_ = -1;
    return status;
  }

 private:
  bool ReadAll(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      pollfd pfd{ack_, POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) return false;
      const ssize_t got = ::read(ack_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  }

  pid_t pid_ = -1;
  int cmd_ = -1, ack_ = -1;
};

// One request on the control socket; the envelope's code, or -1 when the
// exchange failed.
int Call(const std::string& method, const std::string& path, const net::Values& form) {
  net::ClientRequest req;
  req.method = method;
  req.unix_socket = zelno::kControlSocket;
  req.timeout = 5s;
  if (method == "POST") {
    req.url = "http://unix" + path;
    req.body = form.Encode();
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  } else {
    req.url = "http://unix" + path + "?" + form.Encode();
  }
  try {
    const net::ClientResponse resp = net::Do(req);
    if (resp.status != 200) return -1;
    auto reply = vusk::Reply(0);
    if (reply.UnmarshalJSON(resp.body)) return -1;
    return reply.Code;
  } catch (const std::exception&) {
    return -1;
  }
}

net::Values Form(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  net::Values v;
  for (const auto& [name, value] : pairs) v.Set(name, value);
  return v;
}

ozk::Err StartOn(std::chrono::milliseconds maxIdle, std::size_t maxConn = kMaxConn) {
  return Start(
      Options{.addr = zelno::kControlSocket, .maxIdle = maxIdle, .maxConn = maxConn, .serviceUid = kServiceUid});
}

// Starts the control API; it listens from the return on.
void StartServer(std::chrono::milliseconds maxIdle, std::size_t maxConn = kMaxConn) {
  if (const ozk::Err err = StartOn(maxIdle, maxConn)) throw std::runtime_error(std::string(err.Text()));
}

// Runs `body` in a child with a network namespace of its own.
testutil::Outcome Isolated(const std::function<void()>& body, std::chrono::seconds limit = 60s) {
  return escort_test::InChild(
      [&] {
        if (!escort_test::EnterPrivateNetwork()) {
          std::fputs(kNoNamespace, stdout);
          return;
        }
        body();
      },
      limit);
}

#define EXPECT_CHILD_PASSED(o)                                                 \
  do {                                                                         \
    if ((o).out == kNoNamespace) GTEST_SKIP() << "no network namespace";       \
    EXPECT_EQ((o).status, 0) << "out:\n" << (o).out << "\nerr:\n" << (o).err; \
  } while (0)

// Steps of a peer.
Peer::Step Post(std::string cookie, std::string dialog, std::string login, std::string token) {
  return [=] {
    zelno::setCookie(cookie, dialog, login, token);
    return std::string();
  };
}
Peer::Step Delete(std::string cookie) {
  return [=] {
    zelno::delCookie(cookie);
    return std::string();
  };
}
// Ends the peer by itself with status 0, as an escort's `exit` does.
Peer::Step Exit() {
  return []() -> std::string { std::_Exit(0); };
}

// Peers that each run `steps(i)`, i = 0, 1, ...
std::vector<std::unique_ptr<Peer>> Peers(std::size_t n,
                                         const std::function<std::vector<Peer::Step>(std::size_t)>& steps) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < n; ++i) peers.push_back(std::make_unique<Peer>(steps(i)));
  return peers;
}

// Whether a child still runs; an ended one is left for Peer::Wait.
bool Running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// GET: what it answers (code and login) and the trace it writes.
struct GetCase {
  std::string cookie, dialog;
  int code;
  std::string login;
  std::vector<std::string> lines;  // the trace's lines after the head
};

void ExpectGet(Captured& log, const GetCase& c) {
  const auto mark = log.Mark();
  const auto [token, err] = zelno::getCookie(c.cookie, c.dialog);
  const std::string what = "GET cookie=" + c.cookie + " dialog=" + c.dialog;
  if (c.code == 200) {
    EXPECT_FALSE(err) << what << ": " << err.Text();
    EXPECT_EQ(token.Login, c.login) << what;
  } else {
    const auto* reply = err.As<vusk::internal::Reply>();
    ASSERT_NE(reply, nullptr) << what << ": " << err.Text();
    EXPECT_EQ(reply->Code, c.code) << what;
  }
  const auto traces = log.Since(mark, "auth-get: ");
  ASSERT_EQ(traces.size(), 1u) << what;
  const std::string head = ozk::Sprintf("auth-get: cookie=%s; dialog=%s; checking ", KeyTag(c.cookie + "|"), c.dialog);
  ASSERT_TRUE(traces[0].starts_with(head)) << traces[0];
  std::string want;
  for (const auto& line : c.lines) want += "\tchecking: " + line + "\n";
  EXPECT_EQ(traces[0].substr(traces[0].find('\n') + 1), want) << what;
}

// The walk rules of GET, the ceased marking of DELETE and the key prefix,
// step by step on one jar.
TEST(ControlApi, AuthFindsRefreshesAndRemovesItems) {
  const auto o = Isolated([] {
    Captured log;
    Peer other({Post("abc", "dx", "carol", "T-x")});
    Peer p10({Post("c", "d1", "alice", "T-1"), Delete("c")});
    Peer p11({Post("c", "d2", "bob", "T-2")});
    StartServer(10min);
    ASSERT_TRUE(other.Next());
    ASSERT_TRUE(p10.Next());
    ASSERT_TRUE(p11.Next());
    // Logs tell cookies apart by a tag of each, never the value.
    const std::string k10 = KeyTag(ozk::Sprintf("c|%d", p10.Pid())), k11 = KeyTag(ozk::Sprintf("c|%d", p11.Pid())),
                      kx = KeyTag(ozk::Sprintf("abc|%d", other.Pid()));

    EXPECT_EQ(log.Since(0, "auth/post: " + k10),
              std::vector<std::string>{ozk::Sprintf(
                  "auth/post: %s =>\n\tlogin: alice\n\tdialog: d1\n\tespid: %d\n\tceased: false\n", k10, p10.Pid())});

    const GetCase before[] = {
        {"c", "", 200, "bob", {k11 + ", cookie match, authenticated new dialog for login 'bob'"}},
        {"c",
         "d1",
         200,
         "alice",
         {k11 + ", dialog mismatch, skipped", k10 + ", cookie match, updated dialog 'd1', login=alice"}},
        // The match on d1 made the item the most recent.
        {"c", "", 200, "alice", {k10 + ", cookie match, authenticated new dialog for login 'alice'"}},
        {"c",
         "d9",
         404,
         "",
         {k10 + ", dialog mismatch, skipped", k11 + ", dialog mismatch, skipped", kx + ", cookie mismatch, skipped"}},
        // ab is a prefix of abc, but keys match with the "|".
        {"ab",
         "",
         404,
         "",
         {k10 + ", cookie mismatch, skipped", k11 + ", cookie mismatch, skipped", kx + ", cookie mismatch, skipped"}},
        {"nobody", "", 404, "", {k10 + ", cookie mismatch, skipped", k11 + ", cookie mismatch, skipped",
                                 kx + ", cookie mismatch, skipped"}},
    };
    for (const auto& c : before) ExpectGet(log, c);

    // p10 exits: its item goes, p11's is marked ceased.
    ASSERT_TRUE(p10.Next());
    EXPECT_EQ(log.Await("auth/delete:"),
              ozk::Sprintf("auth/delete:\n\tcookie: %s\n\tpid: %d\n\tchecked 3 items, deleting 1 items:\n\t  > %s\n",
                           KeyTag("c|"), p10.Pid(), k10));
    EXPECT_TRUE(log.Await("cookie eviction: " + k10 + "\n").starts_with("cookie eviction: " + k10 +
                                                                          "\n  reason: deleted\n"));

    const GetCase after[] = {
        {"c", "", 404, "", {k11 + ", cookie match, cannot authenticate via ceased dialog 'd2'"}},
        {"c", "d2", 200, "bob", {k11 + ", cookie match, updated dialog 'd2', login=bob"}},
        {"abc", "", 200, "carol", {k11 + ", cookie mismatch, skipped", kx + ", cookie match, authenticated new dialog for login 'carol'"}},
    };
    for (const auto& c : after) ExpectGet(log, c);
  });
  EXPECT_CHILD_PASSED(o);
}

// A DELETE among several other items of its cookie visits each once, and
// POST under the same key replaces the item without an eviction.
TEST(ControlApi, DeleteMarksEveryOtherItemOnceAndPostReplaces) {
  const auto o = Isolated([] {
    Captured log;
    Peer leaving({Post("m", "w0", "alice", "T"), Delete("m")});
    std::vector<std::unique_ptr<Peer>> others;
    for (int i = 1; i <= 3; ++i)
      others.push_back(std::make_unique<Peer>(std::vector<Peer::Step>{
          Post("m", ozk::Sprintf("w%d", i), "alice", "T"), Post("m", ozk::Sprintf("v%d", i), "bob", "T2")}));
    StartServer(10min);
    ASSERT_TRUE(leaving.Next());
    for (auto& p : others) ASSERT_TRUE(p->Next());
    // Stored again under the same key: the second values win.
    ASSERT_TRUE(others[0]->Next());
    ExpectGet(log, {"m", "", 200, "bob",
                    {KeyTag(ozk::Sprintf("m|%d", others[0]->Pid())) +
                     ", cookie match, authenticated new dialog for login 'bob'"}});

    (void)leaving.Next();
    const std::string del = log.Await("auth/delete:");
    EXPECT_NE(del.find("\tchecked 4 items, deleting 1 items:\n"), std::string::npos) << del;
    for (int i = 1; i <= 3; ++i) {
      const std::string dialog = i == 1 ? "v1" : ozk::Sprintf("w%d", i);
      const auto [token, err] = zelno::getCookie("m", dialog);
      EXPECT_FALSE(err) << dialog << ": " << err.Text();
    }
    const auto [none, err] = zelno::getCookie("m", "");
    EXPECT_TRUE(err) << "every remaining item is ceased";

    log.Await("cookie eviction: " + KeyTag(ozk::Sprintf("m|%d", leaving.Pid())));
    EXPECT_TRUE(log.Since(0, "cookie eviction: " + KeyTag(ozk::Sprintf("m|%d", others[0]->Pid()))).empty());
  });
  EXPECT_CHILD_PASSED(o);
}

// POST and DELETE only for the process at the other end of the socket;
// refused requests change nothing and leave no trace. Framework checks
// come first.
TEST(ControlApi, RefusesAPidThatIsNotThePeers) {
  const auto o = Isolated([] {
    Captured log;
    Peer escort({Post("c", "d1", "alice", "T-1")});
    StartServer(10min);
    ASSERT_TRUE(escort.Next());
    const std::string pid = std::to_string(escort.Pid());
    const auto mark = log.Mark();
    const struct {
      const char* method;
      const char* path;
      net::Values form;
      int code;
    } cases[] = {
        {"POST", "/auth", Form({{"cookie", "c"}, {"dialog", "d1"}, {"login", "mallory"}, {"token", "X"}, {"pid", pid}}),
         403},
        {"DELETE", "/auth", Form({{"cookie", "c"}, {"pid", pid}}), 403},
        {"POST", "/auth", Form({{"cookie", "c"}, {"dialog", "d1"}, {"login", "mallory"}, {"pid", pid}}), 400},
        {"DELETE", "/auth", Form({{"cookie", "c"}}), 400},
        {"GET", "/auth", Form({{"dialog", "d1"}}), 400},
        {"POST", "/notify", Form({{"cid", "c"}, {"msg", "x"}}), 400},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.path, c.form), c.code) << c.method << " " << c.form.Encode();
    EXPECT_TRUE(log.Since(mark, "auth/").empty());
    ExpectGet(log, {"c", "d1", 200, "alice",
                    {KeyTag(ozk::Sprintf("c|%d", escort.Pid())) + ", cookie match, updated dialog 'd1', login=alice"}});
    EXPECT_EQ(::waitpid(escort.Pid(), nullptr, WNOHANG), 0) << "the escort was killed";
  });
  EXPECT_CHILD_PASSED(o);
}

// Only root and the service user may call: the abstract socket has no
// file permissions.
TEST(ControlApi, RefusesPeersOfOtherUsers) {
  const auto o = Isolated([] {
    Captured log;
    Peer stranger({[] {
      if (::setuid(65534) != 0) return std::string("setuid failed");
      const std::string pid = std::to_string(::getpid());
      return ozk::Sprintf(
          "%d %d %d %d", Call("GET", "/auth", Form({{"cookie", "c"}, {"dialog", ""}})),
          Call("POST", "/auth",
               Form({{"cookie", "c"}, {"dialog", "d"}, {"login", "eve"}, {"token", "X"}, {"pid", pid}})),
          Call("DELETE", "/auth", Form({{"cookie", "c"}, {"pid", pid}})),
          Call("POST", "/notify", Form({{"cid", "c"}, {"tid", "w"}, {"msg", "x"}})));
    }});
    Peer service({[] {
      if (::setuid(kServiceUid) != 0) return std::string("setuid failed");
      zelno::setCookie("c", "d", "svc", "T-s");
      return std::string(zelno::getCookie("c", "d").first.Login);
    }});
    StartServer(10min);
    const auto mark = log.Mark();
    EXPECT_EQ(stranger.Next(), "403 403 403 403");
    EXPECT_TRUE(log.Since(mark, "auth").empty());
    EXPECT_EQ(service.Next(), "svc");
  });
  EXPECT_CHILD_PASSED(o);
}

// A name held by another process fails the start at once, naming the
// socket; once the name is free the start goes through, and a second one
// finds the name taken by the first.
TEST(ControlApi, StartFailsWhileTheNameIsTaken) {
  const auto o = Isolated([] {
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string_view name = zelno::kControlSocket + 1;
    name.copy(addr.sun_path + 1, name.size());
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);

    const ozk::Err taken = StartOn(10min);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken.Text().starts_with("control API: ")) << taken.Text();
    EXPECT_NE(taken.Text().find("@zelno.socket"), std::string_view::npos) << taken.Text();
    EXPECT_NE(taken.Text().find("address already in use"), std::string_view::npos) << taken.Text();

    ::close(squatter);
    const ozk::Err free = StartOn(10min);
    ASSERT_FALSE(free) << free.Text();
    EXPECT_EQ(Call("GET", "/auth", Form({{"cookie", "nobody"}})), 404);

    const ozk::Err again = StartOn(10min);
    ASSERT_TRUE(again);
    EXPECT_NE(again.Text().find("@zelno.socket"), std::string_view::npos) << again.Text();
  });
  EXPECT_CHILD_PASSED(o);
}

// Every worker of the web service busy (slow clients, long answers) must
// not hold up an escort's call.
TEST(ControlApi, AnswersWhileEveryWebWorkerIsBusy) {
  const auto o = Isolated([] {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::size_t busy = 0;
    constexpr std::size_t kWebWorkers = 256;  // the default runtime's maximum
    for (std::size_t i = 0; i < kWebWorkers + 8; ++i) {
      net::DefaultRuntime()->Workers().Submit([&] {
        std::unique_lock lock(mu);
        ++busy;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      });
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return busy == kWebWorkers; })) << busy;
    }
    StartServer(10min);
    const auto [token, err] = zelno::getCookie("nobody", "");
    const auto* reply = err.As<vusk::internal::Reply>();
    EXPECT_NE(reply, nullptr) << "no answer: " << err.Text();
    if (reply) EXPECT_EQ(reply->Code, 404);
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  });
  EXPECT_CHILD_PASSED(o);
}

TEST(ControlApi, NotifyHandsTheNoticeToTheWindow) {
  const auto o = Isolated([] {
    StartServer(10min);
    auto sub = SubscribeEvent("win-1");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<clientEvent> got;
    std::function<void(clientEvent)> receive = [&](clientEvent e) {
      {
        std::lock_guard lock(mu);
        got.push_back(std::move(e));
      }
      cv.notify_all();
      sub->Receive(receive);
    };
    sub->Receive(receive);

    EXPECT_EQ(Call("POST", "/notify", Form({{"cid", "ck"}, {"tid", "win-1"}, {"msg", "web1"}})), 200);
    EXPECT_EQ(Call("POST", "/notify", Form({{"cid", "ck"}, {"tid", "win-2"}, {"msg", "nobody"}})), 200);
    EXPECT_EQ(Call("POST", "/notify", Form({{"cid", "ck"}, {"tid", "win-1"}})), 200);
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.size() >= 2; });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ID, "ck");
    EXPECT_EQ(got[0].Session, "win-1");
    EXPECT_EQ(got[0].Message, "web1");
    EXPECT_EQ(got[1].Message, "");
    sub->Close();
  });
  EXPECT_CHILD_PASSED(o);
}

// Expiry through the server: the item's escort is killed, and an item
// marked ceased keeps the time it had left instead of a new lifetime.
TEST(ControlApi, ExpiredItemsKillTheirEscortAndCeasedItemsKeepTheirExpiry) {
  const auto o = Isolated([] {
    Captured log;
    Peer kept({Post("c", "d2", "bob", "T-2")});
    Peer leaving({Post("c", "d1", "alice", "T-1"), Delete("c")});
    StartServer(6s);
    ASSERT_TRUE(kept.Next());
    const auto stored = std::chrono::steady_clock::now();
    ASSERT_TRUE(leaving.Next());
    std::this_thread::sleep_until(stored + 3s);
    // Marked with what is left of its 6 s; a fresh lifetime would reach past
    // stored + 9 s.
    (void)leaving.Next();
    log.Await("auth/delete:");
    std::this_thread::sleep_until(stored + 7500ms);
    const auto [token, err] = zelno::getCookie("c", "d2");
    EXPECT_TRUE(err) << "the ceased item outlived its expiry";

    const std::string key = KeyTag(ozk::Sprintf("c|%d", kept.Pid()));
    const std::string trace = log.Await("cookie eviction: " + key + "\n");
    EXPECT_TRUE(trace.starts_with("cookie eviction: " + key + "\n  reason: expired (idle=6s)\n  info:\n"
                                  "    login: bob\n    dialog: d2\n    espid: " + std::to_string(kept.Pid()) +
                                  "\n    ceased: true\n"))
        << trace;
    EXPECT_EQ(kept.Wait(), 128 + SIGKILL);
  });
  EXPECT_CHILD_PASSED(o);
}

// An escort's `exit` deletes its own item and ends by itself: the sign-out
// leaves it running, so that it ends with status 0, not with the kill of an
// eviction; the token is still signed out when no other item uses it.
TEST(ControlApi, AnEscortsOwnSignOutLeavesItToExit) {
  constexpr std::size_t kRounds = 20;
  const auto o = Isolated([] {
    Captured log;
    const auto peers = Peers(kRounds, [](std::size_t i) {
      return std::vector<Peer::Step>{Post("x", ozk::Sprintf("d%d", i), "alice", "T-x"), Delete("x"), Exit()};
    });
    StartServer(10min);
    for (const auto& p : peers) {
      ASSERT_TRUE(p->Next());
      EXPECT_TRUE(p->Next()) << "no answer to the sign-out";
      const std::string key = KeyTag(ozk::Sprintf("x|%d", p->Pid()));
      const std::string trace = log.Await("cookie eviction: " + key + "\n");
      EXPECT_TRUE(trace.starts_with("cookie eviction: " + key + "\n  reason: deleted\n")) << trace;
      EXPECT_NE(trace.find(ozk::Sprintf("  action: none, escort #%d signed out\n", p->Pid())), std::string::npos)
          << trace;
      EXPECT_NE(trace.find("  checked 0 items, inuse=false\n  logout: not in use (err="), std::string::npos) << trace;
      ASSERT_TRUE(Running(p->Pid())) << "the sign-out killed the escort";
      EXPECT_FALSE(p->Next());
      EXPECT_EQ(p->Wait(), 0);
    }
  });
  EXPECT_CHILD_PASSED(o);
}

// One guest's terminals beyond max_conn push out that guest's own oldest
// items, never another guest's: 130 and more terminals of one cookie leave
// another cookie's live sign-in and its escort alone.
TEST(ControlApi, OneCookieCannotPushOutAnothersItems) {
  constexpr std::size_t kMax = 4, kHogs = CookieJar::kCapacity + 3;
  const auto o = Isolated(
      [] {
        Captured log;
        Peer victim({Post("v", "dv", "victor", "T-v")});
        const auto hogs = Peers(kHogs, [](std::size_t i) {
          return std::vector<Peer::Step>{Post("h", ozk::Sprintf("d%d", i), "mallory", "T-h")};
        });
        StartServer(10min, kMax);
        ASSERT_TRUE(victim.Next());
        for (const auto& h : hogs) ASSERT_TRUE(h->Next());

        const auto [token, err] = zelno::getCookie("v", "dv");
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(token.Login, "victor");
        EXPECT_TRUE(Running(victim.Pid())) << "another guest's escort was killed";

        for (std::size_t i = 0; i < kHogs; ++i) {
          const bool kept = i + kMax >= kHogs;
          const auto [hog, gone] = zelno::getCookie("h", ozk::Sprintf("d%d", i));
          EXPECT_EQ(!gone, kept) << "terminal " << i;
          if (gone) {
            EXPECT_EQ(hogs[i]->Wait(), 128 + SIGKILL) << "terminal " << i;
          }
        }
        EXPECT_TRUE(log.Since(0, "cookie eviction: " + KeyTag(ozk::Sprintf("v|%d", victim.Pid()))).empty());
      },
      120s);
  EXPECT_CHILD_PASSED(o);
}

// Within a cookie's terminals the items of ended escorts (closed browser
// tabs) go first; its oldest live item goes, killed, only when none has
// ended.
TEST(ControlApi, ACookieBeyondItsTerminalsDropsEndedItemsFirst) {
  const auto o = Isolated([] {
    Captured log;
    const auto p = Peers(5, [](std::size_t i) {
      return std::vector<Peer::Step>{Post("c", ozk::Sprintf("d%d", i), "alice", "T")};
    });
    std::vector<std::string> keys;  // taken now: Wait forgets the pid
    for (const auto& peer : p) keys.push_back(KeyTag(ozk::Sprintf("c|%d", peer->Pid())));
    const auto key = [&](std::size_t i) { return keys[i]; };
    const auto evicted = [&](std::size_t i) { return log.Await("cookie eviction: " + key(i) + "\n"); };
    StartServer(10min, 3);
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(p[i]->Next());
    ::kill(p[1]->Pid(), SIGTERM);
    ASSERT_EQ(p[1]->Wait(), 128 + SIGTERM);

    ASSERT_TRUE(p[3]->Next());
    const std::string ended = evicted(1);
    EXPECT_TRUE(ended.starts_with("cookie eviction: " + key(1) + "\n  reason: capacity reached\n")) << ended;
    EXPECT_NE(ended.find("(err=no such process)"), std::string::npos) << ended;
    EXPECT_TRUE(Running(p[0]->Pid()));
    EXPECT_TRUE(log.Since(0, "cookie eviction: " + key(0)).empty());

    ASSERT_TRUE(p[4]->Next());
    const std::string oldest = evicted(0);
    EXPECT_TRUE(oldest.starts_with("cookie eviction: " + key(0) + "\n  reason: capacity reached\n")) << oldest;
    EXPECT_EQ(p[0]->Wait(), 128 + SIGKILL);

    const struct {
      const char* dialog;
      bool held;
    } cases[] = {{"d0", false}, {"d1", false}, {"d2", true}, {"d3", true}, {"d4", true}};
    for (const auto& c : cases) EXPECT_EQ(!zelno::getCookie("c", c.dialog).second, c.held) << c.dialog;
  });
  EXPECT_CHILD_PASSED(o);
}

}  // namespace
}  // namespace adm

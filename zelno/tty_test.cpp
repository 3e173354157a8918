/*
 * Tests the terminal-gateway helpers against the real kernel. The helpers covered are /proc
 * TCP-table parsing and listener lookup, spawning as another user, watching ttyd, the proxy's path
 * rewrite, and the ttyd lookup behind the proxy. Tests that switch user or raise resource limits
 * skip themselves without root. Tests whose code ends the whole process run in a forked child, and
 * the test reads that child's exit status, standard error and elapsed time.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/process.h"
#include "zelno/proc.h"
#include "zelno/tty.h"
#include "zelno/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the two well-formed rows survive, as the size check shows. The row with a remote peer, the
// row whose port is not hex, the cut-short row and the garbage line are all dropped, and an empty
// table yields an empty map.
TEST(ParseTCPTable, KeepsListeningIPv4Sockets) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0500000A:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4343 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F91 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4545 1\n"
      "   4: 0100007F:1F92 00000000:0000 0A 00000000\n"
      "garbage\n";
  const auto got = zelno::parseTCPTable(table);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("4242").IP, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(got.at("4242").Port, 8080);
  EXPECT_EQ(got.at("4343").IP, (std::array<std::uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(got.at("4343").Port, 80);
  EXPECT_TRUE(zelno::parseTCPTable("").empty());
}

TEST(GetProcListener, FindsOurOwnListeningSocket) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The value-initialised port is 0, so bind lets the system choose a port, and getsockname then
  // reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  // The program is looked up by the file name of our own executable, and the match is narrowed to
  // our pid and port. Other sockets of this test binary do not count.
  const auto name = fs::path(zelno::self()).filename().string();
  bool found = false;
  for (const auto& l : zelno::GetProcListener(name)) {
    if (l.PID != std::to_string(::getpid()) || l.Port != ntohs(a.sin_port)) continue;
    found = true;
    EXPECT_EQ(l.IP, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    ASSERT_FALSE(l.Exec.empty());
    EXPECT_EQ(fs::path(l.Exec[0]).filename(), name);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(zelno::GetProcListener("no-such-program-here").empty());
  ::close(fd);
}

TEST(SpawnAs, RunsAsTheServiceUserWithoutGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto dir = fs::temp_directory_path() / ("zelno-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The directory is opened to everyone so that the child, once running as uid 65534, can write
  // its report there.
  fs::permissions(dir, fs::perms::all);
  const auto out = (dir / "id").string();
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR and a variable meant to be inherited are set just before the call, because spawnAs
  // copies the environment when it is called. Both are restored right afterwards.
  const std::string saved = tmp ? tmp : "";
  ::setenv("TMPDIR", "/replaced", 1);
  ::setenv("ZELNO_SPAWN_KEPT", "kept", 1);
  const pid_t pid = zelno::spawnAs({"/bin/sh", "-c",
                                    "id -u > " + out + "; id -G >> " + out +
                                        "; echo \"$TMPDIR $ZELNO_SPAWN_KEPT $ZELNO_SPAWN_NEW\" >> " + out},
                                   65534, 65534, {"TMPDIR=/given", "ZELNO_SPAWN_NEW=new"});
  ::unsetenv("ZELNO_SPAWN_KEPT");
  if (tmp) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string uid, groups, env;
  std::getline(in, uid);
  std::getline(in, groups);
  std::getline(in, env);
  EXPECT_EQ(uid, "65534");
  // The output of `id -G` is only the primary group, which shows that the supplementary groups
  // were dropped.
  EXPECT_EQ(groups, "65534");
  // The `env` entry replaced TMPDIR, the inherited variable passed through, and the new variable
  // was added.
  EXPECT_EQ(env, "/given kept new");
  fs::remove_all(dir);
}

TEST(SpawnAs, ALoweredProcessMayReturnToItsPriorityButNoHigher) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // This probe runs in a throwaway child so that the test process keeps its own limit.
  const auto may_give_room = testutil::Fork([] {
    const rlimit room{20, 20};
    std::_Exit(::setrlimit(RLIMIT_NICE, &room) == 0 ? 0 : 1);
  });
  if (may_give_room.status != 0) GTEST_SKIP() << "root here may not raise resource limits";
  const auto dir = fs::temp_directory_path() / ("zelno-nice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  const auto out = (dir / "nice").string();
  // At nice 0, spawnAs gives room 20, which lets the child climb back to 0 after renicing to 19.
  // The attempt to reach -1 must fail, so the `||` branch writes the second line.
  const pid_t pid = zelno::spawnAs({"/bin/sh", "-c",
                                    "renice -n 19 -p $$ && renice -n 0 -p $$ && echo back >> " + out +
                                        "; renice -n -1 -p $$ || echo not higher >> " + out},
                                   65534, 65534);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "back\nnot higher\n");
  fs::remove_all(dir);
}

TEST(SpawnAs, MissingProgramRaisesTheSystemError) {
  try {
    zelno::spawnAs({"/nonexistent/ttyd"}, ::getuid(), ::getgid());
    FAIL();
  } catch (const std::exception& e) {
    // The child's error number crosses the report pipe and becomes the lowercase system message
    // after the program name.
    EXPECT_STREQ(e.what(), "fork/exec /nonexistent/ttyd: no such file or directory");
  }
}

TEST(WatchTTY, ItsEndEndsTheGreeter) {
  struct {
    std::string script;
    int status;
    std::string err;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 1, "zelno.greet: ttyd exit with error (exit status 3)\n"},
      {"kill -9 $$", 1, "zelno.greet: ttyd exit with error (signal: killed)\n"},
  };
  for (const auto& c : cases) {
    // watchTTY ends the whole process, so each case runs in its own fork. pause() keeps that fork
    // alive until the watcher thread exits it.
    const auto o = testutil::Fork([&] {
      zelno::watchTTY(zelno::spawnAs({"/bin/sh", "-c", c.script}, ::getuid(), ::getgid()));
      ::pause();
    });
    EXPECT_EQ(o.status, c.status) << c.script;
    // A non-zero end also waits two seconds in ExitNow before exiting. "killed" is strsignal's
    // text with its first letter lowered.
    EXPECT_EQ(o.err, c.err) << c.script;
  }
}

TEST(RewriteTTY, StripsTheGatewayPrefix) {
  struct {
    std::string path, want;
  } cases[] = {{"/tty/", "/"}, {"/tty/ws", "/ws"}, {"/tty/token", "/token"}, {"/other", "/other"}};
  for (const auto& c : cases) {
    net::ProxyRequest out;
    out.path = c.path;
    // The query must pass through untouched, because only a leading "/tty" is cut from the path.
    out.raw_query = "arg=A&arg=B";
    zelno::rewriteTTY(out, "127.0.0.1:4321");
    EXPECT_EQ(out.path, c.want);
    EXPECT_EQ(out.raw_query, "arg=A&arg=B");
    EXPECT_EQ(out.host, "127.0.0.1:4321");
    EXPECT_EQ(out.host_header, "127.0.0.1:4321");
    EXPECT_EQ(out.scheme, "http");
  }
}

// Runs `body` as the first process of new PID and mount namespaces with a
// /proc of their own, so no ttyd of other tests is visible.
testutil::Outcome WithPrivateProc(const std::function<void()>& body) {
  // unshare(CLONE_NEWPID) places only later children in the new namespace, so the body runs in a
  // second fork, which becomes its first process.
  return testutil::Fork([&] {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) std::_Exit(77);
    const pid_t child = ::fork();
    if (child == 0) {
      // Marking "/" private first keeps the new /proc mount from propagating back to the host.
      // Exit code 77 tells the caller that namespaces are unavailable.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        std::_Exit(77);
      body();
      // _Exit skips stdio flushing, so anything the body printed is flushed by hand.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The namespace's first process's exit code is relayed as the outer fork's status.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  });
}

TEST(ProxyTTY, NeedsExactlyOneTTYD) {
  const auto o = WithPrivateProc([] {
    try {
      zelno::proxyTTY("/tty/", ::getpid());
    } catch (const std::exception& e) {
      std::fputs(e.what(), stderr);
    }
  });
  if (o.status == 77) GTEST_SKIP() << "no private namespaces here";
  EXPECT_EQ(o.err, "there must be exactly one 'ttyd' service (got 0)");
  // All three looks sleep 500 ms before the assertion fails, 1500 ms in total. The bound of 1400
  // ms leaves some margin.
  EXPECT_GE(o.elapsed, std::chrono::milliseconds(1400));
}

}  // namespace

#include "prompt/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "ozk/assert.h"

namespace prompt::term {
namespace {

// What the signal handlers and the exit hook need. A signal handler can only
// reach process-wide values; each is published by the one RawMode or
// ResizeWatch that claimed it and withdrawn before that one goes away.
std::atomic<bool> g_rawClaimed{false};
std::atomic<int> g_rawFd{-1};  // terminal to restore, -1: none
int g_rawOut = -1;
termios g_rawSaved{};

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_oldFatal[std::size(kFatalSignals)];

std::atomic<bool> g_resizeClaimed{false};
std::atomic<int> g_resizeFd{-1};  // write end of the self-pipe
struct sigaction g_oldWinch;

constexpr std::string_view kShowCursor = "\x1b[?25h";

// Async-signal-safe: tcsetattr and write are.
void RestoreRaw() {
  const int fd = g_rawFd.exchange(-1);
  if (fd < 0) return;
  tcsetattr(fd, TCSANOW, &g_rawSaved);
  if (g_rawOut >= 0) {
    [[maybe_unused]] auto n = write(g_rawOut, kShowCursor.data(), kShowCursor.size());
  }
}

void OnFatal(int sig) {
  const int saved = errno;
  RestoreRaw();
  // Hand the signal on to what was there before: with the signal blocked
  // while this handler runs, it arrives at the old disposition on return.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_oldFatal[i], nullptr);
  }
  raise(sig);
  errno = saved;
}

void OnWinch(int) {
  const int saved = errno;
  const int fd = g_resizeFd.load();
  if (fd >= 0) {
    const char b = 0;
    [[maybe_unused]] auto n = write(fd, &b, 1);
  }
  errno = saved;
}

void Install(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  ozk::Sys(sigaction(sig, &sa, old), "sigaction");
}

}  // namespace

RawMode::RawMode(int in, int out) : in_(in) {
  ozk::Sys(tcgetattr(in_, &saved_), "tcgetattr");
  termios raw = saved_;
  raw.c_iflag &= ~(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The handlers that restore the modes come first: a signal between the
  // switch and their installation would leave the terminal raw.
  if (!g_rawClaimed.exchange(true)) {
    global_ = true;
    g_rawSaved = saved_;
    g_rawOut = out;
    g_rawFd.store(in_);
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(RestoreRaw); });
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction current {};
      sigaction(kFatalSignals[i], nullptr, &current);
      g_oldFatal[i] = current;
      // An ignored signal cannot end the process: leave it ignored.
      if (current.sa_handler != SIG_IGN) Install(kFatalSignals[i], OnFatal, nullptr);
    }
  }
  // TCSANOW keeps keys typed ahead of the prompt.
  if (tcsetattr(in_, TCSANOW, &raw) != 0) {
    const int err = errno;
    Release();
    throw ozk::SysError(err, "tcsetattr");
  }
}

RawMode::~RawMode() {
  Release();
  tcsetattr(in_, TCSANOW, &saved_);
}

void RawMode::Release() {
  if (!std::exchange(global_, false)) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
  g_rawFd.store(-1);
  g_rawOut = -1;
  g_rawClaimed.store(false);
}

ResizeWatch::ResizeWatch() {
  int fds[2];
  ozk::Sys(pipe2(fds, O_CLOEXEC | O_NONBLOCK), "pipe2");
  read_ = fds[0];
  write_ = fds[1];
  if (!g_resizeClaimed.exchange(true)) {
    active_ = true;
    g_resizeFd.store(write_);
    Install(SIGWINCH, OnWinch, &g_oldWinch);
  }
}

ResizeWatch::~ResizeWatch() {
  if (active_) {
    sigaction(SIGWINCH, &g_oldWinch, nullptr);
    g_resizeFd.store(-1);
    g_resizeClaimed.store(false);
  }
  close(read_);
  close(write_);
}

Size WindowSize(int out, int in) {
  winsize ws{};
  if ((ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) || (ioctl(in, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)) {
    return {ws.ws_col, ws.ws_row};
  }
  return {};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

int ByteReader::Next(int timeoutMs, bool wakeable) {
  if (!back_.empty()) {
    const int b = back_.front();
    back_.pop_front();
    return b;
  }
  if (ended_) return kEnd;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int n = poll(fds, wake_ >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      ozk::Sys(n, "poll");
    }
    if (n == 0) return kTimeout;
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (read(wake_, buf, sizeof buf) > 0) {
      }
      woken_ = true;
      if (wakeable) return kWake;
    }
    if (fds[0].revents & POLLNVAL) ozk::Raise("poll: terminal descriptor is not open");
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t b;
      const ssize_t r = read(in_, &b, 1);
      if (r == 1) return b;
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // 0 is the end of a file or pipe; EIO is a terminal whose other side
      // has closed.
      if (r < 0 && errno != EIO) ozk::Sys(r, "read");
      ended_ = true;
      return kEnd;
    }
  }
}

bool ByteReader::Ready() {
  if (!back_.empty() || ended_) return true;
  pollfd p{in_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool ByteReader::TakeWoken() { return std::exchange(woken_, false); }

}  // namespace prompt::term

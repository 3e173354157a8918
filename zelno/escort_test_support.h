// Test helpers for the escort: a private network namespace (its own
// abstract socket names), a stand-in control API on "@zelno.socket", a
// private development UMS, and a pseudo-terminal to type on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace escort_test {

using namespace std::chrono_literals;

// Moves the calling process into a new network namespace with its loopback
// up, so that abstract socket names and ports are its own. Meant for forked
// children; false when the system does not allow it.
bool EnterPrivateNetwork();

// Runs `body` in a forked child and returns what it printed and its status.
// Test failures inside the child are printed there and turn into status 1;
// an escaping exception into status 3.
testutil::Outcome InChild(const std::function<void()>& body, std::chrono::seconds limit = 60s);

// One request as the control API got it.
struct ControlRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string contentType;
  std::string body;
  std::string Line() const;  // "METHOD target body"
};

struct ControlAnswer {
  int status = 200;
  std::string body = R"({"code":200})";
  bool silent = false;  // never answer
};

// A stand-in for the greeter's control API on an abstract socket.
class FakeControl {
 public:
  using Handler = std::function<ControlAnswer(const ControlRequest&)>;
  explicit FakeControl(Handler handler, std::string name = "zelno.socket");
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  std::vector<ControlRequest> Requests() const;

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_ = -1;
  int stop_ = -1;  // eventfd
  mutable std::mutex mu_;
  std::vector<ControlRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The development UMS on a port of its own, with the users file given (the
// CTest fixture "ums" must run: its certificate and trusted CA are used).
// Its files go to `dir`, which the caller removes, or to a temporary
// directory of its own; a child that may end by exit() passes a directory of
// its parent.
class PrivateUms {
 public:
  explicit PrivateUms(const nlohmann::json& users, const std::string& dir = {});
  ~PrivateUms();
  PrivateUms(const PrivateUms&) = delete;
  PrivateUms& operator=(const PrivateUms&) = delete;

  const std::string& Url() const { return url_; }
  // The call log: one object per request.
  std::vector<nlohmann::json> Calls() const;

 private:
  void Stop();

  std::string dir_;
  bool ownDir_ = false;
  std::string url_;
  pid_t pid_ = -1;
};

// The users file of the shared development UMS.
nlohmann::json DemoUsers();
// The base URL of the shared development UMS.
std::string SharedUmsUrl();
// The call log of the shared development UMS.
std::vector<nlohmann::json> SharedUmsCalls();
// The value of parameter `name` in a call log entry, or nothing.
std::optional<std::string> Param(const nlohmann::json& call, std::string_view name);

// A pseudo-terminal: the code under test gets the slave, the test types on
// the master and reads what the terminal shows.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return master_; }
  int Slave() const { return slave_; }
  void CloseSlave();

  // Reads until `text` appears after what earlier Expects consumed; false
  // when it did not come within `limit` or the terminal closed.
  bool Expect(std::string_view text, std::chrono::milliseconds limit = 15s);
  // Reads whatever comes until the terminal closes or `limit` passes.
  void Drain(std::chrono::milliseconds limit = 15s);
  void Send(std::string_view keys);
  // Everything read so far.
  const std::string& Output() const { return out_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point until);

  int master_ = -1;
  int slave_ = -1;
  std::string out_;
  std::size_t mark_ = 0;
};

// Starts `argv` (environment `env`) on a new pseudo-terminal as the session
// leader with the terminal as its controlling terminal.
pid_t SpawnOnPty(Pty& pty, const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits for a child; its exit status, or 128 + signal; -1 when it had not
// ended within `limit` (it is killed then).
int WaitChild(pid_t pid, std::chrono::seconds limit = 60s);

// A fresh directory under the temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable shell script `name` into `dir`.
void WriteScript(const std::string& dir, const std::string& name, const std::string& body);

}  // namespace escort_test

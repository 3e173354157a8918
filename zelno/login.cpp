#include "zelno/login.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/url.h"
#include "ozk/ozk.h"
#include "prompt/prompt.h"
#include "prompt/terminal.h"
#include "qel/qel.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "zelno/control.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

// Longest answer sent to the UMS, in bytes.
constexpr std::size_t kMaxAnswer = 256;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// The first 256 bytes of an answer. A UTF-8 character that the limit would
// cut in two is left out whole, so the UMS never gets a broken sequence at
// the end (a character has at most three continuation bytes).
std::string cutAnswer(std::string_view s) {
  if (s.size() <= kMaxAnswer) return std::string(s);
  std::size_t n = kMaxAnswer;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  for (int k = 0; k < 3 && n > 0 && continuation(n); ++k) --n;
  return std::string(s.substr(0, n));
}

// A member of a JSON object, its name matched without regard to letter
// case; null when absent.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &value;
  }
  return nullptr;
}

// A text member; absent and null give "", other kinds are raised.
std::string text(const nlohmann::json& obj, std::string_view name, std::string_view what) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  ozk::Assert(v->is_string(), "%s: '%s' is not a text", what, name);
  return v->get<std::string>();
}

// A list member; absent and null give an empty list.
nlohmann::json list(const nlohmann::json& obj, std::string_view name, std::string_view what) {
  const auto* v = member(obj, name);
  if (v == nullptr || v->is_null()) return nlohmann::json::array();
  ozk::Assert(v->is_array(), "%s: '%s' is not a list", what, name);
  return *v;
}

void say(const Term& t, std::string_view s) { prompt::term::WriteAll(t.Out, s); }

std::string readLine(prompt::Options opt, const Term& t) {
  opt.In = t.In;
  opt.Out = t.Out;
  const auto line = prompt::Prompt(std::move(opt)).Input();
  if (!line) ozk::Raise("EOF");
  return *line;
}

// The idle countdown: one task for the life of the process, counting while
// the counter is not negative. A restart begins a fresh second, so the
// user gets the full time.
struct Countdown {
  std::atomic<std::int32_t> idle{-1};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // counts restarts
  bool running = false;

  void loop() {
    std::unique_lock lk(mu);
    std::uint64_t seen = generation;
    for (;;) {
      if (cv.wait_for(lk, std::chrono::seconds(1), [&] { return generation != seen; })) {
        seen = generation;
        continue;
      }
      std::int32_t left = idle.load();
      std::int32_t next = 0;
      do {
        if (left < 0) break;
        next = left - 1;
      } while (!idle.compare_exchange_weak(left, next));
      if (left < 0) {
        // Stopped: sleep until the next restart.
        cv.wait(lk, [&] { return generation != seen; });
        seen = generation;
        continue;
      }
      if (next <= 0) {
        lk.unlock();
        qel::Log("escort: idle timeout");
        const EscortSession& s = Session();
        auditEvent(s.Cookie, "idle.timeout", {{"login", s.Login}});
        exit(1, "escort: idle timeout");
      }
    }
  }
};

// Shared with the task, which outlives the static at the end of the process.
std::shared_ptr<Countdown> countdown() {
  static const auto c = std::make_shared<Countdown>();
  return c;
}

}  // namespace

EscortSession& Session() {
  static EscortSession s;
  return s;
}

std::string ask(const std::string& label, const Term& t) {
  prompt::Options opt;
  opt.Prefix = label + ": ";
  return trimSpace(readLine(std::move(opt), t));
}

std::string askPass(const std::string& label, const Term& t) {
  prompt::Options opt;
  opt.Prefix = label + ": ";
  opt.Echo = false;
  std::string answer = readLine(std::move(opt), t);
  // The editor ends a terminal's line itself; plain input gets it here.
  if (!::isatty(t.In)) say(t, "\n");
  return answer;
}

usr login(const Term& t) {
  net::Values params;
  params.Set("realm", "zelno");
  nlohmann::json spec;
  ozk::Assert(utils::ZivReq("GET", utils::UMSApi("login/spec"), params, &spec));

  const auto* mfaValue = member(spec, "mfa");
  std::int64_t mfa = 0;
  if (mfaValue != nullptr && !mfaValue->is_null()) {
    ozk::Assert(mfaValue->is_number_integer(), "login/spec: 'mfa' is not an integer");
    mfa = mfaValue->get<std::int64_t>();
  }
  const nlohmann::json auths = list(spec, "auths", "login/spec");
  for (std::size_t m = 0; m < auths.size(); ++m) {
    for (const auto& field : list(auths[m], "args", "login/spec")) {
      const std::string id = text(field, "id", "login/spec");
      if (params.Has(id)) continue;
      const bool secret = text(field, "type", "login/spec") == "password";
      const std::string label = text(field, "label", "login/spec");
      const std::string hint = text(field, "hint", "login/spec");
      std::string answer;
      for (;;) {
        answer = secret ? askPass(label, t) : ask(label, t);
        if (!answer.empty()) break;
        say(t, hint + "\n");
      }
      params.Set(id, cutAnswer(answer));
    }
    if (mfa == 0) break;
  }
  params.Set("ttl", "259200");
  params.Set("_session", std::to_string(::getpid()));

  // The trail names who tried, never with what.
  const std::string who = params.Has("login") ? params.Get("login") : "";
  nlohmann::json data;
  if (const ozk::Err refused = utils::ZivReq("POST", utils::UMSApi("login"), params, &data)) {
    auditEvent(Session().Cookie, "signin.failed", {{"login", who}, {"reason", std::string(refused.Text())}});
    ozk::Assert(refused);
  }
  usr u{text(data, "name", "login"), text(data, "login", "login"), text(data, "token", "login")};
  auditEvent(Session().Cookie, "signin.succeeded", {{"login", u.Login}});
  return u;
}

std::pair<std::string, ozk::Err> getAccess(const std::string& token) {
  std::string code;
  const ozk::Err err = ozk::Catch([&]() -> ozk::Err {
    net::Values args;
    args.Set("t", token);
    args.Set("cnt", "1");
    args.Set("ttl", "300");
    nlohmann::json data;
    if (auto failed = utils::ZivReq("POST", utils::UMSApi("user/query"), args, &data)) return failed;
    code = text(data, "code", "user/query");
    return {};
  });
  if (err) return {std::string(), err};
  return {std::move(code), nullptr};
}

void startTicker(int seconds) {
  ozk::Assert(seconds > 0, "counter must be positive");
  const auto c = countdown();
  std::lock_guard lk(c->mu);
  c->idle.store(seconds);
  ++c->generation;
  if (!c->running) {
    c->running = true;
    std::thread([c] { c->loop(); }).detach();
  }
  c->cv.notify_all();
}

void stopTicker() { countdown()->idle.store(-1); }

}  // namespace zelno

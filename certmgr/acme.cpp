/*
 * Runs one ACME order for a domain: the CA directory is loaded once, the account is registered or
 * found, and an order is created. Each of its authorizations is answered with a tls-alpn-01
 * certificate placed in the shared Certificates, then the order is finalized with a CSR and the
 * PEM chain downloaded. Every signed request goes through Post, which takes the nonce saved from
 * the last answer (or fetches one), records Retry-After, parses JSON bodies and retries on
 * badNonce. PollUntil fetches orders and authorizations again at a doubling pace until the wanted
 * status, a failed status, the wait limit or a stop request. The client's state (directory, nonce,
 * account URL, Retry-After) is guarded by the mutex that Obtain holds for the whole order, and
 * LoadDirectory and EnsureAccount must run before any order step.
 */
#include "certmgr/acme.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "certmgr/jws.h"
#include "certmgr/tls.h"
#include "ozk/ozk.h"

namespace certmgr {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The one problem type that Post retries instead of throwing.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// A request that keeps getting badNonce answers fails after this many tries.
constexpr int kNonceTries = 8;
// Polling starts fast (a local CA answers at once) and slows down.
constexpr milliseconds kFirstPoll{250};
// Cap on the doubling poll pace: 250, 500, 1000, 2000, 2000 ms and so on.
constexpr milliseconds kMaxPoll{2000};
// Bounds a CA's Retry-After, so one large value cannot stall a poll for more than a minute.
constexpr milliseconds kMaxRetryAfter{std::chrono::seconds(60)};

// Gives "" when the key is missing or its value is not a string.
std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "detail (type)" of a problem document, or "".
std::string ProblemText(const json& problem) {
  // A body that was not JSON is null here and gives "", so callers fall back to the HTTP status
  // line.
  if (!problem.is_object()) return {};
  const std::string detail = Text(problem, "detail");
  const std::string type = Text(problem, "type");
  // For example, detail "x" and type "t" give "x (t)"; when only one of them is present, that one
  // is returned.
  if (type.empty()) return detail;
  return detail.empty() ? type : detail + " (" + type + ")";
}

// Why an authorization or order failed: its own error, or that of a challenge.
std::string FailureText(const json& obj) {
  // The object's own error wins; otherwise the first challenge that carries an error gives the
  // reason.
  if (const auto it = obj.find("error"); it != obj.end()) return ProblemText(*it);
  if (const auto it = obj.find("challenges"); it != obj.end() && it->is_array()) {
    for (const auto& ch : *it) {
      if (const auto e = ch.find("error"); e != ch.end()) return ProblemText(*e);
    }
  }
  return "no reason given";
}

// Retry-After in seconds; date forms are left to the default pace.
milliseconds RetryAfter(std::string_view value) {
  // Only digit strings of up to six characters are parsed, which keeps stoi from overflowing. For
  // example, "120" is capped to 60 s, while "" or an HTTP date gives 0, so the poll pace alone
  // decides.
  if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return std::min<milliseconds>(std::chrono::seconds(std::stoi(std::string(value))), kMaxRetryAfter);
}

}  // namespace

// The predicate is never true, so the wait ends only on timeout or on a stop request. The local
// mutex exists only because the condition variable needs a lock.
bool Pause(milliseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

AcmeClient::AcmeClient(AcmeOptions opts, Pkey account_key) : opts_(std::move(opts)), key_(std::move(account_key)) {
  ozk::Assert(key_ != nullptr, "acme: no account key");
  ozk::Assert(!opts_.directory_url.empty(), "acme: no directory URL");
}

// A configured transport replaces net::Do, and every request gets the options' timeout and
// User-Agent.
net::ClientResponse AcmeClient::Send(net::ClientRequest req) const {
  req.timeout = opts_.request_timeout;
  req.header.Set("User-Agent", "zelno-certmgr");
  return opts_.transport ? opts_.transport(req) : net::Do(req);
}

// The directory is stored only after all three URLs are found, so a failed fetch leaves it null
// and the next call fetches it again.
void AcmeClient::LoadDirectory() {
  if (!directory_.is_null()) return;
  net::ClientRequest req;
  req.url = opts_.directory_url;
  const net::ClientResponse r = Send(req);
  ozk::Assert(r.status == 200, "acme: directory %s: %s", opts_.directory_url, r.status_line);
  json dir = json::parse(r.body, nullptr, false);
  ozk::Assert(dir.is_object(), "acme: directory %s: not a JSON object", opts_.directory_url);
  for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
    ozk::Assert(!Text(dir, name).empty(), "acme: directory %s: no %s", opts_.directory_url, name);
  }
  directory_ = std::move(dir);
}

std::string AcmeClient::DirectoryUrl(const char* name) const {
  return Text(directory_, name);
}

// A saved nonce is used once, because exchange empties it; without one, a HEAD to newNonce
// supplies a fresh one.
std::string AcmeClient::TakeNonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = DirectoryUrl("newNonce");
  const net::ClientResponse r = Send(req);
  const std::string nonce(r.header.Get("Replay-Nonce"));
  ozk::Assert(!nonce.empty(), "acme: new nonce: %s without Replay-Nonce", r.status_line);
  return nonce;
}

AcmeClient::Reply AcmeClient::Post(const std::string& url, std::string_view payload, std::string_view what,
                                   bool with_jwk, std::string_view accept) {
  // Each attempt signs again with a new nonce; a badNonce answer's own Replay-Nonce is saved below
  // and used by the next attempt.
  for (int attempt = 1;; ++attempt) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.header.Set("Accept", std::string(accept));
    // With with_jwk the key ID is passed empty, as newAccount needs before kid_ is known.
    req.body = SignJws(key_.get(), with_jwk ? std::string() : kid_, TakeNonce(), url, payload);
    net::ClientResponse r = Send(std::move(req));
    // Every answer, errors included, carries the nonce for the next request.
    if (const auto nonce = r.header.Get("Replay-Nonce"); !nonce.empty()) nonce_ = nonce;
    // This is overwritten on every answer, so an answer without the header resets the extra wait
    // to 0.
    retry_after_ = RetryAfter(r.header.Get("Retry-After"));

    Reply reply{r.status, std::move(r.header), std::move(r.body), nullptr};
    if (reply.header.Get("Content-Type").find("json") != std::string_view::npos) {
      reply.json = json::parse(reply.body, nullptr, false);
      if (reply.json.is_discarded()) reply.json = nullptr;
    }
    // Any status below 400 is returned, even when the body is not JSON.
    if (reply.status < 400) return reply;

    const std::string type = Text(reply.json, "type");
    // From the eighth attempt on, badNonce throws like any other problem.
    if (type == kBadNonce && attempt < kNonceTries) continue;
    std::string problem = ProblemText(reply.json);
    if (problem.empty()) problem = r.status_line;
    throw AcmeError(ozk::Sprintf("acme: %s: %s", what, problem), type, reply.status);
  }
}

void AcmeClient::EnsureAccount() {
  // The account URL is cached, so registration happens once per client.
  if (!kid_.empty()) return;
  json req{{"termsOfServiceAgreed", true}};
  if (!opts_.email.empty()) req["contact"] = json::array({"mailto:" + opts_.email});
  // For a key the CA knows already, this returns the existing account.
  const Reply r = Post(DirectoryUrl("newAccount"), req.dump(), "new account", true);
  const std::string status = Text(r.json, "status");
  ozk::Assert(status.empty() || status == "valid", "acme: account is %s", status);
  // This Location becomes the kid that signs every later request.
  kid_ = r.header.Get("Location");
  ozk::Assert(!kid_.empty(), "acme: new account: no account URL in the answer");
}

json AcmeClient::PollUntil(const std::string& url, json current, std::string_view done, std::string_view what,
                           std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.wait_limit;
  milliseconds pace = kFirstPoll;
  for (;;) {
    const std::string status = Text(current, "status");
    if (status == done) return current;
    if (status == "invalid" || status == "deactivated" || status == "expired" || status == "revoked") {
      ozk::Raise(ozk::Sprintf("acme: %s is %s: %s", what, status, FailureText(current)));
    }
    ozk::Assert(std::chrono::steady_clock::now() < deadline, "acme: %s still %q after %s", what, status,
                ozk::DurationString(opts_.wait_limit));
    // The wait is at least the CA's last Retry-After; a stop request fails this assertion and ends
    // the poll.
    ozk::Assert(Pause(std::max(pace, retry_after_), stop), "acme: %s: cancelled", what);
    pace = std::min(pace * 2, kMaxPoll);
    // An empty payload makes this a POST-as-GET of the current state.
    current = Post(url, "", what).json;
  }
}

void AcmeClient::Authorize(const std::string& url, Certificates& certs, std::stop_token stop) {
  const json authz = Post(url, "", "authorization").json;
  if (Text(authz, "status") == "valid") return;  // validated recently for this account
  const std::string name = authz.is_object() ? Text(authz.value("identifier", json::object()), "value") : "";
  ozk::Assert(!name.empty(), "acme: authorization %s names no identifier", url);

  json challenge;
  if (const auto it = authz.find("challenges"); it != authz.end() && it->is_array()) {
    for (const auto& ch : *it) {
      // If several tls-alpn-01 challenges are offered, the last one is kept.
      if (Text(ch, "type") == "tls-alpn-01") challenge = ch;
    }
  }
  ozk::Assert(challenge.is_object(), "acme: no tls-alpn-01 challenge offered for %s", name);
  const std::string token = Text(challenge, "token");
  ozk::Assert(!token.empty() && !Text(challenge, "url").empty(), "acme: incomplete challenge for %s", name);

  // The key authorization, token "." account-key thumbprint, goes into the certificate served for
  // the name while the CA validates.
  certs.AddChallenge(name, std::make_shared<const CertKey>(ChallengeCert(name, token + "." + Thumbprint(key_.get()))));
  // On return or on any exception, including a failed poll, the destructor takes the challenge
  // certificate out again.
  struct Withdraw {
    Certificates& certs;
    const std::string& name;
    ~Withdraw() { certs.RemoveChallenge(name); }
  } withdraw{certs, name};

  // Only a pending challenge is triggered; one that is already processing or valid is just polled.
  if (Text(challenge, "status") == "pending") Post(Text(challenge, "url"), "{}", "challenge " + name);
  // The authorization is polled rather than the challenge, starting from the state already
  // fetched.
  PollUntil(url, authz, "valid", "authorization for " + name, stop);
}

std::string AcmeClient::Obtain(const std::string& domain, EVP_PKEY* cert_key, Certificates& certs,
                               std::stop_token stop) {
  // The lock is held through every network wait, so concurrent Obtain calls run one after another.
  const std::lock_guard lock(mu_);
  LoadDirectory();
  EnsureAccount();

  const json identifiers = json::array({json{{"type", "dns"}, {"value", domain}}});
  const Reply created = Post(DirectoryUrl("newOrder"), json{{"identifiers", identifiers}}.dump(), "new order");
  const std::string order_url(created.header.Get("Location"));
  ozk::Assert(!order_url.empty() && created.json.is_object(), "acme: new order: no order in the answer");
  json order = created.json;

  if (const auto it = order.find("authorizations"); it != order.end() && it->is_array()) {
    for (const auto& authz : *it) {
      if (authz.is_string()) Authorize(authz.get<std::string>(), certs, stop);
    }
  }

  // An order that is valid at once skips finalization; otherwise it goes from ready, through
  // finalize, to valid.
  if (Text(order, "status") != "valid") {
    order = PollUntil(order_url, order, "ready", "order for " + domain, stop);
    const std::string finalize = Text(order, "finalize");
    ozk::Assert(!finalize.empty(), "acme: order for %s has no finalize URL", domain);
    order = Post(finalize, json{{"csr", Base64Url(CsrDer(cert_key, domain))}}.dump(), "finalize").json;
    order = PollUntil(order_url, order, "valid", "order for " + domain, stop);
  }

  const std::string cert_url = Text(order, "certificate");
  ozk::Assert(!cert_url.empty(), "acme: order for %s has no certificate URL", domain);
  // The PEM chain is returned as the raw body, without any check of its contents.
  Reply cert = Post(cert_url, "", "certificate download", false, "application/pem-certificate-chain");
  return std::move(cert.body);
}

}  // namespace certmgr

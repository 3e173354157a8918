#include "certmgr/certmgr.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <thread>

#include "audit/trail.h"
#include "certmgr/acme.h"
#include "certmgr/crypto.h"
#include "certmgr/listener.h"
#include "certmgr/store.h"
#include "certmgr/tls.h"
#include "net/asio.h"
#include "ozk/ozk.h"

namespace certmgr {
namespace {

using std::chrono::milliseconds;

// Long waits are taken in steps so that a wall clock that jumps (suspend,
// time set) does not push the renewal far out.
constexpr milliseconds kLongestPause{std::chrono::hours(1)};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A DNS name: it names files in the store, so nothing but letters, digits,
// hyphens and inner dots.
std::string CheckedDomain(const std::string& domain) {
  std::string d = Lower(domain);
  const bool ok = !d.empty() && d.size() <= 253 && d.front() != '.' && d.back() != '.' && d.front() != '-' &&
                  d.find("..") == std::string::npos && std::all_of(d.begin(), d.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
                  });
  ozk::Assert(ok, "invalid domain %q", domain);
  return d;
}

// The account key's file: one account per CA, named by the directory's
// host and port.
std::string AccountFile(const std::string& url) {
  std::string host = url.substr(url.find("://") + 3);
  host = Lower(host.substr(0, host.find('/')));
  std::replace_if(
      host.begin(), host.end(),
      [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; }, '_');
  return "account-" + host + ".key";
}

std::string UtcText(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

Clock::time_point RenewalTime(const CertKey& ck) {
  return ck.not_before + (ck.not_after - ck.not_before) * 2 / 3;
}

bool PauseUntil(Clock::time_point at, const std::stop_token& stop) {
  for (auto now = Clock::now(); now < at; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<milliseconds>(at - now) + milliseconds(1);
    if (!Pause(std::min(left, kLongestPause), stop)) return false;
  }
  return !stop.stop_requested();
}

}  // namespace

struct CertManager::Config {
  std::string domain;  // checked, lower case
  std::unique_ptr<FileStore> store;
  std::unique_ptr<AcmeClient> client;
  std::shared_ptr<Certificates> certs;
  std::shared_ptr<net::asio::ssl::context> ctx;
  // Last: stopped and joined before the members it uses go.
  std::jthread renewal;

  std::string KeyFile() const { return domain + ".key"; }
  std::string CertFile() const { return domain + ".crt"; }

  // The stored certificate when it is usable now: it parses, matches its
  // key, names the domain and has not expired.
  std::shared_ptr<const CertKey> LoadStored() const {
    try {
      const auto chain = store->Read(CertFile());
      const auto key = store->Read(KeyFile());
      if (!chain || !key) return nullptr;
      auto ck = std::make_shared<const CertKey>(LoadCertKey(*chain, *key));
      ozk::Assert(Covers(ck->leaf.get(), domain), "it does not name %s", domain);
      ozk::Assert(ck->not_after > Clock::now(), "it expired at %s", UtcText(ck->not_after));
      return ck;
    } catch (...) {
      // Not fatal: a new certificate replaces it.
      ozk::Log("certmgr: stored certificate for %s not used: %v", domain, ozk::Err::Current());
      return nullptr;
    }
  }

  // Orders a certificate with a new key and stores it.
  std::shared_ptr<const CertKey> Issue(const std::stop_token& stop) {
    const Pkey key = NewKey();
    const std::string chain = client->Obtain(domain, key.get(), *certs, stop);
    const std::string key_pem = KeyPem(key.get());
    auto ck = std::make_shared<const CertKey>(LoadCertKey(chain, key_pem));
    ozk::Assert(Covers(ck->leaf.get(), domain), "acme: the issued certificate does not name %s", domain);
    // Key first: a crash in between leaves a pair that does not match,
    // which the next start replaces instead of serving.
    store->Write(KeyFile(), key_pem);
    store->Write(CertFile(), chain);
    return ck;
  }

  // Renews at two thirds of each certificate's lifetime; a failed attempt
  // is logged and tried again after a pause that doubles each time. Even a
  // CA that hands out very short lifetimes is asked at most once per
  // retry_min.
  void RenewLoop(const Options& opts, const std::stop_token& stop) {
    for (auto earliest = Clock::now(); !stop.stop_requested(); earliest = Clock::now() + opts.retry_min) {
      if (!PauseUntil(std::max(RenewalTime(*certs->Current()), earliest), stop)) return;
      for (milliseconds pause = opts.retry_min;; pause = std::min(pause * 2, opts.retry_max)) {
        std::shared_ptr<const CertKey> renewed;
        const ozk::Err err = ozk::Catch(
            [&](ozk::Err e) -> ozk::Err {
              if (!e) return e;
              return ozk::Errorf("certmgr: renewing the certificate for %s failed, next try in %s: %w", domain,
                                 ozk::DurationString(pause), e);
            },
            [&] { renewed = Issue(stop); });
        if (!err) {
          certs->SetCurrent(renewed);
          ozk::Log("certmgr: renewed the certificate for %s, valid until %s", domain, UtcText(renewed->not_after));
          audit::Record("certificate.renewed", {{"host", domain}, {"expires", UtcText(renewed->not_after)}});
          break;
        }
        audit::Record("certificate.failed", {{"host", domain}, {"reason", std::string(err.Text())}});
        if (!Pause(pause, stop)) return;
      }
    }
  }
};

CertManager::CertManager(std::string domain, std::string store, Options opts)
    : Domain(std::move(domain)), Store(std::move(store)), opts_(std::move(opts)) {}

CertManager::~CertManager() = default;

ozk::Err CertManager::Init() {
  std::unique_ptr<FileStore> store;
  try {
    store = std::make_unique<FileStore>(Store);
  } catch (...) {
    return ozk::Errorf("create cert store: %w", ozk::Err::Current());
  }
  return ozk::Catch(
      [](ozk::Err e) -> ozk::Err { return e ? ozk::Err(ozk::Errorf("certmgr init: %v", e)) : e; },
      [&] {
        auto cfg = std::make_unique<Config>();
        cfg->domain = CheckedDomain(Domain);
        const std::string url = opts_.directory_url.empty() ? kDefaultDirectory : opts_.directory_url;
        ozk::Assert(Lower(url).starts_with("https://"), "acme directory %q is not a HTTPS url", url);

        const std::string account_file = AccountFile(url);
        Pkey account;
        if (const auto pem = store->Read(account_file)) {
          account = KeyFromPem(*pem);
        } else {
          account = NewKey();
          store->Write(account_file, KeyPem(account.get()));
        }
        cfg->client = std::make_unique<AcmeClient>(
            AcmeOptions{.directory_url = url, .email = "acme@" + cfg->domain, .transport = opts_.transport},
            std::move(account));
        cfg->certs = std::make_shared<Certificates>();
        cfg->ctx = MakeTlsContext(cfg->certs);
        cfg->store = std::move(store);
        cfg_ = std::move(cfg);
      });
}

ozk::Err CertManager::EnsureCert(std::stop_token stop) {
  return ozk::Catch([&] {
    ozk::Assert(cfg_ != nullptr, "certmgr: EnsureCert before Init");
    std::shared_ptr<const CertKey> ck = cfg_->LoadStored();
    if (!ck) {
      // The CA validates on the web port, which is not open yet.
      std::optional<ChallengeListener> listener;
      if (!opts_.challenge_addr.empty()) listener.emplace(opts_.challenge_addr, cfg_->ctx);
      try {
        ck = cfg_->Issue(stop);
      } catch (const std::exception& e) {
        audit::Record("certificate.failed", {{"host", cfg_->domain}, {"reason", e.what()}});
        throw;
      }
      ozk::Log("certmgr: obtained a certificate for %s, valid until %s", cfg_->domain, UtcText(ck->not_after));
      audit::Record("certificate.obtained", {{"host", cfg_->domain}, {"expires", UtcText(ck->not_after)}});
    }
    cfg_->certs->SetCurrent(std::move(ck));
    if (!cfg_->renewal.joinable()) {
      cfg_->renewal = std::jthread([cfg = cfg_.get(), &opts = opts_](std::stop_token st) { cfg->RenewLoop(opts, st); });
    }
  });
}

std::shared_ptr<boost::asio::ssl::context> CertManager::TLSConfig() const {
  return cfg_ ? cfg_->ctx : nullptr;
}

std::optional<std::chrono::system_clock::time_point> CertManager::NotAfter() const {
  const auto current = cfg_ ? cfg_->certs->Current() : nullptr;
  if (!current) return std::nullopt;
  return current->not_after;
}

}  // namespace certmgr

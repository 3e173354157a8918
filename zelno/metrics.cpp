/*
 * Defines the greeter's Prometheus metrics in one registry shared by the whole process. Gauges are
 * computed at each scrape: terminals and SSH connections from a walk of /proc, and jar counts from
 * adm::CountJar. Counters are driven by an audit-trail observer that maps each event name to a
 * labelled series. withRequestMetrics wraps an HTTP handler so that its answers are counted by
 * status class and timed. initMetrics registers the gauges and the observer once.
 * withRequestMetrics keeps its two families in statics, so each call only adds the series for its
 * service.
 */
#include "zelno/metrics.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <utility>

#include "adm/serve.h"
#include "audit/trail.h"
#include "net/response_writer.h"

namespace zelno {

namespace {

using metrics::Counter;
using metrics::Family;

// The parent of every process, and each one's command name.
struct Processes {
  // Keyed by pid. Both maps get their entries together, so they hold the same pids.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
};

Processes readProcesses() {
  Processes p;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return p;
  while (const dirent* e = ::readdir(d)) {
    // Non-numeric entries such as "self" make atoi return 0 and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name lies between the first '(' and the last ')', because the name itself may
    // contain parentheses or blanks.
    const std::size_t open = text.find('('), close = text.rfind(')');
    // The text must go past ") S ". A process that ended after readdir leaves an empty text and is
    // skipped as well.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    p.name[pid] = text.substr(open + 1, close - open - 1);
    // Skips ") " and the one-letter state. For example, "12 (bash) S 7 ..." gives parent 7.
    p.parent[pid] = std::atoi(text.c_str() + close + 4);  // after ") S "
  }
  ::closedir(d);
  return p;
}

// Browser terminals are ttyd's children (the escorts); an SSH connection
// is the `script` an escort runs it in.
std::pair<double, double> countTerminals(pid_t ttyd) {
  const Processes p = readProcesses();
  double terminals = 0, connections = 0;
  // ttyd's children count as terminals, and its grandchildren named script count as connections.
  for (const auto& [pid, parent] : p.parent) {
    if (parent == ttyd) ++terminals;
    // at() does not throw here, because every pid in parent also has a name.
    if (const auto up = p.parent.find(parent);
        up != p.parent.end() && up->second == ttyd && p.name.at(pid) == "script")
      ++connections;
  }
  return {terminals, connections};
}

// Counts the events of the audit trail.
void countEvents() {
  metrics::Registry& r = Metrics();
  auto& signins = r.AddCounter("zelno_signins_total", "Sign-ins at the UMS, by result.", {"result"});
  auto& connections = r.AddCounter("zelno_ssh_connections_total", "Ended SSH connections, by result.", {"result"});
  auto& uploads = r.AddCounter("zelno_uploads_total", "Uploads, by result.", {"result"});
  auto& downloads = r.AddCounter("zelno_downloads_total", "Downloads by target hosts, by result.", {"result"});
  auto& uploaded = r.AddCounter("zelno_uploaded_bytes_total", "Bytes of finished uploads.").With();
  auto& downloaded = r.AddCounter("zelno_downloaded_bytes_total", "Bytes served to target hosts.").With();
  auto& evictions = r.AddCounter("zelno_jar_evictions_total", "Sign-ins that left the cookie jar, by reason.", {"reason"});
  auto& guests = r.AddCounter("zelno_guests_issued_total", "Guest ids handed to browsers.").With();
  // Captures pointers to the families fetched above. The callback runs for each audit event and
  // picks a series by the event's name.
  audit::Observe([signins = &signins, connections = &connections, uploads = &uploads, downloads = &downloads,
                  uploaded = &uploaded, downloaded = &downloaded, evictions = &evictions,
                  guests = &guests](std::string_view event, const audit::Fields& f) {
    // An event without a size adds 0 bytes.
    const double size = double(f.value("size", std::int64_t(0)));
    if (event == "signin.succeeded") {
      signins->With({"succeeded"}).Inc();
    } else if (event == "signin.failed") {
      signins->With({"failed"}).Inc();
    } else if (event == "connection.ended") {
      // A connection.ended event without a result counts as failed.
      connections->With({f.value("result", "failed")}).Inc();
    } else if (event == "upload.finished") {
      uploads->With({"finished"}).Inc();
      uploaded->Inc(size);
    } else if (event == "upload.refused") {
      uploads->With({"refused"}).Inc();
    } else if (event == "download.served") {
      downloads->With({"served"}).Inc();
      downloaded->Inc(size);
    } else if (event == "download.refused") {
      downloads->With({"refused"}).Inc();
    } else if (event == "jar.eviction") {
      // The reason becomes the label, so a missing reason gives a series with an empty label.
      evictions->With({f.value("reason", "")}).Inc();
    } else if (event == "guest.issued") {
      guests->Inc();
    }
  });
  // The series that exist before their first event, so that rates start at 0.
  for (const char* v : {"succeeded", "failed"}) signins.With({v});
  // Connection results other than ok and failed appear only once they first occur.
  for (const char* v : {"ok", "failed"}) connections.With({v});
  for (const char* v : {"finished", "refused"}) uploads.With({v});
  for (const char* v : {"served", "refused"}) downloads.With({v});
}

}  // namespace

metrics::Registry& Metrics() {
  // A function-local static: one registry for the process, created on first use.
  static metrics::Registry registry;
  return registry;
}

void initMetrics(pid_t ttyd) {
  metrics::Registry& r = Metrics();
  // One walk of /proc and one of the jar per scrape.
  r.AddGaugeGroup({{"zelno_browser_terminals", "Open browser terminals."},
                   {"zelno_ssh_connections", "Open SSH connections."}},
                  [ttyd] {
                    // One walk of /proc feeds both gauges of the group.
                    const auto [terminals, connections] = countTerminals(ttyd);
                    return std::vector<double>{terminals, connections};
                  });
  r.AddGaugeGroup({{"zelno_signed_in_guests", "Browsers with a sign-in in the cookie jar."},
                   {"zelno_jar_items", "Items in the cookie jar."}},
                  [] {
                    const adm::JarCount n = adm::CountJar();
                    return std::vector<double>{double(n.signedIn), double(n.items)};
                  });
  countEvents();
  metrics::AddProcessMetrics(r);
}

net::Handler withRequestMetrics(net::Handler next, std::string service) {
  metrics::Registry& r = Metrics();
  // Static, so the families are registered on the first call only. Later calls for other services
  // reuse them and add labelled series.
  static auto& requests =
      r.AddCounter("zelno_http_requests_total", "HTTP requests answered, by service and status class.",
                   {"service", "code"});
  static auto& latency = r.AddHistogram("zelno_http_request_duration_seconds",
                                        "Time from a request to the end of its answer, by service.", {"service"},
                                        {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10});
  // Looked up once: a request only counts.
  std::array<Counter*, 5> classes{};
  // All five classes are created up front, so 1xx through 5xx are each exposed at 0 before any
  // answer.
  for (int c = 1; c <= 5; ++c) classes[c - 1] = &requests.With({service, std::to_string(c) + "xx"});
  metrics::Histogram* timing = &latency.With({service});
  return [next = std::move(next), classes, timing](net::ResponseWriter& w, net::Request& req) {
    const auto start = std::chrono::steady_clock::now();
    int status = 200;  // an answer left empty gets the server's 200
    // counted wraps w, and its callback stores each status passed to it.
    net::HeadWatch counted(w, [&status](int s) { status = s; });
    next(counted, req);
    // Clamped to 1..5, so a status of 600 counts as 5xx and a status of 0 as 1xx.
    const int c = std::clamp(status / 100, 1, 5);
    classes[c - 1]->Inc();
    // A terminal's WebSocket lasts as long as the terminal: not a latency.
    if (c != 1) timing->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace zelno

/*
 * Keeps metric values in atomics and writes the text exposition from them. A Registry owns one
 * Entry per registration, in the order made; each Entry holds a Family of counters, gauges or
 * histograms, a reader callback, or a group reader. Registry::Expose walks the entries under the
 * registry lock, and each writes its HELP and TYPE lines through head and then its samples through
 * sample. A Family makes one series per distinct vector of label values on its first With and
 * keeps it as long as the family lives. Histograms count per bucket and turn those counts into
 * cumulative ones only when read.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace metrics {

namespace {

// Backslash, double quote and line feed are escaped in label values, and
// backslash and line feed in help texts.
std::string escaped(std::string_view s, bool quote) {
  // quote is true for label values, where a bare double quote would end the value; help text has
  // no quotes around it, so only backslash and line feed are escaped there.
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

std::string labelText(const Labels& names, const Labels& values, std::string_view extraName = {},
                      std::string_view extraValue = {}) {
  std::string out;
  // Names and values are paired up to the shorter list, so values beyond the names are not
  // written. The extra pair, the histogram's le, goes last and unescaped, since its value is a
  // formatted number or +Inf. With no pairs the result is empty and the sample has no braces, as
  // in zelno_jar_items 7.5.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += (out.empty() ? "" : ",") + names[i] + "=\"" + escaped(values[i], true) + "\"";
  }
  if (!extraName.empty()) out += (out.empty() ? "" : ",") + std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  return out.empty() ? out : "{" + out + "}";
}

void head(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
  // Written once per family, before any of its samples.
  out += "# HELP " + name + " " + escaped(help, false) + "\n# TYPE " + name + " " + std::string(type) + "\n";
}

void sample(std::string& out, const std::string& name, const std::string& labels, double v) {
  out += name + labels + " " + FormatValue(v) + "\n";
}

void expose(std::string& out, const std::string& name, const Labels& names, const Labels& values, const Counter& c) {
  sample(out, name, labelText(names, values), c.Value());
}

void expose(std::string& out, const std::string& name, const Labels& names, const Labels& values, const Gauge& g) {
  sample(out, name, labelText(names, values), g.Value());
}

void expose(std::string& out, const std::string& name, const Labels& names, const Labels& values, const Histogram& h) {
  // One snapshot feeds every line, so the buckets and _count agree; _count is the last cumulative
  // entry, the +Inf bucket. Entry i takes the i-th sorted bound as le, and the one past the bounds
  // is +Inf.
  const Histogram::Snapshot s = h.Read();
  for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
    const std::string le = i < h.Bounds().size() ? FormatValue(h.Bounds()[i]) : "+Inf";
    sample(out, name + "_bucket", labelText(names, values, "le", le), double(s.cumulative[i]));
  }
  sample(out, name + "_sum", labelText(names, values), s.sum);
  sample(out, name + "_count", labelText(names, values), double(s.cumulative.back()));
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // The shortest text that reads back as the same value.
  char text[40];
  // std::to_chars with no format gives the shortest text that reads back exactly, so 3.0 is
  // written 3 and 3.515 stays 3.515; 40 bytes hold any such double.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return std::string(text, end);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  // Sorting lets bounds come in any order: {0.1, 0.01, 1} becomes {0.01, 0.1, 1}. counts_ has one
  // slot per bound plus the +Inf slot, all zero from make_unique.
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(double v) noexcept {
  // lower_bound finds the first bound not below v, so a value equal to a bound counts in that
  // bound's bucket, as at or below requires. With bounds {0.01, 0.1, 1}: 0.01 goes to slot 0, 0.5
  // to slot 2, and 3.0, past every bound, to slot 3, the +Inf one.
  const std::size_t i = std::size_t(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t total = 0;
  // Running totals of the per-bucket counts: counts 2, 0, 1, 1 read as 2, 2, 3, 4.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class M>
M& Family<M>::With(const Labels& values) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer for new label values, filled at once by make_; equal
  // values find the same series, and map nodes never move, so the reference returned stays valid
  // across later With calls.
  auto& slot = series_[values];
  if (!slot) slot = make_();
  return *slot;
}

template <class M>
void Family<M>::Expose(std::string& out) const {
  // The head needs no lock, as name, help and type are const. std::map orders series by their
  // label vectors, so they come out sorted by value, not by first use.
  head(out, name_, help_, type_);
  std::lock_guard lock(mu_);
  for (const auto& [values, m] : series_) expose(out, name_, names_, values, *m);
}

// With and Expose are defined only in this file, so these three are the only metric kinds a Family
// can be used with elsewhere.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The Add method that makes an entry fills in just one way of exposing it; Expose tests them in a
// fixed order and falls back to the single reader.
struct Registry::Entry {
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  // A gauge read when scraped.
  std::string name, help;
  Labels names;
  std::function<std::vector<Sample>()> read;
  // Gauges read together when scraped.
  std::vector<std::pair<std::string, std::string>> group;
  std::function<std::vector<double>()> readGroup;

  void Expose(std::string& out) const {
    if (counters) return counters->Expose(out);
    if (gauges) return gauges->Expose(out);
    if (histograms) return histograms->Expose(out);
    // One call of readGroup per scrape feeds every gauge in the group; names and values are paired
    // up to the shorter list.
    if (readGroup) {
      const std::vector<double> values = readGroup();
      for (std::size_t i = 0; i < group.size() && i < values.size(); ++i) {
        head(out, group[i].first, group[i].second, "gauge");
        sample(out, group[i].first, "", values[i]);
      }
      return;
    }
    head(out, name, help, "gauge");
    // read runs while Registry::Expose holds the registry's mutex, so a reader must not register
    // anything with the same registry.
    for (const Sample& s : read()) sample(out, name, labelText(names, s.labels), s.value);
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Family<Counter>& Registry::AddCounter(std::string name, std::string help, Labels labelNames) {
  // The entry is built before the lock is taken, so only the append is serialized; the family has
  // its own allocation, so appends that grow entries_ leave the returned reference in place.
  auto e = std::make_unique<Entry>();
  e->counters = std::make_unique<Family<Counter>>(std::move(name), std::move(help), "counter", std::move(labelNames),
                                                 [] { return std::make_unique<Counter>(); });
  std::lock_guard lock(mu_);
  return *entries_.emplace_back(std::move(e))->counters;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, Labels labelNames) {
  auto e = std::make_unique<Entry>();
  e->gauges = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), "gauge", std::move(labelNames),
                                             [] { return std::make_unique<Gauge>(); });
  std::lock_guard lock(mu_);
  return *entries_.emplace_back(std::move(e))->gauges;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, Labels labelNames,
                                          std::vector<double> bounds) {
  auto e = std::make_unique<Entry>();
  e->histograms = std::make_unique<Family<Histogram>>(std::move(name), std::move(help), "histogram",
                                                     std::move(labelNames),
                                                     [bounds] { return std::make_unique<Histogram>(bounds); });
  std::lock_guard lock(mu_);
  return *entries_.emplace_back(std::move(e))->histograms;
}

void Registry::AddGaugeReader(std::string name, std::string help, Labels labelNames,
                              std::function<std::vector<Sample>()> read) {
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->names = std::move(labelNames);
  e->read = std::move(read);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

void Registry::AddGaugeGroup(std::vector<std::pair<std::string, std::string>> gauges,
                             std::function<std::vector<double>()> read) {
  auto e = std::make_unique<Entry>();
  e->group = std::move(gauges);
  e->readGroup = std::move(read);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::string Registry::Expose() const {
  std::string out;
  // Held across all entries, so a registration waits until a scrape has finished.
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) e->Expose(out);
  return out;
}

void AddProcessMetrics(Registry& r) {
  // statm gives sizes in pages; its second field, the resident pages, times the page size gives
  // bytes.
  const double page = double(::sysconf(_SC_PAGESIZE));
  r.AddGaugeReader("process_resident_memory_bytes", "Resident memory size in bytes.", {}, [page] {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return std::vector<Sample>{{{}, resident * page}};
  });
  r.AddGaugeReader("process_open_fds", "Number of open file descriptors.", {}, [] {
    double n = 0;
    // Names starting with a dot are . and .., the rest one per descriptor; the count includes the
    // descriptor opendir holds while listing, hence the decrement. If the directory cannot be
    // opened the gauge reads 0.
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
      --n;  // the one open to list them
    }
    return std::vector<Sample>{{{}, n}};
  });
  // Boot time plus the process's start in clock ticks since boot.
  double start = 0;
  {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in field 2 sits in parentheses and may itself hold spaces or parentheses,
    // so parsing starts after the last ')' and its following space, at field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
      // Field 22 is the start time in clock ticks since boot; dividing by ticks per second gives
      // seconds.
      if (i == 22) start = std::stod(field) / double(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream boot("/proc/stat");
    for (std::string line; std::getline(boot, line);) {
      // btime is the boot time in seconds since the epoch; added to the offset it gives the start
      // as epoch seconds.
      if (line.starts_with("btime ")) start += std::stod(line.substr(6));
    }
  }
  // Computed once, at registration; every scrape returns the captured value.
  r.AddGaugeReader("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.", {},
                   [start] { return std::vector<Sample>{{{}, start}}; });
}

}  // namespace metrics

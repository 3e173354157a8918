// Prometheus metrics: counters, gauges and histograms in families with
// labels, and their text exposition (format 0.0.4). Label values come from
// small fixed sets chosen by the caller (a result, a status class), never
// from logins or tokens, so a family's series stay few.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::string>;  // values, in the family's label order

class Counter {
 public:
  void Inc(double by = 1) noexcept { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Inc(double by = 1) noexcept { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Counts observations at or below each upper bound (ascending; +Inf is
// implied), with their sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

// One sample of a metric read when scraped.
struct Sample {
  Labels labels;
  double value = 0;
};

class Registry;

// The series of one metric by label values, each made at first use.
template <class M>
class Family {
 public:
  // Made by Registry.
  Family(std::string name, std::string help, std::string type, Labels names, std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)), names_(std::move(names)),
        make_(std::move(make)) {}

  M& With(const Labels& values = {});
  void Expose(std::string& out) const;

 private:

  const std::string name_, help_, type_;
  const Labels names_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<M>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help, Labels labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, Labels labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, Labels labelNames, std::vector<double> bounds);
  // A gauge whose samples `read` gives when the registry is scraped.
  void AddGaugeReader(std::string name, std::string help, Labels labelNames, std::function<std::vector<Sample>()> read);

  // Gauges without labels, {name, help} each, whose values one call of
  // `read` gives in that order when the registry is scraped: for values
  // that come from one look at the same source.
  void AddGaugeGroup(std::vector<std::pair<std::string, std::string>> gauges,
                     std::function<std::vector<double>()> read);

  // Everything registered, in the order of registration.
  std::string Expose() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The metrics every process exports by convention: process_resident_memory_bytes,
// process_open_fds, process_start_time_seconds (from /proc).
void AddProcessMetrics(Registry& r);

// A value as the exposition writes it: integers without a fraction, +Inf.
std::string FormatValue(double v);

}  // namespace metrics

/*
 * Checks the registry's exposition text byte for byte, the single reader call per scrape for a
 * gauge group, counts made from concurrent threads, and the process gauges against the running
 * process.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace metrics {
namespace {

TEST(Metrics, ExposesFamiliesInTheTextFormat) {
  Registry r;
  // The line feed in this help text must come out as backslash n in the HELP line.
  auto& signins = r.AddCounter("zelno_signins_total", "Sign-ins at the UMS,\nby result.", {"result"});
  signins.With({"succeeded"}).Inc();
  signins.With({"succeeded"}).Inc(2);
  // Quote and backslash in this value come out escaped, and this series sorts before succeeded
  // because series are ordered by label value.
  signins.With({"failed \"bad\" \\ x"}).Inc();
  r.AddGauge("zelno_jar_items", "Items in the cookie jar.").With().Set(7.5);
  // The bounds come unsorted to show the constructor sorts them. Traced: 0.005 and 0.01 fall in le
  // 0.01, nothing more by 0.1, 0.5 by 1, 3.0 only in +Inf, giving 2, 2, 3, 4 and a sum of 3.515.
  auto& latency = r.AddHistogram("zelno_http_request_duration_seconds", "Time to answer.", {"service"}, {0.1, 0.01, 1});
  for (double v : {0.005, 0.01, 0.5, 3.0}) latency.With({"web"}).Observe(v);
  r.AddGaugeReader("zelno_browser_terminals", "Open browser terminals.", {},
                   [] { return std::vector<Sample>{{{}, 3}}; });

  EXPECT_EQ(r.Expose(),
            "# HELP zelno_signins_total Sign-ins at the UMS,\\nby result.\n"
            "# TYPE zelno_signins_total counter\n"
            "zelno_signins_total{result=\"failed \\\"bad\\\" \\\\ x\"} 1\n"
            "zelno_signins_total{result=\"succeeded\"} 3\n"
            "# HELP zelno_jar_items Items in the cookie jar.\n"
            "# TYPE zelno_jar_items gauge\n"
            "zelno_jar_items 7.5\n"
            "# HELP zelno_http_request_duration_seconds Time to answer.\n"
            "# TYPE zelno_http_request_duration_seconds histogram\n"
            "zelno_http_request_duration_seconds_bucket{service=\"web\",le=\"0.01\"} 2\n"
            "zelno_http_request_duration_seconds_bucket{service=\"web\",le=\"0.1\"} 2\n"
            "zelno_http_request_duration_seconds_bucket{service=\"web\",le=\"1\"} 3\n"
            "zelno_http_request_duration_seconds_bucket{service=\"web\",le=\"+Inf\"} 4\n"
            "zelno_http_request_duration_seconds_sum{service=\"web\"} 3.515\n"
            "zelno_http_request_duration_seconds_count{service=\"web\"} 4\n"
            "# HELP zelno_browser_terminals Open browser terminals.\n"
            "# TYPE zelno_browser_terminals gauge\n"
            "zelno_browser_terminals 3\n");
}

TEST(Metrics, AGroupOfGaugesIsReadOncePerScrape) {
  Registry r;
  int reads = 0;
  // The counter proves both gauges come from one call.
  r.AddGaugeGroup({{"a_open", "A."}, {"b_open", "B."}}, [&] {
    ++reads;
    return std::vector<double>{1, 2};
  });
  EXPECT_EQ(r.Expose(), "# HELP a_open A.\n# TYPE a_open gauge\na_open 1\n# HELP b_open B.\n# TYPE b_open gauge\nb_open 2\n");
  EXPECT_EQ(reads, 1);
}

// Four threads of 10000 steps each must total exactly 40000: no increment is lost, and concurrent
// With calls with the same labels reach one series.
TEST(Metrics, CountsFromManyThreads) {
  Registry r;
  auto& c = r.AddCounter("x_total", "x", {"k"});
  auto& h = r.AddHistogram("y_seconds", "y", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.With({"a"}).Inc();
        h.With().Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"a"}).Value(), 40000);
  EXPECT_EQ(h.With().Read().cumulative.back(), 40000u);
}

TEST(Metrics, TheProcessDescribesItself) {
  Registry r;
  AddProcessMetrics(r);
  const std::string text = r.Expose();
  std::smatch m;
  // The leading line feed anchors each pattern to the start of a sample line.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nprocess_resident_memory_bytes (\\d+)\n"))) << text;
  EXPECT_GT(std::stod(m[1]), 1 << 20);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nprocess_open_fds (\\d+)\n"))) << text;
  // At least standard input, output and error are open.
  EXPECT_GE(std::stod(m[1]), 3);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nprocess_start_time_seconds ([0-9.]+)\n"))) << text;
  // The start time is taken as correct when within ten minutes of now.
  EXPECT_NEAR(std::stod(m[1]), double(std::time(nullptr)), 600);
}

}  // namespace
}  // namespace metrics

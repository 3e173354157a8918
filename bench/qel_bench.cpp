// Records per second through the logging writer into a rotated log file,
// the path that every assertion report and log line of the system takes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "ozk/ozk.h"
#include "qel/qel.h"

namespace {

std::string g_dir;

// The system's one writer, made as the configuration step makes it.
qel::Writer& writer() {
  static qel::Writer w = qel::NewWriter();
  return w;
}

// One-line records, no call stack (level 0), 10 MiB files as configured by
// default; the writer is shared by all threads as in the system.
void BM_WriterToRotatedFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel_bench_XXXXXX").string();
    g_dir = mkdtemp(tmpl.data());
    const qel::LogConfig cfg{.Path = g_dir, .Split = 10485760, .Keep = 3};
    if (const ozk::Err err = qel::InitLogging(&cfg)) state.SkipWithError(std::string(err.Text()).c_str());
  }
  const std::string line = "upload finished: drawer 3f9a2c host app-01 file report.txt 20480 bytes\n";
  for (auto _ : state) writer().Write(line);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qel::SetHandler(nullptr);  // closes the files; its housekeeping thread ends
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_WriterToRotatedFile)->Threads(1)->Threads(2)->UseRealTime();

// The same through qel::Log with two attributes.
void BM_LogToRotatedFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel_bench_XXXXXX").string();
    g_dir = mkdtemp(tmpl.data());
    const qel::LogConfig cfg{.Path = g_dir, .Split = 10485760, .Keep = 3};
    if (const ozk::Err err = qel::InitLogging(&cfg)) state.SkipWithError(std::string(err.Text()).c_str());
  }
  int n = 0;
  for (auto _ : state) qel::Log("upload finished", "host", "app-01", "size", ++n);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qel::SetHandler(nullptr);
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_LogToRotatedFile)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// record_codec: reading and writing a list of records with the strict codec,
// against nlohmann::json parsing and dumping the same text in the same run.
// Prints the ratios (codec time / nlohmann time) after the benchmark table.

#include "base/record.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string id;
  std::string name;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  std::uint64_t created_at = 0;
  double score = 0;
  bool enabled = false;
};

}  // namespace

// The specialisation has to sit in a namespace enclosing the template, so the unnamed namespace is
// closed before it and reopened after. It must also come before the first from_text or to_text on
// Entry, which would otherwise instantiate the primary template.
template <>
struct plexa::base::record::Schema<Entry> {
  static constexpr std::string_view name = "Entry";
  // Pairs each key with the member that holds it; a member added to Entry needs its own line here.
  static constexpr auto fields = std::tuple{
      field("id", &Entry::id),
      field("name", &Entry::name),
      field("tools", &Entry::tools, with_default),
      field("model", &Entry::model),
      field("created_at", &Entry::created_at),
      field("score", &Entry::score),
      field("enabled", &Entry::enabled),
  };
};

namespace {

using namespace plexa::base;

// Built once, on the first call, and shared by reference. Callers fetch it before their timed
// loop, so building it is not measured.
const std::string& sample_text() {
  static const std::string text = [] {
    std::vector<Entry> list;
    // The quotes and the two-byte character in the name give both sides escapes and non-ASCII text
    // to handle. Odd entries have a model and even ones have none; every third is enabled,
    // starting with entry 0.
    for (int i = 0; i < 1000; ++i)
      list.push_back(Entry{"a" + std::to_string(i), "Agent \"" + std::to_string(i) + "\" \xc3\xa9",
                           {"web", "files", "command"}, i % 2 ? std::optional<std::string>("m/x") : std::nullopt,
                           1700000000000ull + i, i * 0.37, i % 3 == 0});
    return record::to_text(list);
  }();
  return text;
}

void BM_CodecRead(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto r = record::from_text<std::vector<Entry>>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CodecRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_NlohmannParse);

void BM_CodecWrite(benchmark::State& state) {
  // Decoded once outside the loop, so only the writing is timed.
  auto list = *record::from_text<std::vector<Entry>>(sample_text());
  for (auto _ : state) {
    std::string out = record::to_text(list);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CodecWrite);

void BM_NlohmannDump(benchmark::State& state) {
  auto value = nlohmann::json::parse(sample_text());
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDump);

// Mean seconds per call of f over at least half a second. The clock is read only between calls, so
// the last one may overrun; dividing by the time really elapsed allows for that. With calls of 200
// ms, three run and 600 ms / 3 gives 200 ms.
template <class F>
double seconds_per_run(F&& f) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  auto start = clock::now();
  while (clock::now() - start < std::chrono::milliseconds(500)) {
    f();
    ++runs;
  }
  return std::chrono::duration<double>(clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string& text = sample_text();
  auto list = *record::from_text<std::vector<Entry>>(text);
  auto value = nlohmann::json::parse(text);
  // Measured apart from the table above, so a benchmark filter on the command line does not drop
  // the ratios. Below 1 the codec is faster: 2 ms against 4 ms prints 0.50.
  double read = seconds_per_run([&] { benchmark::DoNotOptimize(record::from_text<std::vector<Entry>>(text)); }) /
                seconds_per_run([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
  double write = seconds_per_run([&] { benchmark::DoNotOptimize(record::to_text(list)); }) /
                 seconds_per_run([&] { benchmark::DoNotOptimize(value.dump()); });
  std::printf("ratio read (record::from_text / nlohmann::json::parse): %.2f\n", read);
  std::printf("ratio write (record::to_text / nlohmann::json::dump): %.2f\n", write);
  return 0;
}

// classifier_latency: how long one classification of the test model takes,
// tokenizer, batch building, inference and scoring included. Each benchmark
// run is one classification; the median over the repetitions is the figure.

#include "router/tarsi/classifier.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using plexa::router::tarsi::TarsiClassifier;

const fs::path kFixtures = fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata";

// The model folder of the tests: the marker-scoring model, the WordPiece
// tokenizer, the default configuration.
struct ModelFolder {
  fs::path path;
  ModelFolder() {
    std::string tmpl = (fs::temp_directory_path() / "plexa-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    fs::copy_file(kFixtures / "known_logits.onnx", path / "router.onnx");
    fs::copy_file(kFixtures / "tokenizer.json", path / "tokenizer.json");
    std::FILE* f = std::fopen((path / "rl_agent_config.json").c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
  }
  ~ModelFolder() { fs::remove_all(path); }
};

std::shared_ptr<TarsiClassifier> classifier() {
  static ModelFolder folder;
  static auto loaded = [] {
    auto c = plexa::router::tarsi::load_classifier(folder.path);
    if (!c.ok()) {
      std::fprintf(stderr, "loading the test model failed: %s\n", c.error().to_string().c_str());
      std::exit(1);
    }
    return std::move(c).take_value();
  }();
  return loaded;
}

std::string long_prompt() {
  std::string text;
  while (text.size() < 8000) text += "please write a python function that sorts a list of names ";
  return text;
}

void classify(benchmark::State& state, const std::string& prompt) {
  auto c = classifier();
  if (!c->classify(prompt).ok()) state.SkipWithError("classification failed");
  for (auto _ : state) {
    auto v = c->classify(prompt);
    benchmark::DoNotOptimize(v);
  }
}

void BM_ClassifyShortPrompt(benchmark::State& state) {
  classify(state, "write a python function that sorts a list");
}
void BM_ClassifyLongPrompt(benchmark::State& state) { classify(state, long_prompt()); }

// One classification per run, many runs: the reported median is that of
// single classifications, not of averages.
BENCHMARK(BM_ClassifyShortPrompt)
    ->Iterations(1)->Repetitions(300)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyLongPrompt)
    ->Iterations(1)->Repetitions(300)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

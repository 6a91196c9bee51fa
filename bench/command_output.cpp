// command_output: a command's output (16 MiB of `ls -l`-like lines, some
// names not ASCII, now and then a byte that is not UTF-8) decoded as the
// command tool takes it in: 64 KiB reads through BoundedText. Beside it, in
// the same run, the same bytes through the decoder that copied one
// character at a time, and a plain copy as the floor.

#include "base/utf8.hpp"
#include "tools/bounded_text.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string command_output() {
  std::string out;
  const char* names[] = {"report.txt", "r\xC3\xA9sum\xC3\xA9.pdf", "\xE6\x97\xA5\xE8\xAA\x8C.md",
                         "build.log", "photo_\xF0\x9F\x93\xB7.jpg", "legacy\xE9name.txt"};
  for (int i = 0; out.size() < (std::size_t{16} << 20); ++i) {
    out += "-rw-r--r-- 1 user user ";
    out += std::to_string(1000 + i * 37 % 90000);
    out += " Dec 16 23:40 ";
    out += names[i % 6];
    out += '\n';
  }
  return out;
}

const std::string& data() {
  static const std::string d = command_output();
  return d;
}

// The decoder as it was: each valid character appended on its own.
std::string decode_by_character(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, prefix = 0;
  while (i < bytes.size()) {
    std::size_t n = plexa::base::utf8::valid_length_at(bytes, i, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

constexpr std::size_t kRead = 65536;

void Copy(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (std::size_t at = 0; at < data().size(); at += kRead) {
      out.assign(std::string_view(data()).substr(at, kRead));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

void DecodeByCharacter(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t at = 0; at < data().size(); at += kRead) {
      std::string out = decode_by_character(std::string_view(data()).substr(at, kRead));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

void DecodeInRuns(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t at = 0; at < data().size(); at += kRead) {
      std::string out = plexa::base::utf8::decode_lossy(std::string_view(data()).substr(at, kRead));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

void CommandToolReads(benchmark::State& state) {
  for (auto _ : state) {
    plexa::tools::BoundedText text(30'000);
    for (std::size_t at = 0; at < data().size(); at += kRead) {
      text.add(std::string_view(data()).substr(at, kRead));
    }
    text.finish();
    benchmark::DoNotOptimize(text.text().size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

BENCHMARK(Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeByCharacter)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeInRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(CommandToolReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

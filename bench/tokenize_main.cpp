// tokenize <tokenizer.json> [--special] [--time]
// Reads lines from standard input, each a JSON string, and prints each
// line's ids as a JSON array (without special tokens unless --special).
// --time reports the encoding time alone, without loading, on standard error.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "router/tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  std::string path;
  bool special = false, timed = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--special")
      special = true;
    else if (a == "--time")
      timed = true;
    else if (path.empty())
      path = a;
    else {
      std::cerr << "usage: tokenize <tokenizer.json> [--special] [--time]\n";
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: tokenize <tokenizer.json> [--special] [--time]\n";
    return 2;
  }
  auto tok = plexa::router::tokenizer::Tokenizer::from_file(path);
  if (!tok) {
    std::cerr << "tokenize: " << tok.error().to_string() << "\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  // Line by line, flushed, so that a caller can drive it as a co-process;
  // with --time the output is written in bulk and only encoding is timed.
  std::chrono::steady_clock::duration elapsed{};
  std::size_t bytes = 0, number = 0;
  std::string out;
  for (std::string line; std::getline(std::cin, line);) {
    ++number;
    std::string text;
    try {
      auto j = nlohmann::json::parse(line);
      if (!j.is_string()) throw std::runtime_error("not a JSON string");
      text = j.get<std::string>();
    } catch (const std::exception& e) {
      std::cerr << "tokenize: line " << number << ": " << e.what() << "\n";
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto ids = tok->encode(text, special);
    elapsed += std::chrono::steady_clock::now() - start;
    if (!ids) {
      std::cerr << "tokenize: line " << number << ": " << ids.error().to_string() << "\n";
      return 1;
    }
    bytes += text.size();
    out.push_back('[');
    for (std::size_t k = 0; k < ids->size(); ++k) {
      if (k) out.push_back(',');
      out += std::to_string((*ids)[k]);
    }
    out += "]\n";
    if (!timed) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (timed) {
    double s = std::chrono::duration<double>(elapsed).count();
    std::fprintf(stderr, "{\"seconds\":%.6f,\"bytes\":%zu}\n", s, bytes);
  }
  return 0;
}

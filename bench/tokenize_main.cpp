// tokenize <tokenizer.json> [--special] [--time]
// Reads lines from standard input, each a JSON string, and prints each
// line's ids as a JSON array (without special tokens unless --special).
// --time reports the encoding time alone, without loading, on standard error.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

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
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    try {
      auto j = nlohmann::json::parse(line);
      if (!j.is_string()) throw std::runtime_error("not a JSON string");
      lines.push_back(j.get<std::string>());
    } catch (const std::exception& e) {
      std::cerr << "tokenize: line " << lines.size() + 1 << ": " << e.what() << "\n";
      return 1;
    }
  }
  std::vector<std::vector<std::uint32_t>> results;
  results.reserve(lines.size());
  auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (const auto& text : lines) {
    auto ids = tok->encode(text, special);
    if (!ids) {
      std::cerr << "tokenize: " << ids.error().to_string() << "\n";
      return 1;
    }
    bytes += text.size();
    results.push_back(std::move(ids).take_value());
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string out;
  for (const auto& ids : results) {
    out.push_back('[');
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (k) out.push_back(',');
      out += std::to_string(ids[k]);
    }
    out += "]\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (timed) {
    double s = std::chrono::duration<double>(elapsed).count();
    std::fprintf(stderr, "{\"seconds\":%.6f,\"bytes\":%zu}\n", s, bytes);
  }
  return 0;
}

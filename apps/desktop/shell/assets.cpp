/*
 * Turns a request path into a decompressed body, a content type and, for HTML, a content policy.
 * serve_asset drives the rest: it strips the query, tries candidate keys through find_asset,
 * inflates the hit with brotli_decompress and builds the policy last. The table is only read and
 * nothing is cached, so a repeated request decompresses its asset again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <map>
#include <sstream>

namespace plexa::shell {

std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;  // FNV-1a with a seed chosen at build time
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  // Folds high bits into the low ones before find_asset takes the remainder. The slots must have
  // been laid out with this same function and seed, or lookups land on the wrong entry.
  h ^= h >> 15;
  return h;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // With no slots the remainder below would divide by zero.
  if (table.slots.empty()) return nullptr;
  std::int32_t idx = table.slots[asset_hash(key, table.seed) % table.slots.size()];
  if (idx < 0) return nullptr;
  const AssetEntry& e = table.entries[static_cast<std::size_t>(idx)];
  // An unknown path can hash to an occupied slot, so the full key decides. The pointer refers into
  // table.entries and is valid as long as that storage.
  return e.key == key ? &e : nullptr;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[65536];
  // The whole input is given up front, so a request for more input means a truncated stream: it
  // ends the loop and becomes nullopt below, as corrupt data does. A 150000-byte asset needs at
  // least three rounds of the 65536-byte buffer.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // "/app.min.js" gives "js". No dot gives an empty extension, which falls back to
  // application/octet-stream, as does "PNG", since the lookup is case-sensitive.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> types = {
      {"html", "text/html"},  {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},   {"ico", "image/x-icon"},   {"woff2", "font/woff2"},
      {"woff", "font/woff"},  {"txt", "text/plain"},     {"wasm", "application/wasm"},
  };
  auto it = types.find(ext);
  return std::string(it == types.end() ? "application/octet-stream" : it->second);
}

std::string build_content_security_policy(std::string_view configured,
                                          std::span<const std::string_view> hashes) {
  // Directives keep their configured order; script-src is appended when absent.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::stringstream in{std::string(configured)};
  std::string part;
  while (std::getline(in, part, ';')) {
    std::stringstream words(part);
    std::string name, src;
    // Skips blank parts, such as the one in "a 'self'; ; b 'self'".
    if (!(words >> name)) continue;
    std::vector<std::string> sources;
    while (words >> src) sources.push_back(src);
    directives.emplace_back(name, sources);
  }
  auto find = [&](std::string_view name) -> std::vector<std::string>* {
    for (auto& [n, s] : directives)
      if (n == name) return &s;
    return nullptr;
  };
  auto* script = find("script-src");
  if (!script) {
    directives.emplace_back("script-src", std::vector<std::string>{});
    // Taken after the append, because growing the vector moves its elements and would invalidate
    // an earlier pointer.
    script = &directives.back().second;
  }
  bool has_self = false;
  for (auto& s : *script) has_self |= s == "'self'";
  if (!has_self) script->push_back("'self'");
  // With the hash 'sha256-A', "img-src data:" becomes "img-src data:; script-src 'self'
  // 'sha256-A'".
  for (auto h : hashes) script->emplace_back(h);
  std::string out;
  for (auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto& s : sources) out += " " + s;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  std::string path(request_path);
  // "/settings?tab=1" is cut to "/settings", then tried as "/settings", "/settings.html" and
  // "/settings/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  std::string bare = path.empty() || path == "/" ? "index.html" : (path[0] == '/' ? path.substr(1) : path);
  // A path that names no asset is not the entry page: served as one, a
  // stray relative link would start the whole app again inside it.
  const std::string candidates[] = {"/" + bare, "/" + bare + ".html", "/" + bare + "/index.html"};
  const AssetEntry* hit = nullptr;
  std::string key;
  for (const auto& c : candidates) {
    if ((hit = find_asset(table, c))) {
      key = c;
      break;
    }
  }
  if (!hit) return std::nullopt;
  auto body = brotli_decompress(hit->data, hit->size);
  if (!body) return std::nullopt;
  // The type comes from the key that matched, not from the request: "/settings" served from
  // "/settings.html" has to count as text/html to receive its policy.
  ServedAsset out{std::move(*body), content_type_for(key), std::nullopt};
  if (out.content_type == "text/html")
    out.content_security_policy = build_content_security_policy(policy, table.script_hashes);
  return out;
}

}  // namespace plexa::shell

/*
 * Turns a URL into text for a model. fetch tries a direct request first, which checks the status,
 * reads a size-limited body, decodes it and reduces HTML to text. If that fails or yields little
 * text, the first Ollama backend in the list is asked, and its answer replaces the direct result
 * only when it succeeds. Whichever result remains is cut to the character limit and headed with
 * its address.
 */
#include "tools/web/fetch.hpp"

#include <charconv>

#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "tools/web/text.hpp"

namespace plexa::tools::web {
namespace {

// The Content-Type as the kind test reads it: lower-cased, and empty when it
// is missing or holds anything but visible ASCII and tabs.
std::string content_type_of(const base::HttpResponseHead& head) {
  auto value = head.header("Content-Type");
  if (!value) return {};
  std::string out = *value;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return {};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole body, or the page-size error. The transfer itself stops one byte
// past the limit (the request's bound counts decoded bytes), so neither a huge
// page nor a small one that inflates costs more than the limit.
base::Result<std::string> read_page_body(base::HttpStream& stream, std::stop_token stop) {
  const auto head = stream.head();
  // An announced length of a body sent as is tells the size before any of it.
  if (auto length = head.header("Content-Length"); length && !head.header("Content-Encoding")) {
    std::uint64_t n = 0;
    // The whole value must parse as one number. A malformed or overflowing length is ignored here
    // and left to the bound on the transfer.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n > kMaxPageBytes)
      return base::Error("page is too large (" + std::to_string(n) + " bytes)");
  }
  auto body = stream.read_to_string(stop);
  if (!body.ok() && base::is_body_too_large(body.error()))
    return base::Error("page is too large (more than " + std::to_string(kMaxPageBytes) + " bytes)");
  return body;
}

std::string html_page_text(std::string_view text) {
  std::string title;
  // The match starts inside the opening title tag, so it still carries that tag's attributes and
  // closing bracket. The prefix makes it a whole tag again before the text is cleaned.
  if (auto raw = find_between_ci(text, "<title", "</title>")) title = clean_text("<x" + std::string(*raw));
  std::string body = html_to_text(text);
  return title.empty() ? body : "# " + title + "\n\n" + body;
}

// Local or cloud, whichever comes first; null when there is neither. The pointer refers into the
// caller's vector and is valid only as long as that element is.
const SearchBackend* first_ollama(const std::vector<SearchBackend>& backends) {
  for (const auto& b : backends)
    if (b.get<OllamaLocal>() || b.get<OllamaCloud>()) return &b;
  return nullptr;
}

}  // namespace

base::Result<FetchedPage> fetch_direct(const WebClient& client, std::string_view url, std::stop_token stop) {
  auto request = base::HttpRequest::get(std::string(url));
  // read_page_body relies on this bound: it makes an oversized transfer fail with the error that
  // is reworded there.
  request.max_body_bytes = kMaxPageBytes;
  auto stream = PLEXA_TRY(client.open(std::move(request), stop));
  const base::HttpResponseHead head = stream.head();
  if (!head.success()) return base::Error("HTTP " + base::http_status_text(head.status) + " from " + head.url);
  const std::string type = content_type_of(head);
  const std::string text = base::utf8::decode_lossy(PLEXA_TRY(read_page_body(stream, stop)));

  bool html = false;
  // Matches anywhere in the value, so parameters such as a charset do not matter and
  // application/xhtml+xml counts as HTML too.
  if (type.find("html") != std::string::npos) {
    html = true;
  } else if (type.empty()) {
    // Without a usable type the text decides: a first non-blank character of < means HTML,
    // anything else is kept as plain text.
    html = base::utf8::trim_start(text).starts_with('<');
  } else if (!(type.starts_with("text/") || type.find("json") != std::string::npos ||
               type.find("xml") != std::string::npos)) {
    return base::Error(head.url + " is " + type +
                       ", not a web page. Download it with run_command (curl) if you need it.");
  }
  return FetchedPage{head.url, html ? html_page_text(text) : text};
}

base::Result<std::string> fetch_via_ollama(const WebClient& client, const SearchBackend& backend,
                                           std::string_view url, std::stop_token stop) {
  const std::string body = nlohmann::json{{"url", std::string(url)}}.dump();
  base::HttpRequest request;
  // The local service is called at the backend's own base URL without a key; the cloud one uses
  // the client's endpoint and a bearer key, under a different path.
  if (const auto* local = backend.get<OllamaLocal>()) {
    request = base::HttpRequest::post(trim_trailing_slashes(local->base_url) + "/api/experimental/web_fetch", body);
  } else if (const auto* cloud = backend.get<OllamaCloud>()) {
    request = base::HttpRequest::post(trim_trailing_slashes(client.endpoints.ollama) + "/api/web_fetch", body);
    request.header("Authorization", "Bearer " + cloud->api_key);
  } else {
    return base::Error(std::string(backend.label()) + " cannot fetch pages");
  }
  auto response = PLEXA_TRY(client.send(std::move(request), stop));
  PLEXA_TRY(check_status(response));
  auto answer = PLEXA_TRY_CTX(base::json::parse_bounded(response.body), "error decoding response body");
  // Yields an empty string when the answer is not an object, or the key is missing or not a
  // string, so an odd answer ends in the no-text error below.
  auto text_of = [&](const char* key) {
    auto it = answer.is_object() ? answer.find(key) : answer.end();
    return answer.is_object() && it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string content = text_of("content");
  std::string title = text_of("title");
  // Blank content has to be an error, or fetch would replace a short but real page with nothing.
  if (base::utf8::trim(content).empty()) return base::Error("Ollama gave no readable text");
  return title.empty() ? content : "# " + title + "\n\n" + content;
}

base::Result<std::string> fetch(const WebClient& client, const std::vector<SearchBackend>& backends,
                                std::string_view url, std::size_t max_chars, std::stop_token stop) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return base::Error("only http(s) URLs can be fetched");

  base::Result<FetchedPage> page = fetch_direct(client, url, stop);
  // Counts characters, not bytes: 399 leads to the fallback, 400 does not.
  if (!page.ok() || base::utf8::char_count(page->text) < kEnoughPageChars) {
    if (const SearchBackend* ollama = first_ollama(backends)) {
      // A failed rescue is dropped, so the caller gets the short page or the direct request's
      // error. A successful one is shown under the requested address.
      if (auto rescued = fetch_via_ollama(client, *ollama, url, stop); rescued.ok())
        page = FetchedPage{std::string(url), std::move(rescued).take_value()};
    }
  }
  if (!page.ok()) return std::move(page).take_error();

  std::string_view text = page->text;
  // Both views point into page->text, so page must stay unchanged until the output is built.
  std::string_view head = base::utf8::take_chars(text, max_chars);
  std::string out = "URL: " + page->url + "\n\n" + std::string(head);
  // The byte sizes differ only if something was cut, so a text of exactly max_chars characters
  // gets no note.
  if (head.size() < text.size())
    out += "\n\u2026 truncated at " + std::to_string(max_chars) + " characters; pass a larger max_chars for more";
  return out;
}

}  // namespace plexa::tools::web

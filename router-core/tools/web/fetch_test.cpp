#include "tools/web/fetch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/compressed_body.hpp"
#include "testing/fake_http_server.hpp"
#include "tools/web/web_tools.hpp"

namespace plexa::tools::web {
namespace {

using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() {
    Endpoints ends;
    ends.ollama = server.url("/cloud");
    client = WebTools::create({}, ends).client();
  }
  Reply page(std::string content_type, std::string body, int status = 200) {
    return Reply{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
  }
  base::Result<std::string> get(const std::string& path, std::vector<SearchBackend> backends = {},
                                std::size_t max_chars = 20000) {
    return fetch(client, backends, server.url(path), max_chars);
  }
  FakeHttpServer server;
  WebClient client;
};

TEST_F(FetchTest, OnlyHttpAndHttpsAreFetched) {
  for (const char* url : {"HTTP://127.0.0.1/", "Https://x", "ftp://127.0.0.1/", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(url);
    auto out = fetch(client, {{OllamaLocal{server.base_url()}}}, url, 20000);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "only http(s) URLs can be fetched");
  }
  EXPECT_EQ(server.request_count(), 0u) << "nothing is sent, not even to Ollama";
}

TEST_F(FetchTest, ContentKinds) {
  const std::string html = "<html><head><TITLE class=t>The &amp; Title</TITLE></head><body><h1>Hi</h1><p>Text</p>";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string expected;  // after "URL: <url>\n\n"; "!" + text for an error
  } cases[] = {
      {"html with charset", "text/html; charset=ISO-8859-1", html, "# The & Title\n\n# Hi\n\nText"},
      {"xhtml", "application/xhtml+xml", html, "# The & Title\n\n# Hi\n\nText"},
      {"upper-case type", "TEXT/HTML", html, "# The & Title\n\n# Hi\n\nText"},
      {"empty title", "text/html", "<title> </title><p>Body</p>", "Body"},
      {"json as it is", "application/json", "{\"a\": 1,\n  \"b\": \"&amp;\"}", "{\"a\": 1,\n  \"b\": \"&amp;\"}"},
      {"csv as it is", "text/csv", "a,b\n1,2\n", "a,b\n1,2\n"},
      {"xml as it is", "application/rss+xml", "<rss/>", "<rss/>"},
      {"no type, markup", "", " \n\t<!DOCTYPE html><p>Sniffed</p>", "Sniffed"},
      {"no type, text", "", "plain <b>words</b>", "plain <b>words</b>"},
      {"non-ascii type ignored", "text/html\xc3\xa9", "x <b>y</b>", "x <b>y</b>"},
      {"invalid utf-8 replaced", "text/plain", "a\xff" "b", "a\ufffd" "b"},
      {"pdf refused", "application/pdf", "%PDF-1.7",
       "!" + server.url("/p") + " is application/pdf, not a web page. Download it with run_command (curl) if you "
                                "need it."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_routes();
    server.on("GET", "/p", page(c.content_type, c.body));
    auto out = get("/p");
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().to_string(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      EXPECT_EQ(*out, "URL: " + server.url("/p") + "\n\n" + c.expected);
    }
  }
}

TEST_F(FetchTest, StatusRedirectAndSize) {
  server.on("GET", "/gone", page("text/html", "<p>missing</p>", 404));
  server.on("GET", "/odd", page("text/html", "", 499));
  server.on("GET", "/from", Reply{.status = 302, .headers = {{"Location", "/to"}}});
  server.on("GET", "/to", page("text/plain", "arrived"));
  server.on("GET", "/max", page("text/plain", std::string(kMaxPageBytes, 'a')));
  server.on("GET", "/big", Reply{.status = 200, .chunks = {std::string(kMaxPageBytes, 'a'), "b"}});

  EXPECT_EQ(get("/gone").error().to_string(), "HTTP 404 Not Found from " + server.url("/gone"));
  EXPECT_EQ(get("/odd").error().to_string(), "HTTP 499 <unknown status code> from " + server.url("/odd"));
  EXPECT_EQ(*get("/from"), "URL: " + server.url("/to") + "\n\narrived");
  auto max = get("/max", {}, 500);
  ASSERT_TRUE(max.ok()) << max.error().to_string();
  EXPECT_TRUE(max->ends_with("… truncated at 500 characters; pass a larger max_chars for more"));
  // Sent in chunks, the size is not known: the transfer stops past the limit.
  EXPECT_EQ(get("/big").error().to_string(), "page is too large (more than 5000000 bytes)");
  // Announced, it is known before the body is read.
  // (A type the test server does not compress itself.)
  server.on("GET", "/announced", page("application/octet-stream", std::string(kMaxPageBytes + 1, 'a')));
  EXPECT_EQ(get("/announced").error().to_string(), "page is too large (5000001 bytes)");
}

// Pages, and answers through an Ollama connection, are bound by what they
// inflate to: a gzip body of 1 MB that inflates to 1 GiB stops at the page
// limit, and the transfer never holds more than its queue.
TEST_F(FetchTest, OllamaAnswersAreBoundOnceDecompressed) {
  const std::string bomb = plexa::testing::gzip_zeros(1024);
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), kMaxPageBytes / 4);
  const Reply gzipped{.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                      .body = bomb};
  server.on("POST", "/api/experimental/web_fetch", gzipped);
  server.on("POST", "/api/experimental/web_search", gzipped);
  server.on("GET", "/page", Reply{.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, .body = bomb});
  const SearchBackend ollama{OllamaLocal{server.base_url()}};
  const std::string bound = "response body is larger than " + std::to_string(kMaxPageBytes) + " bytes";

  auto fetched = fetch_via_ollama(client, ollama, "https://example.com/");
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().to_string(),
            "error reading response body for url (" + server.url("/api/experimental/web_fetch") + "): " + bound);
  auto found = search(client, {ollama}, "q", 8);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().to_string().find(bound), std::string::npos) << found.error().to_string();
  auto page = fetch_direct(client, server.url("/page"));
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().to_string(), "page is too large (more than 5000000 bytes)");
  EXPECT_LT(client.http->peak_held_bytes(), std::size_t{1} << 20);
}

TEST_F(FetchTest, MaxCharsCutsByCharacters) {
  std::string exact;
  for (int i = 0; i < 500; ++i) exact += "\u00e9";
  server.on("GET", "/500", page("text/plain", exact));
  server.on("GET", "/501", page("text/plain", exact + "z"));
  EXPECT_EQ(*get("/500", {}, 500), "URL: " + server.url("/500") + "\n\n" + exact);
  EXPECT_EQ(*get("/501", {}, 500), "URL: " + server.url("/501") + "\n\n" + exact +
                                       "\n\u2026 truncated at 500 characters; pass a larger max_chars for more");
}

TEST_F(FetchTest, ShortOrFailedPagesGoToTheFirstOllama) {
  const std::string local = server.url("/local/");
  server.on("POST", "/local/api/experimental/web_fetch",
            Reply::json(R"({"title":"Rendered","content":"full text from the app"})"));
  server.on("POST", "/cloud/api/web_fetch", Reply::json(R"({"content":"hosted"})"));
  server.on("GET", "/399", page("text/plain", std::string(399, 'x')));
  server.on("GET", "/400", page("text/plain", std::string(400, 'x')));
  server.on("GET", "/fail", page("text/plain", "no", 503));
  const std::vector<SearchBackend> both = {{DuckDuckGo{}}, {OllamaLocal{local}}, {OllamaCloud{"ck"}}};

  struct Case {
    const char* name;
    std::string path;
    std::vector<SearchBackend> backends;
    std::string expected;  // "!" + text for an error
    std::size_t ollama_calls;
  } cases[] = {
      {"399 characters rescued", "/399", both, "# Rendered\n\nfull text from the app", 1},
      {"400 characters are enough", "/400", both, std::string(400, 'x'), 0},
      {"failure rescued", "/fail", both, "# Rendered\n\nfull text from the app", 1},
      {"no ollama keeps the short text", "/399", {{Wikipedia{}}}, std::string(399, 'x'), 0},
      {"no ollama keeps the error", "/fail", {}, "!HTTP 503 Service Unavailable from " + server.url("/fail"), 0},
      {"hosted only", "/399", {{OllamaCloud{"ck"}}}, "hosted", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.request_count();
    auto out = get(c.path, c.backends);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().to_string(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      EXPECT_EQ(*out, "URL: " + server.url(c.path) + "\n\n" + c.expected);
    }
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size() - before, 1 + c.ollama_calls);
    if (c.ollama_calls) {
      EXPECT_EQ(reqs.back().body, "{\"url\":\"" + server.url(c.path) + "\"}");
      if (reqs.back().path == "/cloud/api/web_fetch") EXPECT_EQ(reqs.back().header("authorization"), "Bearer ck");
      else EXPECT_FALSE(reqs.back().has_header("authorization"));
    }
  }
}

TEST_F(FetchTest, AFailedRescueKeepsTheDirectResult) {
  server.on("GET", "/short", page("text/plain", "tiny"));
  server.on("GET", "/fail", page("text/plain", "", 500));
  struct Case {
    const char* name;
    Reply ollama;
  } cases[] = {
      {"blank content", Reply::json(R"({"title":"T","content":"  \n "})")},
      {"status error", Reply::text("unauthorized", 401)},
      {"not json", Reply::text("<html>")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/experimental/web_fetch", c.ollama);
    const std::vector<SearchBackend> list = {{OllamaLocal{server.base_url()}}};
    EXPECT_EQ(*get("/short", list), "URL: " + server.url("/short") + "\n\ntiny");
    EXPECT_EQ(get("/fail", list).error().to_string(), "HTTP 500 Internal Server Error from " + server.url("/fail"));
    server.clear_routes();
    server.on("GET", "/short", page("text/plain", "tiny"));
    server.on("GET", "/fail", page("text/plain", "", 500));
  }
}

}  // namespace
}  // namespace plexa::tools::web

/*
 * Runs the two web tools end to end against a local fake HTTP server. The fixture points every
 * backend endpoint at that server, a test registers replies by method and path, and the assertions
 * look at the output text and, in places, at the requests that arrived. Together they fix the
 * schemas, the error texts, the lenient reading of counts, the backend order and the size limits.
 */
#include "tools/web/web_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_http_server.hpp"

namespace plexa::tools::web {
namespace {

using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;

class WebToolsTest : public ::testing::Test {
 protected:
  // Sends all backends to the one server; they stay apart by path, such as /lite/ for DuckDuckGo
  // and /w/api.php for Wikipedia.
  WebTools tools(std::vector<SearchBackend> backends) {
    Endpoints ends;
    ends.ollama = ends.tavily = ends.brave = ends.duckduckgo = ends.wikipedia = server.base_url();
    return WebTools::create(std::move(backends), ends);
  }
  // Googletest builds a new fixture for each test, so replies and recorded requests do not carry
  // over.
  FakeHttpServer server;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(WebToolsTest, Definitions) {
  auto defs = tools({}).definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "web_search");
  EXPECT_EQ(defs[0].description, "Search the web. Returns titles, URLs and snippets; use web_fetch to read a result.");
  // The JSON library keeps object keys sorted, so the dump has "max_results" before "query"
  // whatever order the schema was written in.
  EXPECT_EQ(defs[0].input_schema.dump(),
            R"({"properties":{"max_results":{"description":"Default 8","type":"integer"},"query":{"type":"string"}},)"
            R"("required":["query"],"type":"object"})");
  EXPECT_EQ(defs[1].name, "web_fetch");
  EXPECT_EQ(defs[1].description, "Fetch a web page and return its readable text.");
  EXPECT_EQ(defs[1].input_schema.dump(),
            R"({"properties":{"max_chars":{"description":"Default 20000","type":"integer"},"url":{"type":"string"}},)"
            R"("required":["url"],"type":"object"})");
}

TEST_F(WebToolsTest, BadCallsAreErrorOutputs) {
  auto web = tools({{DuckDuckGo{}}});
  EXPECT_EQ(web.call("web_search ", {{"query", "x"}}), ToolOutput::error("unknown tool web_search "));
  EXPECT_EQ(web.call("web_search", {{"query", 3}}), ToolOutput::error("missing string argument `query`"));
  EXPECT_EQ(web.call("web_fetch", nlohmann::json::object()), ToolOutput::error("missing string argument `url`"));
  EXPECT_EQ(web.call("web_fetch", {{"url", "ftp://x"}}), ToolOutput::error("only http(s) URLs can be fetched"));
  // Every call above must be refused before anything goes over the network.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(WebToolsTest, MaxResultsIsReadLeniently) {
  std::string page;
  // Thirty results exceed the upper limit of 20, so the expected counts come from the clamp and
  // not from the page running out.
  for (int i = 1; i <= 30; ++i)
    page += "<a href=\"https://h.example/" + std::to_string(i) + "\" class='result-link'>T" + std::to_string(i) +
            "</a><td class='result-snippet'>s</td>";
  server.on("GET", "/lite/", Reply::text(page));
  auto web = tools({{DuckDuckGo{}}});
  struct Case {
    const char* name;
    nlohmann::json max_results;
    std::size_t expected;
  } cases[] = {
      {"missing", nullptr, 8}, {"string", "5", 8}, {"negative", -3, 8}, {"fraction", 2.5, 8},
      {"zero", 0, 1},          {"fifty", 50, 20},  {"twelve", 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = {{"query", "q"}};
    // A null in the table stands for a missing key, not for a JSON null that is sent.
    if (!c.max_results.is_null()) input["max_results"] = c.max_results;
    auto out = web.call("web_search", input);
    ASSERT_FALSE(out.is_error) << out.text;
    // Each result has one URL line with this indent, so the number of matches is the number of
    // results.
    EXPECT_EQ(count(out.text, "\n   https://h.example/"), c.expected);
  }
  const std::string text = web.call("web_search", {{"query", "q"}, {"max_results", 2}}).text;
  EXPECT_EQ(text, "Results from DuckDuckGo:\n1. T1\n   https://h.example/1\n   s\n2. T2\n   https://h.example/2\n   s");
}

TEST_F(WebToolsTest, SearchTexts) {
  // Tavily answers 401, so the search falls back to Wikipedia and the heading names the backend
  // that really answered. The empty query is accepted, since only a missing or non-string one is
  // an error.
  server.on("POST", "/search", Reply::text("bad key", 401));
  server.on("GET", "/w/api.php", Reply::json(R"({"query":{"search":[{"title":"Graph theory","snippet":""}]}})"));
  auto out = tools({{Tavily{"k"}}, {Wikipedia{}}}).call("web_search", {{"query", ""}});
  EXPECT_EQ(out, ToolOutput::ok("Results from Wikipedia:\n1. Graph theory (Wikipedia)\n   " + server.base_url() +
                                "/wiki/Graph_theory\n   "));

  // Registering the same route again replaces the earlier reply. Finding nothing is a normal
  // output, not an error.
  server.on("GET", "/w/api.php", Reply::json(R"({"query":{"search":[]}})"));
  EXPECT_EQ(tools({{Wikipedia{}}}).call("web_search", {{"query", "q"}}), ToolOutput::ok("No results."));

  // With no backend left to fall back to, the failure reaches the caller; only the start of the
  // message is compared.
  out = tools({{Tavily{"k"}}}).call("web_search", {{"query", "q"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("web search failed (Tavily: HTTP status client error (401 Unauthorized)")) << out.text;
}

TEST_F(WebToolsTest, AnEmptyListSearchesDuckDuckGoThenWikipedia) {
  auto web = tools({});
  EXPECT_EQ(web.backends(), (std::vector<SearchBackend>{{DuckDuckGo{}}, {Wikipedia{}}}));
  server.on("GET", "/lite/", Reply::text(""));
  server.on("GET", "/w/api.php", Reply::json("{}"));
  // Both replies hold no results, which makes the search go on to the second backend, as the two
  // requests below show.
  EXPECT_EQ(web.call("web_search", {{"query", "q"}}), ToolOutput::ok("No results."));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/lite/");
  EXPECT_EQ(reqs[1].path, "/w/api.php");
}

TEST_F(WebToolsTest, MaxCharsIsClamped) {
  // The body is longer than the largest limit of 200,000, so each case is cut and its note reveals
  // the limit that was applied.
  std::string body(300'000, 'a');
  server.on("GET", "/page", Reply::text(body));
  auto web = tools({});
  struct Case {
    const char* name;
    nlohmann::json max_chars;
    std::string note;
  } cases[] = {
      {"missing", nullptr, "truncated at 20000 characters"},
      {"not a number", "100", "truncated at 20000 characters"},
      {"negative", -1, "truncated at 20000 characters"},
      {"too small", 10, "truncated at 500 characters"},
      {"too large", 1'000'000, "truncated at 200000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = {{"url", server.url("/page")}};
    if (!c.max_chars.is_null()) input["max_chars"] = c.max_chars;
    auto out = web.call("web_fetch", input);
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_NE(out.text.find(c.note), std::string::npos);
  }
}

TEST_F(WebToolsTest, LongPagesAreCutInTheMiddle) {
  std::string body;
  // The 100,000 characters stay under max_chars, but their 400,000 bytes exceed the output limit
  // of 220,000, so only the byte cut takes effect.
  for (int i = 0; i < 100'000; ++i) body += "\xF0\x9F\x98\x80";  // 400,000 bytes in 100,000 characters
  server.on("GET", "/wide", Reply::text(body));
  auto out = tools({}).call("web_fetch", {{"url", server.url("/wide")}, {"max_chars", 200'000}});
  ASSERT_FALSE(out.is_error);
  // The extra 100 bytes leave room for the note that replaces the middle.
  EXPECT_LE(out.text.size(), 220'100u);
  EXPECT_NE(out.text.find(" bytes omitted] "), std::string::npos);
  // The start of the output survives the cut, with the URL line and the first character intact.
  EXPECT_TRUE(out.text.starts_with("URL: " + server.url("/wide") + "\n\n\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace plexa::tools::web

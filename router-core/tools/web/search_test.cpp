#include "tools/web/search.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_http_server.hpp"
#include "tools/web/web_tools.hpp"

namespace plexa::tools::web {
namespace {

using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;

// One loopback server stands in for every hosted service.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    Endpoints ends;
    ends.ollama = ends.tavily = ends.brave = ends.duckduckgo = ends.wikipedia = server.base_url();
    client = WebTools::create({}, ends).client();
  }
  FakeHttpServer server;
  WebClient client;
};

std::string ddg_hit(const std::string& href, const std::string& title, const std::string& snippet) {
  return "<tr><td><a rel=\"nofollow\" " + href + " class='result-link'>" + title +
         "</a></td></tr>\n<tr><td class='result-snippet'>" + snippet + "</td></tr>\n";
}

TEST_F(SearchTest, EachBackendSpeaksItsService) {
  struct Case {
    const char* name;
    SearchBackend backend;
    std::string method, path;
    Reply reply;
    std::vector<SearchResult> expected;
    std::string query;                                          // raw query string sent
    std::string body;                                           // JSON body sent
    std::vector<std::pair<std::string, std::string>> headers;  // headers sent
  };
  const std::string generic = R"({"results":[
      {"title":"<b>First</b> &amp; one","url":"https://a.example/1","content":"  some\n text  "},
      {"title":"no url","content":"skipped"},
      {"title":"empty url","url":"","content":"skipped"},
      {"url":"https://a.example/2"}]})";
  const std::vector<SearchResult> generic_hits = {{"First & one", "https://a.example/1", "some text"},
                                                  {"", "https://a.example/2", ""}};
  const std::string base = server.base_url();
  Case cases[] = {
      {"ollama app", {OllamaLocal{base + "/app//"}}, "POST", "/app/api/experimental/web_search",
       Reply::json(generic), generic_hits, "", R"({"max_results":10,"query":"a b"})", {}},
      {"ollama hosted", {OllamaCloud{"ok1"}}, "POST", "/api/web_search", Reply::json(generic), generic_hits, "",
       R"({"max_results":10,"query":"a b"})", {{"authorization", "Bearer ok1"}}},
      {"tavily", {Tavily{"tk"}}, "POST", "/search", Reply::json(generic), generic_hits, "",
       R"({"max_results":15,"query":"a b"})", {{"authorization", "Bearer tk"}}},
      {"brave", {Brave{"bk"}}, "GET", "/res/v1/web/search",
       Reply::json(R"({"web":{"results":[{"title":"B","url":"https://b.example","description":"<i>d</i>"},
                                         {"title":"no url","description":"kept"}]}})"),
       {{"B", "https://b.example", "d"}, {"no url", "", "kept"}}, "q=a+b&count=15", "",
       {{"x-subscription-token", "bk"}, {"accept", "application/json"}}},
      {"searxng", {Searxng{base + "/sx/"}}, "GET", "/sx/search", Reply::json(generic), generic_hits,
       "q=a+b&format=json", "", {}},
      {"wikipedia", {Wikipedia{}}, "GET", "/w/api.php",
       Reply::json(R"({"query":{"search":[{"title":"Ada Lovelace","snippet":"<span>first</span> programmer"}]}})"),
       {{"Ada Lovelace (Wikipedia)", base + "/wiki/Ada_Lovelace", "first programmer"}},
       "action=query&list=search&format=json&srlimit=10&srsearch=a+b", "", {}},
      {"duckduckgo", {DuckDuckGo{}}, "GET", "/lite/",
       Reply{.status = 200, .headers = {{"Content-Type", "text/html"}},
             .body = "<table>" + ddg_hit("href=\"https://d.example/\"", "D <b>one</b>", "snip &amp; more") +
                     "</table>"},
       {{"D one", "https://d.example/", "snip & more"}}, "q=a+b", "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_routes();
    server.on(c.method, c.path, c.reply);
    const std::size_t before = server.request_count();
    auto answer = search(client, {c.backend}, "a b", 15);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->label, c.backend.label());
    EXPECT_EQ(answer->results, c.expected);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(req.header(name), value) << name;
    EXPECT_EQ(req.header("user-agent"), kUserAgent);
    if (c.backend.get<OllamaLocal>() || c.backend.get<Searxng>() || c.backend.get<DuckDuckGo>() ||
        c.backend.get<Wikipedia>()) {
      EXPECT_FALSE(req.has_header("authorization"));
    }
  }
}

TEST_F(SearchTest, FirstBackendWithResultsAnswers) {
  server.on("POST", "/search", Reply::text("overloaded", 500));
  server.on("GET", "/w/api.php",
            Reply::json(R"({"query":{"search":[{"title":"A"},{"title":"B"},{"title":"C"}]}})"));
  auto answer = search(client, {{Tavily{"k"}}, {Wikipedia{}}, {DuckDuckGo{}}}, "q", 8);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(answer->label, "Wikipedia");
  EXPECT_EQ(answer->results.size(), 3u);
  EXPECT_EQ(server.request_count(), 2u) << "DuckDuckGo is never asked";
}

TEST_F(SearchTest, EveryFailureIsListedInOrder) {
  server.on("POST", "/api/experimental/web_search", Reply::text(std::string(300, 'x'), 401));
  server.on("GET", "/lite/", Reply::text("<html>nothing here</html>"));
  server.on("GET", "/w/api.php", Reply::json(R"({"query":{"search":[]}})"));
  auto answer = search(client, {{OllamaLocal{server.base_url()}}, {DuckDuckGo{}}, {Wikipedia{}}}, "q", 8);
  ASSERT_FALSE(answer.ok());
  const std::string status = "is the Ollama app signed in to its Ollama account?: HTTP status client error "
                             "(401 Unauthorized) for url (" +
                             server.url("/api/experimental/web_search") + ")";
  EXPECT_EQ(answer.error().to_string(),
            "web search failed (Ollama web search (app): " + status.substr(0, 160) +
                "; DuckDuckGo: no results; Wikipedia: no results). Sign the Ollama app in to its Ollama account, "
                "or ask the user to add a search provider under Tools \u2192 Web search. web_fetch still works for "
                "known URLs.");
}

TEST_F(SearchTest, NothingFoundIsNotAFailure) {
  server.on("GET", "/lite/", Reply::text(""));
  server.on("GET", "/w/api.php", Reply::json(R"({"query":{"search":"not a list"}})"));
  for (const auto& backends : {std::vector<SearchBackend>{}, std::vector<SearchBackend>{{DuckDuckGo{}}, {Wikipedia{}}}}) {
    auto answer = search(client, backends, "q", 8);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_TRUE(answer->results.empty());
    EXPECT_EQ(answer->label, "all search providers");
  }
}

TEST_F(SearchTest, BackendFailureLines) {
  struct Case {
    const char* name;
    SearchBackend backend;
    std::string method, path;
    Reply reply;
    std::string line_start;
  } cases[] = {
      {"not json", {Tavily{"k"}}, "POST", "/search", Reply::text("<html>"), "Tavily: error decoding response body: "},
      {"nested too deep", {Tavily{"k"}}, "POST", "/search",
       Reply::json("{\"results\":" + std::string(5000, '[') + std::string(5000, ']') + "}"),
       "Tavily: error decoding response body: JSON nested more than 127 levels deep"},
      {"searxng without json format", {Searxng{server.base_url()}}, "GET", "/search", Reply::text("no", 403),
       "SearXNG: SearXNG must have the JSON output format enabled: HTTP status client error (403 Forbidden)"},
      {"duckduckgo blocks", {DuckDuckGo{}}, "GET", "/lite/", Reply::text("<p>If this error persists ... botnet</p>"),
       "DuckDuckGo: refuses automated searches from this machine"},
      {"server error", {Brave{"k"}}, "GET", "/res/v1/web/search", Reply::text("", 502),
       "Brave Search: HTTP status server error (502 Bad Gateway) for url ("},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_routes();
    server.on(c.method, c.path, c.reply);
    auto answer = search(client, {c.backend}, "q", 8);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string().substr(0, 19 + c.line_start.size()), "web search failed (" + c.line_start);
  }
}

TEST_F(SearchTest, DuckDuckGoHitsAreCutToTheCountAsked) {
  std::string page;
  for (int i = 0; i < 30; ++i) page += ddg_hit("href=\"https://h.example/" + std::to_string(i) + "\"", "t", "s");
  server.on("GET", "/lite/", Reply::text(page));
  auto answer = search(client, {{DuckDuckGo{}}}, "q", 15);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->results.size(), 15u);
  EXPECT_EQ(answer->results.back().url, "https://h.example/14");
}

TEST(ParseDuckDuckGo, Links) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<SearchResult> expected;
  } cases[] = {
      {"redirect link",
       ddg_hit("href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.example%2Fa%20b%3Fq%3D1&amp;rut=abc\"", "X", "s"),
       {{"X", "https://x.example/a b?q=1", "s"}}},
      {"protocol-relative", ddg_hit("href='//y.example/p'", "Y", ""), {{"Y", "https://y.example/p", ""}}},
      {"unquoted", ddg_hit("href=https://z.example/", "Z", "z"), {{"Z", "https://z.example/", "z"}}},
      {"advertisement", ddg_hit("href=\"https://duckduckgo.com/y.js?ad_provider=x\"", "Ad", "buy"), {}},
      {"no href", ddg_hit("data-x=\"1\"", "None", "s"), {}},
      {"unclosed quote", "<a href=\"https://q.example class='result-link'>Q</a>", {}},
      {"snippet belongs to the next hit",
       "<a href=\"https://1.example\" class='result-link'>One</a>" +
           ddg_hit("href=\"https://2.example\"", "Two", "second"),
       {{"One", "https://1.example", ""}, {"Two", "https://2.example", "second"}}},
      {"bad percent escapes stay", ddg_hit("href=\"/l/?uddg=a%zz%E2%82%AC%ff\"", "E", ""),
       {{"E", "a%zz\u20ac\ufffd", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_duckduckgo(c.html), c.expected);
  }
}

TEST(FormUrlencode, Bytes) {
  EXPECT_EQ(form_urlencode("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(form_urlencode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(form_urlencode("\u00e9/+"), "%C3%A9%2F%2B");
}

}  // namespace
}  // namespace plexa::tools::web

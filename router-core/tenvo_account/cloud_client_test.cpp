/*
 * Checks the cloud client against a fake HTTP server on the loopback address, and its pure readers
 * against literal input. The request tests register a route, point a CloudClient at the server's
 * address and compare the records or error text that come back. The others call the environment,
 * deployment, token and encoding functions directly, mostly from tables whose case name is put in
 * the trace, so a failure tells which row broke.
 */
#include "tenvo_account/cloud_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "testing/compressed_body.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::tenvo_account {
namespace {

using nlohmann::json;
using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;

// The fallback is passed with a trailing slash and expected without one, so the default rows also
// check that it is trimmed. The variable belongs to the whole process, so each row sets or clears
// it, and it is cleared again at the end.
TEST(EnvOrDefault, BlankUnsetAndTrailingSlashes) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"unset", std::nullopt, "https://d.example"},
      {"blank", "  \t ", "https://d.example"},
      {"empty", "", "https://d.example"},
      {"kept untrimmed", " http://x ", " http://x "},
      {"every slash removed", "http://x//", "http://x"},
      {"invalid utf-8", "http://\xff", "https://d.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value)
      ::setenv("PLEXA_TEST_TENVO_URL", c.value->c_str(), 1);
    else
      ::unsetenv("PLEXA_TEST_TENVO_URL");
    EXPECT_EQ(env_or_default("PLEXA_TEST_TENVO_URL", "https://d.example/"), c.expected);
  }
  ::unsetenv("PLEXA_TEST_TENVO_URL");
}

TEST(CloudClient, SendsTheBearerTokenAndReadsTheAccount) {
  FakeHttpServer api;
  // The teams mix good and bad entries: those with no id, a numeric id or no object at all are
  // dropped, while an empty id is kept and a numeric name becomes "Workspace".
  api.on("GET", "/api/auth/me",
         Reply::json(R"({"user":{"email":""},"teams":[{"id":"t1","name":"One","role":"owner"},{"name":"no id"},)"
                     R"({"id":7},{"id":"","name":5},"junk",{"id":"t2"}]})"));
  CloudClient client("tok", api.url());
  auto me = client.me();
  ASSERT_TRUE(me.ok()) << me.error().to_string();
  // An empty email stays an empty text instead of turning into no email, since me reads it with
  // text_of.
  EXPECT_EQ(me->email, std::optional<std::string>(""));
  std::vector<store::Workspace> expected{{"t1", "One", "owner"}, {"", "Workspace", ""}, {"t2", "Workspace", ""}};
  EXPECT_EQ(me->workspaces, expected);
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(api.requests()[0].header("user-agent"), "Plexa/0.1.1");
}

// An answer that inflates far past the client's 4 MiB stops there.
TEST(CloudClient, AnswersAreBoundOnceDecompressed) {
  FakeHttpServer api;
  api.on("GET", "/api/auth/me",
         Reply{.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}},
               .body = plexa::testing::gzip_zeros(1024)});
  // The body is about 1 MiB as sent, below the limit, so the error can come only from counting
  // inflated bytes; 4194304 is the client's 4u << 20.
  auto me = CloudClient("tok", api.url()).me();
  ASSERT_FALSE(me.ok());
  EXPECT_NE(me.error().to_string().find("response body is larger than 4194304 bytes"), std::string::npos)
      << me.error().to_string();
}

// The page fails to parse, get_json returns null with success, and me then finds neither a user
// nor teams in it.
TEST(CloudClient, NonJsonSuccessReadsAsNothing) {
  FakeHttpServer api;
  api.on("GET", "/api/auth/me", Reply::text("<html>", 200));
  auto me = CloudClient("tok", api.url()).me();
  ASSERT_TRUE(me.ok());
  EXPECT_FALSE(me->email);
  EXPECT_TRUE(me->workspaces.empty());
}

// Expected texts hold the whole message, so a change to the "Tenvo: " prefix or the status wording
// shows up here. The row with an empty message keeps two spaces, one from each side of it.
TEST(CloudClient, FailuresBecomeTheirMessages) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"401 whatever the body", Reply::json(R"({"message":"bad token"})", 401), std::string(kSessionExpired)},
      {"error only", Reply::json(R"({"error":"db down"})", 500), "Tenvo: db down (HTTP 500 Internal Server Error)"},
      {"message wins", Reply::json(R"({"error":"e","message":"m"})", 403), "Tenvo: m (HTTP 403 Forbidden)"},
      {"empty message is a text", Reply::json(R"({"message":"","error":"e"})", 400), "Tenvo:  (HTTP 400 Bad Request)"},
      {"not json", Reply::text("oops", 502), "Tenvo: request failed (HTTP 502 Bad Gateway)"},
      {"numeric message", Reply::json(R"({"message":5})", 404), "Tenvo: request failed (HTTP 404 Not Found)"},
      {"unregistered code", Reply::text("", 599), "Tenvo: request failed (HTTP 599 <unknown status code>)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps its reply from queueing behind an earlier one on the same
    // route.
    FakeHttpServer api;
    // Routes match the path alone, so "/x" also answers the request for "/x?a=1".
    api.on("GET", "/x", c.reply);
    auto r = CloudClient("tok", api.url()).get_json("/x?a=1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

// Relies on nothing listening on port 9. The front of the chain is the context get_json adds, and
// the further entry is the cause beneath it.
TEST(CloudClient, UnreachableNamesTheBaseAddress) {
  auto r = CloudClient("tok", "http://127.0.0.1:9").get_json("/api/auth/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().front(), "couldn't reach http://127.0.0.1:9");
  EXPECT_GT(r.error().chain().size(), 1u);
}

TEST(ParseDeployment, FieldsFallBackAsTheServiceOmitsThem) {
  // Empty text is treated in two ways here: an empty model or httpsEndpointUrl gives way to its
  // second key, while an empty region is kept. The number in the allowlist is skipped without
  // losing its neighbours.
  auto full = parse_deployment(json::parse(R"({"id":"d1","name":"Llama","model":"","hfModelId":"meta/llama",
      "status":"running","httpsEndpointUrl":"","endpointUrl":"http://e/v1","infra":{"region":""},
      "allowlist":["1.2.3.4",5,"5.6.7.8"],"apiKeyPrefix":"sk-ab","createdAt":-5})"));
  ASSERT_TRUE(full);
  Deployment expected{"d1", "Llama", "meta/llama", "meta/llama", "running", "http://e/v1", "",
                      {"1.2.3.4", "5.6.7.8"}, "sk-ab", -5, std::nullopt};
  EXPECT_EQ(*full, expected);
  // The fields come out in the order the Schema lists them, and an unset optional is written as
  // null, not left out.
  EXPECT_EQ(base::record::to_text(*full),
            R"({"id":"d1","name":"Llama","model":"meta/llama","served_model":"meta/llama","status":"running",)"
            R"("endpoint_url":"http://e/v1","region":"","allowlist":["1.2.3.4","5.6.7.8"],"api_key_prefix":"sk-ab",)"
            R"("created_at":-5,"connection_id":null})");

  // Values of the wrong type count as missing: status 7 becomes "unknown", 1.5 gives no creation
  // time, and an array for infra gives no region.
  auto bare = parse_deployment(json::parse(R"({"id":"d2","name":"","status":7,"createdAt":1.5,"infra":[]})"));
  ASSERT_TRUE(bare);
  Deployment defaults{"d2", "Deployment", "", std::nullopt, "unknown", std::nullopt, std::nullopt,
                      {},   std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(*bare, defaults);

  for (const char* skipped : {R"({"id":""})", R"({"id":3})", R"({})", R"([])", R"("d")"}) {
    SCOPED_TRACE(skipped);
    EXPECT_FALSE(parse_deployment(json::parse(skipped)));
  }
  // The largest 64-bit unsigned value doesn't fit the signed field, so the time is dropped but the
  // deployment survives.
  EXPECT_FALSE(parse_deployment(json::parse(R"({"id":"d","createdAt":18446744073709551615})"))->created_at);
}

// Only the middle piece is real; jwt_expiry never reads the header or the signature, so any text
// will do for them.
std::string jwt(std::string_view payload, bool pad = false) {
  return "h." + base::base64url_encode(payload, pad) + ".sig";
}

// Each rejected row stops at a different step: finding the dot, decoding the piece, parsing the
// JSON, or reading exp as an integer. A float is refused even when it is whole, as 42.0 is.
TEST(JwtExpiry, ReadsExpWithoutCheckingTheSignature) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"three pieces", jwt(R"({"exp":42})"), 42},
      {"padded piece", jwt(R"({"exp":42,"a":1})", true), 42},
      {"two pieces", "h." + base::base64url_encode(R"({"exp":42})"), 42},
      {"no dot", "abc", std::nullopt},
      {"fractional exp", jwt(R"({"exp":42.0})"), std::nullopt},
      {"text exp", jwt(R"({"exp":"42"})"), std::nullopt},
      {"not json", jwt("nope"), std::nullopt},
      {"not base64", "h.%%%.s", std::nullopt},
      {"non-zero trailing bits", "h.eyJleHAiOjQyfR.s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jwt_expiry(c.token), c.expected);
  }
}

// Encoding goes byte by byte, so the two-byte UTF-8 character becomes two triplets, %C3%A9.
TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b/c\xC3\xA9-._~Z9"), "a%20b%2Fc%C3%A9-._~Z9");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("Plexa"), "Plexa");
}

}  // namespace
}  // namespace plexa::tenvo_account

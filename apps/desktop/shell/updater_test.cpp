/*
 * Tests the updater from its text parsers up to a full run against a fake HTTPS server. The first
 * tests call the key, signature, version and document functions directly, mostly from tables of
 * cases. The later ones build an Updater with test_updater, serve a document or package, and then
 * look at the returned status, the reported events and the program file in a temporary directory.
 */
#include "shell/updater.hpp"

#include "shell/update_signing_test_support.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "shell/app_config.hpp"
#include "testing/compressed_body.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::shell {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

TEST(UpdaterTest, TheConfiguredKeyHasTheMinisignLayout) {
  // 152 base64 characters without padding decode to 152 / 4 * 3 = 114 bytes. Those are a
  // 56-character comment line, a newline, 56 characters for the 42 key bytes and a last newline.
  ASSERT_EQ(config::kUpdatePublicKey.size(), 152u);
  auto text = base::base64_decode(config::kUpdatePublicKey);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), 114u);
  EXPECT_EQ(text->find('\n'), 56u);
  auto key = parse_update_public_key(config::kUpdatePublicKey);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
}

TEST(UpdaterTest, SignaturesVerifyOnlyForTheirDataKeyAndComment) {
  SigningKey signer;
  auto key = parse_update_public_key(signer.public_text());
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  // Shares its key id with signer, so verification gets past the id and must fail on the
  // signature.
  SigningKey other;
  auto other_key = parse_update_public_key(other.public_text());
  ASSERT_TRUE(other_key.ok());
  // The reverse case: signer's real key under another id, which must be refused although the
  // signature itself would match.
  auto wrong_id = parse_update_public_key(signer.public_text(std::string(8, 'x')));
  ASSERT_TRUE(wrong_id.ok());

  std::string good = signer.sign("package");
  // A signature whose trusted comment was changed after signing.
  auto tampered_text = *base::base64_decode(good);
  // Both texts are ten characters long and the rest stays as signed, so the package signature
  // still verifies and the second signature alone can catch the change.
  tampered_text.replace(tampered_text.find("file:plexa"), 10, "file:other");
  std::string tampered = base::base64_encode(tampered_text);

  // The key is held by pointer, so the parsed keys above must outlive the table.
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const UpdatePublicKey* key;
    const char* error;  // "": verifies; nullptr: fails with any message
  } cases[] = {
      {"plain", "package", good, &*key, ""},
      {"prehashed", "package", signer.sign("package", true), &*key, ""},
      {"changed data", "packagf", good, &*key, "the update's signature does not match its package"},
      {"other key, same id", "package", good, &*other_key, "the update's signature does not match its package"},
      {"other key id", "package", good, &*wrong_id, "the update was signed with another key"},
      {"changed comment", "package", tampered, &*key, "the update signature's trusted comment does not verify"},
      {"not base64", "package", "***", &*key, nullptr},
      {"not minisign", "package", base::base64_encode("hello\n"), &*key,
       "the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verify_update_signature(c.data, c.signature, *c.key);
    // An empty error text marks the cases that must verify. The null pointer is tested first,
    // since it marks a failure whose wording belongs to the base64 decoder.
    if (c.error && !*c.error) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st.ok());
    if (c.error) {
      EXPECT_EQ(st.error().to_string(), c.error);
    }
  }
}

// The pairs cover numbers that text order would get wrong (0.10.0 and 0.9.0, alpha.2 and
// alpha.10), a leading v, a pre-release against its release, a shorter identifier list, a number
// against a word, and build metadata.
TEST(UpdaterTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.1.1", "0.1.1", 0},       {"0.1.2", "0.1.1", 1},         {"v0.2.0", "0.1.9", 1},
      {"1.0.0-beta", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-a", -1},  {"0.10.0", "0.9.0", 1},        {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.order);
  }
  // In turn: too few numbers, too many, a leading zero, no number, a dash with nothing after it,
  // and empty text.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "x", "1.0.0-", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compare_versions(bad, "0.1.1").ok());
  }
}

TEST(UpdaterTest, ReleaseDocuments) {
  // 200 arrays inside the object go past the limit of 127 levels. The string must outlive the
  // table, which keeps a pointer into it.
  const std::string deep = R"({"version":"0.2.0","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // url and error together give three outcomes: an error text means failure, a url means an
  // update, and both null mean success with nothing to offer.
  struct Case {
    const char* name;
    const char* doc;
    const char* url;    // expected package address, nullptr: no update
    const char* error;  // expected failure
  } cases[] = {
      {"platform entry",
       R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"},"windows-x86_64":{"url":"https://h/w","signature":"t"}}})",
       "https://h/p", nullptr},
      {"top-level entry", R"({"version":"0.2.0","url":"https://h/top","signature":"s"})", "https://h/top", nullptr},
      {"same version", R"({"version":"0.1.1","url":"https://h/top","signature":"s"})", nullptr, nullptr},
      {"older version", R"({"version":"0.1.0","url":"https://h/top","signature":"s"})", nullptr, nullptr},
      {"no entry for us", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", nullptr,
       "the release has no package for linux-x86_64"},
      {"no signature", R"({"version":"0.2.0","url":"https://h/top"})", nullptr,
       "the release document has no text `signature` at its top"},
      {"not json", "<html>", nullptr, "the release document is not a JSON object"},
      {"bad version", R"({"version":"latest"})", nullptr, "invalid version `latest`"},
      {"nested too deep", deep.c_str(), nullptr, "reading the release document: JSON nested more than 127 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current version is 0.1.1, so 0.2.0 is an update while 0.1.1 and 0.1.0 are not. The
    // "latest" case has no url either, but its version is rejected before a package is looked for.
    auto r = read_release_document(c.doc, "linux-x86_64", "0.1.1");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (!c.url) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->url, c.url);
    EXPECT_EQ((*r)->version, "0.2.0");
    EXPECT_EQ((*r)->current_version, "0.1.1");
  }
}

// Opened in binary mode so the bytes compare exactly with the package. A file that cannot be
// opened reads as empty text, which then fails the comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The order of the members matters: dir must exist before the initializer of program writes the
// old file into it.
struct Installed {
  testing::TempDir dir;
  std::filesystem::path program = dir.write("bin/plexa", "old program");
};

TEST(UpdaterTest, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  SigningKey signer;
  auto server = FakeHttpServer::https();
  // Large enough to be sent as two pieces of 100000 bytes, so progress is added up over more than
  // one piece.
  std::string package(200000, 'p');
  // The document needs the server's own address and a signature of the exact package, so both must
  // exist before it is written.
  server->on("GET", "/plexa/latest.json",
             Reply::json(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + server->url("/pkg") +
                         R"(","signature":")" + signer.sign(package) + R"("}}})"));
  server->on("GET", "/pkg", Reply::stream({package.substr(0, 100000), package.substr(100000)},
                                          std::chrono::milliseconds(0), "application/octet-stream"));
  Installed installed;
  Updater updater(test_updater(*server, signer.public_text(), installed.program));
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");

  std::uint64_t progress = 0;
  std::vector<UpdateEvent::Kind> kinds;
  auto st = updater.download_and_install(**found, [&](const UpdateEvent& e) {
    // Repeats of a kind are folded into one, because the number of Progress events depends on how
    // the data arrives. What remains is the order of the phases.
    if (kinds.empty() || kinds.back() != e.kind) kinds.push_back(e.kind);
    progress += e.chunk_length;
  });
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(kinds, (std::vector{UpdateEvent::Kind::Started, UpdateEvent::Kind::Progress, UpdateEvent::Kind::Finished}));
  // Started and Finished carry a chunk length of 0, so the sum is that of the Progress events and
  // must equal the package size.
  EXPECT_EQ(progress, package.size());
  EXPECT_EQ(read_file(installed.program), package);
  // The temporary file starts without execute permission, so this shows that the installer added
  // it.
  EXPECT_EQ(std::filesystem::status(installed.program).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // Nothing is left beside the program.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.program.parent_path()), {}), 1);
}

TEST(UpdaterTest, ABadSignatureOrPlainAddressInstallsNothing) {
  SigningKey signer;
  auto server = FakeHttpServer::https();
  server->on("GET", "/pkg", Reply::text("evil program"));
  Installed installed;
  UpdaterOptions options = test_updater(*server, signer.public_text(), installed.program);
  Updater updater(options);
  AvailableUpdate update;
  update.version = "0.2.0";
  update.url = server->url("/pkg");
  // A valid signature by the right key, but for other bytes than the server sends, so nothing
  // except the comparison with the data can fail.
  update.signature = signer.sign("good program");
  auto st = updater.download_and_install(update, [](const UpdateEvent&) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "the update's signature does not match its package");
  EXPECT_EQ(read_file(installed.program), "old program");

  // The scheme is refused before a connection is tried, so nothing needs to listen at this
  // address.
  update.url = "http://127.0.0.1:1/pkg";
  st = updater.download_and_install(update, [](const UpdateEvent&) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "the update package must be downloaded over HTTPS");

  FakeHttpServer plain;
  options.endpoint = plain.url("/plexa/latest.json");
  // An Updater keeps its own copy of the options, so the changed endpoint needs a new one.
  auto checked = Updater(options).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().to_string(), "the update address must use HTTPS");
  // The error text alone would not show whether a request went out first; the count of zero does.
  EXPECT_EQ(plain.request_count(), 0u);
}

// A document of 1 MB that inflates to 1 GiB stops at the document's bound; a
// package past its bound stops there, taken as sent.
TEST(UpdaterTest, DocumentAndPackageStopAtTheirBounds) {
  SigningKey signer;
  auto server = FakeHttpServer::https();
  // The same reply meets both bounds in different ways. The document request decompresses it, so
  // the inflated size counts; the package request does not, so the compressed bytes are counted
  // against max_package_bytes.
  const Reply bomb{.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}},
                   .body = testing::gzip_zeros(1024)};
  server->on("GET", "/plexa/latest.json", bomb);
  server->on("GET", "/pkg", bomb);
  Installed installed;
  UpdaterOptions options = test_updater(*server, signer.public_text(), installed.program);
  // Well below the roughly 1 MB sent, so the package passes its bound without being inflated.
  options.max_package_bytes = 100000;
  Updater updater(options);
  auto checked = updater.check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().to_string(), "checking for updates: error reading response body for url (" +
                                             server->url("/plexa/latest.json") +
                                             "): response body is larger than 1048576 bytes");
  AvailableUpdate update;
  update.url = server->url("/pkg");
  // Does not match the served bytes, which makes no difference here: the transfer stops at the
  // bound before a signature is looked at.
  update.signature = signer.sign("p");
  auto installed_status = updater.download_and_install(update, [](const UpdateEvent&) {});
  ASSERT_FALSE(installed_status.ok());
  EXPECT_EQ(installed_status.error().to_string(), "the update package is larger than 100000 bytes");
}

TEST(UpdaterTest, AFailedCheckNamesTheServerAnswer) {
  auto server = FakeHttpServer::https();
  server->on("GET", "/plexa/latest.json", Reply::text("down", 503));
  // The empty key is no obstacle, since check does not read it; download_and_install is what
  // parses the key.
  Updater updater(test_updater(*server, ""));
  auto r = updater.check();
  ASSERT_FALSE(r.ok());
  // A 503 is a complete answer, not a failed transfer, so the message lacks the "checking for
  // updates" context that transport errors get.
  EXPECT_EQ(r.error().to_string(), "the update server answered 503");
}

}  // namespace
}  // namespace plexa::shell

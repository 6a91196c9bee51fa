/*
 * Produces the key text, signatures and options that an updater test needs. A test makes a
 * SigningKey, passes public_text() to test_updater as the configured key, and puts the result of
 * sign() where the release document carries its signature. Both texts are base64 around lines that
 * hold base64 themselves, the form the updater's parsers unwrap.
 */
#pragma once
// Test-only: signs packages the way releases are signed (minisign layout),
// with a key made fresh for each test.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "shell/updater.hpp"
#include "base/http_client.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::shell {

// A client that trusts the fake server's certificate.
inline base::HttpClientOptions trusting(const testing::FakeHttpServer& server) {
  base::HttpClientOptions options;
  options.ca_file = server.cert_file().string();
  return options;
}

// Options of an updater of version 0.1.1 that asks `server` and replaces `program`.
inline UpdaterOptions test_updater(const testing::FakeHttpServer& server, std::string public_key,
                                   std::filesystem::path program = {}) {
  // The target and the package bound keep their defaults. The empty default program suits tests
  // that stop before installing.
  UpdaterOptions o;
  o.endpoint = server.url("/plexa/latest.json");
  o.public_key = std::move(public_key);
  o.current_version = "0.1.1";
  o.install_path = std::move(program);
  o.http = trusting(server);
  return o;
}

// Two objects have different key pairs but the same key_id, so a test can get past the id
// comparison and fail on the signature itself.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  SigningKey() {
    // sodium_init gives 1 when the library is already running, so a second SigningKey passes as
    // well.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Another id with the same key lets a test fail on the id alone. The raw key is 2 + 8 + 32 = 42
  // bytes, the size the parser demands.
  std::string public_text(std::string id = {}) const {
    if (id.empty()) id = key_id;
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base::base64_encode("untrusted comment: minisign public key: 0807060504030201\n" + base::base64_encode(raw) +
                               "\n");
  }
  // With prehash the 64-byte hash is signed in place of the data and the tag becomes "ED", which
  // tells the verifier to hash first.
  std::string sign(std::string_view data, bool prehash = false, std::string trusted = "timestamp:1 file:plexa") const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    if (prehash) {
      crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
      msg = digest;
      len = sizeof digest;
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, msg, len, sk);
    std::string sigs(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its prefix or line end. The verifier must rebuild exactly these bytes.
    std::string global_msg = sigs + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk);
    std::string text = "untrusted comment: signature from minisign secret key\n" +
                       base::base64_encode(std::string(prehash ? "ED" : "Ed") + key_id + sigs) + "\ntrusted comment: " +
                       trusted + "\n" + base::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
                       "\n";
    return base::base64_encode(text);
  }
};

}  // namespace plexa::shell

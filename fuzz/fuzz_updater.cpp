// What the update check reads from the update server: the release document,
// and the package signature it carries. The first byte picks the reader:
// even, the document (and, when it names an update, its signature checked
// against a package); odd, a signature's text as it reads once decoded from
// base64. The key is made from a fixed seed, the one make_seeds.py signs the
// seeds with, so that mutations start from signatures that verify.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "shell/updater.hpp"

namespace {

constexpr std::string_view kSeed = "plexa fuzz update signing seed!!";  // 32 bytes
constexpr std::string_view kKeyId = "fuzzkey1";
constexpr std::string_view kPackage = "package";

const plexa::shell::UpdatePublicKey& fuzz_key() {
  static const plexa::shell::UpdatePublicKey key = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    static_assert(kSeed.size() == crypto_sign_SEEDBYTES);
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(kSeed.data()));
    plexa::shell::UpdatePublicKey k;
    std::memcpy(k.key_id.data(), kKeyId.data(), k.key_id.size());
    std::memcpy(k.key.data(), pk, k.key.size());
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& key = fuzz_key();
  if (data[0] & 1) {
    (void)plexa::shell::verify_update_signature(kPackage, plexa::base::base64_encode(rest), key);
    return 0;
  }
  auto update = plexa::shell::read_release_document(rest, "linux-x86_64", "0.1.1");
  if (update.ok() && update->has_value()) (void)plexa::shell::verify_update_signature(kPackage, (*update)->signature, key);
  return 0;
}

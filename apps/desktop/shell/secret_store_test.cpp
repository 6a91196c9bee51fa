/*
 * Runs one set of checks over two secret stores, one in memory and one in the desktop's Secret
 * Service, through their common interface, so that callers may swap them. The fixture makes a new
 * store for each test and tries out the real service first, because a session may not have one. A
 * last test stands apart from the set: it points the process at a bus that does not exist and
 * checks how the failure is worded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/secret_store.hpp"
#include "base/clock.hpp"
#include "shell/secret_service_store.hpp"

namespace plexa::shell {
namespace {

using StoreFactory = std::function<std::shared_ptr<base::SecretStore>()>;

struct Backend {
  const char* name;
  StoreFactory make;
};

class SecretStoreConformance : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip or fatal failure in here also keeps the test body from running, so the bodies can take
  // a working store for granted. The memory store needs no probe.
  void SetUp() override {
    store_ = GetParam().make();
    // Keys are unique per run so that a real keyring keeps no state between runs.
    prefix_ = base::make_id('t') + ":";
    if (std::string(GetParam().name) == "secret_service") {
      auto probe = store_->set(prefix_ + "probe", "x");
      if (!probe.ok()) {
        // With this variable set, a session without the service fails the run instead of quietly
        // skipping half the suite.
        if (std::getenv("PLEXA_REQUIRE_SECRET_SERVICE"))
          FAIL() << "Secret Service unreachable: " << probe.error().to_string();
        GTEST_SKIP() << "no Secret Service in this session: " << probe.error().to_string();
      }
      (void)store_->remove(prefix_ + "probe");
    }
  }
  std::string key(const std::string& k) { return prefix_ + k; }
  std::shared_ptr<base::SecretStore> store_;
  std::string prefix_;
};

TEST_P(SecretStoreConformance, MissingSetReplaceDelete) {
  EXPECT_EQ(store_->get(key("never")), std::nullopt);
  // `read` tells a missing secret from a failure, while `get` answers none for both, so only
  // `read` can show that a missing key is a success.
  auto missing = store_->read(key("never"));
  ASSERT_TRUE(missing.ok()) << "a missing secret is no failure: " << missing.error().to_string();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store_->remove(key("never")).ok()) << "deleting a missing secret succeeds";

  const std::string nine = "pässwörd";  // nine characters with non-ASCII ones
  ASSERT_TRUE(store_->set(key("k"), nine).ok());
  EXPECT_EQ(store_->get(key("k")), nine);
  ASSERT_TRUE(store_->set(key("k"), "second").ok());
  EXPECT_EQ(store_->get(key("k")), "second");
  ASSERT_TRUE(store_->remove(key("k")).ok());
  EXPECT_EQ(store_->get(key("k")), std::nullopt);

  ASSERT_TRUE(store_->set(key("tenvo-account"), "{\"a\":\"b\"}").ok());
  EXPECT_EQ(store_->get(key("tenvo-account")), "{\"a\":\"b\"}");
  EXPECT_TRUE(store_->remove(key("tenvo-account")).ok());
}

TEST_P(SecretStoreConformance, LengthLimits) {
  // The limit counts bytes of UTF-16: 1280 ASCII characters make 2560 bytes and just fit, 1281
  // make 2562 and do not.
  std::string at_limit(1280, 'a');
  ASSERT_TRUE(store_->set(key("long"), at_limit).ok());
  EXPECT_EQ(store_->get(key("long")), at_limit);
  EXPECT_TRUE(store_->remove(key("long")).ok());

  auto too_long = store_->set(key("long"), std::string(1281, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // A character outside the BMP counts as two UTF-16 code units.
  std::string astral;
  // 641 characters make 1282 code units, or 2564 bytes. A count by characters would let them pass.
  for (int i = 0; i < 641; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(store_->set(key("astral"), astral).ok());

  // Used without the prefix, so that its length is exactly one past the limit of 513.
  std::string long_key(514, 'k');
  EXPECT_EQ(store_->get(long_key), std::nullopt);
  const std::string user_limit = "Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(store_->set(long_key, "v").error().to_string(), user_limit);
  EXPECT_EQ(store_->remove(long_key).error().to_string(), user_limit);
}

// The backend's name becomes the test's suffix, and SetUp compares it to decide on the probe, so a
// rename must be made in both places.
INSTANTIATE_TEST_SUITE_P(
    Stores, SecretStoreConformance,
    ::testing::Values(Backend{"memory", [] { return std::make_shared<base::MemorySecretStore>(); }},
                      Backend{"secret_service",
                              [] { return std::make_shared<SecretServiceStore>("dev.router.desktop.test"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretServiceStore, UnreachableServiceIsReportedAsSuch) {
  // With no session bus at all, writes and reads say so; `get` answers none.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plexa-bus", 1);
  SecretServiceStore store("dev.router.desktop.test");
  auto r = store.set("k", "v");
  // All calls come before the address is put back and all checks after it, so a failed check or a
  // skip cannot leave the bad address to later tests.
  auto read = store.read("k");
  auto got = store.get("k");
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (r.ok()) GTEST_SKIP() << "a bus connection was already open in this process";
  EXPECT_EQ(r.error().to_string().rfind("Couldn't access platform secure storage: ", 0), 0u)
      << r.error().to_string();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string().rfind("Couldn't access platform secure storage: ", 0), 0u)
      << read.error().to_string();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace plexa::shell

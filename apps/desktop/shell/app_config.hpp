#pragma once
// The fixed description of the application: identity, its one window, the
// page's content policy and the updater's settings. Compiled in; nothing here
// is read from a file or changed while the program runs.

#include <string_view>

namespace plexa::shell::config {

inline constexpr std::string_view kIdentifier = "dev.plexa.desktop";
inline constexpr std::string_view kLegacyIdentifier = "dev.router.desktop";
// Secrets stay under the earlier identifier so that they survive the rename.
inline constexpr std::string_view kSecretService = "dev.router.desktop";
inline constexpr std::string_view kProductName = "Plexa";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kMainBinaryName = "plexa";
inline constexpr std::string_view kDescription = "Plexa desktop app";
inline constexpr std::string_view kPackageName = "router-desktop";
inline constexpr std::string_view kBundleType = "nsis";
inline constexpr std::string_view kLicense = "Apache-2.0";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Plexa";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 520;

// The page's own origin: a custom scheme served from the embedded assets.
inline constexpr std::string_view kScheme = "plexa";
inline constexpr std::string_view kOrigin = "plexa://localhost";
inline constexpr std::string_view kEntryUrl = "plexa://localhost/";
inline constexpr int kDevServerPort = 1420;

// The configured policy; the asset server adds script-src with the hashes of
// the embedded scripts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
    "http://ipc.localhost";

// The updater asks exactly one address.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.plexa.dev/plexa/latest.json";
inline constexpr std::string_view kUpdateInstallMode = "passive";
// Base64 of the minisign public key text; a package installs only when its
// signature verifies against it. The matching secret key never enters the
// repository: releases are signed where it is kept.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDUyM0VGQjgzRUZENTQ1MzEKUldReFJkWHZnL3MrVW8vd0ZQTHhIUTNCYlpoRHpxVlN0c2lRWEFKUnlpUW4rVkdWNmVkZEpuM08K";
// The release document's platform entry for this build.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

}  // namespace plexa::shell::config

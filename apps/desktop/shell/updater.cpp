/*
 * Finds a newer release and replaces the program file with it. check fetches the release document,
 * and read_release_document compares versions and picks the package entry; the caller passes the
 * resulting AvailableUpdate to download_and_install. That collects the package in memory, verifies
 * it against the configured key and then hands the same bytes to install_program_file. Neither
 * step stores anything in the Updater, and failures travel back as Result or Status values with
 * context added on the way.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace plexa::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into text, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" gives two, while empty lines in between are kept so that later lines hold their
// positions. A trailing carriage return is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The static runs sodium_init once, even with several threads calling, and remembers a failure for
// the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The comparison is case-sensitive. An address shorter than eight characters gives a shorter
// substring and simply does not match.
bool is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// The identifiers are views into the parsed text, so a Version must not outlive it. An empty list
// means a full release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // dot-separated identifiers
};

// Accepts plain digits that make up the whole text and fit in 64 bits. "0" passes, while "01", "",
// "-1" and "12x" fail. After a failure out may already hold a partial value, as 12 for "12x", so
// callers must look at the result first.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

base::Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Cut before the search for a dash, since build metadata may contain one: "1.0.0+a-b" is a
  // release, not a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);  // build metadata
  Version v;
  std::string_view core = s;
  // The first dash ends the numbers; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return base::Error("invalid version `" + std::string(text) + "`");
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // Catches a doubled dot as well as a trailing one: after "a." the remaining text is empty
      // and gives an empty identifier.
      if (id.empty()) return base::Error("invalid version `" + std::string(text) + "`");
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos) || !read_number(core.substr(0, dot), *parts[i]))
      return base::Error("invalid version `" + std::string(text) + "`");
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

// Two numbers compare by value, so "2" comes before "10", which a text comparison would reverse.
// Other pairs of text compare byte by byte.
int compare_identifiers(std::string_view a, std::string_view b) {
  std::uint64_t na = 0, nb = 0;
  bool da = read_number(a, na), db = read_number(b, nb);
  if (da && db) return na < nb ? -1 : na > nb ? 1 : 0;
  if (da != db) return da ? -1 : 1;  // numeric identifiers sort first
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A missing field and one of another type fail alike, while an empty text passes. The where text
// ends the message, telling the reader which part of the document was searched.
base::Result<std::string> string_field(const nlohmann::json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return base::Error("the release document has no text `" + std::string(key) + "` " + std::string(where));
  return it->get<std::string>();
}

// A value of the wrong type counts as absent, so malformed notes or dates do not block an update.
std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads errno, so it must run before cleanup calls such as close and unlink, which can overwrite
// it.
base::Error os_error(std::string what) {
  return base::Error(std::strerror(errno)).context(std::move(what));
}

// Writes the package beside the program and renames it over, so the program
// file is either the old one or the whole new one.
base::Status install_program_file(const std::filesystem::path& target, std::string_view data) {
  // The temporary file goes in the program's own directory because rename cannot cross file
  // systems. For bin/plexa the pattern is bin/.plexa.update-XXXXXX.
  std::string name = ".";
  name += target.filename().string();
  name += ".update-XXXXXX";
  std::string tmp = (target.parent_path() / name).string();
  // mkstemp writes the name it chose back into tmp, and the later steps rely on that.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return os_error("creating the update beside " + target.string());
  // For failures while the descriptor is still open: it saves the system's message first, then
  // closes and removes the temporary file.
  auto fail = [&](std::string what) {
    base::Error e = os_error(std::move(what));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from what was written, and
  // repeats a call that a signal interrupted.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing " + tmp);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner alone, so without this the new
  // program could not be started.
  if (::fchmod(fd, 0755) != 0) return fail("making " + tmp + " executable");
  // Flushed before the rename, so that a crash does not leave the program's name on a file whose
  // contents had not reached the disk.
  if (::fsync(fd) != 0) return fail("writing " + tmp);
  // The descriptor must not be closed a second time after a failed close, so this path cleans up
  // without fail.
  if (::close(fd) != 0) {
    base::Error e = os_error("writing " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    base::Error e = os_error("replacing " + target.string());
    ::unlink(tmp.c_str());
    return e;
  }
  return base::ok();
}

}  // namespace

// Unwraps two layers: the outer base64 gives the text, whose second line is base64 of the key
// bytes. Lines after the second are ignored.
base::Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text) {
  auto text = base::base64_decode(base64_text);
  if (!text.ok()) return std::move(text).take_error().context("reading the update public key");
  auto lines = split_lines(*text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return base::Error("the update public key is not a minisign public key");
  auto raw = base::base64_decode(lines[1]);
  // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key, which fixes the offsets 2
  // and 10 used below.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return base::Error("the update public key is not an Ed25519 minisign key");
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Layout is checked first, then the key id, then the two signatures, so the error tells a
// malformed signature from a foreign key and from changed data. The whole package must already be
// in memory.
base::Status verify_update_signature(std::string_view data, std::string_view signature_base64,
                                     const UpdatePublicKey& key) {
  if (!sodium_ready()) return base::Error("the signature library could not start");
  auto text = base::base64_decode(signature_base64);
  if (!text.ok()) return std::move(text).take_error().context("reading the update signature");
  auto lines = split_lines(*text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return base::Error("the update signature is not a minisign signature");
  auto sig = base::base64_decode(lines[1]);
  auto global = base::base64_decode(lines[3]);
  // 74 bytes are the tag (2), the key id (8) and the signature (64). These size checks are what
  // allow the fixed offsets below.
  if (!sig.ok() || sig->size() != 74 || !global.ok() || global->size() != crypto_sign_BYTES)
    return base::Error("the update signature is not a minisign signature");
  std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return base::Error("the update signature uses an unknown algorithm");
  // The id tells which key was used and gives a clearer error; proof comes from the verification
  // that follows.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return base::Error("the update was signed with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // Declared outside the branch because message may point into it until the verification is done.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_len = data.size();
  if (algorithm == "ED") {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_len, key.key.data()) != 0)
    return base::Error("the update's signature does not match its package");

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  // split_lines has already removed the line end, so what is appended is the comment exactly as it
  // was signed.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return base::Error("the update signature's trusted comment does not verify");
  return base::ok();
}

// The numbers decide first, compared in order as integers: 0.10.0 is later than 0.9.0. Pre-release
// identifiers matter when all three are equal, and build metadata plays no part.
base::Result<int> compare_versions(std::string_view a, std::string_view b) {
  Version va = PLEXA_TRY(parse_version(a));
  Version vb = PLEXA_TRY(parse_version(b));
  auto three = [](const Version& v) { return std::tie(v.major, v.minor, v.patch); };
  if (three(va) != three(vb)) return three(va) < three(vb) ? -1 : 1;
  // Reached with equal numbers: a version without identifiers is the later one, so 1.0.0 follows
  // 1.0.0-beta.
  if (va.pre.empty() || vb.pre.empty()) return va.pre.empty() == vb.pre.empty() ? 0 : va.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < va.pre.size() && i < vb.pre.size(); ++i)
    if (int c = compare_identifiers(va.pre[i], vb.pre[i]); c != 0) return c;
  // When one list begins with the whole of the other, the longer is later: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return va.pre.size() == vb.pre.size() ? 0 : va.pre.size() < vb.pre.size() ? -1 : 1;
}

base::Result<std::optional<AvailableUpdate>> read_release_document(std::string_view text, std::string_view target,
                                                                   std::string_view current_version) {
  auto parsed = base::json::parse_bounded(text);
  if (!parsed.ok() && base::json::is_too_deep(parsed.error()))
    return std::move(parsed).take_error().context("reading the release document");
  // Other parse failures become a null value, so text that is not JSON gets the same error as JSON
  // that is not an object. Excess depth keeps its own message.
  nlohmann::json doc = parsed.ok() ? std::move(parsed).take_value() : nlohmann::json();
  if (!doc.is_object()) return base::Error("the release document is not a JSON object");
  AvailableUpdate update;
  update.version = PLEXA_TRY(string_field(doc, "version", "at its top"));
  update.current_version = std::string(current_version);
  update.notes = optional_string(doc, "notes");
  update.pub_date = optional_string(doc, "pub_date");
  // Compared before a package is looked for, so a release that is not newer gives no update rather
  // than an error, even if it has no package for this target.
  int order = PLEXA_TRY(compare_versions(update.version, current_version));
  if (order <= 0) return std::optional<AvailableUpdate>{};

  // The target's own entry is preferred. Without one, a url at the top of the document serves
  // instead; if that is missing too, a platforms object leads to the error naming the target.
  const nlohmann::json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    auto it = platforms->find(std::string(target));
    if (it == platforms->end() || !it->is_object()) {
      if (!doc.contains("url")) return base::Error("the release has no package for " + std::string(target));
    } else {
      entry = &*it;
    }
  }
  std::string where = entry == &doc ? "at its top" : "for " + std::string(target);
  update.url = PLEXA_TRY(string_field(*entry, "url", where));
  update.signature = PLEXA_TRY(string_field(*entry, "signature", where));
  return std::optional<AvailableUpdate>(std::move(update));
}

// options_ is declared before http_ and so is built first. http_ must read from the member, since
// the parameter has been moved from by then.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)), http_(options_.http) {}

base::Result<std::optional<AvailableUpdate>> Updater::check(std::stop_token stop) const {
  if (!is_https(options_.endpoint)) return base::Error("the update address must use HTTPS");
  auto request = base::HttpRequest::get(options_.endpoint);
  request.header("Accept", "application/json");
  request.timeout = std::chrono::seconds(30);
  // 1 MiB, counted on the decompressed body, so a small compressed answer cannot grow past it in
  // memory.
  request.max_body_bytes = 1u << 20;
  auto response = http_.send(request, stop);
  if (!response.ok()) return std::move(response).take_error().context("checking for updates");
  // head.url is the address that answered after redirects; the check above covered just the
  // configured one.
  if (!is_https(response->head.url)) return base::Error("the update address redirected away from HTTPS");
  // Tested ahead of the general success check because 204 is a success with no body, which would
  // fail as a document.
  if (response->status() == 204) return std::optional<AvailableUpdate>{};
  if (!response->head.success())
    return base::Error("the update server answered " + std::to_string(response->status()));
  return read_release_document(response->body, options_.target, options_.current_version);
}

// The package stays in memory until its signature has verified, so a failed download or check
// leaves the disk untouched. Its size there is bounded by max_package_bytes.
base::Status Updater::download_and_install(const AvailableUpdate& update,
                                           const std::function<void(const UpdateEvent&)>& on_event,
                                           std::stop_token stop) const {
  if (!is_https(update.url)) return base::Error("the update package must be downloaded over HTTPS");
  // The key is checked before anything is downloaded.
  UpdatePublicKey key = PLEXA_TRY(parse_update_public_key(options_.public_key));
  auto request = base::HttpRequest::get(update.url);
  // Asking for no transfer encoding keeps the announced length that of the
  // package itself, which the progress counts.
  request.decompress = false;
  // Limits the silence between pieces of data rather than the whole transfer, so a slow but steady
  // download can finish.
  request.idle_timeout = std::chrono::seconds(60);
  request.max_body_bytes = options_.max_package_bytes;
  std::string data;
  auto head = http_.stream(
      request,
      [&](const base::HttpResponseHead& h) {
        // Returning false keeps an error page or a body from a plain address out of data, and no
        // Started event is sent. The checks after the transfer turn the refusal into its message.
        if (!h.success() || !is_https(h.url)) return false;
        std::optional<std::uint64_t> length;
        if (auto cl = h.header("Content-Length")) {
          std::uint64_t n = 0;
          auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          // A length that is missing or not wholly a number is left out, and Started is still
          // reported, so listeners must cope without a total.
          if (ec == std::errc() && p == cl->data() + cl->size()) length = n;
        }
        on_event({UpdateEvent::Kind::Started, length, 0});
        return true;
      },
      [&](std::string_view chunk) {
        data.append(chunk);
        on_event({UpdateEvent::Kind::Progress, std::nullopt, chunk.size()});
        return true;
      },
      stop);
  // The transfer stops one byte past the bound.
  if (!head.ok() && base::is_body_too_large(head.error()))
    return base::Error("the update package is larger than " + std::to_string(options_.max_package_bytes) + " bytes");
  if (!head.ok()) return std::move(head).take_error().context("downloading the update");
  if (!is_https(head->url)) return base::Error("the update download redirected away from HTTPS");
  if (!head->success()) return base::Error("the update server answered " + std::to_string(head->status));
  // Finished marks the end of the download, not of the update: verification and installation come
  // after it and can still fail, which the returned status tells.
  on_event({UpdateEvent::Kind::Finished, std::nullopt, 0});
  if (auto verified = verify_update_signature(data, update.signature, key); !verified.ok()) return verified;
  return install_program_file(options_.install_path, data);
}

}  // namespace plexa::shell

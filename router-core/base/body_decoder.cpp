#include "base/body_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace plexa::base {
namespace {

std::string ascii_lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Identity final : public BodyDecoder {
 public:
  void give(std::string_view encoded) override {
    input_.assign(encoded);
    at_ = 0;
  }
  std::size_t pending() const override { return input_.size() - at_; }
  Status take(std::string& out, std::size_t max_out) override {
    const std::size_t n = std::min(max_out, pending());
    out.append(input_, at_, n);
    at_ += n;
    return ok();
  }

 private:
  std::string input_;
  std::size_t at_ = 0;
};

class Inflate final : public BodyDecoder {
 public:
  explicit Inflate(bool gzip) : gzip_(gzip) {}
  ~Inflate() override {
    if (started_) inflateEnd(&z_);
  }

  void give(std::string_view encoded) override {
    input_.assign(encoded);
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(input_.size());
  }
  // Once the output filled up, inflate may owe bytes of a match without
  // needing more input: that counts as one pending byte until it is taken.
  std::size_t pending() const override { return ended_ ? 0 : z_.avail_in + (owed_ ? 1 : 0); }

  Status take(std::string& out, std::size_t max_out) override {
    if (!started_) {
      // "deflate" is meant as zlib-wrapped data, but some servers send it raw;
      // a zlib header is two bytes whose value is a multiple of 31.
      int bits = 15 + 32;  // gzip or zlib, told apart by their header
      if (!gzip_ && z_.avail_in >= 2) {
        const unsigned b0 = z_.next_in[0], b1 = z_.next_in[1];
        if ((b0 & 0x0f) != 8 || (b0 * 256 + b1) % 31 != 0) bits = -15;
      }
      if (inflateInit2(&z_, bits) != Z_OK) return Error("could not start decompressing the response body");
      started_ = true;
    }
    while (!ended_ && (z_.avail_in > 0 || owed_) && max_out > 0) {
      const std::size_t before = out.size();
      const std::size_t room = std::min<std::size_t>(max_out, 1u << 30);
      out.resize(before + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t made = room - z_.avail_out;
      out.resize(before + made);
      max_out -= made;
      owed_ = z_.avail_out == 0;
      if (rc == Z_STREAM_END) {
        // A gzip body may hold several members one after the other.
        if (gzip_ && z_.avail_in > 0 && z_.next_in[0] == 0x1f) {
          if (inflateReset(&z_) != Z_OK) return Error("could not decompress the response body");
          continue;
        }
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && made == 0) {  // needs more input than has arrived
        owed_ = false;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ended_ = true;
        return Error(std::string("the response body could not be decompressed: ") +
                     (z_.msg != nullptr ? z_.msg : "invalid data"));
      }
    }
    return ok();
  }

 private:
  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  bool owed_ = false;
  std::string input_;
  z_stream z_{};
};

// Codings applied one over the other, undone last first: each stage is fed
// from the one before only once it has used up what it was given, so every
// stage holds one piece at most.
class Chain final : public BodyDecoder {
 public:
  explicit Chain(std::vector<std::unique_ptr<BodyDecoder>> stages) : stages_(std::move(stages)) {}
  void give(std::string_view encoded) override { stages_.front()->give(encoded); }
  std::size_t pending() const override {
    std::size_t n = 0;
    for (const auto& s : stages_) n += s->pending();
    return n;
  }
  Status take(std::string& out, std::size_t max_out) override {
    const std::size_t start = out.size();
    while (out.size() - start < max_out) {
      if (!stages_.back()->has_input() && !PLEXA_TRY(refill(stages_.size() - 1))) break;
      const std::size_t before = out.size();
      PLEXA_TRY(stages_.back()->take(out, max_out - (out.size() - start)));
      if (out.size() == before && stages_.back()->has_input()) break;  // made nothing of what it holds
    }
    return ok();
  }

 private:
  static constexpr std::size_t kStep = 64u << 10;
  // Gives stage i its next piece from stage i - 1; false when there is none.
  Result<bool> refill(std::size_t i) {
    if (i == 0) return false;
    if (!stages_[i - 1]->has_input() && !PLEXA_TRY(refill(i - 1))) return false;
    std::string piece;
    PLEXA_TRY(stages_[i - 1]->take(piece, kStep));
    if (piece.empty()) return stages_[i - 1]->has_input() ? Result<bool>(false) : refill(i);
    stages_[i]->give(piece);
    return true;
  }
  std::vector<std::unique_ptr<BodyDecoder>> stages_;
};

constexpr std::size_t kMaxCodings = 4;

}  // namespace

Result<std::unique_ptr<BodyDecoder>> BodyDecoder::for_encoding(std::string_view content_encoding) {
  std::vector<std::unique_ptr<BodyDecoder>> stages;
  auto unsupported = [&] { return Error("unsupported content encoding (" + std::string(content_encoding) + ")"); };
  for (std::size_t at = 0; at <= content_encoding.size();) {
    std::size_t comma = content_encoding.find(',', at);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    const std::string coding = ascii_lower_trimmed(content_encoding.substr(at, comma - at));
    at = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    if (stages.size() == kMaxCodings) return unsupported();
    if (coding == "gzip" || coding == "x-gzip")
      stages.push_back(std::make_unique<Inflate>(true));
    else if (coding == "deflate")
      stages.push_back(std::make_unique<Inflate>(false));
    else
      return unsupported();
  }
  if (stages.empty()) return std::unique_ptr<BodyDecoder>(std::make_unique<Identity>());
  if (stages.size() == 1) return std::move(stages.front());
  // Listed in the order applied: the last is undone first.
  std::reverse(stages.begin(), stages.end());
  return std::unique_ptr<BodyDecoder>(std::make_unique<Chain>(std::move(stages)));
}

}  // namespace plexa::base

#include "shell/page_delivery.hpp"

#include <nlohmann/json.hpp>

namespace plexa::shell {

PageDelivery::Take PageDelivery::push(std::uint64_t page, std::uint32_t channel, std::string_view json_text) {
  // Each text goes as a string literal and is read with JSON.parse on the
  // page: the page never runs message text as code.
  std::string literal = nlohmann::json(json_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  if (!batch_.empty() && page != page_) batch_.clear();
  page_ = page;
  batch_ += '[';
  batch_ += std::to_string(channel);
  batch_ += ',';
  batch_ += literal;
  batch_ += "],";
  if (asked_ || with_page_) return Take::None;
  asked_ = true;
  return ended_ ? Take::Now : Take::Paced;
}

PageDelivery::Take PageDelivery::channel_ended() {
  std::lock_guard lock(mu_);
  if (batch_.empty() && !with_page_) return Take::None;  // all of it is with the page already
  ended_ = true;
  if (with_page_) return Take::None;  // goes when the page is done
  asked_ = true;
  return Take::Now;
}

std::string PageDelivery::take_script(std::uint64_t page, std::uint64_t* ticket) {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    if (with_page_) return {};
    asked_ = false;
    ended_ = false;
    batch.swap(batch_);
    if (page_ != page || batch.empty()) return {};
    with_page_ = next_ticket_++;
    if (ticket) *ticket = with_page_;
  }
  batch.pop_back();  // the last comma
  return "window.__PLEXA_DELIVER__&&window.__PLEXA_DELIVER__([" + batch + "])";
}

PageDelivery::Take PageDelivery::finished(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (ticket == 0 || ticket != with_page_) return Take::None;
  with_page_ = 0;
  if (batch_.empty()) {
    ended_ = false;
    return Take::None;
  }
  asked_ = true;
  return ended_ ? Take::Now : Take::Paced;
}

}  // namespace plexa::shell

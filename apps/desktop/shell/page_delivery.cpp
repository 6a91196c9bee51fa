#include "shell/page_delivery.hpp"

#include <nlohmann/json.hpp>

namespace plexa::shell {

bool PageDelivery::push(std::uint64_t page, std::uint32_t channel, std::string_view json_text) {
  // Each text goes as a string literal and is read with JSON.parse on the
  // page: the page never runs message text as code.
  std::string literal = nlohmann::json(json_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  bool first = batch_.empty();
  if (!first && page != page_) {
    batch_.clear();
    first = true;
  }
  page_ = page;
  batch_ += '[';
  batch_ += std::to_string(channel);
  batch_ += ',';
  batch_ += literal;
  batch_ += "],";
  return first;
}

std::string PageDelivery::take_script(std::uint64_t page) {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(batch_);
    if (page_ != page) return {};
  }
  if (batch.empty()) return {};
  batch.pop_back();  // the last comma
  return "window.__PLEXA_DELIVER__&&window.__PLEXA_DELIVER__([" + batch + "])";
}

}  // namespace plexa::shell

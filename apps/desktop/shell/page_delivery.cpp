/*
 * Gathers channel messages into one text batch and hands it out as a script with a ticket.
 * Queueing calls return a Take telling the caller whether to ask for a turn, and asked_ keeps
 * further pushes from asking again. The public methods lock mu_ and the private helpers expect it
 * held. The ticket must come back through finished, or later messages stay waiting.
 */
#include "shell/page_delivery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace plexa::shell {

// Never lets a third script out, which keeps in_flight_ within the two places of with_page_.
bool PageDelivery::may_take() const { return in_flight_ == 0 || (in_flight_ == 1 && ended_); }

void PageDelivery::append(std::uint32_t channel, std::string_view json_text) {
  // Each text goes as a string literal and is read with JSON.parse on the
  // page: the page never runs message text as code.
  batch_ += '[';
  batch_ += std::to_string(channel);
  batch_ += ',';
  // Invalid UTF-8 is replaced, because dump would otherwise throw on it.
  batch_ += nlohmann::json(json_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  batch_ += "],";
}

void PageDelivery::close_pieces() {
  if (!has_pieces_) return;
  append(pieces_channel_, piece_message_(pieces_kind_, pieces_));
  pieces_.clear();
  has_pieces_ = false;
}

void PageDelivery::switch_page(std::uint64_t page) {
  // What waits for a page that has gone is dropped.
  if (page != page_) {
    batch_.clear();
    pieces_.clear();
    has_pieces_ = false;
  }
  page_ = page;
}

PageDelivery::Take PageDelivery::after_push() {
  if (asked_ || !may_take()) return Take::None;
  asked_ = true;
  return ended_ ? Take::Now : Take::Paced;
}

PageDelivery::Take PageDelivery::push(std::uint64_t page, std::uint32_t channel, std::string_view json_text) {
  std::lock_guard lock(mu_);
  switch_page(page);
  // Earlier pieces enter the batch first, so this message can't overtake them.
  close_pieces();
  append(channel, json_text);
  return after_push();
}

PageDelivery::Take PageDelivery::push_piece(std::uint64_t page, std::uint32_t channel, std::uint8_t kind,
                                            std::string_view text, std::string_view json_text) {
  // Handed on before locking: push takes mu_ itself, and the mutex isn't recursive.
  if (!piece_message_) return push(page, channel, json_text);
  std::lock_guard lock(mu_);
  switch_page(page);
  if (has_pieces_ && (pieces_channel_ != channel || pieces_kind_ != kind)) close_pieces();
  pieces_ += text;
  pieces_channel_ = channel;
  pieces_kind_ = kind;
  has_pieces_ = true;
  return after_push();
}

PageDelivery::Take PageDelivery::channel_ended() {
  std::lock_guard lock(mu_);
  if (batch_.empty() && !has_pieces_) return Take::None;  // all of it is with the page already
  ended_ = true;
  if (!may_take()) return Take::None;  // goes when the page is done with one
  // Set even if a paced take is already pending, since the end needs an earlier one.
  asked_ = true;
  return Take::Now;
}

std::string PageDelivery::take_script(std::uint64_t page, std::uint64_t* ticket) {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    if (!may_take()) return {};
    asked_ = false;
    ended_ = false;
    close_pieces();
    batch.swap(batch_);
    // The batch is already swapped out, so returning here drops messages meant for another page.
    if (page_ != page || batch.empty()) return {};
    const std::uint64_t taken = next_ticket_++;
    with_page_[in_flight_++] = taken;
    if (ticket) *ticket = taken;
  }
  // A batch of [3,"7"], ends up as the argument [[3,"7"]].
  batch.pop_back();  // the last comma
  return "window.__PLEXA_DELIVER__&&window.__PLEXA_DELIVER__([" + batch + "])";
}

PageDelivery::Take PageDelivery::finished(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto* const end = with_page_ + in_flight_;
  auto* const at = std::find(with_page_, end, ticket);
  if (ticket == 0 || at == end) return Take::None;
  // With tickets 4 and 5 out, finishing 4 moves 5 to the front, keeping the oldest first.
  std::copy(at + 1, end, at);
  --in_flight_;
  if (batch_.empty() && !has_pieces_) {
    if (in_flight_ == 0) ended_ = false;
    return Take::None;
  }
  // Messages that came while the page was busy asked for nothing, so the request is made here.
  return after_push();
}

}  // namespace plexa::shell

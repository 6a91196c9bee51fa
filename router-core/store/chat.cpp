/*
 * Connects the chat records to the record layer; messages alone return a Result when written, and
 * attachments are only read, from an already parsed value.
 */
#include "store/chat.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string ChatSummary::serialize() const { return rec::to_text(*this); }
base::Result<std::string> StoredMessage::serialize() const { return rec::to_text(*this); }
std::string Chunk::serialize() const { return rec::to_text(*this); }

base::Result<Attachment> Attachment::from_value(const nlohmann::json& value) {
  return rec::from_value<Attachment>(value);
}

}  // namespace plexa::store

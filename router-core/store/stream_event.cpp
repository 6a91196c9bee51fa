/*
 * Leaves both the tag lookup and the JSON writing to shared record helpers, naming no variant.
 */
#include "store/stream_event.hpp"

#include "store/compact_text.hpp"

namespace plexa::store {

std::string_view StreamEvent::type() const { return base::record::tag_of(*this); }

base::Result<std::string> StreamEvent::serialize() const { return compact_text(*this); }

}  // namespace plexa::store

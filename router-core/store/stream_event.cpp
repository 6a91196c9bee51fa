#include "store/stream_event.hpp"

namespace plexa::store {

std::string_view StreamEvent::type() const { return base::record::tag_of(*this); }

base::Result<std::string> StreamEvent::serialize() const {
  std::string out;
  out.reserve(128);
  base::record::append_text(out, *this);
  return out;
}

}  // namespace plexa::store

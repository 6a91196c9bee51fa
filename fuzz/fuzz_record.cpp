// The JSON readers of base/json and the stored records of store/: whatever
// the text, a reader answers a value or an error, and a record it accepts is
// written back to a text that reads back to the same record. Every text also
// goes through the compact reader of base/record_compact.hpp for the records
// the store reads with it: what it takes, the strict reader must read to the
// same value, written alike; the check that only answers whether it would
// take a text must agree with it, also when it compares with an earlier text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/record_compact.hpp"
#include "store/account.hpp"
#include "store/agent.hpp"
#include "store/plugin.hpp"
#include "store/provider_config.hpp"
#include "store/route.hpp"
#include "store/routine.hpp"
#include "store/run_step.hpp"
#include "store/settings.hpp"

namespace {

using namespace plexa;

// A record read from `text` must survive its own writer.
template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok()) return;
  const std::string written = write(*first);
  auto again = read(written);
  if (!again.ok() || !(*again == *first)) std::abort();
}

template <class T>
void compact_agrees(std::string_view text) {
  T fast{};
  const bool took = base::record::read_compact(text, fast);
  if (base::record::check_compact<T>(text) != took) std::abort();
  if (!took) {
    if (base::record::written_compact<T>(text)) std::abort();
    return;
  }
  auto strict = base::record::from_text<T>(text);
  if (!strict.ok() || !(fast == *strict) || base::record::to_text(fast) != base::record::to_text(*strict)) std::abort();
  // A text taken as the writer's own is what the writer writes.
  if (base::record::written_compact<T>(text) && base::record::to_text(*strict) != text) std::abort();
}

// Two texts cut at the first 0x1E byte: the first gives a shape its form,
// and the second must be answered as the full check answers it.
template <class T>
void shape_agrees(std::string_view text) {
  const auto cut = text.find('\x1e');
  if (cut == std::string_view::npos) return;
  base::record::CompactShape<T> shape;
  (void)shape.check(text.substr(0, cut));
  const std::string_view second = text.substr(cut + 1);
  if (shape.check(second) != base::record::check_compact<T>(second)) std::abort();
  // What the shape tells of the writer's own texts is what the full look tells.
  if (base::record::check_compact<T>(second) && shape.as_written() != base::record::AsWritten::Unknown &&
      (shape.as_written() == base::record::AsWritten::Yes) != base::record::written_compact<T>(second))
    std::abort();
}

void json_readers(std::string_view text) {
  if (auto doc = base::json::parse(text); doc.ok()) (void)doc->root().size();
  if (auto v = base::json::parse_value(text); v.ok()) {
    // What the strict reader accepts, the writer gives back in a form it reads.
    auto again = base::json::parse_value(base::json::to_text(*v));
    if (!again.ok()) std::abort();
  }
  (void)base::json::parse_partial(text);
  if (auto v = base::json::parse_bounded(text); v.ok()) (void)base::json::to_text(*v);
  bool cut = false;
  if (auto v = base::json::parse_cut(text, cut); v.ok()) (void)base::json::to_text(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace plexa::store;
  compact_agrees<RouteDecision>(text);
  compact_agrees<std::vector<RunStep>>(text);
  compact_agrees<std::vector<nlohmann::json>>(text);
  compact_agrees<std::vector<std::string>>(text);
  shape_agrees<RouteDecision>(text);
  shape_agrees<std::vector<RunStep>>(text);
  switch (data[0] % 9) {
    case 0: json_readers(text); break;
    case 1:
      round_trip<Agent>(text, [](std::string_view t) { return Agent::from_json(t); },
                        [](const Agent& a) { return a.serialize(); });
      break;
    case 2:
      round_trip<Settings>(text, [](std::string_view t) { return Settings::from_json(t); },
                           [](const Settings& s) { return s.to_json(); });
      break;
    case 3:
      round_trip<std::vector<ProviderConfig>>(text, [](std::string_view t) { return ProviderConfig::deserialize(t); },
                                              [](const auto& l) { return ProviderConfig::serialize_list(l); });
      break;
    case 4:
      round_trip<std::vector<PluginConfig>>(text, [](std::string_view t) { return PluginConfig::list_from_json(t); },
                                            [](const auto& l) { return PluginConfig::serialize_list(l); });
      break;
    case 5:
      round_trip<Routine>(text, [](std::string_view t) { return Routine::from_json(t); },
                          [](const Routine& r) { return r.serialize(); });
      break;
    case 6:
      round_trip<std::vector<Workspace>>(text, [](std::string_view t) { return Workspace::list_from_json(t); },
                                         [](const auto& l) { return Workspace::serialize_list(l); });
      break;
    case 7:
      round_trip<AccountInfo>(text, [](std::string_view t) { return AccountInfo::from_json(t); },
                              [](const AccountInfo& a) { return a.serialize(); });
      break;
    case 8:
      round_trip<std::vector<RunStep>>(text, [](std::string_view t) { return RunStep::deserialize(t); },
                                       [](const auto& l) { return serialize_steps(l).value_or(std::string()); });
      break;
  }
  return 0;
}

#include "router/tarsi/config.hpp"

namespace plexa::router::tarsi {

base::Result<TarsiConfig> parse_config(std::string_view text) {
  return base::Error("configuration reader not built yet");
}

}  // namespace plexa::router::tarsi

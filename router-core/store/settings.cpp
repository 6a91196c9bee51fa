#include "store/settings.hpp"

namespace plexa::store {

bool Settings::is_enabled(const ModelRef& model) const {
  return !disabled_providers.contains(model.provider_id) && !disabled_models.contains(model.key());
}

}  // namespace plexa::store

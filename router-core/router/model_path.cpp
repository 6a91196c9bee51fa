/*
 * Tries the data folder first and the resource folder second, and returns the first one whose
 * model file exists.
 */
#include "router/model_path.hpp"

#include <system_error>

namespace plexa::router {
namespace {

std::optional<std::filesystem::path> model_folder_in(const std::filesystem::path& base) {
  auto folder = base / "tarsi";
  // With an error code passed in, a failed lookup counts as not found instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(folder / "router.onnx", ec)) return folder;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> resolve_router_model_path(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir) {
  if (auto found = model_folder_in(data_dir)) return found;
  if (resource_dir) return model_folder_in(*resource_dir);
  return std::nullopt;
}

}  // namespace plexa::router

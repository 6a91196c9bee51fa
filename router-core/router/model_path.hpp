#pragma once
// Where the classifier model is looked for at start-up.

#include <filesystem>
#include <optional>

namespace plexa::router {

// The folder "tarsi" inside the data folder when it holds "router.onnx",
// otherwise that inside the resource folder, otherwise none. Only reads.
// Only "router.onnx" is looked for, although a folder holding "tarsi.onnx"
// would also load.
std::optional<std::filesystem::path> resolve_router_model_path(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir);

}  // namespace plexa::router

/*
 * Asks through an error code, so a failed lookup becomes /tmp instead of throwing.
 */
#include "base/temp_folder.hpp"

namespace plexa::base {

std::filesystem::path temp_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) return "/tmp";
  return temp;
}

}  // namespace plexa::base

#pragma once
// Opens an address or a file with the desktop's default handler. Behind an
// interface so that tests record what would have been opened.

#include <memory>
#include <string>

#include "base/error.hpp"

namespace plexa::commands {

class Opener {
 public:
  virtual ~Opener() = default;
  // An address or an absolute path; fails with the system's reason.
  virtual base::Status open(const std::string& target) = 0;
};

// xdg-open, run with an argument vector.
std::shared_ptr<Opener> desktop_opener();

}  // namespace plexa::commands

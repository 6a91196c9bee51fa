// The check a link of the page passes before it is handed to the desktop's
// opener: the address is the page's text, and whatever a message makes of
// it must never open anything but a web or mail address.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!plexa::commands::browser_address(url).ok()) return 0;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) std::abort();
  std::string scheme;
  for (char c : url.substr(0, url.find(':'))) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") std::abort();
  return 0;
}

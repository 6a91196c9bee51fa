#pragma once
// The compound-file container of Excel 97-2003 workbooks: one named stream
// read out of the file's sectors. Every sector number and chain is checked
// against the file, so a damaged or hostile file gives none, never a loop.

#include <optional>
#include <string>
#include <string_view>

namespace plexa::tools::office::read {

// The stream of that name (compared without regard to ASCII case) from the
// bytes of a compound file; none when the bytes are no compound file or the
// stream is absent or unreadable.
std::optional<std::string> compound_stream(std::string_view file, std::string_view name);

}  // namespace plexa::tools::office::read

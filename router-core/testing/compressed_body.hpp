#pragma once
// Compressed answers for tests of body bounds: made in a moment, never stored.

#include <cstddef>
#include <string>

namespace plexa::testing {

// A gzip body of `inflated_mib` MiB of zeros, about a thousand times smaller
// than what it inflates to: 1 GiB takes about 1 MiB. One flushed block of a
// MiB of zeros is compressed once and repeated, so making it costs no more
// than copying the result.
std::string gzip_zeros(std::size_t inflated_mib);

}  // namespace plexa::testing

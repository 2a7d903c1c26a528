#pragma once
#include <cstddef>
#include <cstdint>

namespace karvel {

// SipHash-1-3 (one compression round, three finalisation rounds) of `data`
// under the 128-bit key (k0, k1). Used where a hash must be the same in every
// process, independent of the interpreter's hash seed.
uint64_t siphash13(const void* data, size_t size, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace karvel

// The block rule of carry checkpointing.

#include "tensor_ir/region/checkpoints.h"

namespace karvel::tensor_ir {
namespace {

// The largest r with r * r <= n, by bisection over [0, 2^32): no floating
// point, and the square is formed in 128 bits so that no step overflows.
uint64_t integer_sqrt(uint64_t n) {
  uint64_t low = 0;
  uint64_t high = uint64_t{1} << 32;  // (2^32)^2 exceeds every n
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    if (static_cast<unsigned __int128>(mid) * mid <= n) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

std::optional<uint64_t> carry_checkpoint_block_size(uint64_t n) {
  if (n == 0) return std::nullopt;
  const uint64_t r = integer_sqrt(n);
  const uint64_t b = r + (r * r < n ? 1 : 0);
  const uint64_t blocks = n / b + (n % b != 0 ? 1 : 0);
  // Both terms are at most 2^32, so the sum cannot overflow.
  if (blocks + b < n) return b;
  return std::nullopt;
}

}  // namespace karvel::tensor_ir

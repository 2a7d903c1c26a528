#pragma once
// Square-root checkpointing of loop carries for the reverse passes of loops.
//
// A reverse pass needs the carry that entered every step, last step first.
// Instead of keeping all n + 1 carries, the forward pass keeps the carry at
// the start of each block of b steps, and the reverse pass recomputes one
// block at a time, last block first. The carry type is a host tensor for
// the plain reverse passes and a (carry, tangent) pair for the
// forward-over-reverse plans; the structure knows nothing about loop bodies,
// only the step function each user hands it.
//
// A step function takes the carry entering step k (by value) and the step
// offset k, and returns the carry leaving step k; a failure is a thrown
// karvel::Error, passed on unchanged.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace karvel::tensor_ir {

// ceil(sqrt(n)) when ceil(n / b) + b < n, else none: checkpointing then saves
// nothing over keeping every carry. Exact in integer arithmetic for every n.
std::optional<uint64_t> carry_checkpoint_block_size(uint64_t n);

template <class T>
class TensorCarryCheckpoints {
 public:
  static std::optional<uint64_t> block_size(uint64_t n) { return carry_checkpoint_block_size(n); }

  // Runs all n steps from `initial`, keeping the carry that enters steps 0,
  // b, 2b, ...; returns the carry after the last step and the checkpoints.
  // `b` must come from `block_size(n)`.
  template <class Step>
  static std::pair<T, TensorCarryCheckpoints> forward(T initial, uint64_t n, uint64_t b,
                                                      Step&& step) {
    TensorCarryCheckpoints result;
    result.block_length_ = b;
    result.step_count_ = n;
    result.checkpoints_.reserve(static_cast<size_t>(n / b + (n % b != 0)));
    result.checkpoints_.push_back(initial);
    T carry = std::move(initial);
    for (uint64_t k = 0; k < n; ++k) {
      carry = step(std::move(carry), k);
      const uint64_t done = k + 1;
      if (done < n && done % b == 0) result.checkpoints_.push_back(carry);
    }
    return {std::move(carry), std::move(result)};
  }

  // The last remaining block: its start offset and the carries entering each
  // of its steps, recomputed from its checkpoint. None once every block has
  // been taken. The step leaving the block is not recomputed: its result is
  // the next block's checkpoint or the loop's final carry.
  template <class Step>
  std::optional<std::pair<uint64_t, std::vector<T>>> pop_block(Step&& step) {
    if (checkpoints_.empty()) return std::nullopt;
    const uint64_t j = checkpoints_.size() - 1;
    T carry = std::move(checkpoints_.back());
    checkpoints_.pop_back();
    const uint64_t start = j * block_length_;
    const uint64_t length = std::min(step_count_ - start, block_length_);
    std::vector<T> carries;
    carries.reserve(static_cast<size_t>(length));
    carries.push_back(carry);
    for (uint64_t k = start; k + 1 < start + length; ++k) {
      carry = step(std::move(carry), k);
      carries.push_back(carry);
    }
    return std::make_pair(start, std::move(carries));
  }

  const std::vector<T>& checkpoints() const noexcept { return checkpoints_; }
  uint64_t block_length() const noexcept { return block_length_; }
  uint64_t step_count() const noexcept { return step_count_; }

 private:
  std::vector<T> checkpoints_;
  uint64_t block_length_ = 1;
  uint64_t step_count_ = 0;
};

// The carries a reverse pass visits, one block at a time, last block first:
// checkpointed blocks when `block_size` gives a length, otherwise a full tape
// of every carry taken as a single block from offset 0. Entry i of a block
// starting at s is the carry entering step s + i.
template <class T>
class TensorCarryBlocks {
 public:
  // Runs the forward pass: returns the final carry and the record.
  template <class Step>
  static std::pair<T, TensorCarryBlocks> record(T initial, uint64_t n, Step&& step) {
    TensorCarryBlocks blocks;
    if (std::optional<uint64_t> b = TensorCarryCheckpoints<T>::block_size(n)) {
      auto [final_carry, checkpoints] =
          TensorCarryCheckpoints<T>::forward(std::move(initial), n, *b, step);
      blocks.checkpoints_ = std::move(checkpoints);
      return {std::move(final_carry), std::move(blocks)};
    }
    std::vector<T> tape;
    tape.reserve(static_cast<size_t>(n));
    T carry = std::move(initial);
    for (uint64_t k = 0; k < n; ++k) {
      tape.push_back(carry);
      carry = step(std::move(carry), k);
    }
    blocks.tape_ = std::move(tape);
    return {std::move(carry), std::move(blocks)};
  }

  static TensorCarryBlocks from_checkpoints(TensorCarryCheckpoints<T> checkpoints) {
    TensorCarryBlocks blocks;
    blocks.checkpoints_ = std::move(checkpoints);
    return blocks;
  }

  // Builds from a tape of the carries entering steps 0 .. n - 1.
  static TensorCarryBlocks from_tape(std::vector<T> tape) {
    TensorCarryBlocks blocks;
    blocks.tape_ = std::move(tape);
    return blocks;
  }

  template <class Step>
  std::optional<std::pair<uint64_t, std::vector<T>>> next(Step&& step) {
    if (checkpoints_) return checkpoints_->pop_block(step);
    if (!tape_) return std::nullopt;
    std::vector<T> tape = std::move(*tape_);
    tape_.reset();
    return std::make_pair(uint64_t{0}, std::move(tape));
  }

 private:
  std::optional<TensorCarryCheckpoints<T>> checkpoints_;
  std::optional<std::vector<T>> tape_;
};

}  // namespace karvel::tensor_ir

#pragma once
// The overload set for std::visit over the operation and region variants.

namespace karvel::tensor_ir {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace karvel::tensor_ir

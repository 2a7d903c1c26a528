// Placeholders for the symbolic rules of region nodes; the region rules
// replace these bodies. Until then a transform that meets a region node
// fails with a clear message.

#include "support/error.h"
#include "tensor_ir/region_rules.h"

namespace karvel::tensor_ir {

namespace {
// Builds the message by appending " is not available" to `what` and throws it as karvel::Error;
// being [[noreturn]] lets every entry below that declares a NodeId or pair result end without a
// return statement, since control never leaves this call normally.
[[noreturn]] void unavailable(const char* what) {
  throw Error(std::string(what) + " is not available");
}
}  // namespace

// Every parameter is unnamed and unread, so the graph passed by reference is left exactly as it
// came in; the caller sees only the thrown Error, here "symbolic conditional cloning is not
// available".
NodeId symbolic_clone_cond(TensorIr&, NodeId, const TensorCondExecutionPlan&,
                           const TensorCaptureList&, const SymbolicValueMap&) {
  unavailable("symbolic conditional cloning");
}
NodeId symbolic_clone_fori(TensorIr&, NodeId, const TensorForiExecutionPlan&,
                           const TensorCaptureList&, const SymbolicValueMap&) {
  unavailable("symbolic fori cloning");
}
NodeId symbolic_clone_while(TensorIr&, NodeId, const TensorWhileExecutionPlan&,
                            const TensorCaptureList&, const SymbolicValueMap&) {
  unavailable("symbolic while cloning");
}
// Unlike the three cloning entries above, this one takes the node and its region directly, plus a
// mutable group map; that map, like the graph, is never touched before the throw.
NodeId symbolic_clone_region(TensorIr&, const TensorNode&, const RegionNode&,
                             const SymbolicValueMap&, SymbolicGroupMap&) {
  unavailable("symbolic region cloning");
}
// The VJP entries return nothing and take a cotangent table to write into; because the throw comes
// first, a caller that catches the Error finds the table unchanged.
void symbolic_vjp_cond(TensorIr&, NodeId, const TensorCondExecutionPlan&, const TensorCaptureList&,
                       const SymbolicValueMap&, NodeId, SymbolicCotangentTable&, NodeId) {
  unavailable("symbolic conditional VJP");
}
void symbolic_vjp_fori(TensorIr&, const TensorForiExecutionPlan&, const TensorCaptureList&,
                       const SymbolicValueMap&, NodeId, NodeId, NodeId, SymbolicCotangentTable&,
                       uint64_t) {
  unavailable("symbolic fori VJP");
}
void symbolic_vjp_scan(TensorIr&, const TensorScanExecutionPlan&, const TensorCaptureList&,
                       const SymbolicValueMap&, NodeId, NodeId, NodeId, NodeId,
                       SymbolicCotangentTable&, uint64_t) {
  unavailable("symbolic scan VJP");
}
// The string_view argument is ignored like the rest, so the message stays fixed for each entry
// whatever name is passed.
void symbolic_vjp_fori_jvp(TensorIr&, std::string_view, const TensorCaptureList&,
                           const TensorCaptureList&, const SymbolicValueMap&, NodeId, NodeId,
                           NodeId, const TensorForiExecutionPlan&, SymbolicCotangentTable&) {
  unavailable("symbolic VJP of a fori JVP");
}
void symbolic_vjp_fori_vjp(TensorIr&, std::string_view, const TensorIr&, const SymbolicValueMap&,
                           uint64_t, NodeId, NodeId, const TensorForiExecutionPlan&,
                           const TensorCaptureList&, SymbolicCotangentTable&) {
  unavailable("symbolic VJP of a fori VJP");
}
void symbolic_vjp_scan_vjp(TensorIr&, std::string_view, const TensorIr&, const SymbolicValueMap&,
                           uint64_t, const TensorScanVjpTarget&, const TensorScanExecutionPlan&,
                           const TensorCaptureList&, SymbolicCotangentTable&) {
  unavailable("symbolic VJP of a scan VJP");
}
// The JVP entries declare a pair of node ids as their result, but no pair is ever built, so a
// caller that catches the Error has no partial result to use.
std::pair<NodeId, NodeId> symbolic_jvp_cond(TensorIr&, NodeId, const region_kind::Cond&,
                                            const TensorCaptureList&, const SymbolicPairTable&,
                                            std::string_view) {
  unavailable("symbolic conditional JVP");
}
std::pair<NodeId, NodeId> symbolic_jvp_while(TensorIr&, const region_kind::While&, NodeId,
                                             const TensorCaptureList&, const SymbolicPairTable&,
                                             std::string_view) {
  unavailable("symbolic while JVP");
}
std::pair<NodeId, NodeId> symbolic_jvp_fori(TensorIr&, const region_kind::Fori&, NodeId,
                                            const TensorCaptureList&, const SymbolicPairTable&) {
  unavailable("symbolic fori JVP");
}
std::pair<std::pair<NodeId, NodeId>, std::pair<NodeId, NodeId>> symbolic_jvp_scan(
    TensorIr&, const region_kind::Scan&, NodeId, const TensorCaptureList&, const SymbolicPairTable&,
    std::string_view) {
  unavailable("symbolic scan JVP");
}
// The memo table passed here gains no entry, so a memo shared across several calls is unaffected
// by this one.
std::pair<NodeId, NodeId> symbolic_jvp_fori_vjp(TensorIr&, const region_kind::ForiVjp&,
                                                const TensorCaptureList&, const SymbolicPairTable&,
                                                SymbolicForiVjpMemo&, std::string_view) {
  unavailable("symbolic JVP of a fori VJP");
}
std::pair<NodeId, NodeId> symbolic_jvp_scan_vjp(TensorIr&, const region_kind::ScanVjp&,
                                                const TensorCaptureList&, const SymbolicPairTable&,
                                                SymbolicScanVjpMemo&, std::string_view) {
  unavailable("symbolic JVP of a scan VJP");
}

}  // namespace karvel::tensor_ir

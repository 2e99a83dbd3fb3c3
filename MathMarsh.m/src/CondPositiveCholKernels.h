// Dense kernels of the conditionally positive definite Cholesky solver, on the packed lower
// triangle (row i holds entries (i, 0..i) contiguously from i(i+1)/2 on).
//
// The factorization is cache blocked and left looking: for each block of kBlockColumns columns
// the block column first loses the contributions of all earlier columns (a matrix product on
// packed micro-panels); inside the block the same is done by sub-blocks of kSubBlockColumns,
// whose diagonal block the caller factors column by column with its own checks before the rows
// below are solved against it. The kernels here do the
// product and the panel solve; the caller keeps the per-column sums, thresholds and messages.
//
// The factorization here serves factors below CondPositiveChol::kBlockedMinimum unknowns (and
// Dot, SubCombination every size): larger ones are blocked and multiplied through the BLAS,
// which measured 1.2 to 1.7 times faster on one thread from about 1000 unknowns on.
//
// Each kernel exists twice: a portable one and one for processors with 256-bit vectors and
// fused multiply-add, chosen at run time (the default build stays portable). Results of the two
// differ only by rounding. Nothing here throws; buffers come from a Workspace that the caller
// allocates once. Only RunOnThreads, ZeroOnThreads and SymmetricProduct start threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace ZelCholKernels {

// Columns per block of the factorization, and per sub-block inside a block.
constexpr int kBlockColumns = 256;
constexpr int kSubBlockColumns = 64;

// Offset of row i in the packed lower triangle.
inline std::size_t RowStart(int i) {
  return static_cast<std::size_t>(i) * (static_cast<std::size_t>(i) + 1) / 2;
}

// Storage for a packed triangle of `count` doubles (null when memory runs out), freed with
// FreePacked. Large arrays are aligned on 2 MB; with `hugePages` they are offered huge pages
// where the system has them: the packed kernels walk rows that lie far apart, and fewer pages
// mean fewer misses of the address translation. The blocked layout goes without: the BLAS
// copies its operands into its own buffers, and a huge page that the system must first obtain
// and clear costs far more than its small pages (0.3 to 0.6 GB/s against about 2 GB/s measured
// on the development machine, which adds 0.4 s to a first fit of 6000 constraints).
double* AllocatePacked(std::size_t count, bool hugePages = true);
void FreePacked(double* packed);

// Packing buffers of the blocked factorization (about 300 KB), aligned for vector loads.
class Workspace {
 public:
  // Null storage when the allocation fails: IsValid() then answers false.
  Workspace();
  bool IsValid() const { return _Storage != nullptr; }
  double* PackedColumns() const { return _PackedColumns; }
  double* PackedRows() const { return _PackedRows; }

 private:
  std::unique_ptr<double[]> _Storage;
  double* _PackedColumns = nullptr;
  double* _PackedRows = nullptr;
};

// sum_k a[k] b[k] over n entries (several partial sums, then added).
double Dot(const double* a, const double* b, int n);
// y[k] -= a x[k] over n entries.
void SubScaled(double* y, const double* x, double a, int n);
// out[j] -= sum_t coefs[t] vecs[t][j] for j < n (count vectors).
void SubCombination(double* out, int n, const double* coefs, const double* const* vecs, int count);

// Block column update: for rows i in [j0, n) and columns j in [j0, min(i + 1, j1)),
// L(i, j) -= sum_{k0 <= k < j0} L(i, k) L(j, k). At most kBlockColumns columns.
void UpdateBlockColumn(double* L, int n, int k0, int j0, int j1, const Workspace& work);
// Rows below a factored diagonal block: for rows i in [j1, n) and columns j = j0 to j1 - 1 in
// turn, L(i, j) = (L(i, j) - sum_{j0 <= k < j} L(i, k) L(j, k)) * inverses[j - j0].
void SolvePanel(double* L, int n, int j0, int j1, const double* inverses, const Workspace& work);

// Substitutions with a finished factor (diagonal stored inverted), in place on `count` vectors
// z, z + stride, ... (one sweep over the factor serves them all; each vector gets the same
// operations as alone).
// Forward: z_i = (z_i - sum_{k<i} L_ik z_k) * L_ii for i = 0 to n - 1.
void ForwardSubstitution(const double* L, int n, double* z, int count = 1, std::size_t stride = 0);
// Backward: for i = n - 1 down to 0, z_i *= L_ii, then z_k -= z_i L_ik for k < i.
void BackwardSubstitution(const double* L, int n, double* z, int count = 1, std::size_t stride = 0);

// Runs work() on `threads` threads at once, the calling one among them (fewer when the system
// refuses to start more), and returns when every one has returned.
void RunOnThreads(int threads, const std::function<void()>& work);

// Sets the `count` doubles at p to 0 on up to `threads` threads, by slices of 2 MB: the fresh
// pages of a large buffer are then first touched by all of them instead of one.
void ZeroOnThreads(double* p, std::size_t count, int threads);

// y := A x for the symmetric n x n matrix A given by its packed lower triangle, on up to
// `threads` threads. The rows are cut into slabs of about equal area whose number depends on n
// alone, each slab's products are summed in a fixed order and the slabs are added in their
// order: y is the same for every thread count. x and y may be the same array. False (y left
// alone) when the slabs' scratch cannot be allocated.
bool SymmetricProduct(const double* packed, int n, const double* x, double* y, int threads);

// Forces the portable kernels (true) or lets the processor decide (false); returns the former
// setting. For tests and measurements.
bool ForcePortable(bool portable);
// True when the vector kernels are in use.
bool UsesVectorKernels();

}  // namespace ZelCholKernels

// Coefficient layouts of the polyharmonic expansions.
//
// An expansion keeps, for each layer j = 0..nu, one real and one imaginary array of
// coefficients over the degrees 0..N of that layer, N = p - 2j for an outer expansion and
// N = p - 2 nu + 2j for an inner one. The full layout stores the orders -n..n of degree n at
// n(n+1) + m, (N+1)^2 entries; the symmetric layout stores the orders 0..n at n(n+1)/2 + m,
// (N+1)(N+2)/2 entries, the order -m being the conjugate of m.
//
// The checked index helpers stop the process when an index falls outside its layer: such an
// index is a fault of the caller, never of its data.
#pragma once

#include <memory>

class ZelFMMMatrixToolBox {
 public:
  enum Layout { Full = 0, Symmetric = 1 };

  // Highest degree of layer j (type 1 inner, 2 outer); negative for an empty layer.
  static int LayerDegree(int type, int nu, int p, int j) {
    return type == 1 ? p - 2 * nu + 2 * j : p - 2 * j;
  }
  // Entries of a layer of highest degree N (0 for N < 0).
  static int LayerSize(Layout layout, int N) {
    if (N < 0) return 0;
    return layout == Full ? (N + 1) * (N + 1) : (N + 1) * (N + 2) / 2;
  }
  // Unchecked positions, for loops that keep within the layer.
  static int FullPos(int n, int m) { return n * (n + 1) + m; }
  static int SymPos(int n, int m) { return n * (n + 1) / 2 + m; }

  // Checked positions in layer j: n >= 0, |m| <= n (full) or 0 <= m <= n (symmetric), n within
  // the layer, type 1 or 2. A failed check stops the process (ZelSysLogAbend).
  static int FullIndex(int type, int nu, int p, int j, int n, int m);
  static int SymIndex(int type, int nu, int p, int j, int n, int m);

  // A zeroed array of `size` doubles. On exhaustion: "memory allocation for matric failed"
  // (code 666), then the process stops.
  static std::unique_ptr<double[]> Allocate(int size);
};

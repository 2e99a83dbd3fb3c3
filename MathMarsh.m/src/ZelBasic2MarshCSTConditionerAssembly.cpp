// Conditioner: sizes, assembly of the fitting system from the cooked constraints, right-hand
// sides and write-back of the solution.
//
// Everything is in scaled coordinates. With the centres u_i of derivative orders alpha_i (the
// function's source points, written by FillPointsAndDer) the kernel entry of two centres is
//   Phi_ij = (-1)^|alpha_j| d^(alpha_i + alpha_j) phi (u_i - u_j),
// the functional "derivative alpha_i at u_i" applied to the basis function of centre j; the
// matrix is symmetric and only its lower triangle is computed. The polynomial rows hold the
// derivatives alpha_i of the monomials at u_i. A right-hand side holds, per constraint, the
// displacement part of the prescribed derivative times R^|alpha| (the derivative in scaled
// units).
//
// A row of a linear XYZ record, sum_j A(r, j) D^alpha_j phi (p_j) = sum_j A(r, j) v_j in the
// caller's units, becomes R^n times itself in scaled units, n the record's largest total order:
// its coefficients on the scaled derivatives are A(r, j) R^(n - |alpha_j|) (the plain ones when
// every order of the record is the same) and its right-hand side is
// sum_j A(r, j) R^(n - |alpha_j|) R^|alpha_j| w_j. The LS rows are weighted alike.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "CondPositiveCholKernels.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshMonomials.h"
#include "ZelMathMarshRhoPower.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner";

namespace {

// Rows between two progress polls of the kernel block: at most 1000, and at least 5 polls.
int PollStep(int p) {
  return std::max(1, std::min(1000, p / 5));
}

// Share of the assembly's progress range taken by the pinpoint rows of the kernel block; the
// linear XYZ rows and the polynomial block come after it.
constexpr double kPPCBlockShare = 0.9;

int TotalOrder(const short* dx, const short* dy, const short* dz, int i) {
  return dx[i] + dy[i] + dz[i];
}

// Scratch blocks of the record rows; false when they cannot be allocated.
bool Allocate(std::vector<double>& v, std::size_t n) {
  try {
    v.assign(n, 0.0);
  } catch (...) {
    return false;
  }
  return true;
}

// The value of the function's kernel at a difference (both centres of order 0), computed the way
// SolEm computes it but without its derivative machinery, which dominates the cost of the
// kernel block: the built-in kernel s rho^e (rho^2 widened by c^2, 0 below 1e-24), or the radial
// function of a Wu or Wendland kernel inside its support. Other kernels are not available here
// and go through SolEm.
class ZelValueKernel {
 public:
  explicit ZelValueKernel(const ZelMathMarshFunctionImp& f)
      : _C2(f.GetMultiQuadC2()),
        _R2Max(f.GetR2Max()),
        _Sign(f.GetOrder() % 2 != 0 ? 1.0 : -1.0),
        _Exponent(2 * f.GetKernelExponent() - 3) {
    ZelMathMarshExternFunction* kernel = f.GetExternRadial();
    if (!kernel && !f.GetSolElem()) {
      _Kind = kBuiltin;
    } else if (kernel && kernel->IsAKindOf("ZelMathMarshExternWuFunction")) {
      _Kind = kCompact;
      _Kernel = kernel;
    }
  }
  bool Available() const { return _Kind != kNone; }
  double operator()(double dx, double dy, double dz) const {
    double rho2 = dx * dx + dy * dy + dz * dz;
    if (_Kind == kCompact) return rho2 > _R2Max ? 0.0 : _Kernel->Evaluate(std::sqrt(rho2), 0);
    if (_C2 > 0.0) rho2 += _C2;
    if (rho2 < 1e-24) return 0.0;
    return _Sign * RhoPower(std::sqrt(rho2), rho2);
  }

 private:
  enum Kind { kNone, kBuiltin, kCompact };
  double RhoPower(double rho, double rho2) const {
    return ZelMathMarshRhoPower(rho, rho2, _Exponent);
  }
  Kind _Kind = kNone;
  ZelMathMarshExternFunction* _Kernel = nullptr;
  double _C2, _R2Max, _Sign;
  int _Exponent;
};

// The kernel block of p value centres (rows row + i, columns column + j, j <= i, in the packed
// lower triangle) on the library-wide thread count. The progress is polled as by the sequential
// loop, before rows 0, step, 2 step ... with (i / p)^2 of the block's share; the rows up to the
// next poll are then shared out by groups between the threads, and the next poll waits for all
// of them. Each entry is computed as alone: the block is the same for every thread count, and
// an interruption leaves the rows from the poll on untouched.
template <class Kernel, class Poll>
int FillValueRows(double* packed, int row, int column, const Kernel& value, const ZelMathVector* u,
                  int p, int step, const Poll& poll) {
  constexpr int kGroup = 16;
  const int threads = std::max(1, std::min(ZelGetNumberOfThreads(), step / kGroup));
  for (int start = 0; start < p; start += step) {
    const double done = static_cast<double>(start) / p;
    if (poll(kPPCBlockShare * done * done) != 0) return 110;
    const int end = std::min(p, start + step);
    std::atomic<int> next{start};
    auto work = [&]() {
      for (;;) {
        const int i0 = next.fetch_add(kGroup);
        if (i0 >= end) return;
        for (int i = i0; i < std::min(end, i0 + kGroup); ++i) {
          double* target = packed + ZelMathNxNFullSymMatrix::GetPackedIndex(row + i, column);
          const double xi = u[i].GetX(), yi = u[i].GetY(), zi = u[i].GetZ();
          for (int j = 0; j <= i; ++j)
            target[j] = value(xi - u[j].GetX(), yi - u[j].GetY(), zi - u[j].GetZ());
        }
      }
    };
    ZelCholKernels::RunOnThreads(threads, work);
  }
  return 0;
}

}  // namespace

// ---- Sizes -------------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::SumRecordRows() const {
  int rows = 0;
  for (int t = 0; t < _NbCookedLXYZC; ++t)
    if (_CookedLXYZC[t]) rows += _CookedLXYZC[t]->GetNbRows();
  return rows;
}

int ZelBasic2MarshCSTConditioner::SumRecordCentres() const {
  int centres = 0;
  for (int t = 0; t < _NbCookedLXYZC; ++t)
    if (_CookedLXYZC[t]) centres += _CookedLXYZC[t]->GetNbColumns();
  return centres;
}

int ZelBasic2MarshCSTConditioner::SumLSRows() const {
  int rows = 0;
  for (int s = 0; s < _NbCookedLSC; ++s)
    if (_CookedLSC[s]) rows += _CookedLSC[s]->GetNbRows();
  return rows;
}

int ZelBasic2MarshCSTConditioner::SumLSCentres() const {
  int centres = 0;
  for (int s = 0; s < _NbCookedLSC; ++s)
    if (_CookedLSC[s]) centres += ZelIMathMarshPPCArray::NbPCC(_CookedLSC[s]->GetPPCArray());
  return centres;
}

int ZelBasic2MarshCSTConditioner::GetSizes(int& nbPPC, int& nbLXYZC, int& nbCentres,
                                           int& nbUnknowns, int& dimension) const {
  nbPPC = nbLXYZC = nbCentres = nbUnknowns = dimension = 0;
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int p = _NbCookedPPC;
  const int nbPoly = _Function->GetNumberOfMonomials();
  nbPPC = p;
  nbLXYZC = SumRecordRows();
  nbCentres = p + SumRecordCentres();
  nbUnknowns = nbCentres + nbPoly;
  dimension = p + nbLXYZC + nbPoly;
  return 0;
}

int ZelBasic2MarshCSTConditioner::GetSizes2(int& nbPPC, int& nbLXYZC, int& nbLSC, int& nbPoly,
                                            int& nbCentres, int& nbUnknowns) {
  nbPPC = nbLXYZC = nbLSC = nbPoly = nbCentres = nbUnknowns = 0;
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  nbPPC = _NbCookedPPC;
  nbLXYZC = SumRecordRows();
  nbLSC = SumLSRows();
  nbPoly = _Function->GetNumberOfMonomials();
  _NbCentresWithoutLS = _NbCookedPPC + SumRecordCentres();
  nbCentres = _NbCentresWithoutLS + SumLSCentres();
  nbUnknowns = nbCentres + nbPoly;
  return 0;
}

int ZelBasic2MarshCSTConditioner::NbElemSecondMember3() const {
  return _NbCookedPPC + SumRecordRows();
}

// ---- Centres -----------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::CheckCentres() const {
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int total = _NbCookedPPC + SumRecordCentres() + SumLSCentres();
  if (total == 0) return 0;
  // The function's arrays are sized by the front end; writing or reading beyond them is refused.
  if (_Function->GetNumberOfSources() < total || !_Function->GetSources() ||
      !_Function->GetDerx() || !_Function->GetDery() || !_Function->GetDerz())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

int ZelBasic2MarshCSTConditioner::FillPointsAndDer() {
  const int rc = CheckCentres();
  if (rc != 0) return rc;
  ZelMathVector centre;
  _Function->GetCenter(centre);
  const double scale = _Function->GetScale();
  int i = 0;
  auto put = [&](const ZelMathMarshPinpointConstraint& c) {
    _Function->Points(i) = (c.Pnt() - centre) * scale;
    _Function->Derx(i) = static_cast<short>(c.Idx());
    _Function->Dery(i) = static_cast<short>(c.Idy());
    _Function->Derz(i) = static_cast<short>(c.Idz());
    ++i;
  };
  auto putArray = [&](ZelIMathMarshPPCArray* ppc, int n) {
    if (!ppc) return false;
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (ppc->GetConstraint(j, c) != 0 || !c) return false;
      put(*c);
    }
    return true;
  };
  for (int r = 0; r < _NbCookedPPC; ++r) {
    if (!_CookedPPC[r]) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    put(*_CookedPPC[r]);
  }
  for (int t = 0; t < _NbCookedLXYZC; ++t) {
    const ZelMathMarshLinearXYZConstraint* record = _CookedLXYZC[t].get();
    if (!record || !putArray(record->GetPPCArray(), record->GetNbColumns()))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  for (int s = 0; s < _NbCookedLSC; ++s) {
    const ZelMathMarshLSConstraint* record = _CookedLSC[s].get();
    if (!record ||
        !putArray(record->GetPPCArray(), ZelIMathMarshPPCArray::NbPCC(record->GetPPCArray())))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return 0;
}

// ---- Records in scaled units -------------------------------------------------------------------

namespace {

// Total orders of the n constraints of `ppc` and the largest of them; false when one is missing.
bool TotalOrders(ZelIMathMarshPPCArray* ppc, int n, std::vector<int>& orders, int& top) {
  if (!ppc) return false;
  orders.assign(static_cast<std::size_t>(n), 0);
  top = 0;
  for (int j = 0; j < n; ++j) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    if (ppc->GetConstraint(j, c) != 0 || !c) return false;
    orders[static_cast<std::size_t>(j)] = c->Idx() + c->Idy() + c->Idz();
    top = std::max(top, orders[static_cast<std::size_t>(j)]);
  }
  return true;
}

}  // namespace

int ZelBasic2MarshCSTConditioner::ScaledRecords(std::vector<ZelMathMxNMatrix>& rows) const {
  try {
    rows.assign(static_cast<std::size_t>(_NbCookedLXYZC), ZelMathMxNMatrix());
    std::vector<int> orders;
    for (int t = 0; t < _NbCookedLXYZC; ++t) {
      const ZelMathMarshLinearXYZConstraint* record = _CookedLXYZC[t].get();
      int top = 0;
      if (!record || !TotalOrders(record->GetPPCArray(), record->GetNbColumns(), orders, top))
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      ZelMathMxNMatrix& a = rows[static_cast<std::size_t>(t)];
      a = record->GetMatrix();
      for (int r = 0; r < a.GetNbRows(); ++r)
        for (int j = 0; j < a.GetNbColumns(); ++j)
          a.SetCoef(r, j, a.GetCoef(r, j) * OrderFactor(top - orders[static_cast<std::size_t>(j)]));
    }
  } catch (...) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return 0;
}

bool ZelBasic2MarshCSTConditioner::ScaledVectors(const ZelMathMarshLSConstraint* record,
                                                 std::vector<ZelMathVector>& vectors) const {
  if (!record || !record->GetPPCArray()) return false;
  const int n = ZelIMathMarshPPCArray::NbPCC(record->GetPPCArray());
  const int k = record->GetNbRows();
  const ZelMathVector* v = record->GetVectors();
  if (k > 0 && !v) return false;
  std::vector<int> orders;
  int top = 0;
  if (!TotalOrders(record->GetPPCArray(), n, orders, top)) return false;
  try {
    vectors.assign(static_cast<std::size_t>(k) * n, ZelMathVector());
  } catch (...) {
    return false;
  }
  for (int r = 0; r < k; ++r)
    for (int j = 0; j < n; ++j) {
      const std::size_t at = static_cast<std::size_t>(r) * n + j;
      vectors[at] = v[at] * OrderFactor(top - orders[static_cast<std::size_t>(j)]);
    }
  return true;
}

// ---- Kernel block ------------------------------------------------------------------------------

double ZelBasic2MarshCSTConditioner::Phi(int i, int j) const {
  const ZelMathVector* u = _Function->GetSources();
  const short* dx = _Function->GetDerx();
  const short* dy = _Function->GetDery();
  const short* dz = _Function->GetDerz();
  const short gamma[3] = {static_cast<short>(dx[i] + dx[j]), static_cast<short>(dy[i] + dy[j]),
                          static_cast<short>(dz[i] + dz[j])};
  const double v = _Function->SolEm(u[i] - u[j], gamma);
  return (TotalOrder(dx, dy, dz, j) & 1) ? -v : v;
}

int ZelBasic2MarshCSTConditioner::PollProgress(double fraction) {
  // Never below what the context already shows: its callback sees a non-decreasing sequence.
  if (_Progress && _Progress->SetProgressValue(std::max(fraction, _Progress->GetCurrentValue())))
    return ZelMathErrorMessg("Interrupt", 110, kFile, __LINE__);
  return 0;
}

int ZelBasic2MarshCSTConditioner::FillKernelPPC(ZelMathNxNFullSymMatrix* k,
                                                ZelMathNxNFullSymMatrix* k2, int row, int column,
                                                int step) {
  const int p = _NbCookedPPC;
  const ZelMathVector* u = _Function->GetSources();
  const short* dx = _Function->GetDerx();
  const short* dy = _Function->GetDery();
  const short* dz = _Function->GetDerz();
  ZelMathMarshMetric* metric = _Function->GetMetric();
  // The mirror images of a metric are not defined.
  if (k2 && metric) return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  // Rows at or below the columns: every entry (row + i, column + j), j <= i, is in the stored
  // lower triangle and can be written in place.
  double* packed = row >= column ? k->GetFullMatrixCoef() : nullptr;
  // Pairs of value centres take the direct kernel value in the plain mode.
  const ZelValueKernel value(*_Function);
  const bool direct = value.Available() && !metric && !k2 && packed;
  std::vector<unsigned char> isValue;
  if (direct) {
    try {
      isValue.resize(static_cast<std::size_t>(p));
    } catch (...) {
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
    for (int i = 0; i < p; ++i) isValue[i] = TotalOrder(dx, dy, dz, i) == 0;
  }
  // Entry (i, j) through the function's kernel derivatives.
  auto entry = [&](int i, int j, const ZelMathMarshMetric::Accelerator* accelerator) {
    const short gamma[3] = {static_cast<short>(dx[i] + dx[j]), static_cast<short>(dy[i] + dy[j]),
                            static_cast<short>(dz[i] + dz[j])};
    const bool odd = (TotalOrder(dx, dy, dz, j) & 1) != 0;
    ZelMathVector d = u[i] - u[j];
    if (metric) {
      // The metric gives the difference the function's evaluation negates: a Euclidean metric
      // (source minus point) gives back the plain entries.
      ZelMathVector difference;
      metric->EvalMetric(ZelMathPoint(u[i].GetX(), u[i].GetY(), u[i].GetZ()),
                         ZelMathPoint(u[j].GetX(), u[j].GetY(), u[j].GetZ()), difference,
                         accelerator, j, false);
      d = -difference;
    }
    const double a = _Function->SolEm(d, gamma);
    if (!k2) {
      const double v = odd ? -a : a;
      if (packed)
        packed[ZelMathNxNFullSymMatrix::GetPackedIndex(row + i, column) + j] = v;
      else
        k->SetCoef(row + i, column + j, v);
      return;
    }
    // The image of u_j in the mirror z = 0: the difference's z becomes z_i + z_j.
    const ZelMathVector dm(d.GetX(), d.GetY(), u[i].GetZ() + u[j].GetZ());
    const double b = _Function->SolEm(dm, gamma);
    const double s = (dz[j] & 1) ? -1.0 : 1.0;
    const double sign = odd ? -1.0 : 1.0;
    k->SetCoef(row + i, column + j, sign * (a + s * b));
    k2->SetCoef(row + i, column + j, sign * (a - s * b));
  };
  if (direct && std::all_of(isValue.begin(), isValue.end(), [](unsigned char v) { return v; }))
    return FillValueRows(packed, row, column, value, u, p, step,
                         [this](double fraction) { return PollProgress(fraction); });
  for (int i = 0; i < p; ++i) {
    // Row i of the lower triangle: (i / p)^2 of the block is done.
    const double done = static_cast<double>(i) / p;
    if (i % step == 0 && PollProgress(kPPCBlockShare * done * done) != 0) return 110;
    if (k2 && u[i].GetZ() < 0.0)
      ZelNuvOutput::GetOut() << " Contraintes mal placee..."
                             << "\n";
    if (direct && isValue[i]) {
      double* target = packed + ZelMathNxNFullSymMatrix::GetPackedIndex(row + i, column);
      const double xi = u[i].GetX(), yi = u[i].GetY(), zi = u[i].GetZ();
      for (int j = 0; j <= i; ++j) {
        if (isValue[j])
          target[j] = value(xi - u[j].GetX(), yi - u[j].GetY(), zi - u[j].GetZ());
        else
          entry(i, j, nullptr);
      }
      continue;
    }
    ZelMathMarshMetric::Accelerator* accelerator =
        metric ? metric->NewAccelerator(u[i], i) : nullptr;
    for (int j = 0; j <= i; ++j) entry(i, j, accelerator);
    delete accelerator;
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::FillKernelLXYZC(ZelMathNxNFullSymMatrix* k, int row, int column,
                                                  int step) {
  const int p = _NbCookedPPC;
  std::vector<ZelMathMxNMatrix> scaled;
  const int rc = ScaledRecords(scaled);
  if (rc != 0) return rc;
  int q = p;  // first row of record t
  int o = p;  // first centre of record t
  for (int t = 0; t < _NbCookedLXYZC; ++t) {
    const ZelMathMxNMatrix& a = scaled[static_cast<std::size_t>(t)];
    const int m = a.GetNbRows(), n = a.GetNbColumns();
    // Rows of the record against the pinpoint centres.
    std::vector<double> g;
    if (!Allocate(g, static_cast<std::size_t>(n))) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    for (int i = 0; i < p; ++i) {
      if (i % step == 0 && PollProgress(kPPCBlockShare) != 0) return 110;
      for (int j = 0; j < n; ++j) g[j] = Phi(o + j, i);
      for (int r = 0; r < m; ++r) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += a.GetCoef(r, j) * g[j];
        k->SetCoef(row + q + r, column + i, sum);
      }
    }
    // Rows of the record against the rows of every record up to it: A_t G A_t'^T.
    int q2 = p, o2 = p;
    for (int t2 = 0; t2 <= t; ++t2) {
      const ZelMathMxNMatrix& a2 = scaled[static_cast<std::size_t>(t2)];
      const int m2 = a2.GetNbRows(), n2 = a2.GetNbColumns();
      // h = A_t G, an m x n2 block.
      std::vector<double> h;
      if (!Allocate(h, static_cast<std::size_t>(m) * static_cast<std::size_t>(n2)))
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      for (int l = 0; l < n2; ++l) {
        for (int j = 0; j < n; ++j) g[j] = Phi(o + j, o2 + l);
        for (int r = 0; r < m; ++r) {
          double sum = 0.0;
          for (int j = 0; j < n; ++j) sum += a.GetCoef(r, j) * g[j];
          h[static_cast<std::size_t>(r) * n2 + l] = sum;
        }
      }
      for (int r = 0; r < m; ++r) {
        const int last = t2 == t ? r : m2 - 1;
        for (int r2 = 0; r2 <= last; ++r2) {
          double sum = 0.0;
          for (int l = 0; l < n2; ++l)
            sum += h[static_cast<std::size_t>(r) * n2 + l] * a2.GetCoef(r2, l);
          k->SetCoef(row + q + r, column + q2 + r2, sum);
        }
      }
      q2 += m2;
      o2 += n2;
    }
    q += m;
    o += n;
  }
  return 0;
}

int ZelBasic2MarshCSTConditioner::FillMatrixA(ZelMathNxNFullSymMatrix* k,
                                              ZelMathNxNFullSymMatrix* k2, int row, int column) {
  if (!k) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = CheckCentres();
  if (rc != 0) return rc;
  const int rows = _NbCookedPPC + SumRecordRows();
  if (row < 0 || column < 0 || row + rows > k->GetDim() || column + rows > k->GetDim() ||
      (k2 && (row + rows > k2->GetDim() || column + rows > k2->GetDim())))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The pinpoint rows and columns, then their smoothing.
  const int step = PollStep(_NbCookedPPC);
  rc = FillKernelPPC(k, k2, row, column, step);
  if (rc != 0) return rc;
  AddSmoothing(k, k2, row, column);
  // The linear XYZ rows and columns.
  if (_NbCookedLXYZC == 0) return 0;
  if (k2) return ZelMathErrorMessg("Symetric Linear XYZ not implemented", 1, kFile, __LINE__);
  return FillKernelLXYZC(k, row, column, step);
}

// ---- Smoothing ---------------------------------------------------------------------------------

void ZelBasic2MarshCSTConditioner::SetSmoothing(double smoothing,
                                                const std::vector<double>& weights) {
  _CookedSmoothing.clear();
  if (!(smoothing > 0.0) || !_Buckets || _NbCookedPPC < 1) return;
  // The first raw index of every PPC array of the list: the weights follow the load order.
  std::vector<long long> first(static_cast<std::size_t>(_PPCList ? _PPCList->Size() + 2 : 2), 0);
  for (int li = 1; _PPCList && li <= _PPCList->Size(); ++li)
    first[li + 1] = first[li] + ZelIMathMarshPPCArray::NbPCC((*_PPCList)[li]);
  auto weight = [&](const ZelMathMarshCSTMember& m) {
    if (weights.empty()) return 1.0;
    const long long index = first[m.ListIndex] + m.Item;
    return (index >= 0 && index < static_cast<long long>(weights.size()))
               ? weights[static_cast<std::size_t>(index)]
               : 0.0;
  };
  std::vector<double> cooked(static_cast<std::size_t>(_NbCookedPPC), 0.0);
  bool any = false;
  for (int b = 1; b <= _Buckets->Size(); ++b) {
    ZelMathMarshCSTBucket* bucket = (*_Buckets)[b];
    if (!bucket || bucket->GetKind() != 1 || bucket->GetNbCentres() < 1) continue;
    const int i = bucket->GetIndex();
    if (i < 0 || i >= _NbCookedPPC) continue;
    int dx = 0, dy = 0, dz = 0;
    bucket->GetCentreOrders(0, dx, dy, dz);
    if (dx + dy + dz != 0) continue;  // derivative constraints stay exact
    // Merged constraints: the mean of their smoothings.
    double sum = 0.0;
    for (int m = 1; m <= bucket->GetNbMembers(); ++m)
      if (const ZelMathMarshCSTMember* member = (*bucket)[m]) sum += smoothing * weight(*member);
    cooked[static_cast<std::size_t>(i)] = sum / bucket->GetNbMembers();
    any = any || cooked[static_cast<std::size_t>(i)] != 0.0;
  }
  if (any) _CookedSmoothing.swap(cooked);
}

double ZelBasic2MarshCSTConditioner::GetCookedSmoothing(int i) const {
  if (i < 0 || i >= static_cast<int>(_CookedSmoothing.size())) return 0.0;
  return _CookedSmoothing[static_cast<std::size_t>(i)];
}

double ZelBasic2MarshCSTConditioner::SmoothingToSystem() const {
  // The built-in kernel s (rho^2 + c^2)^(e / 2), e = 2 m - 3, is S^e times its world form for
  // rho = S r: a world diagonal s_i becomes S^e s_i in the normalised system, which keeps the
  // fitted function that of the world system. A kernel object acts in normalised coordinates.
  if (!_Function || _Function->GetExternRadial()) return 1.0;
  const double scale = _InvScale > 0.0 ? 1.0 / _InvScale : 0.0;
  return std::pow(scale, 2 * _Function->GetKernelExponent() - 3);
}

void ZelBasic2MarshCSTConditioner::AddSmoothing(ZelMathNxNFullSymMatrix* k,
                                                ZelMathNxNFullSymMatrix* k2, int row,
                                                int column) const {
  if (_CookedSmoothing.empty()) return;
  const double factor = SmoothingToSystem();
  for (int i = 0; i < _NbCookedPPC; ++i) {
    const double d = factor * GetCookedSmoothing(i);
    if (d == 0.0) continue;
    k->SetCoef(row + i, column + i, k->GetCoef(row + i, column + i) + d);
    if (k2) k2->SetCoef(row + i, column + i, k2->GetCoef(row + i, column + i) + d);
  }
}

// ---- Polynomial block --------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::FillMatrixD(ZelMathNxNFullSymMatrix* k,
                                              ZelMathNxNFullSymMatrix* k2, int row, int column) {
  if (!k) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = CheckCentres();
  if (rc != 0) return rc;
  const int p = _NbCookedPPC;
  const int equations = p + SumRecordRows();
  const int order = _Function->GetOrder();
  const int nbPoly = _Function->GetNumberOfMonomials();
  if (row < 0 || column < 0 || row + nbPoly > k->GetDim() || column + equations > k->GetDim() ||
      (k2 && (row + nbPoly > k2->GetDim() || column + equations > k2->GetDim())))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (k2 && _NbCookedLXYZC > 0)
    return ZelMathErrorMessg("Symetric Linear XYZ not implemented", 1, kFile, __LINE__);
  const ZelMathVector* u = _Function->GetSources();
  const short* dx = _Function->GetDerx();
  const short* dy = _Function->GetDery();
  const short* dz = _Function->GetDerz();
  auto polm = [&](int i, int a, int b, int c) {
    return ZelMathMarshFunctionImp::Polm(u[i], a, b, c, dx[i], dy[i], dz[i]);
  };
  std::vector<ZelMathMxNMatrix> scaled;
  rc = ScaledRecords(scaled);
  if (rc != 0) return rc;
  ZelMathMarshForEachMonomial(order, [&](int a, int b, int c, int m) {
    for (int i = 0; i < p; ++i) {
      const double v = polm(i, a, b, c);
      if (!k2) {
        k->SetCoef(row + m, column + i, v);
      } else {
        // Even powers of z belong to the even system, odd ones to the odd system.
        const bool oddZ = (c & 1) != 0;
        k->SetCoef(row + m, column + i, oddZ ? 0.0 : v);
        k2->SetCoef(row + m, column + i, oddZ ? v : 0.0);
      }
    }
    int q = p, o = p;
    for (int t = 0; t < _NbCookedLXYZC; ++t) {
      const ZelMathMxNMatrix& coef = scaled[static_cast<std::size_t>(t)];
      const int mt = coef.GetNbRows(), nt = coef.GetNbColumns();
      for (int r = 0; r < mt; ++r) {
        double sum = 0.0;
        for (int j = 0; j < nt; ++j) sum += coef.GetCoef(r, j) * polm(o + j, a, b, c);
        k->SetCoef(row + m, column + q + r, sum);
      }
      q += mt;
      o += nt;
    }
  });
  return 0;
}

int ZelBasic2MarshCSTConditioner::FillMatrix(ZelMathNxNFullSymMatrix* k,
                                             ZelMathNxNFullSymMatrix* k2) {
  const int rc = FillMatrixA(k, k2, 0, 0);
  if (rc != 0) return rc;
  return FillMatrixD(k, k2, _NbCookedPPC + SumRecordRows(), 0);
}

int ZelBasic2MarshCSTConditioner::FillPMatrix(ZelMathMxNMatrix* matrix) {
  if (!matrix) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = CheckCentres();
  if (rc != 0) return rc;
  const int p = _NbCookedPPC;
  const int equations = p + SumRecordRows();
  const int nbPoly = _Function->GetNumberOfMonomials();
  try {
    if (matrix->Resize(nbPoly, equations, 0.0) != 0)
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  } catch (...) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  // The same entries as the polynomial block, at (monomial, equation).
  if (nbPoly == 0 || equations == 0) return 0;
  ZelMathNxNFullSymMatrix block;
  try {
    block = ZelMathNxNFullSymMatrix(equations + nbPoly, 0.0);
  } catch (...) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  rc = FillMatrixD(&block, nullptr, equations, 0);
  if (rc != 0) return rc;
  for (int m = 0; m < nbPoly; ++m)
    for (int i = 0; i < equations; ++i) matrix->SetCoef(m, i, block.GetCoef(equations + m, i));
  return 0;
}

// ---- LS coupling -------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::FillMatrixB(ZelMathNxNFullSymMatrix* k,
                                              ZelMathNxNFullSymMatrix* /*k2*/, int row,
                                              int column) {
  if (!k) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_Function && _Function->GetMetric())
    return ZelMathErrorMessg("Not implemented", 33, kFile, __LINE__);
  int rc = CheckCentres();
  if (rc != 0) return rc;
  const int p = _NbCookedPPC;
  _NbCentresWithoutLS = p + SumRecordCentres();
  const int width = p + SumRecordRows();
  if (row < 0 || column < 0 || row + SumLSRows() > k->GetDim() || column + 3 * width > k->GetDim())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  auto put = [&](int r, int equation, const ZelMathVector& v) {
    k->SetCoef(r, column + equation, v.GetX());
    k->SetCoef(r, column + width + equation, v.GetY());
    k->SetCoef(r, column + 2 * width + equation, v.GetZ());
  };
  std::vector<ZelMathMxNMatrix> scaled;
  rc = ScaledRecords(scaled);
  if (rc != 0) return rc;
  std::vector<ZelMathVector> v;
  int rowsBefore = 0;
  int ls = _NbCentresWithoutLS;  // first centre of record s
  for (int s = 0; s < _NbCookedLSC; ++s) {
    const ZelMathMarshLSConstraint* record = _CookedLSC[s].get();
    if (!ScaledVectors(record, v)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const int n = ZelIMathMarshPPCArray::NbPCC(record->GetPPCArray());
    const int ks = record->GetNbRows();
    for (int r = 0; r < ks; ++r) {
      const ZelMathVector* vr = v.data() + static_cast<std::size_t>(r) * n;
      const int target = row + rowsBefore + r;
      // Against the pinpoint equations.
      for (int i = 0; i < p; ++i) {
        ZelMathVector sum(0.0, 0.0, 0.0);
        for (int j = 0; j < n; ++j) sum += vr[j] * Phi(i, ls + j);
        put(target, i, sum);
      }
      // Against the rows of the linear XYZ records.
      int q = p, o = p;
      for (int t = 0; t < _NbCookedLXYZC; ++t) {
        const ZelMathMxNMatrix& a = scaled[static_cast<std::size_t>(t)];
        const int mt = a.GetNbRows(), nt = a.GetNbColumns();
        std::vector<ZelMathVector> gv(static_cast<std::size_t>(nt));
        for (int l = 0; l < nt; ++l) {
          ZelMathVector sum(0.0, 0.0, 0.0);
          for (int j = 0; j < n; ++j) sum += vr[j] * Phi(ls + j, o + l);
          gv[static_cast<std::size_t>(l)] = sum;
        }
        for (int qq = 0; qq < mt; ++qq) {
          ZelMathVector sum(0.0, 0.0, 0.0);
          for (int l = 0; l < nt; ++l) sum += gv[static_cast<std::size_t>(l)] * a.GetCoef(qq, l);
          put(target, q + qq, sum);
        }
        q += mt;
        o += nt;
      }
    }
    rowsBefore += ks;
    ls += n;
  }
  return 0;
}

// ---- Right-hand sides --------------------------------------------------------------------------

double ZelBasic2MarshCSTConditioner::OrderFactor(int n) const {
  // Orders reach 9 (3 per axis); the table holds R^0 to R^7.
  return n < 8 ? _OrderFactors[n] : std::pow(_InvScale, n);
}

bool ZelBasic2MarshCSTConditioner::Residual(const ZelMathMarshPinpointConstraint& c,
                                            ZelMathVector& w) const {
  const int ox = c.Idx(), oy = c.Idy(), oz = c.Idz();
  const int n = ox + oy + oz;
  w = c.Value();
  // What the pre-function already carries.
  if (_ActivePreFunc) {
    ZelMathVector g;
    if (_ActivePreFunc->EvaluateDerivative(c.Pnt(), ox, oy, oz, g) != 0) return false;
    w -= g;
  }
  // What the identity carries: the point itself, or the unit vector of the axis.
  if (n == 0) w -= c.Pnt();
  if (n == 1) w[ox == 1 ? 0 : (oy == 1 ? 1 : 2)] -= 1.0;
  // The derivative in scaled units.
  w *= OrderFactor(n);
  return true;
}

int ZelBasic2MarshCSTConditioner::BuildSecondMember3(double* x, double* y, double* z) {
  if (!_Function || !x || !y || !z) return ZelMathErrorPtrNULL(kFile, __LINE__, 0);
  auto store = [&](int r, const ZelMathVector& w) {
    x[r] = w.GetX();
    y[r] = w.GetY();
    z[r] = w.GetZ();
  };
  const int p = _NbCookedPPC;
  for (int i = 0; i < p; ++i) {
    ZelMathVector w;
    if (!_CookedPPC[i] || !Residual(*_CookedPPC[i], w))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 0);
    store(i, w);
  }
  std::vector<ZelMathMxNMatrix> scaled;
  if (ScaledRecords(scaled) != 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 0);
  int q = p;
  std::vector<ZelMathVector> w;
  for (int t = 0; t < _NbCookedLXYZC; ++t) {
    ZelIMathMarshPPCArray* ppc = _CookedLXYZC[t]->GetPPCArray();
    const ZelMathMxNMatrix& a = scaled[static_cast<std::size_t>(t)];
    const int m = a.GetNbRows(), n = a.GetNbColumns();
    w.assign(static_cast<std::size_t>(n), ZelMathVector());
    for (int j = 0; j < n; ++j) {
      ZelMathMarshPinpointConstraint* c = nullptr;
      if (ppc->GetConstraint(j, c) != 0 || !c || !Residual(*c, w[static_cast<std::size_t>(j)]))
        return ZelMathErrorPtrNULL(kFile, __LINE__, 0);
    }
    for (int r = 0; r < m; ++r) {
      ZelMathVector sum(0.0, 0.0, 0.0);
      for (int j = 0; j < n; ++j) sum += w[static_cast<std::size_t>(j)] * a.GetCoef(r, j);
      store(q + r, sum);
    }
    q += m;
  }
  return q;
}

int ZelBasic2MarshCSTConditioner::BuildSecondMember(double* x, double* y, double* z) {
  if (!_Function || !x || !y || !z) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int rows = BuildSecondMember3(x, y, z);
  // A constraint row that could not be built leaves a right-hand side that cannot be solved.
  if (rows != NbElemSecondMember3()) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int nbPoly = _Function->GetNumberOfMonomials();
  for (int m = 0; m < nbPoly; ++m) x[rows + m] = y[rows + m] = z[rows + m] = 0.0;
  return 0;
}

// ---- Solution ----------------------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::InitSolution(int n) {
  if (!_Function || n < 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (n == _Function->GetNumberOfCoefficients() && _Function->GetSolution()) {
    for (int i = 0; i < n; ++i) _Function->Solution(i) = ZelMathVector(0.0, 0.0, 0.0);
    return 0;
  }
  if (n != _Function->GetNumberOfCoefficients()) {
    ZelNuvOutput::GetOut()
        << " Dimension douteuse dans ZelBasic2MarshCSTConditioner::InitSolution !"
        << "\n";
    // The function's count follows its array, so that nothing reads beyond it.
    _Function->SetNumberOfCoefficients(n);
  }
  // New zero vectors.
  return _Function->ResetSolution();
}

int ZelBasic2MarshCSTConditioner::FillSolution3(int component, const double* s) {
  if (!_Function || !s || component < 1 || component > 3 || !_Function->GetSolution()) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  const int p = _NbCookedPPC;
  const int centres = p + SumRecordCentres();
  if (_Function->GetNumberOfCoefficients() < centres) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  std::vector<ZelMathMxNMatrix> scaled;
  if (ScaledRecords(scaled) != 0) return 0;
  const int k = component - 1;
  for (int i = 0; i < p; ++i) _Function->Solution(i)[k] = s[i];
  int q = p, o = p;
  for (int t = 0; t < _NbCookedLXYZC; ++t) {
    const ZelMathMxNMatrix& a = scaled[static_cast<std::size_t>(t)];
    const int m = a.GetNbRows(), n = a.GetNbColumns();
    // The transpose of the record's matrix carries the rows' values to its centres.
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int r = 0; r < m; ++r) sum += a.GetCoef(r, j) * s[q + r];
      _Function->Solution(o + j)[k] = sum;
    }
    q += m;
    o += n;
  }
  return o;
}

int ZelBasic2MarshCSTConditioner::FillSolution(int component, const double* s) {
  if (!_Function || !s || component < 1 || component > 3 || !_Function->GetSolution())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int centres = _NbCookedPPC + SumRecordCentres();
  const int equations = NbElemSecondMember3();
  const int nbPoly = _Function->GetNumberOfMonomials();
  if (_Function->GetNumberOfCoefficients() < centres + nbPoly)
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (FillSolution3(component, s) != centres) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int m = 0; m < nbPoly; ++m)
    _Function->Solution(centres + m)[component - 1] = s[equations + m];
  return 0;
}

// ---- Kernel values and polls -------------------------------------------------------------------

int ZelBasic2MarshCSTConditioner::SymSolEm(const ZelMathVector& d, const short* orders,
                                           double mirroredZ, double& even, double& odd,
                                           double sign) const {
  if (!_Function) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const double a = _Function->SolEm(d, orders);
  const ZelMathVector mirrored(d.GetX(), d.GetY(), mirroredZ);
  const double b = _Function->SolEm(mirrored, orders) * sign;
  odd = a - b;
  even = a + b;
  return 0;
}

bool ZelBasic2MarshCSTConditioner::IsAbleToFillSparseMatrix() const {
  if (_NbCookedLXYZC > 0) return false;
  if (_NbCookedLSC == 0 || _CodeLevel == 2) return true;
  ZelNuvOutput::GetOut() << " WARNING Sparse Matrix Rejected for LSC ( => performences issues) "
                         << "\n";
  return false;
}

int ZelBasic2MarshCSTConditioner::IncrementProgressBar(double /*value*/) {
  return PollProgress(0.0);
}

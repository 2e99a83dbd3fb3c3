// Particle collection of the fast multipole evaluation.
#include "ZelFMMParticleCollection.h"

#include <algorithm>
#include <new>

namespace {

// Keeps particles as separate parallel arrays owned by the collection, and splits index ranges of
// them in place about a coordinate value. The arrays are allocated without throwing, so one may be
// null after a failure or in an empty collection, and the setters and getters here then skip it or
// give a default. Outputs are stored once CreateOutputArray has run; without that array GetOut
// gives 0. Assignment frees the old arrays and then copies deeply.
double* NewZeros(int n) {
  if (n <= 0) return nullptr;
  double* a = new (std::nothrow) double[n];
  if (a) std::fill(a, a + n, 0.0);
  return a;
}

double* Duplicate(const double* from, int n) {
  if (!from || n <= 0) return nullptr;
  double* a = new (std::nothrow) double[n];
  if (a) std::copy(from, from + n, a);
  return a;
}

}  // namespace

ZelFMMParticleCollection::ZelFMMParticleCollection(int N) : _N(N > 0 ? N : 0) {
  _X = NewZeros(_N);
  _Y = NewZeros(_N);
  _Z = NewZeros(_N);
  _Q = NewZeros(_N);
}

// A new collection (count 1) with copies of the arrays.
ZelFMMParticleCollection::ZelFMMParticleCollection(const ZelFMMParticleCollection& other)
    : ZelRefCountedObject() {
  CopyFrom(other);
}

ZelFMMParticleCollection& ZelFMMParticleCollection::operator=(
    const ZelFMMParticleCollection& other) {
  // Free would destroy the source arrays before the copy if both sides were the same object.
  if (this != &other) {
    Free();
    CopyFrom(other);
  }
  return *this;
}

ZelFMMParticleCollection::~ZelFMMParticleCollection() {
  Free();
}

void ZelFMMParticleCollection::Free() {
  delete[] _Src;
  delete[] _X;
  delete[] _Y;
  delete[] _Z;
  delete[] _Q;
  delete[] _Out;
  _Src = nullptr;
  _X = _Y = _Z = _Q = _Out = nullptr;
  _N = 0;
}

// Deep copy: the copy owns its arrays (the count is not copied).
void ZelFMMParticleCollection::CopyFrom(const ZelFMMParticleCollection& other) {
  // The pointers are overwritten without being freed, so the object must own nothing at this
  // point. _Src is assigned only when the other side has one, and therefore has to be null
  // already, as Free leaves it.
  _N = other._N;
  _X = Duplicate(other._X, _N);
  _Y = Duplicate(other._Y, _N);
  _Z = Duplicate(other._Z, _N);
  _Q = Duplicate(other._Q, _N);
  _Out = Duplicate(other._Out, _N);
  if (other._Src && _N > 0) {
    _Src = new (std::nothrow) ZelMathPoint[_N];
    if (_Src) std::copy(other._Src, other._Src + _N, _Src);
  }
}

double ZelFMMParticleCollection::GetQ(int i) const {
  // Without a _Q array each particle counts with q = 1.
  return _Q ? _Q[i] : 1.0;
}

int ZelFMMParticleCollection::SetParticle(int i, double x, double y, double z, double q) {
  if (_X) _X[i] = x;
  if (_Y) _Y[i] = y;
  if (_Z) _Z[i] = z;
  if (_Q) _Q[i] = q;
  return 0;
}

int ZelFMMParticleCollection::SetSource(int i, const ZelMathVector& s) {
  if (_X) _X[i] = s.GetX();
  if (_Y) _Y[i] = s.GetY();
  if (_Z) _Z[i] = s.GetZ();
  return 0;
}

void ZelFMMParticleCollection::SetQ(int i, double q) {
  if (_Q) _Q[i] = q;
}

void ZelFMMParticleCollection::CreateQ(double q) {
  if (!_Q) _Q = NewZeros(_N);
  if (_Q) std::fill(_Q, _Q + _N, q);
}

int ZelFMMParticleCollection::Sort(int axis, int lo, int hi, double pivot) {
  return SortImpl(axis, lo, hi, pivot, nullptr);
}

void ZelFMMParticleCollection::SetOut(int i, double v) {
  if (_Out) _Out[i] = v;
}

double ZelFMMParticleCollection::GetOut(int i) const {
  return _Out ? _Out[i] : 0.0;
}

void ZelFMMParticleCollection::AddOut(int i, double v) {
  if (_Out) _Out[i] += v;
}

void ZelFMMParticleCollection::SubtractOut(int i, double v) {
  if (_Out) _Out[i] -= v;
}

void ZelFMMParticleCollection::CreateOutputArray() {
  delete[] _Out;
  _Out = _N > 0 ? new (std::nothrow) double[_N] : nullptr;
  // The new array holds indeterminate values until this call. Earlier outputs are lost.
  ResetOutputArray();
}

void ZelFMMParticleCollection::ResetOutputArray() {
  for (int i = 0; i < _N; ++i) SetOut(i, 0.0);
}

void ZelFMMParticleCollection::DeleteOutputArray() {
  delete[] _Out;
  _Out = nullptr;
}

void ZelFMMParticleCollection::Swap(int i, int j, int* perm) {
  if (_X) std::swap(_X[i], _X[j]);
  if (_Y) std::swap(_Y[i], _Y[j]);
  if (_Z) std::swap(_Z[i], _Z[j]);
  if (_Q) std::swap(_Q[i], _Q[j]);
  if (_Out) std::swap(_Out[i], _Out[j]);
  if (perm) std::swap(perm[i], perm[j]);
}

// Partitions the inclusive range lo..hi so that coordinates below the pivot come first, and
// returns the index of the first one that is not below. With 5, 1, 7, 2 and pivot 4, the 5 and 2
// are swapped, the scans then cross at i = 2 and j = 1, and 2 is returned. A NaN coordinate counts
// as not below.
int ZelFMMParticleCollection::SortImpl(int axis, int lo, int hi, double pivot, int* perm) {
  if (hi <= lo) return lo;
  lo = std::clamp(lo, 0, _N - 1);
  hi = std::clamp(hi, 0, _N - 1);
  const double* c = axis == 0 ? _X : axis == 1 ? _Y : _Z;
  if (!c) return lo;
  int i = lo, j = hi;
  for (;;) {
    // Scan up over what is below the pivot, down over what is not.
    while (i <= hi && c[i] < pivot) ++i;
    while (j > lo && !(c[j] < pivot)) --j;
    // Crossed or met: the split is found; else the pair is swapped (the split found when
    // they were one apart).
    const int d = j - i;
    // When the whole range is below the pivot, i ends at hi + 1 and j at hi, so the result is hi +
    // 1.
    if (d < 0) return j + 1;
    if (d == 0) return j;
    Swap(i, j, perm);
    if (d == 1) return j;
  }
}

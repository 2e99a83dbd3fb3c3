// The sources of a fast multipole evaluation: parallel arrays of coordinates, charges and
// per-particle outputs. The space partitions (ZelFMMControl) reorder the particles in place by
// repeated partitioning along one axis (SortImpl); a caller that needs the order in which it
// supplied them passes a permutation array that every exchange carries along.
//
// Reference counted (ZelRefCountedObject, from 1): 1 after construction; AddRef adds one; Release
// removes one and deletes the collection at 0 or below. Copies are deep (each copy owns its arrays) and start at count 1.
// Nothing locks: a collection that is being sorted or written must not be read elsewhere;
// several threads may read a finished one.
//
// Accessors take 0 <= i < N from their callers and do not test it.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"
#include "ZelRefCounted.h"

class ZELMATHMARSH_API ZelFMMParticleCollection
    : public ZelRefCountedObject<ZelFMMParticleCollection, 1> {
 public:
  // N particles at the origin with charge 0 (no arrays when N <= 0); no output array.
  explicit ZelFMMParticleCollection(int N = 0);
  ZelFMMParticleCollection(const ZelFMMParticleCollection& other);
  ZelFMMParticleCollection& operator=(const ZelFMMParticleCollection& other);

  // AddRef, Release (the new count; 0 once the collection is deleted), GetRefCount:
  // ZelRefCountedObject.

  // 1.0 without a charge array.
  virtual double GetQ(int i) const;
  virtual int SetParticle(int i, double x, double y, double z, double q);
  // Partitions [lo, hi] around `pivot` on `axis` (0 x, 1 y, other z): see SortImpl.
  virtual int Sort(int axis, int lo, int hi, double pivot);
  // Outputs: nothing happens (0 is read) without an output array.
  virtual void SetOut(int i, double v);
  virtual double GetOut(int i) const;
  virtual void AddOut(int i, double v);
  virtual void SubtractOut(int i, double v);
  // Replaces any output array by N zeros.
  virtual void CreateOutputArray();
  virtual double* GetOutputArray() const { return _Out; }
  virtual void ResetOutputArray();
  virtual void DeleteOutputArray();
  // Exchanges particles i and j (coordinates, charges, outputs) and perm[i], perm[j] when given.
  virtual void Swap(int i, int j, int* perm);
  virtual ~ZelFMMParticleCollection();

  // Coordinates of particle i; 0.
  int SetSource(int i, const ZelMathVector& s);
  // Ignored without a charge array.
  void SetQ(int i, double q);
  // Allocates the charge array when absent and fills every charge with q.
  void CreateQ(double q);

  // Partitions the particles lo..hi (clamped into 0..N-1) by the coordinate of `axis` around
  // `pivot`, carrying `perm` (may be null). Returns the split s: particles lo..s-1 lie below the
  // pivot, s..hi do not. hi <= lo returns lo unchanged.
  int SortImpl(int axis, int lo, int hi, double pivot, int* perm);

  int GetN() const { return _N; }
  double GetX(int i) const { return _X[i]; }
  double GetY(int i) const { return _Y[i]; }
  double GetZ(int i) const { return _Z[i]; }
  // Coordinate of `axis` (0 x, 1 y, other z).
  double GetCoord(int axis, int i) const { return axis == 0 ? _X[i] : axis == 1 ? _Y[i] : _Z[i]; }
  double* GetXArray() const { return _X; }
  double* GetYArray() const { return _Y; }
  double* GetZArray() const { return _Z; }
  double* GetQArray() const { return _Q; }
  // A point array a user may have set (null here: the collection never fills it).
  ZelMathPoint* GetSrc() const { return _Src; }

 private:
  void Free();
  void CopyFrom(const ZelFMMParticleCollection& other);

  ZelMathPoint* _Src = nullptr;
  int _N = 0;
  double* _X = nullptr;
  double* _Y = nullptr;
  double* _Z = nullptr;
  double* _Q = nullptr;
  double* _Out = nullptr;
};

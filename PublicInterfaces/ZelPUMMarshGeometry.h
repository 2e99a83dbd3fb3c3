// The partition-of-unity geometry: the sub-spaces that cover the domain of a large fit, keyed
// by id, with the queries that the evaluation and the distribution of constraints need.
//
// A large Marsh fit is split into many small ones: the geometry covers the domain of the
// constraint points with boxes (the leaves of a k-d tree, at most m - 1 points each, neighbours
// overlapping by a rate r), and, when asked, a complement sub-space with id -1 around the
// domain. The caller solves one Marsh problem per sub-space, hands each result in with
// setSubFunction, and evaluates the weighted mean of the local functions.
//
// Two covering geometries derive from this class (built by CreateZelPUMMarshGeometry): an
// axis-aligned one (type 3) covering the given domain box, and an oriented one (type 1) that
// fits an oriented box to the points and covers in that box's frame.
//
// Lifetime: reference counted; the count is 1 when built, AddRef adds 1 and Release subtracts 1
// and destroys the geometry when the count falls below 1 (atomic counts: a geometry may be
// shared between threads). The geometry owns its sub-spaces; each sub-space holds its own copy
// of the function it was given.
//
// The sub-spaces are iterated in increasing id, so the complement (-1) comes first.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathBox.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathDebugFactory;
class ZelMathMarshSolvingFunction;
class ZelMathStream;
class ZelPUMSubSpace;

class ZELMATHMARSH_API ZelPUMMarshGeometry {
 public:
  // A repartition of constraints: for each sub-problem id, the set of (list index of the array,
  // from 1; index of the record in the array, from 0) pairs that belong to it.
  using Repartition = std::map<int, std::set<std::pair<int, int>>>;

  // Count 1, no sub-space.
  ZelPUMMarshGeometry();
  // Count 1; every sub-space of `other` is cloned and stored under the same id.
  ZelPUMMarshGeometry(const ZelPUMMarshGeometry& other);
  // Replaces the sub-spaces by clones of those of `other` (each sub-space stays owned by one
  // geometry); the count is kept.
  ZelPUMMarshGeometry& operator=(const ZelPUMMarshGeometry& other);

  // 1: the ids, in increasing order, of the sub-spaces whose region contains p.
  virtual std::vector<int> whichSubProblemsId(const ZelMathVector& p) const;
  // 2: a new geometry (count 1) copying this one, or null when it cannot be built.
  virtual void Clone(ZelPUMMarshGeometry*& out) const = 0;
  // 3: true when the geometry has a stream record.
  virtual bool isStreamable() const;
  // 4: writes the record; the base writes nothing. Returns 0 or a code.
  virtual int Stream(ZelMathStream& stream) const;
  // 5: the depth of the band where the complement and the covering boxes overlap.
  virtual double BorderDepth() const = 0;
  // 6: a point drawn at random in the covered domain, with the C library's rand() (which the
  // geometry never seeds).
  virtual ZelMathPoint RandomPoint() const = 0;
  // 7: true when p lies in the domain that the covering boxes reach.
  virtual bool IsInDomain(const ZelMathPoint& p) const = 0;
  // 8: the maximum number of points per box the covering was built with (0 for a geometry read
  // from a stream until SetMaxPointsPerBox says otherwise: the record does not hold it).
  virtual int MaxPointsPerBox() const = 0;

  // A counting rule of its own, not ZelRefCountedObject's: Release returns the count left even
  // when it falls below 1, which destroys the geometry.
  int AddRef();
  // Returns the count left; the geometry is destroyed when it falls below 1.
  int Release();

  // The ids of all sub-spaces in increasing order.
  std::vector<int> problemsId() const;
  bool hasComplement() const;
  // The id of the first complement in increasing id, -666 without one.
  int idComplement() const;
  // The mean size of the covering boxes (complements excluded); 0 without any box.
  double meanSubSpaceSize() const;
  bool hasCache() const;
  void SetHasCache(bool hasCache);
  void SetPolynomialPartOnly(bool polynomialOnly);
  // The sub-space `id` takes a copy of f. An id without sub-space throws std::out_of_range
  // with the text "invalid map<K, T> key".
  void setSubFunction(int id, const ZelMathMarshSolvingFunction* f);
  // The sum of the numbers of sources of the local functions.
  int GetNumberOfSources() const;
  // A new array (delete[] by the caller) of GetNumberOfSources() points: the sources of each
  // local function in increasing id. Never null.
  ZelMathPoint* GetPoints() const;
  // Hands every sub-space to the drawing hook, in increasing id; returns 0.
  int Display(ZelMathDebugFactory* factory) const;
  // Draws 10000 points with RandomPoint and writes, for each number k of sub-spaces a point
  // falls in, "A proportion of <share> points are in <k> subproblems".
  void displayStats() const;

  // ---- Evaluation of F = sum w_i f_i / sum w_i over the sub-spaces around p ----------------
  // Every result is 0 on success. Where the weights sum to 0 or less, a point of the evaluation
  // domain gives "Weights summing to 0 : impossible to evaluate" (code 1) and a point outside it
  // gives 0 with no report. Derivatives are of total order 2 at most. An id that the covering
  // gives for p without a sub-space throws std::out_of_range ("invalid map<K, T> key").
  int Evaluate(const ZelMathVector& p, ZelMathVector& value) const;
  int EvaluateDerivative(const ZelMathVector& p, int ix, int iy, int iz,
                         ZelMathVector& value) const;
  // n derivatives at once: the weights and local derivatives are evaluated once per sub-space.
  // A value whose weights sum to 0 in the domain stays zero after a trace; the others are set.
  int EvaluateDerivatives(const ZelMathVector& p, int n, const int* ix, const int* iy,
                          const int* iz, ZelMathVector* values) const;
  // The weight of sub-space `id` at p; throws std::out_of_range for an id without sub-space.
  double EvaluateSubWeight(int id, const ZelMathVector& p) const;
  // The derivative of sub-space `id`'s local function at p (zero without function); returns 0.
  // Throws std::out_of_range for an id without sub-space.
  int EvaluateSubFunctionDeriv(int id, const ZelMathVector& p, int ix, int iy, int iz,
                               ZelMathVector& value) const;

  // ---- Distribution of constraints to the local problems -----------------------------------
  // Fills the three maps (emptied first, one entry per sub-space id) with the constraints of
  // each sub-problem: a pinpoint constraint by its point, a linear XYZ or LS record by the
  // points of its pinpoint constraints (it goes to every sub-problem one of them falls in); the
  // complement (when there is one) receives instead a well-spread subset of the value
  // constraints, picked by farthest-point sampling from a first pick drawn with rand().
  // Returns 0, 666 for a null record or a null pinpoint constraint inside a record (the maps
  // keep what was inserted so far), 1 when a pick falls in a null array.
  int getConstraintsRepartition(const ZelListPtrZelIMathMarshPPCArray& ppc,
                                const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                                const ZelListPtrZelIMathMarshLSCArray& lsc, Repartition& ppcMap,
                                Repartition& lxyzcMap, Repartition& lscMap) const;
  // Pinpoint constraints on the faces of the covering boxes that lie wholly in the complement's
  // region, each asking the local function to follow the complement's function there: `out`
  // becomes a new array of them (count 0: the caller takes a reference and releases it), null
  // when it cannot be allocated. `out` is not touched without complement, without complement
  // function or without any covering box (their mean size, the spacing, would be undefined).
  void generateBorderConstraints(ZelIMathMarshPPCArray*& out) const;

  // The sub-space with this id, or null.
  const ZelPUMSubSpace* GetSubSpace(int id) const;
  int GetRefCount() const { return _RefCount.load(); }

 protected:
  // 0: destroys every sub-space. Protected: Release is the only way out.
  virtual ~ZelPUMMarshGeometry();

  // The sub-space with id -1, or null: the first entry when its id is -1 (ids below -1 occur
  // only in records written by other programs), else a search.
  const ZelPUMSubSpace* Complement() const {
    if (!_SubSpaces.empty() && _SubSpaces.begin()->first >= -1)
      return _SubSpaces.begin()->first == -1 ? _SubSpaces.begin()->second : nullptr;
    return GetSubSpace(-1);
  }
  // Stores `subSpace` under its id (destroying one stored there before).
  void Store(ZelPUMSubSpace* subSpace);
  void ClearSubSpaces();
  // What the covering geometries share in their records: whether every sub-space has one, and
  // the count of sub-spaces followed by their records (0, or the first failing code).
  bool AllSubSpacesStreamable() const;
  int StreamSubSpaces(ZelMathStream& record) const;

  std::map<int, ZelPUMSubSpace*> _SubSpaces;  // owned

 private:
  int distributeConstraints(const ZelListPtrZelIMathMarshPPCArray& ppc,
                            const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                            const ZelListPtrZelIMathMarshLSCArray& lsc, Repartition& ppcMap,
                            Repartition& lxyzcMap, Repartition& lscMap,
                            std::map<int, int>& counts) const;
  int distributeConstraintsToComplement(const ZelListPtrZelIMathMarshPPCArray& ppc,
                                        Repartition& ppcMap) const;
  // The number of value constraints (orders 0, 0, 0) of the list; null arrays and records
  // skipped.
  int numberOfPPCOnFunction(const ZelListPtrZelIMathMarshPPCArray& ppc) const;
  // The value constraint of rank k (from 0) in list and record order: its address, list index
  // and record index. Fewer than k gives the trace "Problem of synchro"; outputs unchanged.
  void getNthPPCOnFunction(int k, const ZelListPtrZelIMathMarshPPCArray& ppc,
                           ZelMathMarshPinpointConstraint*& c, int& list, int& record) const;
  // The squared diagonal of the bounding box of the value constraints' points, respectively of
  // their displacements (value - point).
  double domainSize(const ZelListPtrZelIMathMarshPPCArray& ppc) const;
  double deformationSpaceSize(const ZelListPtrZelIMathMarshPPCArray& ppc) const;
  // The zero-weight case of the single evaluations.
  int ZeroWeight(const ZelMathVector& p, int line) const;
  int FirstOrder(const ZelMathVector& p, const int o[3], ZelMathVector& value) const;
  int SecondOrder(const ZelMathVector& p, const int o[3], ZelMathVector& value) const;

  std::atomic<int> _RefCount{1};
};

// Builds a covering geometry over `points`: m is the maximum number of points per box, r the
// overlapping rate, c the maximum covering width (see the k-d tree covering). Type 1: oriented
// (the domain box is not used); type 3: axis-aligned over `domain`; type 2 and any other type:
// null (type 2 after the trace "Unable to have max covering with this geometry" when c is
// finite). With withComplement and more than one box, a complement with id -1 surrounds the
// domain. Arguments no covering can be built from give null after a report: m below 1 or not a
// number, a point with a coordinate that is not finite, no point (type 1), a domain box that is
// empty, flat in every direction or not finite (type 3).
ZELMATHMARSH_API ZelPUMMarshGeometry* CreateZelPUMMarshGeometry(
    double m, double r, const std::vector<ZelMathPoint>& points, const ZelMathBox& domain,
    bool withComplement, short type, double c);

// Reads the geometry record that comes next: "ZelPUMKdTreeGeometryBB" or
// "ZelPUMKdTreeGeometry" (the stream goes back to the record's start for the class's reader).
// Null for a null or unknown tag (no report), and after a report for a record that cannot be
// read whole.
ZELMATHMARSH_API ZelPUMMarshGeometry* CreateZelPUMMarshGeometry(ZelMathStream& stream);

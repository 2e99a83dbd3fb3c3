// A bounded list of candidate neighbours of one query point, filled by
// ZelSearchLevelBox::CompleteSubSet (or by InsertElement directly).
//
// Position 1 keeps the first candidate inserted; positions 2.. hold the nearest of the others
// in ascending squared distance, at most maxSize in all. CheckCondition picks the candidate to
// use: the first one, unless two of the others lie much closer to each other than the nearest
// of them lies to the query (the "infra" pair), in which case the first of that pair.
//
// The point array and the two index maps are the caller's (not owned). Copies are deep: the
// random generator is copied, never shared. One thread at a time.
#pragma once

#include <memory>

#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathRandomTool;

class ZELMATHMARSH_API ZelFMMSubSet {
 public:
  ZelFMMSubSet(int maxSize, const ZelMathPoint* points, int* localToGlobal, int* inputMap);
  ZelFMMSubSet(const ZelFMMSubSet& other);
  ZelFMMSubSet& operator=(const ZelFMMSubSet& other);
  virtual ~ZelFMMSubSet();

  // Offers point `index` (through the input map unless indexIsFinal) at squared distance d2.
  // 0 when kept, 1 when rejected (the list is full and d2 is not below its largest distance).
  int InsertElement(int index, double squaredDistance, bool indexIsFinal);
  // Empties the lists: largest distance 1e30, infra distance -1, infra position 0.
  void RAZ();
  int GetMaxSize() const { return _MaxSize; }
  double GetSquareMaxDist() const { return _MaxDist2; }
  int GetSize() const { return _Indices.Size(); }
  // Candidate and squared distance at position 1..GetSize().
  int GetIndex(int position) const { return _Indices[position]; }
  double GetSquareDistance(int position) const { return _Distances[position]; }
  // Appends localToGlobal[candidate] for every candidate in order; a null pointer report
  // (code 1) without the map.
  int GetListOfIndexes(ZelRawCollint& out) const;
  // 0 and the chosen candidate (see above).
  int CheckCondition(int& index);

 private:
  void ComputeInfra();
  int SearchPosition(double d2) const;

  const ZelMathPoint* _Points;
  int* _LocalToGlobal;
  int* _InputMap;
  std::unique_ptr<ZelMathRandomTool> _Random;  // type 2, made on first need
  ZelRawCollint _Indices;
  ZelRawColl<double> _Distances;
  double _MaxDist2 = 1e30;
  double _InfraDist2 = -1.0;
  int _MaxSize;
  int _InfraPosition = 0;
};

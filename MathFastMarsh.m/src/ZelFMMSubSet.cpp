// Bounded neighbour candidate list of one query point.
#include "ZelFMMSubSet.h"

#include "ZelMathMarshErrors.h"
#include "ZelMathRandomTool.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMSubSet";

// The three arrays are borrowed: copies share the pointers and the destructor does not free them,
// so they must outlive the subset.
ZelFMMSubSet::ZelFMMSubSet(int maxSize, const ZelMathPoint* points, int* localToGlobal,
                           int* inputMap)
    : _Points(points), _LocalToGlobal(localToGlobal), _InputMap(inputMap), _MaxSize(maxSize) {}

ZelFMMSubSet::ZelFMMSubSet(const ZelFMMSubSet& other)
    : _Points(other._Points),
      _LocalToGlobal(other._LocalToGlobal),
      _InputMap(other._InputMap),
      _Random(other._Random ? std::make_unique<ZelMathRandomTool>(*other._Random) : nullptr),
      _Indices(other._Indices),
      _Distances(other._Distances),
      _MaxDist2(other._MaxDist2),
      _InfraDist2(other._InfraDist2),
      _MaxSize(other._MaxSize),
      _InfraPosition(other._InfraPosition) {}

ZelFMMSubSet& ZelFMMSubSet::operator=(const ZelFMMSubSet& other) {
  if (this != &other) {
    // Building the full copy first means that a failed allocation of the random tool leaves this
    // object unchanged; the old tool is destroyed with the copy.
    ZelFMMSubSet copy(other);
    std::swap(_Points, copy._Points);
    std::swap(_LocalToGlobal, copy._LocalToGlobal);
    std::swap(_InputMap, copy._InputMap);
    std::swap(_Random, copy._Random);
    _Indices = copy._Indices;
    _Distances = copy._Distances;
    _MaxDist2 = copy._MaxDist2;
    _InfraDist2 = copy._InfraDist2;
    _MaxSize = copy._MaxSize;
    _InfraPosition = copy._InfraPosition;
  }
  return *this;
}

ZelFMMSubSet::~ZelFMMSubSet() = default;

void ZelFMMSubSet::RAZ() {
  _Indices.RemoveAll();
  _Distances.RemoveAll();
  _MaxDist2 = 1e30;
  _InfraDist2 = -1.0;
  _InfraPosition = 0;
}

// Position among 2..size where d2 goes (the first whose distance exceeds d2).
int ZelFMMSubSet::SearchPosition(double d2) const {
  const int size = _Indices.Size();
  if (d2 > _Distances[size])
    ZelNuvOutput::GetOut() << "Wrong vfin !!"
                           << "\n";
  // Positions are 1-based, and the first entry stays outside the sorted range. With distances 1,
  // 4, 9 at positions 2 to 4 and d2 = 4, the search returns 4, so an equal distance goes after the
  // existing one.
  int lo = 2, hi = size + 1;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (_Distances[mid] > d2)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

int ZelFMMSubSet::InsertElement(int index, double d2, bool indexIsFinal) {
  if (!indexIsFinal && _InputMap) index = _InputMap[index];
  const int size = _Indices.Size();
  // The first two entries are taken in order of arrival, whatever their distances and _MaxSize.
  if (size < 2) {
    _Indices.Append(index);
    _Distances.Append(d2);
    _MaxDist2 = d2;
    _InfraDist2 = d2;
    return 0;
  }
  // A full list refuses a candidate that only ties with the furthest one; 1 reports the refusal.
  if (d2 >= _MaxDist2) {
    if (size >= _MaxSize) return 1;
    _Indices.Append(index);
    _Distances.Append(d2);
    _MaxDist2 = d2;
    return 0;
  }
  const int position = SearchPosition(d2);
  // The furthest entry makes room: with _MaxSize 4 and distances 0, 1, 4, 9, inserting 2 drops 9
  // and gives 0, 1, 2, 4.
  if (size >= _MaxSize) {
    _Indices.RemovePosition(size);
    _Distances.RemovePosition(size);
  }
  const int at = std::min(position, _Indices.Size() + 1);
  _Indices.InsertAt(at, index);
  _Distances.InsertAt(at, d2);
  _MaxDist2 = _Distances[_Distances.Size()];
  // Entries have shifted, so the held position is void; 0 makes CheckCondition search again.
  _InfraPosition = 0;
  return 0;
}

int ZelFMMSubSet::GetListOfIndexes(ZelRawCollint& out) const {
  if (!_LocalToGlobal) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  // Appends to what the caller's list already holds.
  for (int k = 1; k <= _Indices.Size(); ++k) out.Append(_LocalToGlobal[_Indices[k]]);
  return 0;
}

// Smallest squared distance between two candidates at positions a < b, a >= 2; ties at a later
// position are taken on an even draw.
void ZelFMMSubSet::ComputeInfra() {
  _InfraDist2 = _MaxDist2;
  _InfraPosition = 0;
  if (!_Points) return;
  const int size = _Indices.Size();
  for (int a = 2; a <= size; ++a)
    for (int b = a + 1; b <= size; ++b) {
      const double d2 = _Points[_Indices[a]].SquareDistanceTo(_Points[_Indices[b]]);
      if (d2 < _InfraDist2) {
        _InfraDist2 = d2;
        _InfraPosition = a;
      } else if (d2 == _InfraDist2 && a > _InfraPosition) {
        // Created at the first tie and kept through RAZ, so later ties continue the same sequence.
        if (!_Random) _Random = std::make_unique<ZelMathRandomTool>(2);
        if (_Random->Rand() % 2 == 0) _InfraPosition = a;
      }
    }
}

int ZelFMMSubSet::CheckCondition(int& index) {
  // An empty list leaves the caller's index untouched.
  if (_Indices.Size() < 1) return 0;
  index = _Indices[1];
  if (_Indices.Size() < 3) return 0;
  if (_InfraPosition == 0) ComputeInfra();
  // Distances are squared, so dividing by 4 halves the length: with 16 at position 2 and a closest
  // pair at 3, 4 > 3 selects the pair's first member instead of entry 1.
  if (_InfraPosition > 0 && _Distances[2] / 4.0 > _InfraDist2) index = _Indices[_InfraPosition];
  return 0;
}

// The partition-of-unity geometry: distribution of the constraints to the local problems, the
// well-spread subset of value constraints for the complement's coarse problem, and the border
// constraints that tie the covering boxes to the complement's function.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshLSConstraint.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"
#include "ZelSystem.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshGeometry";

namespace {

int SizeOf(const ZelIMathMarshPPCArray* array) {
  return ZelIMathMarshPPCArray::NbPCC(array);
}

// Record r of `array`, or null when it cannot be had.
ZelMathMarshPinpointConstraint* RecordOf(ZelIMathMarshPPCArray* array, int r) {
  ZelMathMarshPinpointConstraint* c = nullptr;
  if (!array || array->GetConstraint(r, c) != 0) return nullptr;
  return c;
}

bool IsValueConstraint(const ZelMathMarshPinpointConstraint& c) {
  return c.Idx() == 0 && c.Idy() == 0 && c.Idz() == 0;
}

// Calls visit(constraint, list index, record index) for every value constraint of the list, in
// list and record order; stops early when visit answers false.
template <typename Visit>
void ForEachValueConstraint(const ZelListPtrZelIMathMarshPPCArray& list, Visit visit) {
  for (int a = 1; a <= list.Size(); ++a) {
    ZelIMathMarshPPCArray* array = list[a];
    const int n = SizeOf(array);
    for (int r = 0; r < n; ++r) {
      ZelMathMarshPinpointConstraint* c = RecordOf(array, r);
      if (c && IsValueConstraint(*c) && !visit(*c, a, r)) return;
    }
  }
}

// The squared diagonal of the bounding box of `of(c)` over the value constraints.
template <typename Of>
double SquaredDiagonal(const ZelListPtrZelIMathMarshPPCArray& list, Of of) {
  double low[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, high[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  ForEachValueConstraint(list, [&](const ZelMathMarshPinpointConstraint& c, int, int) {
    const ZelMathVector v = of(c);
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], v[k]);
      high[k] = std::max(high[k], v[k]);
    }
    return true;
  });
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double e = high[k] - low[k];
    sum += e * e;
  }
  return sum;
}

// Adds the ids of the sub-problems of every pinpoint constraint of `array` to `ids`; false when
// one of its constraints is null.
template <typename Which>
bool UnionOfIds(ZelIMathMarshPPCArray* array, Which which, std::set<int>& ids) {
  const int n = SizeOf(array);
  for (int r = 0; r < n; ++r) {
    ZelMathMarshPinpointConstraint* c = RecordOf(array, r);
    if (!c) return false;
    for (const int id : which(c->Pnt())) ids.insert(id);
  }
  return true;
}

// Inserts (a, r) into `set`; true when it was not there. The constraints are visited in
// increasing (a, r), so the end of the set is where a new pair goes: the hint makes the insertion
// constant time instead of a descent of the tree (which dominates the distribution of 10^6
// constraints otherwise).
bool Insert(std::set<std::pair<int, int>>& set, int a, int r) {
  const std::size_t before = set.size();
  set.emplace_hint(set.end(), a, r);
  return set.size() != before;
}

// Distributes the records of a list of linear XYZ or LS arrays by the points of their pinpoint
// constraints: each record goes to every sub-problem one of them falls in and adds its rows to
// that count (rowsOf(array, r, rows), false when the record cannot be had). False for a null
// pinpoint constraint or a record that cannot be had.
template <typename List, typename Which, typename RowsOf>
bool DistributeByPoints(const List& list, Which which, ZelPUMMarshGeometry::Repartition& map,
                        std::map<int, int>& counts, RowsOf rowsOf) {
  for (int a = 1; a <= list.Size(); ++a) {
    auto* array = list[a];
    if (!array) continue;
    int n = 0;
    array->GetSize(n);
    for (int r = 0; r < n; ++r) {
      ZelIMathMarshPPCArray* constraints = nullptr;
      array->GetPPCArray(r, constraints);
      std::set<int> ids;
      if (!UnionOfIds(constraints, which, ids)) return false;
      int rows = 0;
      if (!rowsOf(array, r, rows)) return false;
      for (const int id : ids) {
        const auto it = map.find(id);
        if (it != map.end() && Insert(it->second, a, r)) counts[id] += rows;
      }
    }
  }
  return true;
}

}  // namespace

int ZelPUMMarshGeometry::getConstraintsRepartition(const ZelListPtrZelIMathMarshPPCArray& ppc,
                                                   const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                                                   const ZelListPtrZelIMathMarshLSCArray& lsc,
                                                   Repartition& ppcMap, Repartition& lxyzcMap,
                                                   Repartition& lscMap) const {
  ppcMap.clear();
  lxyzcMap.clear();
  lscMap.clear();
  std::map<int, int> counts;
  for (const int id : problemsId()) {
    ppcMap[id];
    lxyzcMap[id];
    lscMap[id];
    counts[id] = 0;
  }
  return distributeConstraints(ppc, lxyzc, lsc, ppcMap, lxyzcMap, lscMap, counts);
}

int ZelPUMMarshGeometry::distributeConstraints(const ZelListPtrZelIMathMarshPPCArray& ppc,
                                               const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                                               const ZelListPtrZelIMathMarshLSCArray& lsc,
                                               Repartition& ppcMap, Repartition& lxyzcMap,
                                               Repartition& lscMap,
                                               std::map<int, int>& counts) const {
  auto which = [this](const ZelMathVector& p) { return whichSubProblemsId(p); };
  // Pinpoint constraints, by their point.
  for (int a = 1; a <= ppc.Size(); ++a) {
    ZelIMathMarshPPCArray* array = ppc[a];
    const int n = SizeOf(array);
    for (int r = 0; r < n; ++r) {
      ZelMathMarshPinpointConstraint* c = RecordOf(array, r);
      if (!c) continue;
      for (const int id : which(c->Pnt())) {
        const auto it = ppcMap.find(id);
        if (it != ppcMap.end() && Insert(it->second, a, r)) counts[id] += 1;
      }
    }
  }
  // Linear XYZ records, by the points of their pinpoint constraints.
  const bool lxyzcRead = DistributeByPoints(
      lxyzc, which, lxyzcMap, counts, [](ZelIMathMarshLXYZCArray* array, int r, int& rows) {
        ZelMathMarshLinearXYZConstraint* record = nullptr;
        if (array->GetConstraint(r, record) != 0 || !record) return false;
        rows = record->GetNbRows();
        return true;
      });
  if (!lxyzcRead) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // LS records, the same way.
  const bool lscRead = DistributeByPoints(
      lsc, which, lscMap, counts, [](ZelIMathMarshLSCArray* array, int r, int& rows) {
        array->GetNbRows(r, rows);
        return true;
      });
  if (!lscRead) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The complement's coarse problem.
  return distributeConstraintsToComplement(ppc, ppcMap);
}

int ZelPUMMarshGeometry::numberOfPPCOnFunction(const ZelListPtrZelIMathMarshPPCArray& ppc) const {
  int count = 0;
  ForEachValueConstraint(ppc, [&](const ZelMathMarshPinpointConstraint&, int, int) {
    ++count;
    return true;
  });
  return count;
}

void ZelPUMMarshGeometry::getNthPPCOnFunction(int k, const ZelListPtrZelIMathMarshPPCArray& ppc,
                                              ZelMathMarshPinpointConstraint*& c, int& list,
                                              int& record) const {
  int rank = 0;
  bool found = false;
  ForEachValueConstraint(ppc, [&](ZelMathMarshPinpointConstraint& each, int a, int r) {
    if (rank++ != k) return true;
    c = &each;
    list = a;
    record = r;
    found = true;
    return false;
  });
  if (!found && rank < k)
    ZelNuvOutput::GetOut() << "Problem of synchro"
                           << "\n";
}

double ZelPUMMarshGeometry::domainSize(const ZelListPtrZelIMathMarshPPCArray& ppc) const {
  return SquaredDiagonal(ppc, [](const ZelMathMarshPinpointConstraint& c) { return c.Pnt(); });
}

double ZelPUMMarshGeometry::deformationSpaceSize(const ZelListPtrZelIMathMarshPPCArray& ppc) const {
  return SquaredDiagonal(
      ppc, [](const ZelMathMarshPinpointConstraint& c) { return c.Value() - c.Pnt(); });
}

int ZelPUMMarshGeometry::distributeConstraintsToComplement(
    const ZelListPtrZelIMathMarshPPCArray& ppc, Repartition& ppcMap) const {
  if (!hasComplement()) return 0;
  const int complement = idComplement();
  const auto entry = ppcMap.find(complement);
  if (entry == ppcMap.end())
    return ZelMathErrorMessg("Complement not found in oppcbybox", 1, kFile, __LINE__);
  const int N = numberOfPPCOnFunction(ppc);
  const int K =
      N < 1000 ? static_cast<int>(N * 0.4) : static_cast<int>(std::min(N * 0.1 + 300.0, 1000.0));
  if (K == 0) return 0;

  ZelMathMarshPinpointConstraint* pick = nullptr;
  int pickList = 0, pickRecord = 0;
  getNthPPCOnFunction(std::rand() % N, ppc, pick, pickList, pickRecord);
  const double D = domainSize(ppc), S = deformationSpaceSize(ppc);
  // A term whose extent is 0 (all points at one place, or one displacement for all) separates
  // nothing: it is left out instead of dividing by 0, and the sampling follows the other one.
  const double invD = D > 0.0 ? 1.0 / D : 0.0, invS = S > 0.0 ? 1.0 / S : 0.0;
  const bool print = ZelGetEnv("ZelPUMSolver_InputPrint") != nullptr;

  for (int a = 1; a <= ppc.Size(); ++a)
    if (print && ppc[a])
      ZelNuvOutput::GetOut() << "ZelPUMMarshGeometry::distributeConstraintsToComplement"
                             << " Index " << a << " NbPPC " << SizeOf(ppc[a]) << "\n";

  // The value constraints in list and record order, copied once into flat arrays (point,
  // displacement, where they come from) with their distance to the picks so far: each of the K
  // passes below is then a plain loop over memory. Only value constraints are ever compared,
  // so the table keeps no entry for the others.
  const std::size_t n = static_cast<std::size_t>(N);
  std::vector<double> px(n), py(n), pz(n), dx(n), dy(n), dz(n);
  std::vector<int> lists(n), records(n);
  std::size_t k = 0;
  ForEachValueConstraint(ppc, [&](const ZelMathMarshPinpointConstraint& c, int a, int r) {
    if (k >= n) return false;
    const ZelMathVector d = c.Value() - c.Pnt();
    px[k] = c.Pnt().GetX();
    py[k] = c.Pnt().GetY();
    pz[k] = c.Pnt().GetZ();
    dx[k] = d.GetX();
    dy[k] = d.GetY();
    dz[k] = d.GetZ();
    lists[k] = a;
    records[k] = r;
    ++k;
    return true;
  });
  std::vector<double> distance(n, DBL_MAX);

  for (int step = 0; step < K; ++step) {
    if (!pick) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const ZelMathVector p0 = pick->Pnt(), d0 = pick->Value() - pick->Pnt();
    double best = 0.0;
    std::size_t bestRank = 0;
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
      double& e = distance[i];
      if (lists[i] == pickList && records[i] == pickRecord) {
        e = 0.0;
      } else {
        const double ex = d0.GetX() - dx[i], ey = d0.GetY() - dy[i], ez = d0.GetZ() - dz[i];
        const double fx = p0.GetX() - px[i], fy = p0.GetY() - py[i], fz = p0.GetZ() - pz[i];
        const double dd = ex * ex + ey * ey + ez * ez, dp = fx * fx + fy * fy + fz * fz;
        e = std::min(e, dd * invS + dp * invD);
      }
      if (e >= best) {
        best = e;
        bestRank = i;
        found = true;
      }
    }
    entry->second.insert({pickList, pickRecord});
    const int bestList = found ? lists[bestRank] : pickList;
    const int bestRecord = found ? records[bestRank] : pickRecord;
    ZelIMathMarshPPCArray* array = ppc[bestList];
    if (!array) {
      ZelNuvOutput::GetOut() << "ZelPUMMarshGeometry::distributeConstraintsToComplement"
                             << " Null PPCA ! "
                             << "\n";
      return 1;
    }
    pick = RecordOf(array, bestRecord);
    pickList = bestList;
    pickRecord = bestRecord;
    if (print) {
      if (pick)
        ZelNuvOutput::GetOut() << " ChosenPPC " << pick->Pnt() << " " << pick->Value() << "\n";
      else
        ZelNuvOutput::GetOut() << "ZelPUMMarshGeometry::distributeConstraintsToComplement"
                               << " Null chosen PPC ! "
                               << "\n";
    }
  }
  return 0;
}

void ZelPUMMarshGeometry::generateBorderConstraints(ZelIMathMarshPPCArray*& out) const {
  const ZelPUMSubSpace* complement = hasComplement() ? GetSubSpace(idComplement()) : nullptr;
  if (!complement || !complement->HasFunction()) return;
  bool anyBox = false;
  for (const auto& entry : _SubSpaces) anyBox = anyBox || !entry.second->IsComplement();
  if (!anyBox) return;
  const double h = meanSubSpaceSize();
  std::vector<ZelMathMarshPinpointConstraint> collected;
  for (const auto& entry : _SubSpaces) {
    const ZelPUMSubSpace& s = *entry.second;
    if (s.IsComplement()) continue;
    const double d = BorderDepth();
    const int n = static_cast<int>(MaxPointsPerBox() * 0.1);
    for (const ZelMathPoint& q : s.BorderPoints(complement, n, h / 2.0, d)) {
      const ZelMathVector v = q.AsVector();
      if (!complement->IsContaining(v)) continue;
      const ZelMathVector f = complement->EvaluateFunctionDerivative(v, 0, 0, 0);
      collected.emplace_back(v, v + f, 0, 0, 0);
    }
  }
  out = CreateMarshPPCArray(static_cast<int>(collected.size()));
  if (!out) return;
  for (std::size_t i = 0; i < collected.size(); ++i)
    out->SetConstraint(static_cast<int>(i), collected[i]);
  ZelNuvOutput::GetOut() << "We added " << static_cast<int>(collected.size())
                         << " PPC on the border of the domain"
                         << "\n";
}

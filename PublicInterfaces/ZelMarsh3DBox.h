// One cell of the box cache of a Marsh function, and the cell numbering of the normalised cube.
//
// For S subdivisions per axis the cube [-1, 1]^3 is cut into S^3 cells of width 2/S, wrapped in
// one layer of border cells, so that the cell coordinates i, j, k run from 0 to S + 1. A
// coordinate u falls in cell floor((u + 1) S / 2 + 1), clamped to 0 .. S + 1; the cell (i, j, k)
// has the id (i (S + 2) + j) (S + 2) + k. Ids fit in a signed 32-bit int while S <= kMaxNbSubdiv.
//
// A box holds the 0-based indices of the sources that lie in its cell, in order of addition. A
// box whose coordinates are kInvalidCoordinate (built with S < 1 under the flag, or with an id
// outside the grid) is invalid and refuses points.
#pragma once

#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"

class ZELMATHMARSH_API ZelMarsh3DBox {
 public:
  static constexpr int kInvalidCoordinate = -501;
  // Largest number of subdivisions whose ids fit in a signed 32-bit int: (1288 + 2)^3 < 2^31.
  static constexpr int kMaxNbSubdiv = 1288;
  // Largest number of neighbour ids GetAdjacentId writes.
  static constexpr int kMaxAdjacent = 27;

  // Decodes `id` for S = nbSubdiv. S < 1 writes "Wrong Order" (code 1) and sets the coordinates
  // to 0, or to kInvalidCoordinate when `flag` is true. An id outside the grid of S gives an
  // invalid box.
  ZelMarsh3DBox(int id, int nbSubdiv, bool flag = false);

  // Appends a source index; an invalid box refuses with 1. Returns 0 otherwise.
  int AddPoint(int index);
  // Appends the index only when it is not there yet (0), refusing on an invalid box (1).
  int AddPointIfAbsent(int index);
  // Replaces index a by b; when b is already present, a is removed instead. Returns 0, or 1 when
  // a is absent.
  int ReplacePoint(int a, int b);

  bool IsValid() const { return _I != kInvalidCoordinate; }
  int GetId() const { return _Id; }
  int GetI() const { return _I; }
  int GetJ() const { return _J; }
  int GetK() const { return _K; }
  const ZelRawCollint& GetPoints() const { return _Points; }
  int GetNbPoints() const { return _Points.Size(); }

  // Cell coordinate of the normalised coordinate u (clamped to 0 .. S + 1; NaN gives 0).
  static int GetCellCoordinate(double u, int nbSubdiv);
  static int GetCellId(int i, int j, int k, int nbSubdiv);
  // Id of the cell holding the normalised point (x, y, z).
  static int GetCellId(double x, double y, double z, int nbSubdiv);
  // Decodes an id; false (and the coordinates set to kInvalidCoordinate) when the id lies
  // outside the grid of S or S < 1.
  static bool DecodeId(int id, int nbSubdiv, int& i, int& j, int& k);

  // Ids of the cells (i', j', k') whose coordinates lie within 1 of the cell of the point and
  // inside 0 .. S + 1, i' outermost, then j', then k'. `ids` has room for kMaxAdjacent ints.
  static void GetAdjacentId(double x, double y, double z, int nbSubdiv, int ids[], int& count);
  // The same around the cell `id` (count 0 for an id outside the grid).
  static void GetAdjacentId(int id, int nbSubdiv, int ids[], int& count);

 private:
  static void Adjacent(int i, int j, int k, int nbSubdiv, int ids[], int& count);

  ZelRawCollint _Points;
  int _I = 0;
  int _J = 0;
  int _K = 0;
  int _Id = 0;
};

// The box list of a function, indexed from 1; the function owns the boxes.
using ZelListPtrZelMarsh3DBox = ZelList<ZelMarsh3DBox*>;

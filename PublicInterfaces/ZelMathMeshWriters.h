// Triangle meshes as the bytes of four common file formats. The library writes no files: the
// caller puts the bytes where it wants (the marsh tool writes them whole or not at all).
//
//   OBJ         text: "o NAME", "v x y z" per vertex, "f a b c" per triangle (indices from 1)
//   PLY         binary little-endian: vertex x, y, z as double; face as a list of uchar count
//               and int indices (from 0); the surface's name and level as comments
//   VTP         VTK XML polydata, ASCII data arrays: Points (Float64, 3 components), Polys
//               (connectivity and offsets, Int32), the level as a field value
//   TS          GOCAD TSurf text: HEADER with the name, TFACE, "VRTX id x y z" (ids from 1),
//               "TRGL a b c", END
//
// Coordinates are written with 17 significant digits, so that they read back exactly. A name
// is reduced to letters, digits, '_', '-' and '.' (others become '_'; an empty name becomes
// "surface"), so that untrusted names never break the formats.
#pragma once

#include <string>

#include "ZelMathMarshExport.h"

struct ZelMathTriangleMesh;

class ZELMATHMARSH_API ZelMathMeshWriters {
 public:
  enum Format { Obj, Ply, Vtp, TSurf };

  static std::string ToObj(const ZelMathTriangleMesh& mesh);
  static std::string ToPly(const ZelMathTriangleMesh& mesh);
  static std::string ToVtp(const ZelMathTriangleMesh& mesh);
  static std::string ToTSurf(const ZelMathTriangleMesh& mesh);
  static std::string Encode(const ZelMathTriangleMesh& mesh, Format format);

  // "obj", "ply", "vtp", "ts"; false for another name (case-insensitive).
  static bool ParseFormat(const std::string& name, Format& format);
  static const char* Extension(Format format);
  // The name as the writers put it in a file (see above).
  static std::string SafeName(const std::string& name);
};

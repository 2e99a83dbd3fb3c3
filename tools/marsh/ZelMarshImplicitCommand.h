// The implicit-modelling subcommands of `marsh`:
//
//   marsh implicit INTERFACES.csv ORIENTATIONS.csv -o MODEL [--stratigraphy A,B,C [--step D]]
//                  [--order K] [--gradient G] [--confusion C]
//   marsh implicit --example fold -o MODEL
//   marsh surfaces MODEL -o DIR [--box XLO,XHI,YLO,YHI,ZLO,ZHI] [--res N]
//                  [--format obj,ply,vtp,ts] [--section y=2 [--section-res W]] [--threads N]
//
// Tables (a header line names the columns, in any order; without one they are positional; '#'
// lines and blank lines are skipped; ',', ';' or a tab separates the fields):
//   interfaces     x,y,z,surface
//   orientations   x,y,z,nx,ny,nz   the normal, pointing to the younger side
//               or x,y,z,dip,azimuth[,polarity]   degrees; azimuth of the dip direction,
//                                    clockwise from north (+y); polarity 1 or -1 (overturned)
// Implicit MODEL files: ZelMarshImplicitModelFile.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelMarshImplicitModelFile.h"
#include "ZelMathImplicitModel.h"

namespace CLI {
class App;
}
struct ZelMarshPlane;

// Adds `implicit` and `surfaces` to `app`; when one runs, its exit status goes to `status`.
void ZelMarshRegisterImplicitCommands(CLI::App& app, int& status);

// `marsh demo --implicit`: the fold example fitted, its surfaces in every format and a section
// through it, written into `directory`.
int ZelMarshRunImplicitDemo(const std::string& directory);

// ---- Pieces the commands are made of (tested on their own) ------------------------------------

// Reads the tables; false with a one-line "FILE:LINE: ..." error.
bool ZelMarshReadInterfaces(const std::string& path, std::vector<ZelImplicitInterface>& rows,
                            std::string& error);
bool ZelMarshReadOrientations(const std::string& path, std::vector<ZelImplicitOrientation>& rows,
                              std::string& error);

// The box `surfaces` and `slice` use when none is given: the data's widened by a tenth of its
// largest side.
void ZelMarshImplicitDefaultBox(const ZelMathImplicitModel& model, double box[6]);
// Widens box (xmin, xmax, ymin, ymax, zmin, zmax) by a tenth of its largest side on every side,
// by 1 when it is a single point: the default boxes of `slice` and `surfaces`.
void ZelMarshWidenDefaultBox(double box[6]);

// A PNG picture of the field on the plane over the box's other two axes, `width` pixels along
// the first of them: the field in colour and the traces of the surfaces in black.
bool ZelMarshDrawImplicitSection(const ZelMathImplicitModel& model, const ZelMarshPlane& plane,
                                 const double box[6], int width, int threads,
                                 std::vector<unsigned char>& png, std::string& error);

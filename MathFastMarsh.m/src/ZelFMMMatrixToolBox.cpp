// Index checks and allocation of the expansion coefficient arrays.
#include "ZelFMMMatrixToolBox.h"

#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelSystem.h"

// Validates the coordinates of one expansion coefficient before turning them into an array
// position, and hands out the zeroed storage those positions address. Both index functions check
// the layer first, then the order m for their own layout.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMMatrixToolBox";

namespace {

void CheckLayer(int type, int nu, int p, int j, int n) {
  if (type != 1 && type != 2) ZelSysLogAbend("ZelFMMMatrixToolBox: wrong expansion type");
  if (j < 0 || j > nu) ZelSysLogAbend("ZelFMMMatrixToolBox: wrong layer");
  if (n < 0) ZelSysLogAbend("ZelFMMMatrixToolBox: negative degree");
  // An empty layer has a negative degree, so it rejects each n here. With type 2, p = 4 and j = 1
  // the limit is 2, and n = 3 stops.
  if (n > ZelFMMMatrixToolBox::LayerDegree(type, nu, p, j))
    ZelSysLogAbend("ZelFMMMatrixToolBox: degree beyond the layer");
}

}  // namespace

int ZelFMMMatrixToolBox::FullIndex(int type, int nu, int p, int j, int n, int m) {
  CheckLayer(type, nu, p, j, n);
  if (m < -n || m > n) ZelSysLogAbend("ZelFMMMatrixToolBox: wrong order");
  return FullPos(n, m);
}

int ZelFMMMatrixToolBox::SymIndex(int type, int nu, int p, int j, int n, int m) {
  CheckLayer(type, nu, p, j, n);
  if (m < 0 || m > n) ZelSysLogAbend("ZelFMMMatrixToolBox: wrong order");
  return SymPos(n, m);
}

std::unique_ptr<double[]> ZelFMMMatrixToolBox::Allocate(int size) {
  // An empty layer still gets one element, so the pointer is never null on return.
  double* data = new (std::nothrow) double[size > 0 ? size : 1]();
  if (!data) {
    ZelMathErrorMessg("memory allocation for matric failed", ZelMathMarsh_InternalFailure, kFile,
                      __LINE__);
    ZelSysLogAbend("ZelFMMMatrixToolBox: coefficient allocation failed");
  }
  return std::unique_ptr<double[]>(data);
}

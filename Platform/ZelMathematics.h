// The geometry of the platform in one include: points and vectors, tolerance, lists, boxes,
// oriented boxes, planes and lines, point sets, 3x3 matrices and affine transformations.
#pragma once

#include "ZelMath3x3Matrix.h"
#include "ZelMathBox.h"
#include "ZelMathLists.h"
#include "ZelMathOBB.h"
#include "ZelMathPlane.h"
#include "ZelMathPoint.h"
#include "ZelMathSetOfPoints.h"
#include "ZelMathTolerance.h"
#include "ZelMathTransformation.h"

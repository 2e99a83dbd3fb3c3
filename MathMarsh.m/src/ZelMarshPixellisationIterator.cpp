/*
 * Runs a neighbour query on a pixellisation. Aim stores the centre and radius in _Walk, has the
 * pixellisation compute the candidate pixels into it and starts at the first one; each Next passes
 * the same _Walk back to the pixellisation and returns its answer. Next refuses until an Aim or
 * Update has succeeded, because only success sets _OK.
 */
#include "ZelMarshPixellisation.h"
#include "ZelMathMarshErrors.h"

namespace {
const char* const kFile = "MathMarsh.m\\src\\ZelMarshPixellisationIterator";
}

ZelMarshPixellisationIterator::ZelMarshPixellisationIterator(const ZelMathPoint& centre, double r,
                                                             ZelMarshPixellisation* pix) {
  Aim(centre, r, pix);
}

ZelMarshPixellisationIterator::~ZelMarshPixellisationIterator() { _Pix = nullptr; }

// Stores the query, then checks the pixellisation and computes the candidate pixels from its
// grid. Returns 0, or the code of the report it wrote.
int ZelMarshPixellisationIterator::Aim(const ZelMathPoint& centre, double r,
                                       ZelMarshPixellisation* pix) {
  _Pix = pix;
  _Walk.Centre[0] = centre.GetX();
  _Walk.Centre[1] = centre.GetY();
  _Walk.Centre[2] = centre.GetZ();
  _Walk.Radius = r;
  _Walk.SquareRadius = r * r;
  _Walk.Reset();
  _OK = false;
  if (!pix) return 1;
  // A radius equal to the resolution still passes. After a refusal the new query stays stored, but
  // _OK is false, so Next cannot walk it.
  if (r > pix->_Resolution) return ZelMathErrorMessg("Bad Radius", 2, kFile, __LINE__);
  if (!pix->_PartitionActive) return ZelMathErrorMessg("Not ready", 3, kFile, __LINE__);
  pix->ComputeNeighbours(_Walk);
  _Walk.CurrentPixel = _Walk.Neighbours[0];
  _Walk.CurrentPoint = -1;
  _Walk.ListPosition = 0;
  _OK = true;
  return 0;
}

int ZelMarshPixellisationIterator::Update(const ZelMathPoint& centre, double r,
                                          ZelMarshPixellisation* pix) {
  if (Aim(centre, r, pix) != 0) return ZelMathErrorMessg("NotOk", 1, kFile, __LINE__);
  return 0;
}

int ZelMarshPixellisationIterator::Next(int& index) {
  index = -1;
  if (!_OK || !_Pix) return ZelMathErrorMessg("NotOk", 1, kFile, __LINE__);
  return _Pix->Walk(_Walk, index);
}

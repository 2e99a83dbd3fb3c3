/*
 * Do-nothing implementation of the debug drawing factory: the CreatePoint, CreateLine, CreateBox
 * and CreateSphere overloads ignore their arguments, draw nothing and return 0. They keep no
 * state, so calls may come in any order and a caller gets 0 whatever it passes.
 */
#include "ZelMathDebugFactory.h"

ZelMathDebugFactory::~ZelMathDebugFactory() = default;

unsigned int ZelMathDebugFactory::CreatePoint(const ZelMathPoint&, int, int, int) { return 0; }
unsigned int ZelMathDebugFactory::CreatePoint(const double*, int, int, int) { return 0; }
unsigned int ZelMathDebugFactory::CreateLine(const ZelMathPoint&, const ZelMathPoint&, int, int,
                                             int) {
  return 0;
}
unsigned int ZelMathDebugFactory::CreateLine(const double*, const double*, int, int, int) {
  return 0;
}
unsigned int ZelMathDebugFactory::CreateBox(const ZelMathBox&, int, int, int, const char*) {
  return 0;
}
unsigned int ZelMathDebugFactory::CreateBox(const ZelMathOBB&, int, int, int, const char*) {
  return 0;
}
unsigned int ZelMathDebugFactory::CreateSphere(const ZelMathPoint&, double, int, int, int,
                                               const char*) {
  return 0;
}

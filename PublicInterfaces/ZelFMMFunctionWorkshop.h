// The workshop of a space partition: hands out outer expansions of the right kind and order
// (new or recycled) and translates an outer expansion from one centre to another.
//
// Reference counted (ZelRefCountedObject, from 1): the count is 1 after creation, AddRef adds
// one, Release removes one and deletes the workshop at 0 or below (which releases what it holds). A workshop is used by one
// thread at a time; the tables its translations read are shared process-wide and are safe to
// read while another thread's workshop enlarges them.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelRefCounted.h"

class ZelAbstractExpansion;
class ZelMathProgressContext;

class ZELMATHMARSH_API ZelFMMFunctionWorkshop
    : public ZelRefCountedObject<ZelFMMFunctionWorkshop, 1> {
  friend class ZelRefCountedObject<ZelFMMFunctionWorkshop, 1>;

 public:
  ZelFMMFunctionWorkshop(const ZelFMMFunctionWorkshop&) = delete;
  ZelFMMFunctionWorkshop& operator=(const ZelFMMFunctionWorkshop&) = delete;

  // A workshop of symmetric polyharmonic outer expansions of degree nu (a negative nu is
  // reported, code 10, and replaced by 0) and order max(p, 2 nu), with its own harmonics of
  // order 40; the shared translation tables are made to cover twice that order (at least 40).
  // Null on allocation failure.
  static ZelFMMFunctionWorkshop* CreatePolyHarmonicsSymWorkshop(int nu, int p);

  // Every 100th call polls the progress context (when one is set): an interruption is reported
  // ("Interrupt", code 110) and gives null. Otherwise `expansion`, when given, is brought to
  // the workshop's order (order change) or, at that order already, zeroed, and returned; with
  // no expansion a new zeroed outer expansion of the workshop's kind is returned.
  virtual ZelAbstractExpansion* ResetExtFunction(ZelAbstractExpansion* expansion) = 0;
  // Adds to D the outer expansion about D's origin of the field that S represents, truncated
  // at the workshop's order, and grows D's radius to at least S's radius plus the distance of
  // the origins. 0; 666 for a null expansion; 100 for expansions of another kind.
  virtual int TranslateOuterToOuter(const ZelAbstractExpansion* S, ZelAbstractExpansion* D) = 0;
  // Releases the context held and takes a reference on the new one (null allowed).
  virtual void SetProgressContext(ZelMathProgressContext* progress) = 0;
  virtual int GetNu() const = 0;
  virtual int GetOrder() const = 0;
  // order = max(p, 2 nu); the shared tables grow to cover twice the order.
  virtual int ChangeOrder(int p) = 0;

  // AddRef, Release (the new count; 0 once the workshop is deleted), GetRefCount:
  // ZelRefCountedObject.

 protected:
  ZelFMMFunctionWorkshop() = default;
  virtual ~ZelFMMFunctionWorkshop();

 public:
  // Declared after the destructor to keep the order of the virtual table that the callers of
  // the library were built against. Change the order by one.
  virtual int IncreaseOrder() = 0;
  virtual int DecreaseOrder() = 0;
};

// The info subcommand: what a MODEL file holds.
#include "ZelMarshInfoCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "ZelMarshCommands.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"

namespace {

// Prints a report on one model file, line by line, through ZelMarshMessages. The run function
// loads the model, prints what the file header says, then picks a section by the function's
// run-time type: a single function, a partition of unity, a multi-resolution sum, or a short
// fallback. The source box and streamability lines follow for all of them. The kernel description
// is shared by the single-function section and the part list of a sum. Registration ties the
// command line to the run function and passes its exit status out.
std::string Vector(const ZelMathVector& v) {
  return "(" + ZelMarshFormat("%.17g", v.GetX()) + ", " + ZelMarshFormat("%.17g", v.GetY()) +
         ", " + ZelMarshFormat("%.17g", v.GetZ()) + ")";
}

// The printed power is 2k - 3, and the sign is negative for even orders: k = 2 with order 2 reads
// "-rho^1", k = 3 with order 3 reads "rho^3".
std::string BuiltinKernelText(const ZelMathMarshFunctionImp& f) {
  const int k = f.GetKernelExponent();
  const int e = 2 * k - 3;
  const char* sign = f.GetOrder() % 2 == 0 ? "-" : "";
  return "built-in polyharmonic, phi(rho) = " + std::string(sign) + "rho^" + std::to_string(e) +
         " (exponent k = " + std::to_string(k) + ")";
}

// Tests the possible kernels in a fixed order: a solution element wins, then an external radial
// function, and the built-in kernel is described only when both are null. Kinds that are not
// recognised get a generic text instead of an error.
std::string KernelText(const ZelMathMarshFunctionImp& f) {
  if (const ZelMathMarshExternSolElem* element = f.GetSolElem()) {
    if (element->IsAKindOf("ZelMathMarshExternSolElemPWP")) {
      // The static_cast relies on the IsAKindOf test just above; the two class names must stay in
      // step.
      const auto* pwp = static_cast<const ZelMathMarshExternSolElemPWP*>(element);
      return "piecewise-polynomial element, " + std::to_string(pwp->GetNbIntervals()) +
             " intervals of degree " + std::to_string(pwp->GetDegree());
    }
    return "solution element";
  }
  ZelMathMarshExternFunction* kernel = f.GetExternRadial();
  if (!kernel) return BuiltinKernelText(f);
  if (ZelMathMarshExternWuFunction* wu = ZelMathMarshExternWuFunction::DownCast(kernel)) {
    // Every kind other than Wendland is labelled Wu. The label decides whether the first parameter
    // is shown as d or l.
    const bool wendland = wu->GetKind() == ZelMathMarshExternWuFunction::KindWendland;
    std::string text = wendland ? "Wendland, d = " : "Wu, l = ";
    text += std::to_string(wu->GetFirstParameter()) +
            ", k = " + std::to_string(wu->GetSmoothness()) + ", radius " +
            ZelMarshFormat("%g", wu->GetRadius()) + " (normalised)";
    // The base radius is mentioned only for a positive c; otherwise the radius above stands alone.
    if (wu->GetMultiQuadC() > 0.0)
      text += ", widened from " + ZelMarshFormat("%g", wu->GetBaseRadius()) +
              " by c = " + ZelMarshFormat("%g", wu->GetMultiQuadC());
    return text;
  }
  if (kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction")) {
    const auto* asym = static_cast<const ZelMathMarshExternAsymptoticFunction*>(kernel);
    // The object gives a squared value. Clamping at zero makes a negative one print as 0 rather
    // than nan.
    return "asymptotic, a = " + ZelMarshFormat("%g", std::sqrt(std::max(0.0, asym->GetA2())));
  }
  return "kernel object of an unknown kind";
}

// The line is left out altogether when no box can be had, since b is then not to be relied on.
void PrintSourceBox(const ZelMathMarshFunction& f) {
  double b[6];
  if (!ZelMarshSourceBox(f, b)) return;
  ZelMarshMessages::Say("source box:    x %g .. %g, y %g .. %g, z %g .. %g\n", b[0], b[1], b[2], b[3], b[4],
              b[5]);
}

// Section for a single function. Lines that apply only in some states, such as the multiquadric
// constant and the fast mode, are printed only when they are in force.
void PrintImpInfo(const ZelMathMarshFunctionImp& f) {
  const int m = f.GetOrder();
  const int monomials = ZelMathMarshFunctionImp::NumberOfMonomials(m);
  ZelMathVector centre;
  f.GetCenter(centre);
  ZelMarshMessages::Say("valid:         %s\n", f.IsValid() ? "yes" : "no");
  ZelMarshMessages::Say("sources:       %d\n", f.GetNumberOfSources());
  ZelMarshMessages::Say("coefficients:  %d (%d radial, %d polynomial)\n", f.GetNumberOfCoefficients(),
              f.GetNumberOfSources(), monomials);
  ZelMarshMessages::Say("order:         %d (%d monomials)\n", m, monomials);
  ZelMarshMessages::Say("kernel:        %s\n", KernelText(f).c_str());
  // Scale and centre use 17 significant digits, enough to read the same double back; the radii
  // below use the shorter %g.
  ZelMarshMessages::Say("scale:         %.17g\n", f.GetScale());
  ZelMarshMessages::Say("centre:        %s\n", Vector(centre).c_str());
  if (f.IsCompact())
    ZelMarshMessages::Say("compact:       yes, support radius %g (%g normalised)\n", f.GetRadius(false),
                f.GetRadius(true));
  else
    ZelMarshMessages::Say("compact:       no\n");
  ZelMarshMessages::Say("symmetric:     %s\n", f.HasSymPlane() ? "yes, about z' = 0" : "no");
  ZelMarshMessages::Say("derivatives:   highest constraint order %d\n", f.GetMaxDerivativeOrder());
  ZelMarshMessages::Say("code level:    %d\n", static_cast<int>(f.GetCodeLevel()));
  if (f.GetMultiQuadC() > 0.0) ZelMarshMessages::Say("multiquadric:  c = %g\n", f.GetMultiQuadC());
  double tolerance = 0.0;
  // The call returns whether the mode is on and puts the tolerance in its argument, so the value
  // is printed only after a true result.
  if (f.GetFastEvalMode(tolerance)) ZelMarshMessages::Say("fast mode:     on, tolerance %g\n", tolerance);
}

// A partition-of-unity function: its covering and its local functions.
void PrintPumInfo(const ZelPUMMarshFunction& f) {
  const ZelPUMMarshGeometry* g = f.GetGeometry();
  const bool complement = g && g->hasComplement();
  // The complement is counted among the problem ids, so it is taken off: 9 ids with a complement
  // print as 8 boxes. A null geometry gives 0.
  const int boxes = g ? static_cast<int>(g->problemsId().size()) - (complement ? 1 : 0) : 0;
  ZelMarshMessages::Say("partition:     %d boxes%s\n", boxes, complement ? " and a complement" : "");
  ZelMarshMessages::Say("sources:       %d (all local functions)\n", f.GetNumberOfSources());
}

// A multi-resolution function: its parts, summed in order.
void PrintSumInfo(const ZelMathMarshFunctionMultiResImp& f) {
  ZelMarshMessages::Say("parts:         %d, summed in order\n", f.GetNumberOfParts());
  // Parts are numbered from 1, both for GetPart and in the printed list.
  for (int i = 1; i <= f.GetNumberOfParts(); ++i) {
    ZelMathMarshFunction* part = f.GetPart(i);
    if (!part) continue;  // a record holds no null part
    // A general name by type comes first; a part that is a single function then has it replaced by
    // its order and kernel.
    std::string kind = part->IsAKindOf("ZelPUMMarshFunction") ? "partition of unity"
                       : part->IsAKindOf("ZelMathMarshFunctionMultiResImp") ? "multi-resolution sum"
                                                                            : "Marsh function";
    if (const auto* imp = ZelMathMarshFunctionImp::DownCast(part))
      kind = "order " + std::to_string(imp->GetOrder()) + ", " + KernelText(*imp);
    ZelMarshMessages::Say("  part %-3d     %d sources, %s\n", i, part->GetNumberOfSources(),
                          kind.c_str());
  }
  ZelMarshMessages::Say("sources:       %d (the last part)\n", f.GetNumberOfSources());
}

}  // namespace

// Returns the failure status before printing any of the report if the model cannot be loaded. The
// load also fills header, which supplies the file size, stream version, checksum text and tag
// below.
int ZelMarshRunInfo(const ZelMarshInfoOptions& o) {
  ZelMarshModelHeader header;
  ZelMarshFunctionHolder f = ZelMarshLoadModel(o.Model, header);
  if (!f) return ZelMarshExit_Failure;
  ZelMarshMessages::Say("file:          %s (%lld bytes, stream version %d%s)\n", o.Model.c_str(),
              header.FileSize, header.StreamVersion, header.StreamFlag ? ", flag set" : "");
  ZelMarshMessages::Say("checksum:      %s\n", ZelMarshModelFile::ChecksumText(header).c_str());
  const bool blend = f->IsAKindOf("ZelPUMMarshFunction");
  if (blend)  // the record has no level of its own: its geometry and local functions follow
    ZelMarshMessages::Say("kind:          %s (partition of unity)\n", header.Tag.c_str());
  else
    ZelMarshMessages::Say("kind:          %s (record level %d)\n", header.Tag.c_str(), header.RecordLevel);
  // The static_casts in the later branches depend on the type tests beside them. A type that
  // matches none still gets its source count and centre.
  if (const auto* imp = ZelMathMarshFunctionImp::DownCast(f.Get())) {
    PrintImpInfo(*imp);
  } else if (f->IsAKindOf("ZelPUMMarshFunction")) {
    PrintPumInfo(static_cast<const ZelPUMMarshFunction&>(*f));
  } else if (f->IsAKindOf("ZelMathMarshFunctionMultiResImp")) {
    PrintSumInfo(static_cast<const ZelMathMarshFunctionMultiResImp&>(*f));
  } else {
    ZelMathVector centre;
    f->GetCenter(centre);
    ZelMarshMessages::Say("sources:       %d\n", f->GetNumberOfSources());
    ZelMarshMessages::Say("centre:        %s\n", Vector(centre).c_str());
  }
  // The isotropy line is not printed for a partition of unity.
  if (!blend)
    ZelMarshMessages::Say("isotropic:     %s\n", f->IsIsotrope() ? "yes (three equal components)" : "no");
  PrintSourceBox(*f);
  bool flag = false;
  const bool streamable = f->IsStreamable(ZelMarshModelFile::kStreamVersion, flag);
  // Sums and partitions of unity are tested before the general case, because that one quotes the
  // record level of ZelMathMarshFunctionImp, which does not describe them.
  if (streamable && f->IsAKindOf("ZelMathMarshFunctionMultiResImp"))
    ZelMarshMessages::Say("streamable:    yes, record level 0 at stream version %d (each part at "
                          "its own)\n", ZelMarshModelFile::kStreamVersion);
  else if (streamable && blend)
    ZelMarshMessages::Say("streamable:    yes, at stream version %d\n", ZelMarshModelFile::kStreamVersion);
  else if (streamable)
    ZelMarshMessages::Say("streamable:    yes, record level %d at stream version %d\n",
                ZelMathMarshFunctionImp::GetMaxLevelOfStream(ZelMarshModelFile::kStreamVersion),
                ZelMarshModelFile::kStreamVersion);
  else
    ZelMarshMessages::Say("streamable:    no\n");
  return ZelMarshExit_Ok;
}

void ZelMarshRegisterInfoCommand(CLI::App& app, int& status) {
  // Parsing writes into this object after the registration function has returned. The callback's
  // copy of the shared pointer keeps it alive, while status is held by reference and must outlive
  // the parse.
  auto o = std::make_shared<ZelMarshInfoOptions>();
  CLI::App* info = app.add_subcommand("info", "what a MODEL file holds");
  info->add_option("model", o->Model, "MODEL file")->required();
  ZelMarshAddMessageOptions(info);
  info->callback([o, &status] { status = ZelMarshRunInfo(*o); });
}

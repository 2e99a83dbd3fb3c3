// The stream record of ZelMathMarshFunctionImp: round trips of every kind of function, the
// levels by stream version, the byte layout (checked against a writer of its own here), the
// factory, and records that are damaged, truncated or hostile.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathPlane.h"
#include "ZelMathStream.h"

namespace {

// The doubled backslashes are escapes: the text compared with the trace has single ones.
const char* const kSource = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";
// The text stops before the line number, so the match does not depend on where in the source the
// message is raised.
const std::string kReadFailure =
    std::string("*** ERROR : ( 1 ) Ptr null found in ") + kSource + " at line";

using Bytes = std::vector<unsigned char>;

// A reference held for a scope on a function the library created.
class FunctionRef {
 public:
  // Functions made by the library start at count 0, so the reference taken here is what makes the
  // Release in the destructor the last one. A null result of the factory is accepted and stays
  // null.
  explicit FunctionRef(ZelMathMarshFunction* f) : _F(f) {
    if (_F) _F->AddRef();
  }
  ~FunctionRef() {
    if (_F) _F->Release();
  }
  // A copy would release the same function a second time without having added a reference.
  FunctionRef(const FunctionRef&) = delete;
  FunctionRef& operator=(const FunctionRef&) = delete;
  ZelMathMarshFunction* Get() const { return _F; }
  ZelMathMarshFunctionImp* Imp() const { return ZelMathMarshFunctionImp::DownCast(_F); }

 private:
  ZelMathMarshFunction* _F;
};

// The data bytes of a stream (its image without the header).
Bytes DataOf(const ZelMathMemoryStream& s) {
  const Bytes image = s.GetBytes();
  // Record comparisons must not see the header, which depends on the stream's version and flag and
  // not on the function.
  return Bytes(image.begin() + ZelMathStream::kHeaderSize, image.end());
}

// An image to read: the header of a stream of `version`, then `data`.
Bytes ImageOf(const Bytes& data, int version = 1712, bool flag = false) {
  ZelMathMemoryStream s(version, flag);
  // A stream to which nothing has been written has only its header in its image, so the data can
  // simply be appended. The bytes need not form a valid record, which is what the damage tests
  // use.
  Bytes image = s.GetBytes();
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

Bytes Write(const ZelMathMarshFunctionImp& f, int version = 1712, bool flag = false) {
  ZelMathMemoryStream s(version, flag);
  // EXPECT is used because ASSERT cannot leave a function that returns a value; after a failure
  // the caller still gets whatever bytes were written.
  EXPECT_EQ(0, f.Stream(s));
  return DataOf(s);
}

// ---- A writer of the documented layout, independent of the library's ----------------------

struct RawRecord {
  // The defaults form a valid level 1 record: order 2 has four polynomial terms, so 2 sources need
  // 2 + 4 = 6 coefficients. A test that changes one of these numbers has to change the others too,
  // unless it wants a damaged record.
  std::string Tag = "ZelMathMarshFunctionImp";
  bool NullTag = false;
  short Level = 1;
  double R2Max = ZelMathMarshFunctionImp::kNotCompactR2Max;
  double C2 = 0.0;
  int Order = 2;
  int Exponent = 2;
  int NbSources = 2;
  int NbCoefficients = 6;
  int MaxDer = 0;
  short CodeLevel = 0;
  unsigned char Flags = 0x01;
  ZelMathVector Centre{0.0, 0.0, 0.0};
  double Powers[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<ZelMathVector> Coefficients{{1, 2, 3},   {-1, 0.5, 2}, {0.1, 0, 0},
                                          {0, 0.2, 0}, {0, 0, 0.3},  {1, 1, 1}};
  std::vector<ZelMathVector> Sources{{0.5, 0, 0}, {0, -0.5, 0.25}};
  // One array for each axis, x then y then z, with one derivative order for each source.
  std::vector<short> Ders[3] = {{0, 0}, {0, 0}, {0, 0}};
  Bytes Kernels;  // data bytes of the kernel and element records, written as they are
  bool Symmetric = false;
  double FastTol = 0.0;

  void SetScale(double scale) {
    // Entry e is scale to the power e, built by repeated multiplication: 0.5 gives 1, 0.5, 0.25,
    // 0.125 and so on. Entry 1 is therefore the scale itself.
    Powers[0] = 1.0;
    for (int e = 1; e < 8; ++e) Powers[e] = Powers[e - 1] * scale;
  }

  Bytes Data() const {
    // The version of this stream does not select the layout: the header is dropped by DataOf and
    // the Level member alone decides below which fields are written.
    ZelMathMemoryStream s(1712, false);
    if (NullTag) {
      s.WriteString(nullptr, "");
    } else {  // byte by byte: a tag may hold a NUL byte
      // The length followed by the characters has to give the same bytes as the library's own
      // string writing, which the layout test confirms for the ordinary tag.
      s.WriteLong(static_cast<int>(Tag.size()), "");
      for (char c : Tag) s.WriteUChar(static_cast<unsigned char>(c), "");
    }
    s.WriteShort(Level, "");
    s.WriteDouble(R2Max, "");
    s.WriteDouble(C2, "");
    s.WriteLong(Order, "");
    s.WriteLong(Exponent, "");
    s.WriteLong(NbSources, "");
    s.WriteLong(NbCoefficients, "");
    s.WriteLong(MaxDer, "");
    s.WriteShort(CodeLevel, "");
    s.WriteUChar(Flags, "");
    s.WriteVector(Centre, "");
    s.WriteDouble(Powers, 8, "");
    // The arrays are written with the length they really have, not with NbSources or
    // NbCoefficients. That lets a damaged record announce a count that its arrays do not honour.
    for (const ZelMathVector& c : Coefficients) s.WriteVector(c, "");
    for (const ZelMathVector& p : Sources) s.WriteVector(p, "");
    // An empty array is skipped altogether, so nothing at all is written for it.
    for (const std::vector<short>& d : Ders)
      if (!d.empty()) s.WriteShort(d.data(), static_cast<int>(d.size()), "");
    Bytes data = DataOf(s);
    // The kernel records stand between the derivative orders and the symmetry flag, and are
    // ready-made bytes, so a test can put anything in their place.
    data.insert(data.end(), Kernels.begin(), Kernels.end());
    ZelMathMemoryStream tail(1712, false);
    tail.WriteBoolean(Symmetric, "");
    // Level 0 records end with the symmetry flag; the tolerance exists from level 1 on.
    if (Level >= 1) tail.WriteDouble(FastTol, "");
    const Bytes end = DataOf(tail);
    data.insert(data.end(), end.begin(), end.end());
    return data;
  }
};

// The record of one kernel, alone.
Bytes KernelBytes(const ZelMathMarshExternFunction& kernel, int version = 1712) {
  // The version must be that of the record the bytes are put into, as the library passes one
  // stream to both.
  ZelMathMemoryStream s(version, false);
  EXPECT_EQ(0, kernel.Stream(s));
  return DataOf(s);
}

// ---- Functions of every kind ------------------------------------------------------------------

// A piecewise-polynomial element of 3 cubic pieces with arbitrary coefficients.
ZelMathMarshExternSolElem* NewElement(ZelTestRng& rng) {
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(3, 3, 1);
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(element);
  double* coefficients = GetCoefPolZelMathMarshExternSolElemPWP(element);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(element);
  // Four knots bound three pieces, and each piece is shifted by its left knot: the shifts are 0,
  // 0.4 and 1.1.
  const double t[4] = {0.0, 0.4, 1.1, 10.0};
  for (int l = 0; l < 4; ++l) knots[l] = t[l];
  for (int l = 0; l < 3; ++l) shifts[l] = t[l];
  // Three cubic pieces with four coefficients each make 12. They are drawn independently, so the
  // pieces need not join smoothly; only the exact return of the numbers matters here.
  for (int j = 0; j < 12; ++j) coefficients[j] = rng.Uniform(-1.0, 1.0);
  return element;
}

// Gives a function with an off-centre origin, a scale other than 1 and a non-zero code level, so
// that a field lost in the record cannot pass as its default. With `upperHalf` the sources suit a
// symmetry plane.
void Fill(ZelMathMarshFunctionImp& f, ZelTestRng& rng, int n, int order, bool derivatives,
          bool upperHalf = false) {
  ZelFunctionData data = RandomData(rng, n, order, 0.9, derivatives, upperHalf);
  data.Centre = ZelMathVector(1.0, -2.0, 0.5);
  data.Scale = 0.8;
  // Level 14 is above 7, below which the box cache is not built on demand, so compact kernels
  // attached after Fill get their boxes.
  data.Level = 14;
  FillFunction(f, data);
  f.SetMaxDerivativeOrder(derivatives ? 1 : 0);
}

// Build receives a new, empty function and returns nothing, which allows ASSERT inside the
// lambdas; a failed one ends only the lambda, not the test that called it.
struct Kind {
  const char* Name;
  std::function<void(ZelMathMarshFunctionImp&, ZelTestRng&)> Build;
};

// One default-built plane serves all the symmetric functions, which draw their sources with
// `upperHalf` set.
const ZelMathPlane kHorizontal;

// The builders fill the function first and attach kernels afterwards. Between them they cover the
// optional parts of a record: no kernel, a radial kernel, an element, both, the symmetry flag and
// the box cache.
const Kind kKinds[] = {
    {"built-in order 1",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) { Fill(f, r, 10, 1, false); }},
    {"built-in order 2, derivative sources",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) { Fill(f, r, 12, 2, true); }},
    {"built-in order 3, multiquadric",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 9, 3, true);
       f.SetMultiQuadC(0.3);
     }},
    {"symmetric",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 8, 2, true, true);
       ASSERT_EQ(0, f.SetSymPlane(&kHorizontal));
     }},
    {"polynomial only",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 6, 3, false);
       f.SetPolynomialPartOnly(true);
     }},
    {"no sources", [](ZelMathMarshFunctionImp& f, ZelTestRng& r) { Fill(f, r, 0, 2, false); }},
    {"Wu kernel, box cache",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 40, 0, true);
       f.SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
       // Makes sure the cache exists, since otherwise the record would not carry the box cache bit
       // and this kind would test less than its name says.
       ASSERT_NE(nullptr, f.GetBoxes());
     }},
    {"Wendland kernel widened",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 30, 0, false);
       f.SetExternSolEm(CreateZelMathMarshWedlandFunction(3, 0.4, 1));
       // The widening comes after the kernel, so that it acts on the kernel as well as on the
       // function.
       ASSERT_EQ(0, f.SetMultiQuadC(0.2));
     }},
    {"symmetric Wu kernel",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 30, 0, true, true);
       ASSERT_EQ(0, f.SetSymPlane(&kHorizontal));
       f.SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.6, 1));
     }},
    {"asymptotic kernel",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 10, 1, false);
       f.SetExternSolEm(CreateZelMathMarshAsymptoticFunction(2.0));
     }},
    {"element",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 10, 1, true);
       f.SetExternSolEm(NewElement(r));
     }},
    {"kernel and element",
     [](ZelMathMarshFunctionImp& f, ZelTestRng& r) {
       Fill(f, r, 10, 1, false);
       f.SetExternSolEm(NewElement(r));
       // SetExternSolEm sorts by type: the element stays in its own slot when the Wu kernel takes
       // the radial one, so this function holds both.
       f.SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.7, 2));
     }},
};

// ---- Comparisons ------------------------------------------------------------------------------

void ExpectSameKernel(const ZelMathMarshExternFunction* a, const ZelMathMarshExternFunction* b) {
  // Two null kernels count as equal. A failed ASSERT ends only this helper; the caller goes on.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  for (const char* name : {"ZelMathMarshExternWuFunction", "ZelMathMarshExternAsymptoticFunction",
                           "ZelMathMarshExternSolElemPWP"})
    EXPECT_EQ(a->IsAKindOf(name), b->IsAKindOf(name)) << name;
  // Exact equality is right here, as the numbers travel as whole doubles and are not rounded on
  // the way.
  EXPECT_EQ(a->GetR2Max(), b->GetR2Max());
  EXPECT_EQ(a->GetOrder(), b->GetOrder());
}

// Compares what the getters show, without evaluating anything, so it can point at the field that
// was lost where ExpectSameValues only shows a wrong result.
void ExpectSameFields(const ZelMathMarshFunctionImp& a, const ZelMathMarshFunctionImp& b) {
  EXPECT_EQ(a.IsValid(), b.IsValid());
  EXPECT_EQ(a.GetOrder(), b.GetOrder());
  EXPECT_EQ(a.GetKernelExponent(), b.GetKernelExponent());
  EXPECT_EQ(a.GetNumberOfSources(), b.GetNumberOfSources());
  EXPECT_EQ(a.GetNumberOfCoefficients(), b.GetNumberOfCoefficients());
  EXPECT_EQ(a.GetMaxDerivativeOrder(), b.GetMaxDerivativeOrder());
  EXPECT_EQ(a.GetCodeLevel(), b.GetCodeLevel());
  EXPECT_EQ(a.IsPolynomialPartOnly(), b.IsPolynomialPartOnly());
  EXPECT_EQ(a.HasSymPlane(), b.HasSymPlane());
  EXPECT_EQ(a.GetR2Max(), b.GetR2Max());
  EXPECT_EQ(a.GetMultiQuadC2(), b.GetMultiQuadC2());
  ZelMathVector ca, cb;
  a.GetCenter(ca);
  b.GetCenter(cb);
  EXPECT_EQ(ca, cb);
  // The record stores all eight powers, so each is compared and not just the scale they come from.
  for (int e = 0; e < 8; ++e) EXPECT_EQ(a.GetScalePowers()[e], b.GetScalePowers()[e]) << e;
  for (int i = 0; i < a.GetNumberOfCoefficients(); ++i)
    EXPECT_EQ(a.GetSolution()[i], b.GetSolution()[i]) << "coefficient " << i;
  for (int i = 0; i < a.GetNumberOfSources(); ++i) {
    EXPECT_EQ(a.GetSources()[i], b.GetSources()[i]) << "source " << i;
    EXPECT_EQ(a.GetDerx()[i], b.GetDerx()[i]);
    EXPECT_EQ(a.GetDery()[i], b.GetDery()[i]);
    EXPECT_EQ(a.GetDerz()[i], b.GetDerz()[i]);
  }
  ExpectSameKernel(a.GetExternRadial(), b.GetExternRadial());
  ExpectSameKernel(a.GetSolElem(), b.GetSolElem());
}

// Values and every derivative up to order 3 (and some of order 4) at random points around the
// sources, by calls of six derivatives as the solver makes them: the two functions hold the
// same numbers and run the same code, so the results are the same to the bit.
void ExpectSameValues(const ZelMathMarshFunctionImp& a, const ZelMathMarshFunctionImp& b,
                      ZelTestRng& rng) {
  // The value itself is put in front of the derivatives, and the fourth-order patterns are added
  // at the end.
  std::vector<std::array<int, 3>> patterns = DerivativePatterns(3);
  patterns.insert(patterns.begin(), {0, 0, 0});
  patterns.push_back({4, 0, 0});
  patterns.push_back({2, 2, 0});
  patterns.push_back({2, 1, 1});
  ZelMathVector centre;
  a.GetCenter(centre);
  for (int p = 0; p < 6; ++p) {
    // Dividing by the scale turns an offset in the function's scaled coordinates into a real one:
    // at scale 0.8 an offset of 1.3 becomes 1.625.
    const ZelMathVector x = centre + RandomVector(rng, -1.3, 1.3) / a.GetScale();
    for (std::size_t first = 0; first < patterns.size(); first += 6) {
      // The last call takes what is left: 23 patterns, for example, would go as 6, 6, 6 and 5.
      const int count = static_cast<int>(std::min<std::size_t>(6, patterns.size() - first));
      int dx[6], dy[6], dz[6];
      for (int k = 0; k < count; ++k) {
        dx[k] = patterns[first + k][0];
        dy[k] = patterns[first + k][1];
        dz[k] = patterns[first + k][2];
      }
      ZelMathVector va[6], vb[6];
      // The code of one function is compared with that of the other, not with 0, so both must
      // succeed or fail alike.
      const int ra = a.EvaluateDerivatives(x, count, dx, dy, dz, va);
      EXPECT_EQ(ra, b.EvaluateDerivatives(x, count, dx, dy, dz, vb));
      for (int k = 0; k < count; ++k)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(va[k][c], vb[k][c])
              << "at (" << x[0] << ", " << x[1] << ", " << x[2] << ") derivative (" << dx[k] << ", "
              << dy[k] << ", " << dz[k] << ") component " << c;
    }
  }
}

class ZelMathMarshFunctionRecordTest : public ZelTraceTest {};

// ---- Round trips ------------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionRecordTest, EveryKindReadsBackAndEvaluatesIdentically) {
  // One generator runs through all kinds and versions, so each pass works on other numbers; a new
  // kind put in the middle changes the data of those after it.
  ZelTestRng rng;
  for (const Kind& kind : kKinds) {
    // The two versions stand on either side of the change from level 0 to level 1, so each kind
    // goes through both layouts.
    for (int version : {1711, 1712}) {
      SCOPED_TRACE(std::string(kind.Name) + " version " + std::to_string(version));
      const auto original = ZelNewFunction();
      kind.Build(*original, rng);
      const Bytes data = Write(*original, version);
      // Through the stream constructor: the whole record is consumed.
      ZelMathMemoryStream in(ImageOf(data, version));
      const auto read = ZelNewFunction(in);
      EXPECT_FALSE(in.IsFailed());
      EXPECT_EQ(0, in.GetRemainingBytes());
      // Written again before any evaluation, the record is the same to the byte.
      EXPECT_EQ(data, Write(*read, version));
      // The fields come before the values, because evaluating may fill caches on demand and the
      // comparison should see the function as it was read.
      ExpectSameFields(*original, *read);
      ExpectSameValues(*original, *read, rng);
      // Through the factory.
      ZelMathMemoryStream again(ImageOf(data, version));
      ZelMathMarshFunction* made = CreateZelMathMarshFunction(again);
      ASSERT_NE(nullptr, ZelMathMarshFunctionImp::DownCast(made));
      EXPECT_EQ(1, made->AddRef());  // new functions have count 0
      ExpectSameValues(*original, *ZelMathMarshFunctionImp::DownCast(made), rng);
      // The only reference is the one added above, so this must return 0 and destroys the
      // function.
      EXPECT_EQ(0, made->Release());
    }
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, WuKernelKeepsItsWideningAndCodeLevel) {
  ZelTestRng rng;
  const auto original = ZelNewFunction();
  Fill(*original, rng, 20, 0, false);
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 0.4, 2);
  // The kernel's level differs from the 14 that Fill gives the function, so a reader that copied
  // the function's level to the kernel would be caught.
  wu->SetCodeLevel(0);
  original->SetExternSolEm(wu);
  // Widening after construction makes the base radius and the effective radius two separate facts;
  // the record has to bring back both.
  ASSERT_EQ(0, original->SetMultiQuadC(0.5));
  ZelMathMemoryStream in(ImageOf(Write(*original)));
  const auto read = ZelNewFunction(in);
  const ZelMathMarshExternWuFunction* a =
      ZelMathMarshExternWuFunction::DownCast(original->GetExternRadial());
  const ZelMathMarshExternWuFunction* b =
      ZelMathMarshExternWuFunction::DownCast(read->GetExternRadial());
  // Only the kernel that was read needs the check: the other one was attached a few lines above.
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(a->GetBaseRadius(), b->GetBaseRadius());
  EXPECT_EQ(a->GetMultiQuadC(), b->GetMultiQuadC());
  EXPECT_EQ(a->GetRadius(), b->GetRadius());
  EXPECT_EQ(a->GetAmplitude(), b->GetAmplitude());
  EXPECT_EQ(0, b->GetCodeLevel());
  // The stored R2Max is the function's own, not taken again from the kernel.
  EXPECT_EQ(original->GetR2Max(), read->GetR2Max());
  ExpectSameValues(*original, *read, rng);
}

TEST_F(ZelMathMarshFunctionRecordTest, ReadRecordReplacesTheContentOfAFunction) {
  ZelTestRng rng;
  const auto a = ZelNewFunction();
  const auto b = ZelNewFunction();
  Fill(*a, rng, 5, 1, false);
  // The target is larger in every way than the record: more sources, a higher order, derivative
  // sources and a kernel. Anything ReadRecord fails to clear would therefore remain visible.
  Fill(*b, rng, 14, 3, true);
  b->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  ZelMathMemoryStream in(ImageOf(Write(*a)));
  ASSERT_EQ(0, b->ReadRecord(in));
  // The record holds no kernel, so the Wu kernel attached before must be gone and not merely be
  // overwritten when another arrives.
  EXPECT_EQ(nullptr, b->GetExternRadial());
  ExpectSameFields(*a, *b);
  ExpectSameValues(*a, *b, rng);
}

// ---- Layout and levels ------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionRecordTest, LayoutIsTheDocumentedOne) {
  ZelTestRng rng;
  const auto f = ZelNewFunction();
  Fill(*f, rng, 3, 2, true);
  f->SetExternSolEm(NewElement(rng));
  f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  ASSERT_EQ(0, f->SetSymPlane(&kHorizontal));
  f->SetPolynomialPartOnly(true);
  // The expected record is put together afresh for each version, because the level and the bytes
  // of both kernels depend on it.
  for (int version : {1711, 1712}) {
    RawRecord raw;
    raw.Level = version >= 1712 ? 1 : 0;
    raw.R2Max = f->GetR2Max();
    raw.Order = 2;
    raw.Exponent = 2;
    raw.NbSources = 3;
    // Three sources and the four polynomial terms of order 2.
    raw.NbCoefficients = 7;
    raw.MaxDer = 1;
    raw.CodeLevel = 14;
    // valid, polynomial-only, kernel, element, box cache (the Wu kernel built it at level 14)
    raw.Flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x20;
    // The box cache bit is claimed just above, so the test first proves that the cache is really
    // there.
    ASSERT_NE(nullptr, f->GetBoxes());
    f->GetCenter(raw.Centre);
    // The same scale as in Fill; repeated multiplication has to reach the library's powers to the
    // last bit, since whole bytes are compared below.
    raw.SetScale(0.8);
    raw.Coefficients.assign(f->GetSolution(), f->GetSolution() + 7);
    raw.Sources.assign(f->GetSources(), f->GetSources() + 3);
    raw.Ders[0].assign(f->GetDerx(), f->GetDerx() + 3);
    raw.Ders[1].assign(f->GetDery(), f->GetDery() + 3);
    raw.Ders[2].assign(f->GetDerz(), f->GetDerz() + 3);
    // The radial kernel is written before the element, although this function was given them in
    // the opposite order.
    raw.Kernels = KernelBytes(*f->GetExternRadial(), version);
    const Bytes element = KernelBytes(*f->GetSolElem(), version);
    raw.Kernels.insert(raw.Kernels.end(), element.begin(), element.end());
    raw.Symmetric = true;
    EXPECT_EQ(raw.Data(), Write(*f, version)) << "version " << version;
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, LevelFollowsTheStreamVersion) {
  // The rule is not a single threshold: 999 gives level 1 while its neighbours 998 and 1000 give
  // 0, and from 1712 on the level is 1 again.
  struct Case {
    int Version;
    int Level;
  } const cases[] = {{0, 0}, {998, 0}, {999, 1}, {1000, 0}, {1711, 0}, {1712, 1}, {1800, 1}};
  ZelTestRng rng;
  const auto f = ZelNewFunction();
  Fill(*f, rng, 4, 2, false);
  // The level 0 size is the yardstick; a level 1 record of the same function may differ from it by
  // just the 8 bytes of one double.
  const std::size_t level0Size = Write(*f, 1711).size();
  for (const Case& c : cases) {
    EXPECT_EQ(c.Level, ZelMathMarshFunctionImp::GetMaxLevelOfStream(c.Version)) << c.Version;
    ZelMathMemoryStream s(c.Version, false);
    ASSERT_EQ(0, f->Stream(s));
    // Goes back to the start of the data, where the tag stands, not to the start of the image with
    // its header.
    ASSERT_TRUE(s.Reset());
    // ReadString hands over a new char array, which the unique_ptr frees with delete[].
    std::unique_ptr<char[]> tag(s.ReadString(""));
    EXPECT_STREQ("ZelMathMarshFunctionImp", tag.get());
    EXPECT_EQ(c.Level, s.ReadShort("")) << c.Version;
    // A level-1 record ends with the fast tolerance, 0 outside fast mode.
    EXPECT_EQ(level0Size + 8 * c.Level, static_cast<std::size_t>(s.GetSize())) << c.Version;
    if (c.Level == 1) {
      // Positions count data bytes without the header, so the size less 8 is where the last double
      // begins.
      ASSERT_TRUE(s.Reset(s.GetSize() - 8));
      EXPECT_EQ(0.0, s.ReadDouble(""));
    }
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, HandWrittenRecordsOfBothLevelsRead) {
  for (short level : {0, 1}) {
    RawRecord raw;
    raw.Level = level;
    raw.Centre = ZelMathVector(1.0, 2.0, -1.0);
    raw.SetScale(0.5);
    // Both records come in a stream of version 1712. The level 0 one must still read to its end,
    // which shows that the reader goes by the level in the record and not by the stream's version.
    ZelMathMemoryStream in(ImageOf(raw.Data()));
    const auto f = ZelNewFunction(in);
    ASSERT_TRUE(f->IsValid()) << _Trace.Text();
    EXPECT_EQ(0, in.GetRemainingBytes());
    // Order 2: phi = -rho, polynomial 1, z, y, x.
    ZelFunctionData data;
    // The oracle gets the same numbers straight from the raw record, so nothing the library has
    // read enters the expected value.
    data.Order = 2;
    data.Sources = raw.Sources;
    data.Coefficients = raw.Coefficients;
    data.Centre = raw.Centre;
    data.Scale = 0.5;
    // The offset from the centre is (0.7, 0.2, 0.6): three different components, so exchanged axes
    // would change the result.
    const ZelMathVector x(1.7, 2.2, -0.4);
    ZelMathVector value;
    ASSERT_EQ(0, f->Evaluate(x, value));
    // The oracle sums in its own way, so a small tolerance is allowed here, unlike in the
    // comparisons of two library functions.
    ExpectVectorNear(ValueOracle(data, x, [](double rho) { return -rho; }), value, 1e-14);
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, PositiveFastToleranceOfLevel1SwitchesFastModeOn) {
  // Zero at level 1 means that fast mode is off. At level 0 no tolerance is written at all, and
  // the function must come out in the same state.
  struct Case {
    short Level;
    double Tolerance;
    double Kept;
  } const cases[] = {{1, 0.25, 0.25}, {1, 0.0, 0.0}, {0, 0.0, 0.0}};
  for (const Case& c : cases) {
    RawRecord raw;
    raw.Level = c.Level;
    raw.FastTol = c.Tolerance;
    ZelMathMemoryStream in(ImageOf(raw.Data()));
    const auto f = ZelNewFunction(in);
    EXPECT_TRUE(f->IsValid());
    EXPECT_EQ(c.Kept, f->GetFastTol());
    // A value that no record can hold, so it cannot be mistaken for a tolerance that was reported.
    double tolerance = -1.0;
    EXPECT_EQ(c.Kept > 0.0, f->GetFastEvalMode(tolerance));
    if (c.Kept > 0.0) {
      EXPECT_EQ(c.Kept, tolerance);
    }
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, BoxCacheBitRestoresTheBoxCache) {
  ZelTestRng rng;
  // The code levels choose between the two box layouts, and the last case adds the doubled
  // evaluation of a symmetric function to the old one.
  struct Case {
    const char* Name;
    short CodeLevel;
    bool Symmetric;
    double Radius;
  } const cases[] = {
      {"old layout", 0, false, 0.5}, {"new layout", 9, false, 0.25}, {"symmetric", 0, true, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto f = ZelNewFunction();
    Fill(*f, rng, 60, 0, false, c.Symmetric);
    // This has to follow Fill, which sets level 14, and to precede the kernel, whose arrival can
    // already build boxes according to the level.
    f->SetCodeLevel(c.CodeLevel);
    if (c.Symmetric) {
      ASSERT_EQ(0, f->SetSymPlane(&kHorizontal));
    }
    f->SetExternSolEm(CreateZelMathMarshWuFunction(3, 1.0, 2));
    // The kernel starts with radius 1.0 and is brought to the radius of the case; after this call
    // the boxes exist even below code level 7, as the next line checks.
    ASSERT_EQ(0, f->SetCompactRadius(c.Radius, true));
    ASSERT_NE(nullptr, f->GetBoxes());
    ZelMathMemoryStream in(ImageOf(Write(*f)));
    const auto read = ZelNewFunction(in);
    // Below code level 7 nothing builds the boxes lazily: they come from the record's bit.
    const ZelListPtrZelMarsh3DBox* a = f->GetBoxes();
    const ZelListPtrZelMarsh3DBox* b = read->GetBoxes();
    ASSERT_NE(nullptr, b);
    // The subdivision and the layout are compared first, because the box contents can only agree
    // if both do.
    EXPECT_EQ(f->GetNbSubdiv(), read->GetNbSubdiv());
    EXPECT_EQ(f->IsNewBoxEvaluation(), read->IsNewBoxEvaluation());
    ASSERT_EQ(a->Size(), b->Size());
    // These lists count from 1 up to and including Size(), while the plain array of box ids
    // further down counts from 0.
    for (int p = 1; p <= a->Size(); ++p) {
      EXPECT_EQ((*a)[p]->GetId(), (*b)[p]->GetId());
      ASSERT_EQ((*a)[p]->GetPoints().Size(), (*b)[p]->GetPoints().Size());
      for (int q = 1; q <= (*a)[p]->GetPoints().Size(); ++q)
        EXPECT_EQ((*a)[p]->GetPoints()[q], (*b)[p]->GetPoints()[q]);
    }
    // The id array is compared only for the new layout; the old one is checked through the lists
    // alone.
    if (f->IsNewBoxEvaluation()) {
      for (int p = 0; p < a->Size(); ++p) EXPECT_EQ(f->GetBoxIds()[p], read->GetBoxIds()[p]);
    }
    ExpectSameValues(*f, *read, rng);
  }
  // Without the bit, a function below code level 7 has no cache after reading.
  const auto plain = ZelNewFunction();
  Fill(*plain, rng, 20, 0, false);
  // Lowered before the kernel is attached: at level 14 the Wu kernel would build the cache and the
  // record would carry the bit.
  plain->SetCodeLevel(0);
  plain->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  // Shows that the bit is absent for a reason, namely that there is no cache at the time of
  // writing.
  ASSERT_EQ(nullptr, plain->GetBoxes());
  ZelMathMemoryStream in(ImageOf(Write(*plain)));
  const auto read = ZelNewFunction(in);
  EXPECT_TRUE(read->IsValid());
  EXPECT_EQ(nullptr, read->GetBoxes());
}

TEST_F(ZelMathMarshFunctionRecordTest, FunctionPreparedForASolveKeepsItsCountsReadably) {
  // The counts are set, the arrays not yet: zero values stand in their place, so that the
  // record stays readable and the fields after the arrays are found.
  const auto f = ZelNewFunction();
  f->SetOrder(2);
  f->SetKernelExponent(2);
  f->SetNumberOfSources(3);
  // FillFunction is left out on purpose, so no coefficient, source or order array has been given
  // to the function.
  f->SetCodeLevel(14);
  f->SetExternSolEm(CreateZelMathMarshAsymptoticFunction(2.0));
  ASSERT_EQ(0, f->SetSymPlane(&kHorizontal));
  const Bytes data = Write(*f);
  ZelMathMemoryStream in(ImageOf(data));
  const auto read = ZelNewFunction(in);
  EXPECT_EQ(0, in.GetRemainingBytes());
  EXPECT_FALSE(read->IsValid());
  EXPECT_EQ(3, read->GetNumberOfSources());
  // The number of coefficients is not derived from the announced sources: 3 sources are kept while
  // the coefficients stay at 0 and their array null.
  EXPECT_EQ(0, read->GetNumberOfCoefficients());
  EXPECT_EQ(nullptr, read->GetSolution());
  ASSERT_NE(nullptr, read->GetSources());
  // The last of the three sources is checked, which proves that the whole array was read and not
  // just its beginning.
  EXPECT_EQ(ZelMathVector(0.0, 0.0, 0.0), read->GetSources()[2]);
  EXPECT_TRUE(read->HasSymPlane());
  EXPECT_NE(nullptr, read->GetExternRadial());
  // The first function wrote zeros in place of missing arrays and the second writes zeros it
  // really holds; the bytes must not tell them apart.
  EXPECT_EQ(data, Write(*read));
  // Being not valid is a legitimate state of a record, so reading it must not leave an error
  // message.
  EXPECT_FALSE(_Trace.Contains("ERROR"));
}

// ---- Writing refused --------------------------------------------------------------------------

class PlainMetric : public ZelMathMarshMetric {
 protected:
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    // The smallest metric that does its job, the plain difference; the refusal below comes from a
    // metric being attached, whatever it computes.
    difference = source - p;
    return 0;
  }
};

TEST_F(ZelMathMarshFunctionRecordTest, UnstreamableFunctionWritesNothing) {
  struct Case {
    const char* Name;
    // Each case starts from a function that can be written and makes one change, so that change
    // alone explains the refusal.
    std::function<void(ZelMathMarshFunctionImp&)> Spoil;
  } const cases[] = {
      {"metric", [](ZelMathMarshFunctionImp& f) { ASSERT_EQ(0, f.SetMetric(new PlainMetric)); }},
      {"kernel that is not streamable",
       [](ZelMathMarshFunctionImp& f) { f.SetExternSolEm(new ZelGaussTestKernel()); }},
      // Streamable, but it has no arrays to write: the record must not be left without it.
      {"element without arrays",
       [](ZelMathMarshFunctionImp& f) { f.SetExternSolEm(new ZelMathMarshExternSolElemPWP()); }},
  };
  ZelTestRng rng;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto f = ZelNewFunction();
    Fill(*f, rng, 4, 1, false);
    c.Spoil(*f);
    ZelMathMemoryStream s(1712, false);
    // Four bytes of the caller's go first. The size must still be 4 after the refusal, so not even
    // the tag may have been written.
    s.WriteLong(7, "");
    // Drops messages of the preparation, so that the check below sees only what Stream reports.
    _Trace.Take();
    EXPECT_EQ(666, f->Stream(s));
    EXPECT_EQ(4, s.GetSize());
    EXPECT_TRUE(_Trace.Contains("( 666 )")) << _Trace.Text();
  }
}

TEST_F(ZelMathMarshFunctionRecordTest, IsStreamableClearsTheFlag) {
  const auto f = ZelNewFunction();
  // Starts as true, because only then does the false found afterwards prove that the call wrote to
  // it.
  bool flag = true;
  EXPECT_TRUE(f->IsStreamable(1712, flag));
  EXPECT_FALSE(flag);
  f->SetExternSolEm(new ZelGaussTestKernel());
  EXPECT_FALSE(f->IsStreamable(1712, flag));
}

TEST_F(ZelMathMarshFunctionRecordTest, FailedStreamIsReported) {
  ZelTestRng rng;
  const auto f = ZelNewFunction();
  Fill(*f, rng, 4, 1, false);
  ZelMathMemoryStream s(1712, false);
  s.ReadLong("");  // past the end: the stream has failed
  ASSERT_TRUE(s.IsFailed());
  // The code 1 keeps a broken stream apart from the 666 of a function that cannot be written.
  EXPECT_EQ(1, f->Stream(s));
  EXPECT_EQ(0, s.GetSize());
}

// ---- The factory ------------------------------------------------------------------------------

TEST_F(ZelMathMarshFunctionRecordTest, FactoryReadsFromTheMiddleOfAStream) {
  ZelTestRng rng;
  const auto a = ZelNewFunction();
  const auto b = ZelNewFunction();
  Fill(*a, rng, 6, 2, false);
  Fill(*b, rng, 7, 3, true);
  b->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  ZelMathMemoryStream s(1712, false);
  // The factory has to start at the current position of the stream, so unrelated data stands in
  // front of the records.
  s.WriteLong(42, "");
  s.WriteString("caller's data", "");
  ASSERT_EQ(0, a->Stream(s));
  // The second record follows directly, so it is found only if reading the first one stops exactly
  // at its end.
  ASSERT_EQ(0, b->Stream(s));
  ASSERT_TRUE(s.Reset());
  EXPECT_EQ(42, s.ReadLong(""));
  // The string is not needed, but it must be read to reach the first record, and its array belongs
  // to the caller.
  delete[] s.ReadString("");
  // The holders keep both functions alive through the comparisons and release them even when an
  // ASSERT leaves the test early.
  FunctionRef first(CreateZelMathMarshFunction(s));
  FunctionRef second(CreateZelMathMarshFunction(s));
  ASSERT_NE(nullptr, first.Imp());
  ASSERT_NE(nullptr, second.Imp());
  EXPECT_EQ(0, s.GetRemainingBytes());
  ExpectSameValues(*a, *first.Imp(), rng);
  ExpectSameValues(*b, *second.Imp(), rng);
  // At the end of the stream: no tag, no function, no message.
  _Trace.Take();
  EXPECT_EQ(nullptr, CreateZelMathMarshFunction(s));
  EXPECT_EQ("", _Trace.Text());
}

TEST_F(ZelMathMarshFunctionRecordTest, FactoryGivesNullForOtherRecords) {
  struct Case {
    const char* Name;
    Bytes Data;
  };
  // This is a tag that is present but null, which is different from a stream that has come to its
  // end.
  ZelMathMemoryStream nullTag(1712, false);
  nullTag.WriteString(nullptr, "");
  // The ZelKernelRef is a temporary that lives until its bytes have been produced, so the kernel
  // is still there while it is written.
  const Case cases[] = {
      {"kernel", KernelBytes(*ZelKernelRef(CreateZelMathMarshWuFunction(3, 0.5, 2)).Get())},
      {"null tag", DataOf(nullTag)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZelMathMemoryStream s(ImageOf(c.Data));
    _Trace.Take();
    EXPECT_EQ(nullptr, CreateZelMathMarshFunction(s));
    // For the factory a foreign record is an ordinary answer and not an error, so it says nothing;
    // the stream constructor does report a null tag.
    EXPECT_EQ("", _Trace.Text());
  }
}

// ---- Damaged and hostile records --------------------------------------------------------------

enum class Outcome { Refused, BadHeader, BadLevel, NullTag, ReadNotValid };

// Apply changes a valid default RawRecord, and Expected names the message and the final state that
// the change must lead to.
struct Damage {
  const char* Name;
  std::function<void(RawRecord&)> Apply;
  Outcome Expected;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each entry spoils one thing, so a refusal can be traced to it. The default record needs 2 + 4 =
// 6 coefficients, for instance: 7 is one too many, and 2 leaves out the whole polynomial.
const Damage kDamages[] = {
    {"null tag", [](RawRecord& r) { r.NullTag = true; }, Outcome::NullTag},
    {"other tag", [](RawRecord& r) { r.Tag = "ZelMathMarshExternWuFunction"; }, Outcome::BadHeader},
    {"longer tag", [](RawRecord& r) { r.Tag = "ZelMathMarshFunctionImpX"; }, Outcome::BadHeader},
    {"tag with a NUL byte",
     [](RawRecord& r) { r.Tag = std::string("ZelMathMarshFunctionImp\0X", 25); },
     Outcome::BadHeader},
    {"level 2", [](RawRecord& r) { r.Level = 2; }, Outcome::BadLevel},
    {"level -1", [](RawRecord& r) { r.Level = -1; }, Outcome::BadLevel},
    {"negative n", [](RawRecord& r) { r.NbSources = -1; }, Outcome::Refused},
    {"huge n", [](RawRecord& r) { r.NbSources = 1000000000; }, Outcome::Refused},
    {"largest n", [](RawRecord& r) { r.NbSources = std::numeric_limits<int>::max(); },
     Outcome::Refused},
    {"negative coefficients", [](RawRecord& r) { r.NbCoefficients = -6; }, Outcome::Refused},
    {"huge coefficients", [](RawRecord& r) { r.NbCoefficients = std::numeric_limits<int>::max(); },
     Outcome::Refused},
    {"one coefficient too many", [](RawRecord& r) { r.NbCoefficients = 7; }, Outcome::Refused},
    {"polynomial coefficients missing", [](RawRecord& r) { r.NbCoefficients = 2; },
     Outcome::Refused},
    {"negative order", [](RawRecord& r) { r.Order = -1; }, Outcome::Refused},
    {"huge order", [](RawRecord& r) { r.Order = 100000; }, Outcome::Refused},
    {"order beyond the coefficients", [](RawRecord& r) { r.Order = 1900; }, Outcome::Refused},
    {"order beyond the coefficients, none stored",
     [](RawRecord& r) {
       // A record may store no coefficients at all, as a function prepared for a solve does. With
       // the count at 0 there is nothing to disagree with, so the order itself has to be refused.
       r.Order = 101;
       r.NbCoefficients = 0;
       r.Coefficients.clear();
     },
     Outcome::Refused},
    {"huge exponent", [](RawRecord& r) { r.Exponent = 1 << 30; }, Outcome::Refused},
    {"NaN R2Max", [](RawRecord& r) { r.R2Max = kNaN; }, Outcome::Refused},
    {"negative R2Max", [](RawRecord& r) { r.R2Max = -1.0; }, Outcome::Refused},
    {"NaN c2", [](RawRecord& r) { r.C2 = kNaN; }, Outcome::Refused},
    {"negative c2", [](RawRecord& r) { r.C2 = -0.5; }, Outcome::Refused},
    {"infinite c2", [](RawRecord& r) { r.C2 = kInf; }, Outcome::Refused},
    {"NaN centre", [](RawRecord& r) { r.Centre = ZelMathVector(0.0, kNaN, 0.0); },
     Outcome::Refused},
    {"NaN scale power", [](RawRecord& r) { r.Powers[3] = kNaN; }, Outcome::Refused},
    {"infinite scale", [](RawRecord& r) { r.Powers[1] = kInf; }, Outcome::Refused},
    {"negative derivative order", [](RawRecord& r) { r.Ders[1][1] = -2; }, Outcome::Refused},
    {"order array of another count",
     [](RawRecord& r) {
       // Three z orders stand against the two sources that the record announces; the x and y
       // arrays keep the right length.
       r.Ders[2] = {0, 0, 0};
     },
     Outcome::Refused},
    {"NaN fast tolerance", [](RawRecord& r) { r.FastTol = kNaN; }, Outcome::Refused},
    {"negative fast tolerance", [](RawRecord& r) { r.FastTol = -1.0; }, Outcome::Refused},
    {"kernel announced, null tag follows",
     [](RawRecord& r) {
       // Bit 0x04 announces a radial kernel, and a null tag then stands where the kernel record
       // should begin.
       r.Flags |= 0x04;
       ZelMathMemoryStream s(1712, false);
       s.WriteString(nullptr, "");
       r.Kernels = DataOf(s);
     },
     Outcome::Refused},
    {"kernel announced, unknown tag follows",
     [](RawRecord& r) {
       // The tag is one the library knows, but it names a function and not a kernel, so it must
       // not be accepted in this place.
       r.Flags |= 0x04;
       ZelMathMemoryStream s(1712, false);
       s.WriteString("ZelMathMarshFunctionImp", "");
       r.Kernels = DataOf(s);
     },
     Outcome::Refused},
    {"kernel announced, none follows", [](RawRecord& r) { r.Flags |= 0x04; }, Outcome::Refused},
    {"element announced, none follows", [](RawRecord& r) { r.Flags |= 0x08; }, Outcome::Refused},
    {"element slot holds a Wu kernel",
     [](RawRecord& r) {
       // The Wu record can be read in full but is no element. The reader thus stays in step with
       // the stream, finishes the record and leaves the element slot empty.
       r.Flags |= 0x08;
       r.Kernels = KernelBytes(*ZelKernelRef(CreateZelMathMarshWuFunction(3, 0.5, 2)).Get());
     },
     Outcome::ReadNotValid},
};

TEST_F(ZelMathMarshFunctionRecordTest, DamagedRecordsLeaveAnEmptyFunction) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.Name);
    // A new record each time, so that the damages do not add up.
    RawRecord raw;
    d.Apply(raw);
    // One image serves twice below, for the stream constructor and for the factory, which must
    // agree on what they refuse.
    const Bytes image = ImageOf(raw.Data());
    _Trace.Take();
    ZelMathMemoryStream in(image);
    const auto f = ZelNewFunction(in);
    EXPECT_FALSE(f->IsValid());
    ZelMathMemoryStream again(image);
    FunctionRef made(CreateZelMathMarshFunction(again));
    // Holds the messages of both readers. For the null tag they can only come from the
    // constructor, as the factory passes over such a record in silence.
    const std::string trace = _Trace.Take();
    ZelMathVector value;
    // Holds for each damage, including the one that is read to its end: a function that is not
    // valid answers 1.
    EXPECT_EQ(1, f->Evaluate(ZelMathVector(0.1, 0.2, 0.3), value));
    switch (d.Expected) {
      case Outcome::ReadNotValid:
        // The rest of the record is read: the function is whole but not valid.
        EXPECT_EQ(0, in.GetRemainingBytes());
        EXPECT_EQ(2, f->GetNumberOfSources());
        EXPECT_EQ(nullptr, f->GetSolElem());
        ASSERT_NE(nullptr, made.Imp());
        EXPECT_FALSE(made.Imp()->IsValid());
        EXPECT_EQ(std::string::npos, trace.find("ERROR")) << trace;
        // Goes on to the next damage and so skips the checks after the switch, which ask for an
        // empty function and no result of the factory.
        continue;
      case Outcome::NullTag:
        EXPECT_NE(std::string::npos, trace.find(kReadFailure)) << trace;
        break;
      case Outcome::BadHeader:
        EXPECT_NE(std::string::npos,
                  trace.find("****ERROR: bad header rc = 1 in file :" + std::string(kSource)))
            << trace;
        break;
      case Outcome::BadLevel:
        EXPECT_NE(std::string::npos, trace.find("****ERROR: bad Level rc = 1")) << trace;
        break;
      case Outcome::Refused:
        EXPECT_NE(std::string::npos, trace.find(kReadFailure)) << trace;
        break;
    }
    // Empty as a new function.
    EXPECT_EQ(0, f->GetNumberOfSources());
    // These fields are read before most damages are noticed, so their being back at the defaults
    // shows that a failed read clears what it had already stored.
    EXPECT_EQ(0, f->GetNumberOfCoefficients());
    EXPECT_EQ(0, f->GetOrder());
    EXPECT_EQ(0, f->GetCodeLevel());
    EXPECT_EQ(nullptr, f->GetSolution());
    EXPECT_EQ(nullptr, f->GetSources());
    EXPECT_EQ(nullptr, f->GetExternRadial());
    EXPECT_EQ(ZelMathMarshFunctionImp::kNotCompactR2Max, f->GetR2Max());
    EXPECT_EQ(1.0, f->GetScale());
    // A refused record gives no function at all through the factory, whereas the constructor
    // leaves an empty one.
    EXPECT_EQ(nullptr, made.Get());
  }
}

// Every proper prefix of a valid record is a truncated record: refused, never a function.
TEST_F(ZelMathMarshFunctionRecordTest, TruncationAtEveryByteIsRefused) {
  ZelTestRng rng;
  const auto withKernels = ZelNewFunction();
  const auto plain = ZelNewFunction();
  // The functions are kept small because each byte of their records costs two complete reading
  // attempts. This one has derivative sources, symmetry, an element and a kernel, so cuts fall
  // inside all of these parts.
  Fill(*withKernels, rng, 3, 1, true, true);
  ASSERT_EQ(0, withKernels->SetSymPlane(&kHorizontal));
  withKernels->SetExternSolEm(NewElement(rng));
  withKernels->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.5, 2));
  Fill(*plain, rng, 2, 2, false);
  struct Case {
    const char* Name;
    const ZelMathMarshFunctionImp* F;
    // The two versions end differently: level 1 with the fast tolerance, level 0 with the symmetry
    // flag. The last cuts therefore test both endings.
    int Version;
  } const cases[] = {{"kernel and element, level 1", withKernels.Get(), 1712},
                     {"built-in, level 0", plain.Get(), 1711}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes data = Write(*c.F, c.Version);
    // Starts at 0, a stream with a header and no data, and stops one byte short of the whole
    // record.
    for (std::size_t length = 0; length < data.size(); ++length) {
      // The header is complete and keeps the version the record was written with; only the data is
      // cut.
      const Bytes image = ImageOf(Bytes(data.begin(), data.begin() + length), c.Version);
      _Trace.Take();
      ZelMathMemoryStream in(image);
      const auto f = ZelNewFunction(in);
      EXPECT_FALSE(f->IsValid()) << "length " << length;
      EXPECT_EQ(0, f->GetNumberOfSources()) << "length " << length;
      EXPECT_EQ(nullptr, f->GetExternRadial()) << "length " << length;
      // Checked before the factory runs, because at length 0 the factory finds no tag and says
      // nothing, while the constructor must report the failure.
      EXPECT_TRUE(_Trace.Contains("ERROR")) << "length " << length;
      ZelMathMemoryStream again(image);
      FunctionRef made(CreateZelMathMarshFunction(again));
      EXPECT_EQ(nullptr, made.Get()) << "length " << length;
    }
    // The counterpart to the loop: the same bytes uncut give a valid function, so the refusals
    // above are due to the cuts alone.
    ZelMathMemoryStream whole(ImageOf(data, c.Version));
    const auto f = ZelNewFunction(whole);
    EXPECT_TRUE(f->IsValid());
  }
}

}  // namespace

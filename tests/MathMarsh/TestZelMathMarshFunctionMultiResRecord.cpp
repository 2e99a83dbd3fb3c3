// The stream record of the multi-resolution function: its layout, round trips byte for byte
// (also with the parts forced to fast mode by the environment), the factory, refused and damaged
// records, and the seeds of the function-record fuzz target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestZelMathMarshFunctionMultiResSupport.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathStream.h"
#include "ZelRefPtr.h"
#include "ZelTestSupport.h"

namespace {

using Multi = ZelMathMarshFunctionMultiResImp;
using Bytes = std::vector<unsigned char>;

// The record bytes after the stream header.
Bytes DataOf(const ZelMathMemoryStream& s) {
  // Removes what ImageOf puts in front. Without the header, records can be compared, joined or
  // placed inside one another.
  const Bytes image = s.GetBytes();
  return Bytes(image.begin() + ZelMathStream::kHeaderSize, image.end());
}

// A stream image (header of `version`) holding `data`.
Bytes ImageOf(const Bytes& data, int version = 1712) {
  // The header is taken from an empty stream of that version, so the tests need not know its
  // contents.
  Bytes image = ZelMathMemoryStream(version, false).GetBytes();
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old value is copied before the change
  // because setenv may invalidate the pointer from getenv. The name is kept as a pointer and must
  // outlive the object.
  ScopedEnv(const char* name, const char* value) : _Name(name) {
    const char* old = std::getenv(name);
    if (old) _Old = std::make_unique<std::string>(old);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A null _Old means the variable did not exist, which is different from an empty value, so it
    // is removed again and not set to an empty string.
    if (_Old)
      setenv(_Name, _Old->c_str(), 1);
    else
      unsetenv(_Name);
  }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* _Name;
  std::unique_ptr<std::string> _Old;
};

// When set to a positive number, this variable puts parts that are read from a stream into fast
// mode. Tests that compare bytes or values exactly remove it first, so the surroundings of the run
// can't change the result.
const char* const kForce = "ZelImplicit_ForceFastEval";

class MultiResRecord : public ZelTraceTest {
 protected:
  // Three parts: order 2 (fast mode available), order 3 (not), order 1 with a Wu kernel.
  Multi* NewSum() {
    // Built apart from the others because its kernel is replaced before the sum takes it. The
    // three parts cover a fast mode that exists, one ruled out by the order and one ruled out by
    // the kernel.
    ZelMathMarshFunctionImp* c = NewRandomPart(_Rng, 8, 1, 1.5, ZelMathVector(0.2, 0.1, 0.0));
    c->SetExternSolEm(CreateZelMathMarshWuFunction(3, 0.8, 2));
    ZelMathMarshFunction* parts[3] = {NewRandomPart(_Rng, 30, 2, 1.0, ZelMathVector(0, 0, 0)),
                                      NewRandomPart(_Rng, 10, 3, 0.5, ZelMathVector(1, -1, 0.5)),
                                      c};
    return new Multi(parts, 3);
  }
  static Bytes Write(const ZelMathMarshFunction& f, int version = 1712) {
    ZelMathMemoryStream s(version, false);
    EXPECT_EQ(0, f.Stream(s));
    return DataOf(s);
  }
  // The function of `data`, through the factory; null when refused.
  static ZelMathMarshFunction* Read(const Bytes& data, int version = 1712) {
    // The version has to be the one used for writing, since the parts choose the form of their
    // record by it. A function that was read must have used up every byte. The caller owns the
    // result and has to release it.
    ZelMathMemoryStream s(ImageOf(data, version));
    ZelMathMarshFunction* f = CreateZelMathMarshFunction(s);
    if (f) {
      EXPECT_EQ(0, s.GetRemainingBytes());
    }
    return f;
  }
  // The comparison is exact, because a round trip keeps the stored numbers and the same numbers go
  // through the same sums. The four requests are the value, the first derivatives in x and y, and
  // the third derivative (2,0,1).
  static void ExpectSameValues(const ZelMathMarshFunction& a, const ZelMathMarshFunction& b) {
    static const int dx[4] = {0, 1, 0, 2}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
    for (int p = 0; p < 5; ++p) {
      const ZelMathVector x(0.2 * p - 0.3, 0.1 * p, -0.15 * p);
      ZelMathVector va[4], vb[4];
      ASSERT_EQ(0, a.EvaluateDerivatives(x, 4, dx, dy, dz, va));
      ASSERT_EQ(0, b.EvaluateDerivatives(x, 4, dx, dy, dz, vb));
      // The ASSERT checks above leave only this helper when they fail, not the test that called
      // it.
      for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(va[k][c], vb[k][c]) << p << " " << k;
    }
  }
  ZelTestRng _Rng;
};

TEST_F(MultiResRecord, LayoutIsTagLevelCountThenEachPartsRecord) {
  ScopedEnv unset(kForce, nullptr);
  const auto f = ZelRefPtr<Multi>::Adopt(NewSum());  // count 1 when built
  // The expected record is written field by field, so a change in the order or the width of a
  // field shows up even if reading and writing still agree with each other.
  ZelMathMemoryStream expected(1712, false);
  expected.WriteString("ZelMathMarshFunctionMultiResImp", "");
  expected.WriteShort(static_cast<short>(0), "");
  expected.WriteShort(static_cast<short>(3), "");
  // Parts are numbered from 1, not 0. Each one writes its complete record, tag included, directly
  // after the count.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, f->GetPart(i)->Stream(expected));
  EXPECT_EQ(DataOf(expected), Write(*f));
  // The level stays 0 whatever the version: each part chooses its own.
  const Bytes old = Write(*f, 1711);
  // The tag takes 4 bytes and then its 31 characters, so the two bytes of the level are at offsets
  // 35 and 36. Both are 0, whatever the byte order.
  EXPECT_EQ(0, old[4 + 31]);
  EXPECT_EQ(0, old[4 + 32]);

  // No parts: the tag, level 0 and 0 parts.
  Multi empty(nullptr, 0);
  ZelMathMemoryStream bare(1712, false);
  bare.WriteString("ZelMathMarshFunctionMultiResImp", "");
  bare.WriteShort(static_cast<short>(0), "");
  bare.WriteShort(static_cast<short>(0), "");
  EXPECT_EQ(DataOf(bare), Write(empty));
  // Starts as false, so the true below can only have been set by the call.
  bool flag = false;
  EXPECT_TRUE(empty.IsStreamable(1712, flag));
  EXPECT_TRUE(flag);
}

TEST_F(MultiResRecord, RoundTripsByteForByte) {
  ScopedEnv unset(kForce, nullptr);
  // Reading gets the same version as writing in each round, so the parts are tried with more than
  // one form of record.
  for (int version : {1711, 1712, 999}) {
    SCOPED_TRACE(version);
    const auto f = ZelRefPtr<Multi>::Adopt(NewSum());  // count 1 when built
    const Bytes bytes = Write(*f, version);
    ZelMathMarshFunction* read = Read(bytes, version);
    ASSERT_NE(nullptr, read) << _Trace.Text();
    // The cast below is valid only for this class, so the kind is checked first and a failure ends
    // the test.
    ASSERT_TRUE(read->IsAKindOf("ZelMathMarshFunctionMultiResImp"));
    auto* back = static_cast<Multi*>(read);
    EXPECT_EQ(1, back->GetRefCount());
    EXPECT_EQ(3, back->GetNumberOfParts());
    EXPECT_EQ(bytes, Write(*back, version));
    ExpectSameValues(*f, *back);
    double tolerance = 0.0;
    // With the variable removed, the first part must come back in direct mode, although it is the
    // one that could switch.
    EXPECT_FALSE(ZelMathMarshFunctionImp::DownCast(back->GetPart(1))->GetFastEvalMode(tolerance));
    // A sum that was read starts with a count of 1, so this one Release destroys it and its parts.
    EXPECT_EQ(0, read->Release());
  }
}

TEST_F(MultiResRecord, EnvironmentForcesFastModeOnThePartsThatOfferIt) {
  const auto f = ZelRefPtr<Multi>::Adopt(NewSum());  // count 1 when built
  const Bytes bytes = Write(*f, 1712);
  // The same function in the older form, whose part records have no place for a tolerance. It
  // serves as the reference for what a forced function writes at that version.
  const Bytes level0 = Write(*f, 1711);
  struct Case {
    const char* name;
    const char* Value;
    double Tolerance;  // 0: no part in fast mode
  };
  // The tolerance of a part is the value of the variable divided by 3.01: 3.01 gives 1, and 1e-2
  // gives about 0.00332. Zero, a negative number and text that is not a number leave every part in
  // direct mode.
  const Case cases[] = {
      {"3.01", "3.01", 1.0},         {"1e-2", "1e-2", 1e-2 / 3.01}, {"zero", "0", 0.0},
      {"not a number", "fast", 0.0}, {"negative", "-1", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays set for the whole iteration, so the third function below is read under the same
    // forcing as the first and ends up with the same tolerance.
    ScopedEnv force(kForce, c.Value);
    ZelMathMarshFunction* read = Read(bytes);
    ASSERT_NE(nullptr, read) << _Trace.Text();
    auto* back = static_cast<Multi*>(read);
    double tolerance = -1.0;
    auto* part1 = ZelMathMarshFunctionImp::DownCast(back->GetPart(1));
    EXPECT_EQ(c.Tolerance > 0.0, part1->GetFastEvalMode(tolerance));
    if (c.Tolerance > 0.0) {
      EXPECT_DOUBLE_EQ(c.Tolerance, tolerance);
    }
    // Order 3 and a Wu kernel offer no fast mode.
    EXPECT_FALSE(ZelMathMarshFunctionImp::DownCast(back->GetPart(2))->GetFastEvalMode(tolerance));
    EXPECT_FALSE(ZelMathMarshFunctionImp::DownCast(back->GetPart(3))->GetFastEvalMode(tolerance));
    // Level 0 records carry no fast tolerance: the same bytes as the original's.
    EXPECT_EQ(level0, Write(*back, 1711));
    // A level-1 record now carries the part's tolerance, and reads back to the same bytes.
    const Bytes again = Write(*back, 1712);
    // Only an unforced function must give back the original bytes. A forced one has a tolerance to
    // write, so its record is compared with its own round trip instead.
    if (c.Tolerance == 0.0) {
      EXPECT_EQ(bytes, again);
    }
    ZelMathMarshFunction* third = Read(again);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(again, Write(*third, 1712));
    third->Release();
    read->Release();
  }
}

TEST_F(MultiResRecord, FactoryReadsFromTheMiddleOfAStreamAndNests) {
  ScopedEnv unset(kForce, nullptr);
  // The outer sum holds a sum that itself holds a sum of three parts, followed by a plain part.
  // Reading has to come back to the right level to find that last part.
  ZelMathMarshFunction* inner[1] = {NewSum()};
  ZelMathMarshFunction* parts[2] = {new Multi(inner, 1),
                                    NewRandomPart(_Rng, 5, 2, 1.0, ZelMathVector(0, 0, 0))};
  Multi outer(parts, 2);
  const auto plain = ZelMakeRef<ZelMathMarshFunctionImp>();
  FillFunction(*plain, RandomData(_Rng, 4, 2, 1.0));
  ZelMathMemoryStream s(1712, false);
  // The number in front moves the first record away from the start of the stream, so a reader that
  // went back to the beginning would find 42 and not a tag.
  s.WriteLong(42, "");
  ASSERT_EQ(0, outer.Stream(s));
  ASSERT_EQ(0, plain->Stream(s));
  ASSERT_TRUE(s.Reset());
  EXPECT_EQ(42, s.ReadLong(""));
  // The two functions follow each other without a separator. The second call works only if the
  // first one stopped exactly at the end of its own record.
  ZelMathMarshFunction* first = CreateZelMathMarshFunction(s);
  ZelMathMarshFunction* second = CreateZelMathMarshFunction(s);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(first->IsAKindOf("ZelMathMarshFunctionMultiResImp"));
  EXPECT_NE(nullptr, ZelMathMarshFunctionImp::DownCast(second));
  EXPECT_EQ(0, s.GetRemainingBytes());
  ExpectSameValues(outer, *first);
  // The sum starts with a count of 1 and goes with one Release. The plain function below is given
  // a reference first, and its Release then takes that reference back.
  EXPECT_EQ(0, first->Release());
  second->AddRef();
  second->Release();
}

TEST_F(MultiResRecord, FunctionsThatCannotBeWrittenWriteNothing) {
  ZelMathMarshFunctionImp* gauss = NewRandomPart(_Rng, 4, 2, 1.0, ZelMathVector(0, 0, 0));
  gauss->SetExternSolEm(new ZelGaussTestKernel());  // a kernel without a record
  struct Case {
    const char* name;
    std::vector<ZelMathMarshFunction*> Parts;
  };
  // In the first case a good part stands before the null. A writer that checked each part only
  // when it came to it would already have written the tag and one record.
  Case cases[] = {
      {"a null part", {NewRandomPart(_Rng, 4, 2, 1.0, ZelMathVector(0, 0, 0)), nullptr}},
      {"a part that is not streamable", {gauss}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum takes over the parts and destroys them at the end of the iteration, so the pointers
    // left in the case must not be used again.
    Multi f(c.Parts.data(), static_cast<int>(c.Parts.size()));
    bool flag = true;
    EXPECT_FALSE(f.IsStreamable(1712, flag));
    ZelMathMemoryStream s(1712, false);
    _Trace.Take();
    EXPECT_EQ(666, f.Stream(s));
    // An empty stream shows that all parts were checked before the first field was written. A
    // partial record would spoil whatever is written after it.
    EXPECT_EQ(0, s.GetSize());
    EXPECT_TRUE(_Trace.Contains("Ptr null found in ZelMathMarshFunctionMultiResImp"));
  }
  // The flag: a radial-basis part clears it and stays streamable.
  ZelMathMarshFunction* parts[1] = {NewRandomPart(_Rng, 4, 2, 1.0, ZelMathVector(0, 0, 0))};
  Multi f(parts, 1);
  bool flag = true;
  EXPECT_TRUE(f.IsStreamable(1712, flag));
  EXPECT_FALSE(flag);
}

// ---- Refused and damaged records -------------------------------------------------------------

// A record of the sum, built field by field so that tests can change each.
struct RawSum {
  // The defaults form a valid head for two parts. Count is what the record announces and does not
  // follow the size of Parts, so a test can make the two disagree.
  std::string Tag = "ZelMathMarshFunctionMultiResImp";
  bool NullTag = false;
  short Level = 0;
  short Count = 2;
  std::vector<Bytes> Parts;
  Bytes Tail;

  Bytes Build() const {
    ZelMathMemoryStream s(1712, false);
    if (NullTag)
      s.WriteString(nullptr, "");
    else
      s.WriteString(Tag.c_str(), "");
    s.WriteShort(Level, "");
    s.WriteShort(Count, "");
    Bytes data = DataOf(s);
    // The part records are appended as raw bytes, with no check, so a damaged part goes into the
    // record as it is.
    for (const Bytes& p : Parts) data.insert(data.end(), p.begin(), p.end());
    data.insert(data.end(), Tail.begin(), Tail.end());
    return data;
  }
};

TEST_F(MultiResRecord, RefusedRecordsReportAndKeepWhatWasRead) {
  const auto a = ZelMakeRef<ZelMathMarshFunctionImp>();
  const auto b = ZelMakeRef<ZelMathMarshFunctionImp>();
  FillFunction(*a, RandomData(_Rng, 5, 2, 1.0));
  FillFunction(*b, RandomData(_Rng, 6, 1, 1.0));
  const Bytes partA = Write(*a), partB = Write(*b);
  // A complete and valid record of a kernel. As a third part it is refused for being the wrong
  // kind, not for being damaged.
  ZelMathMemoryStream kernel(1712, false);
  ZelKernelRef wu(CreateZelMathMarshWuFunction(3, 0.5, 2));
  wu->Stream(kernel);
  struct Case {
    const char* name;
    RawSum Record;
    const char* Report;
    int PartsKept;
  };
  RawSum base;
  base.Parts = {partA, partB};
  // Each case starts from a new copy of the valid record, so the changes do not add up from one
  // case to the next.
  auto with = [&base](auto change) {
    RawSum r = base;
    change(r);
    return r;
  };
  // Errors in the tag or level stop the reading before any part, so none is kept. After that, the
  // parts read before the failure stay: with 32767 announced and two present, both are kept. A
  // count of -3 reads none, and a damaged first part also leaves none, although the second is
  // intact.
  const Case cases[] = {
      {"null tag", with([](RawSum& r) { r.NullTag = true; }),
       "Ptr null found in ZelMathMarshFunctionMultiResImp", 0},
      {"other tag", with([](RawSum& r) { r.Tag = "ZelMathMarshFunctionMultiResImq"; }),
       "bad header", 0},
      {"longer tag", with([](RawSum& r) { r.Tag += "X"; }), "bad header", 0},
      {"level 1", with([](RawSum& r) { r.Level = 1; }), "bad Level", 0},
      {"level -1", with([](RawSum& r) { r.Level = -1; }), "bad Level", 0},
      {"more parts announced than held", with([](RawSum& r) { r.Count = 32767; }),
       " Bad  number of element", 2},
      {"negative count", with([](RawSum& r) { r.Count = -3; }), " Bad  number of element", 0},
      {"a third part of another kind", with([&kernel](RawSum& r) {
         r.Count = 3;
         r.Parts.push_back(DataOf(kernel));
       }),
       " Bad  number of element", 2},
      {"a first part that does not read",
       with([](RawSum& r) { r.Parts[0][4 + 23 + 1] = 9; }),  // its level
       " Bad  number of element", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = c.Record.Build();
    {
      ZelMathMemoryStream s(ImageOf(data));
      _Trace.Take();
      // Built directly and not through the factory, because the factory returns only null and the
      // parts kept would not be visible. The constructor itself succeeds and reports the failure
      // through IsReadFailed.
      Multi direct(s);
      EXPECT_TRUE(direct.IsReadFailed());
      EXPECT_EQ(c.PartsKept, direct.GetNumberOfParts());
      EXPECT_TRUE(_Trace.Contains(c.Report)) << _Trace.Text();
      EXPECT_TRUE(_Trace.Contains("ZelMathMarshFunctionMultiResImp")) << _Trace.Text();
    }
    EXPECT_EQ(nullptr, Read(data));
  }
  // The well-formed record itself reads.
  ZelMathMarshFunction* good = Read(base.Build());
  ASSERT_NE(nullptr, good);
  good->Release();
}

TEST_F(MultiResRecord, TruncationAtEveryByteIsRefused) {
  ScopedEnv unset(kForce, nullptr);
  const auto f = ZelRefPtr<Multi>::Adopt(NewSum());  // count 1 when built
  const Bytes bytes = Write(*f);
  // Four bytes and the 31 characters of the tag, 35 in all. From that length on the class can be
  // recognized, and the missing level is the first thing its reader can complain about.
  const std::size_t tagBytes = 4 + 31;
  // Runs from the empty record to one byte short of the full one. Each length cuts a different
  // field, including those inside the parts' own records.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
    _Trace.Take();
    EXPECT_EQ(nullptr, Read(cut));
    // A cut inside the tag is no record at all; after it the reader says why it refuses.
    if (size >= tagBytes) {
      EXPECT_TRUE(_Trace.Contains("ZelMathMarshFunctionMultiResImp")) << _Trace.Text();
    }
  }
}

TEST_F(MultiResRecord, NestingIsBounded) {
  // Both sides of the limit are tried: the deepest record that is still accepted and the first one
  // that is refused.
  for (int depth : {Multi::kMaxNesting, Multi::kMaxNesting + 1}) {
    SCOPED_TRACE(depth);
    // depth records one inside the other, the innermost empty.
    Bytes data;
    // A part follows directly after the count and nothing comes after the last part, so joining
    // the heads one after the other already nests them. A depth of 3 gives heads with the counts
    // 1, 1 and 0.
    for (int level = 0; level < depth; ++level) {
      RawSum r;
      r.Count = level + 1 < depth ? 1 : 0;
      const Bytes head = r.Build();
      data.insert(data.end(), head.begin(), head.end());
    }
    _Trace.Take();
    ZelMathMarshFunction* f = Read(data);
    EXPECT_EQ(depth <= Multi::kMaxNesting, f != nullptr) << _Trace.Text();
    if (f) f->Release();
  }
}

// ---- Seeds of the function-record fuzz target ------------------------------------------------

std::string CorpusDirectory() {
  // The path has to end in data/ because its last five characters are removed by length.
  std::string dir = ZelTestDataPath("");
  // tests/data/ -> tests/fuzz/corpus/fuzz_function_record
  dir.erase(dir.size() - std::string("data/").size());
  return dir + "fuzz/corpus/fuzz_function_record/";
}

// A part whose every value is a fixed formula of its index (the seeds must not depend on the
// order in which a compiler evaluates the arguments of a random vector).
ZelMathMarshFunctionImp* SeedPart(int n, int order, double scale, const ZelMathVector& centre) {
  // The order and the exponent are set to the same number, and the list of coefficients is as long
  // as the sources and the monomials of that order together. Changing a formula here changes the
  // bytes of the seeds, and the stored ones no longer match.
  ZelFunctionData data;
  data.Order = data.Exponent = order;
  for (int i = 0; i < n; ++i) data.Sources.emplace_back(0.1 * i, 0.2 - 0.05 * i, 0.03 * i * i);
  const int nc = n + ZelMathMarshFunctionImp::NumberOfMonomials(order);
  for (int j = 0; j < nc; ++j) data.Coefficients.emplace_back(0.5 - 0.1 * j, 0.25 * j, 1.0);
  data.Scale = scale;
  data.Centre = centre;
  auto* f = new ZelMathMarshFunctionImp();
  FillFunction(*f, data);
  return f;
}

TEST(MultiResRecordSeeds, MatchWhatTheWriterProduces) {
  ZelTraceCapture quiet;
  ScopedEnv unset(kForce, nullptr);
  ZelMathMarshFunction* parts[2] = {SeedPart(6, 2, 1.0, ZelMathVector(0, 0, 0)),
                                    SeedPart(4, 1, 2.0, ZelMathVector(1, 0, 0))};
  Multi two(parts, 2);
  ZelMathMarshFunction* innerParts[1] = {SeedPart(3, 2, 1.0, ZelMathVector(0, 0, 0))};
  ZelMathMarshFunction* outerParts[2] = {new Multi(innerParts, 1),
                                         SeedPart(3, 3, 1.0, ZelMathVector(0, 0, 0))};
  Multi nested(outerParts, 2);
  Multi empty(nullptr, 0);
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const auto& [name, f] : {std::pair<const char*, const Multi*>{"multires_two_parts", &two},
                                {"multires_nested", &nested},
                                {"multires_empty", &empty}}) {
    // The seeds keep the stream header, unlike the records compared elsewhere in these tests, so
    // each one is a complete stream image.
    ZelMathMemoryStream s(1712, false);
    ASSERT_EQ(0, f->Stream(s));
    seeds.emplace_back(name, s.GetBytes());
  }
  // Announces three parts and holds two.
  Bytes shortOne = seeds[0].second;
  // After the header come 4 + 31 bytes of tag and 2 of level, so this is the first byte of the
  // count. It held 2, and the part records behind it are left as they are.
  shortOne[ZelMathStream::kHeaderSize + 4 + 31 + 2] = 3;
  seeds.emplace_back("multires_missing_part", shortOne);
  // When the variable is present, whatever its value, the stored files are replaced and then
  // compared as usual. That run accepts any change in the layout, so set it only when the change
  // is intended.
  const bool rewrite = std::getenv("ZEL_WRITE_SEED_CORPUS") != nullptr;
  for (const auto& seed : seeds) {
    const std::string path = CorpusDirectory() + seed.first;
    if (rewrite) {
      // Binary mode keeps every byte as it is. The stream closes at the end of this block, so the
      // file is complete before the same path is opened for reading.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.second.data()),
                static_cast<std::streamsize>(seed.second.size()));
      ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed " << path;
    // This iterator reads the raw bytes and skips no white space, which a formatted read would
    // drop. The extra parentheses keep the line from being read as a function declaration.
    const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, seed.second) << "the record layout changed: " << seed.first;
  }
}

}  // namespace

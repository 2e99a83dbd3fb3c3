// The binary stream: round trips through memory and files, the exact byte layout, and every
// way a hostile or truncated image can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A path in the test temporary directory, unique to the running test and process; the file is
// removed when the object goes.
class TempPath {
 public:
  // Needs a running test: current_test_info() is null outside one, and the name is built from it.
  // Two objects in the same test need different tags, or they would share one path.
  explicit TempPath(const std::string& tag) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + tag;
    // Parameterised tests have slashes in their names, as in "Backends/ZelMathStreamRoundTrip".
    // Left in, they would turn the file name into directories that do not exist.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    _Path = ::testing::TempDir() + "zel_stream_" + name + "_" + std::to_string(getpid());
  }
  // The result is ignored, so a path that was never created does no harm. On POSIX, remove also
  // deletes a directory as long as it is empty, which the test that calls mkdir on its path relies
  // on.
  ~TempPath() { std::remove(_Path.c_str()); }
  const char* c_str() const { return _Path.c_str(); }

 private:
  std::string _Path;
};

// A file that cannot be opened gives an empty vector, so a missing file shows up as a mismatch in
// the caller's comparison.
Bytes ReadFileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates what was there, so one path can serve a whole table of cases. The ofstream
// closes on return, and the bytes are then ready for a reader.
void WriteFileBytes(const char* path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Owns a buffer from new[] the stream handed out.
template <typename T>
std::vector<T> Take(T* values, const int& count) {
  // `count` is a reference for a reason: calls such as Take(s.ReadShortArray(ns, ""), ns) evaluate
  // their arguments in an unspecified order. By value, the old -1 could be captured; by reference,
  // the count is looked at here, after the read has set it. The array is freed on return, once the
  // values are copied.
  std::unique_ptr<T[]> owner(values);
  return values == nullptr ? std::vector<T>() : std::vector<T>(values, values + count);
}

// Gives the text from ReadString an owner that releases it with delete[]; a null result is simply
// an empty owner.
std::unique_ptr<char[]> TakeString(char* text) {
  return std::unique_ptr<char[]>(text);
}

// One value of every kind the stream knows. `check` reads it back: when `intact` it must equal
// what `write` wrote, otherwise it must be the zero value of a failed read.
struct Item {
  // Shown as the trace when a check fails, since all items share the same loops.
  const char* name;
  std::function<void(ZelMathStream&)> write;
  // Has to consume exactly the bytes `write` produced. The items sit one after another in a single
  // stream, so a check that read too little or too much would make the following ones fail.
  std::function<void(ZelMathStream&, bool intact)> check;
};

const short kShorts[] = {1, -2, SHRT_MAX};
const int kLongs[] = {INT_MIN, 0, 77};
const double kDoubles[] = {0.25, -1e-300, 6.02e23};

// The order of this table is the order in the stream, and the truncation test pairs it by index
// with the end positions from WriteAll. Arrays appear twice with the same bytes: the "Fixed" items
// read into a caller's buffer, the others let the stream allocate.
const std::vector<Item>& AllItems() {
  static const std::vector<Item> items = {
      {"Boolean", [](ZelMathStream& s) { s.WriteBoolean(true, ""); },
       [](ZelMathStream& s, bool ok) { EXPECT_EQ(ok, s.ReadBoolean("")); }},
      {"UChar", [](ZelMathStream& s) { s.WriteUChar(0xA5, ""); },
       [](ZelMathStream& s, bool ok) { EXPECT_EQ(ok ? 0xA5 : 0, s.ReadUChar("")); }},
      {"Short", [](ZelMathStream& s) { s.WriteShort(static_cast<short>(-12345), ""); },
       [](ZelMathStream& s, bool ok) { EXPECT_EQ(ok ? -12345 : 0, s.ReadShort("")); }},
      {"Long", [](ZelMathStream& s) { s.WriteLong(INT_MIN, ""); },
       [](ZelMathStream& s, bool ok) { EXPECT_EQ(ok ? INT_MIN : 0, s.ReadLong("")); }},
      {"Double", [](ZelMathStream& s) { s.WriteDouble(-1.5e300, ""); },
       [](ZelMathStream& s, bool ok) { EXPECT_EQ(ok ? -1.5e300 : 0.0, s.ReadDouble("")); }},
      {"String", [](ZelMathStream& s) { s.WriteString("ZelMarshFunction", ""); },
       [](ZelMathStream& s, bool ok) {
         auto text = TakeString(s.ReadString(""));
         if (ok) {
           // ASSERT leaves this lambda and not the test, so the loop over the items goes on after
           // a failure here.
           ASSERT_NE(nullptr, text);
           EXPECT_STREQ("ZelMarshFunction", text.get());
         } else {
           EXPECT_EQ(nullptr, text);
         }
       }},
      {"NullString", [](ZelMathStream& s) { s.WriteString(nullptr, ""); },
       [](ZelMathStream& s, bool) { EXPECT_EQ(nullptr, TakeString(s.ReadString(""))); }},
      {"EmptyString", [](ZelMathStream& s) { s.WriteString("", ""); },
       [](ZelMathStream& s, bool ok) {
         auto text = TakeString(s.ReadString(""));
         if (ok) {
           // An empty string must come back as an allocated "" and not as null, otherwise it could
           // not be told from the NullString item.
           ASSERT_NE(nullptr, text);
           EXPECT_STREQ("", text.get());
         } else {
           EXPECT_EQ(nullptr, text);
         }
       }},
      {"Point", [](ZelMathStream& s) { s.WritePoint(ZelMathPoint(1.0, -2.0, 3.5), ""); },
       [](ZelMathStream& s, bool ok) {
         EXPECT_EQ(ok ? ZelMathPoint(1.0, -2.0, 3.5) : ZelMathPoint(), s.ReadPoint(""));
       }},
      {"Vector", [](ZelMathStream& s) { s.WriteVector(ZelMathVector(-0.5, 1e-9, 4e9), ""); },
       [](ZelMathStream& s, bool ok) {
         EXPECT_EQ(ok ? ZelMathVector(-0.5, 1e-9, 4e9) : ZelMathVector(), s.ReadVector(""));
       }},
      {"ShortArrayFixed", [](ZelMathStream& s) { s.WriteShort(kShorts, 3, ""); },
       [](ZelMathStream& s, bool ok) {
         // The nines are there to be overwritten: a failed read has to zero the buffer, not leave
         // it as it was.
         short v[3] = {9, 9, 9};
         EXPECT_EQ(ok, s.ReadShort(v, 3, ""));
         for (int i = 0; i < 3; ++i) EXPECT_EQ(ok ? kShorts[i] : 0, v[i]);
       }},
      {"LongArrayFixed", [](ZelMathStream& s) { s.WriteLong(kLongs, 3, ""); },
       [](ZelMathStream& s, bool ok) {
         int v[3] = {9, 9, 9};
         EXPECT_EQ(ok, s.ReadLong(v, 3, ""));
         for (int i = 0; i < 3; ++i) EXPECT_EQ(ok ? kLongs[i] : 0, v[i]);
       }},
      {"DoubleArrayFixed", [](ZelMathStream& s) { s.WriteDouble(kDoubles, 3, ""); },
       [](ZelMathStream& s, bool ok) {
         double v[3] = {9, 9, 9};
         EXPECT_EQ(ok, s.ReadDouble(v, 3, ""));
         for (int i = 0; i < 3; ++i) EXPECT_EQ(ok ? kDoubles[i] : 0.0, v[i]);
       }},
      {"ShortArray", [](ZelMathStream& s) { s.WriteShort(kShorts, 3, ""); },
       [](ZelMathStream& s, bool ok) {
         // Starts at a value no read can give, which proves that the count is set on failure too,
         // to 0.
         int n = -5;
         auto* raw = s.ReadShortArray(n, "");
         auto v = Take(raw, n);
         EXPECT_EQ(ok ? std::vector<short>(kShorts, kShorts + 3) : std::vector<short>(), v);
         EXPECT_EQ(ok ? 3 : 0, n);
       }},
      {"LongArray", [](ZelMathStream& s) { s.WriteLong(kLongs, 3, ""); },
       [](ZelMathStream& s, bool ok) {
         int n = -5;
         auto* raw = s.ReadLongArray(n, "");
         auto v = Take(raw, n);
         EXPECT_EQ(ok ? std::vector<int>(kLongs, kLongs + 3) : std::vector<int>(), v);
         EXPECT_EQ(ok ? 3 : 0, n);
       }},
      {"DoubleArray", [](ZelMathStream& s) { s.WriteDouble(kDoubles, 2, ""); },
       [](ZelMathStream& s, bool ok) {
         int n = -5;
         auto* raw = s.ReadDoubleArray(n, "");
         auto v = Take(raw, n);
         EXPECT_EQ(ok ? std::vector<double>(kDoubles, kDoubles + 2) : std::vector<double>(), v);
         EXPECT_EQ(ok ? 2 : 0, n);
       }},
      {"EmptyDoubleArray", [](ZelMathStream& s) { s.WriteDouble(nullptr, 0, ""); },
       [](ZelMathStream& s, bool) {
         // A valid count of zero gives null as well, so there is nothing to free. Intact and
         // failed reads look the same here; the callers tell them apart through IsFailed().
         int n = -5;
         EXPECT_EQ(nullptr, s.ReadDoubleArray(n, ""));
         EXPECT_EQ(0, n);
       }},
      {"BooleanFalse", [](ZelMathStream& s) { s.WriteBoolean(false, ""); },
       [](ZelMathStream& s, bool) { EXPECT_FALSE(s.ReadBoolean("")); }},
  };
  return items;
}

// Writes every item; `ends` receives the data position after each one.
void WriteAll(ZelMathStream& s, std::vector<long long>* ends = nullptr) {
  // With this table the recorded ends begin 1, 2, 4, 8, 16, 36: the string takes 4 bytes of length
  // and 16 of text. Every item adds at least one byte, so the ends strictly increase.
  for (const Item& item : AllItems()) {
    item.write(s);
    if (ends != nullptr) ends->push_back(s.GetCurrentPosition());
  }
}

// ---- round trips through each kind of stream -------------------------------------------------

enum class Backend { MemoryCopy, MemorySameObject, File };

// Becomes the last part of the test name, where gtest accepts only letters, digits and underscores
// and wants each name to be unique.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::MemoryCopy:
      return "MemoryCopy";
    case Backend::MemorySameObject:
      return "MemorySameObject";
    case Backend::File:
      return "File";
  }
  return "Unknown";
}

// gtest finds this by argument-dependent lookup and prints the parameter by name instead of as raw
// bytes. The 0 is just the index that TestParamInfo asks for.
void PrintTo(Backend b, std::ostream* os) { *os << BackendName({b, 0}); }

// Runs the same tests over three ways of getting written data back. Each RoundTrip call replaces
// _Reader, which destroys the stream returned before, so a test that calls it in a loop must take
// the new reference every time.
class ZelMathStreamRoundTrip : public ::testing::TestWithParam<Backend> {
 protected:
  // Writes through `write` into a stream carrying `version` and `flag`, and returns a stream
  // positioned at the start of the data to read it back.
  ZelMathStream& RoundTrip(const std::function<void(ZelMathStream&)>& write, int version = 1712,
                           bool flag = false) {
    switch (GetParam()) {
      case Backend::MemoryCopy: {
        // The reader receives nothing but the bytes, so version and flag can reach it only through
        // the header.
        ZelMathMemoryStream writer(version, flag);
        write(writer);
        EXPECT_FALSE(writer.IsFailed()) << writer.GetFailureMessage();
        _Reader = std::make_unique<ZelMathMemoryStream>(writer.GetBytes());
        break;
      }
      case Backend::MemorySameObject: {
        auto stream = std::make_unique<ZelMathMemoryStream>(version, flag);
        write(*stream);
        // Writing leaves the position at the end of the data. Without going back to 0 the first
        // read would find nothing left.
        EXPECT_TRUE(stream->Reset());
        _Reader = std::move(stream);
        break;
      }
      case Backend::File: {
        ZelMathFileStream writer(_Path.c_str(), ZelMathFileStream::Write, version, flag);
        EXPECT_TRUE(writer.IsOpen());
        write(writer);
        // Close must come before the reader is built: the writer is still in scope at that point,
        // so its destructor has not yet had a chance to write the file.
        EXPECT_TRUE(writer.Close());
        // No version or flag is passed, so what the tests see afterwards comes from the file's
        // header.
        _Reader = std::make_unique<ZelMathFileStream>(_Path.c_str(), ZelMathFileStream::Read);
        break;
      }
    }
    EXPECT_FALSE(_Reader->IsFailed()) << _Reader->GetFailureMessage();
    // Positions count from the first data byte, after the header, for all three kinds of stream.
    EXPECT_EQ(0, _Reader->GetCurrentPosition());
    return *_Reader;
  }

  // Declared before _Reader so that it is destroyed after it: the stream goes first, then the file
  // is removed.
  TempPath _Path{"image"};
  std::unique_ptr<ZelMathStream> _Reader;
};

TEST_P(ZelMathStreamRoundTrip, EveryKindOfValueComesBackInOrder) {
  ZelMathStream& s = RoundTrip([](ZelMathStream& w) { WriteAll(w); });
  for (const Item& item : AllItems()) {
    SCOPED_TRACE(item.name);
    item.check(s, true);
  }
  EXPECT_FALSE(s.IsFailed()) << s.GetFailureMessage();
  // Nothing may be left over. A value read with too few bytes at the very end would otherwise go
  // unnoticed.
  EXPECT_EQ(0, s.GetRemainingBytes());
}

TEST_P(ZelMathStreamRoundTrip, VersionAndFlagAreCarried) {
  // Zero, negative and extreme versions are ordinary values here: the header carries all 32 bits
  // and no version is refused.
  const struct {
    int version;
    bool flag;
  } cases[] = {{999, false}, {1686, true}, {1712, false},   {1712, true},
               {0, true},    {-3, false},  {INT_MAX, true}, {INT_MIN, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " flag " << c.flag);
    ZelMathStream& s = RoundTrip([](ZelMathStream& w) { w.WriteLong(5, ""); }, c.version, c.flag);
    EXPECT_EQ(c.version, s.GetVersion());
    EXPECT_EQ(c.flag, s.GetFlag());
    // Reading the 5 back shows that the data starts right after the header whatever the header
    // holds.
    EXPECT_EQ(5, s.ReadLong(""));
  }
}

TEST_P(ZelMathStreamRoundTrip, ExtremeScalarsKeepTheirBits) {
  // 0x1234 and, below, 0x12345678 have different bytes in every place, so a wrong byte order
  // cannot pass; values such as 0 or -1 would hide it.
  const short shorts[] = {SHRT_MIN, -1, 0, 1, 0x1234, SHRT_MAX};
  const int longs[] = {INT_MIN, -1, 0, 1, 0x12345678, INT_MAX};
  const double doubles[] = {0.0,
                            -0.0,
                            DBL_MIN,
                            std::numeric_limits<double>::denorm_min(),
                            DBL_MAX,
                            -DBL_MAX,
                            HUGE_VAL,
                            -HUGE_VAL,
                            std::acos(-1.0),
                            -1.0 / 3.0};
  ZelMathStream& s = RoundTrip([&](ZelMathStream& w) {
    for (short v : shorts) w.WriteShort(v, "");
    for (int v : longs) w.WriteLong(v, "");
    for (double v : doubles) w.WriteDouble(v, "");
    w.WriteDouble(std::numeric_limits<double>::quiet_NaN(), "");
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) w.WriteUChar(static_cast<unsigned char>(c), "");
  });
  for (short v : shorts) EXPECT_EQ(v, s.ReadShort(""));
  for (int v : longs) EXPECT_EQ(v, s.ReadLong(""));
  for (double v : doubles) {
    const double back = s.ReadDouble("");
    EXPECT_EQ(v, back);
    // 0.0 == -0.0 is true, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(v), std::signbit(back)) << v;
  }
  // NaN differs from everything, itself included, so it is kept out of the table and tested on its
  // own.
  EXPECT_TRUE(std::isnan(s.ReadDouble("")));
  for (int c = 0; c < 256; ++c) EXPECT_EQ(c, s.ReadUChar(""));
  EXPECT_FALSE(s.IsFailed());
}

// Writes the three arrays twice in one stream: the first pass is read into buffers of known size,
// the second by the readers that allocate. Count 0 covers empty arrays, for which data() may be
// null.
TEST_P(ZelMathStreamRoundTrip, ArraysOfEverySizeComeBackWithBothReaders) {
  ZelTestRng rng;
  for (int count : {0, 1, 2, 1000}) {
    SCOPED_TRACE(::testing::Message() << "count " << count);
    std::vector<short> shorts(count);
    std::vector<int> longs(count);
    std::vector<double> doubles(count);
    for (int i = 0; i < count; ++i) {
      shorts[i] = static_cast<short>(rng.Int(SHRT_MIN, SHRT_MAX));
      longs[i] = rng.Int(INT_MIN, INT_MAX);
      doubles[i] = rng.Normal(0.0, 1e6);
    }
    ZelMathStream& s = RoundTrip([&](ZelMathStream& w) {
      for (int pass = 0; pass < 2; ++pass) {
        w.WriteShort(shorts.data(), count, "");
        w.WriteLong(longs.data(), count, "");
        w.WriteDouble(doubles.data(), count, "");
      }
    });
    std::vector<short> s2(count + 1, 7);  // one spare slot must stay untouched
    std::vector<int> l2(count + 1, 7);
    std::vector<double> d2(count + 1, 7);
    EXPECT_TRUE(s.ReadShort(s2.data(), count, ""));
    EXPECT_TRUE(s.ReadLong(l2.data(), count, ""));
    EXPECT_TRUE(s.ReadDouble(d2.data(), count, ""));
    EXPECT_EQ(shorts, std::vector<short>(s2.begin(), s2.end() - 1));
    EXPECT_EQ(longs, std::vector<int>(l2.begin(), l2.end() - 1));
    EXPECT_EQ(doubles, std::vector<double>(d2.begin(), d2.end() - 1));
    EXPECT_EQ(7, s2.back());
    int ns = -1, nl = -1, nd = -1;
    // The count is passed twice in one call, which works because Take holds it by reference. For
    // count 0 the stream's null becomes an empty vector, equal to the one written.
    EXPECT_EQ(shorts, Take(s.ReadShortArray(ns, ""), ns));
    EXPECT_EQ(longs, Take(s.ReadLongArray(nl, ""), nl));
    EXPECT_EQ(doubles, Take(s.ReadDoubleArray(nd, ""), nd));
    EXPECT_EQ(count, ns);
    EXPECT_EQ(count, nl);
    EXPECT_EQ(count, nd);
    EXPECT_FALSE(s.IsFailed()) << s.GetFailureMessage();
    EXPECT_EQ(0, s.GetRemainingBytes());
  }
}

TEST_P(ZelMathStreamRoundTrip, LongStringsAndNonAsciiBytes) {
  // Longer than 65535, so a length kept in 16 bits would not bring it back whole.
  const std::string big(100000, 'x');
  // The first two bytes are negative where char is signed, and 0x01 is a control character; all
  // must pass through unchanged. The zero is written out because a list of characters gets no
  // terminator of its own.
  const char high[] = {'\xC3', '\xA9', '\x7F', '\x01', '\0'};
  ZelMathStream& s = RoundTrip([&](ZelMathStream& w) {
    w.WriteString(big.c_str(), "");
    w.WriteString(high, "");
  });
  auto a = TakeString(s.ReadString(""));
  auto b = TakeString(s.ReadString(""));
  // Both pointers are asserted before use, since comparing a std::string with a null char pointer
  // is undefined.
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(big, a.get());
  EXPECT_STREQ(high, b.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, ZelMathStreamRoundTrip,
                         ::testing::Values(Backend::MemoryCopy, Backend::MemorySameObject,
                                           Backend::File),
                         BackendName);

// ---- the byte layout -------------------------------------------------------------------------

TEST(ZelMathStreamEncoding, ImageHasTheDocumentedLittleEndianLayout) {
  // 1712 is 0x06B0, so the version appears as B0 06 00 00, lowest byte first, followed by one byte
  // for the flag.
  ZelMathMemoryStream s(1712, true);
  s.WriteBoolean(true, "");
  s.WriteUChar(0xFE, "");
  s.WriteShort(static_cast<short>(0x1234), "");
  s.WriteShort(static_cast<short>(-2), "");
  s.WriteLong(0x01020304, "");
  s.WriteDouble(1.0, "");
  s.WriteString("ab", "");
  // Null is stored as length -1, four 0xFF bytes with no text, which keeps it apart from an empty
  // string of length 0.
  s.WriteString(nullptr, "");
  const short pair[] = {1, -1};
  s.WriteShort(pair, 2, "");
  s.WritePoint(ZelMathPoint(0.0, -2.0, 0.5), "");
  // Values follow each other without padding or type marks. The data takes 1+1+2+2+4+8 bytes for
  // the scalars, 6 and 4 for the strings, 8 for the array and 24 for the point: 60 bytes, 69 with
  // the header.
  const Bytes expected = {
      'Z',  'M',  'S',  '1',  0xB0, 0x06, 0x00, 0x00, 0x01,        // header: 1712, flag
      0x01, 0xFE, 0x34, 0x12, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01,  // bool, uchar, shorts, long
      0,    0,    0,    0,    0,    0,    0xF0, 0x3F,              // 1.0
      0x02, 0,    0,    0,    'a',  'b',  0xFF, 0xFF, 0xFF, 0xFF,  // "ab", null
      0x02, 0,    0,    0,    0x01, 0x00, 0xFF, 0xFF,              // short array
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0xC0,               // point x, y
      0,    0,    0,    0,    0,    0,    0xE0, 0x3F};  // point z
  EXPECT_EQ(expected, s.GetBytes());
  // GetSize leaves out the 9 header bytes, whereas GetBytes includes them.
  EXPECT_EQ(static_cast<long long>(expected.size() - ZelMathStream::kHeaderSize), s.GetSize());
}

TEST(ZelMathStreamEncoding, AnyNonZeroBooleanByteReadsTrue) {
  // Nine header bytes with version 0 and flag 0, then five data bytes, one for each expected
  // value.
  const Bytes image = {'Z', 'M', 'S', '1', 0, 0, 0, 0, 0, 0x00, 0x01, 0x7F, 0x80, 0xFF};
  ZelMathMemoryStream s(image.data(), image.size());
  ASSERT_FALSE(s.IsFailed());
  const bool expected[] = {false, true, true, true, true};
  for (bool e : expected) EXPECT_EQ(e, s.ReadBoolean(""));
  EXPECT_FALSE(s.IsFailed());
}

TEST(ZelMathStreamEncoding, FileHoldsTheSameImageAsMemory) {
  TempPath path("image");
  // Same version and flag as the file below, otherwise the two images would already differ in the
  // header.
  ZelMathMemoryStream memory(999, true);
  WriteAll(memory);
  {
    ZelMathFileStream file(path.c_str(), ZelMathFileStream::Write, 999, true);
    WriteAll(file);
    // no Close: the destructor writes the file
  }
  // Has to stay outside the block above, because the file is complete only once the stream's
  // destructor has run.
  EXPECT_EQ(memory.GetBytes(), ReadFileBytes(path.c_str()));
}

// ---- bad images ------------------------------------------------------------------------------

TEST(ZelMathStreamHeader, MissingShortOrWrongHeaderGivesAFailedEmptyStream) {
  // The last two cases set a stricter rule than for booleans in the data: the header's flag byte
  // must be 0 or 1, and 2 makes the whole image invalid. The four bytes after the complete headers
  // would read as a Long if the header were wrongly accepted.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"magic only", {'Z', 'M', 'S', '1'}},
      {"one byte short", {'Z', 'M', 'S', '1', 1, 0, 0, 0}},
      {"other magic", {'Z', 'M', 'S', '2', 1, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"lower-case magic", {'z', 'm', 's', '1', 1, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"flag byte 2", {'Z', 'M', 'S', '1', 1, 0, 0, 0, 2, 1, 2, 3, 4}},
      {"flag byte 0xFF", {'Z', 'M', 'S', '1', 1, 0, 0, 0, 0xFF, 1, 2, 3, 4}},
  };
  TempPath path("bad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(path.c_str(), c.bytes);
    ZelMathMemoryStream memory(c.bytes);
    ZelMathFileStream file(path.c_str(), ZelMathFileStream::Read);
    // Opening and checking the header are separate: the file was opened and read, so IsOpen() is
    // true although the stream has failed.
    EXPECT_TRUE(file.IsOpen());
    for (ZelMathStream* s :
         {static_cast<ZelMathStream*>(&memory), static_cast<ZelMathStream*>(&file)}) {
      EXPECT_TRUE(s->IsFailed());
      EXPECT_STRNE("", s->GetFailureMessage());
      // Nothing from a refused header is kept, not even a version of 1 that was readable before
      // the bad byte.
      EXPECT_EQ(0, s->GetVersion());
      EXPECT_FALSE(s->GetFlag());
      EXPECT_EQ(0, s->GetSize());
      EXPECT_EQ(0, s->ReadLong(""));
    }
  }
}

TEST(ZelMathStreamHeader, NullBytesFailWhateverTheSize) {
  // 0 is shorter than a header, 9 exactly a header, 1000 more than one. The pointer has to be
  // tested before any byte is read, since the size says nothing about it.
  for (std::size_t size : {0u, 9u, 1000u}) {
    ZelMathMemoryStream s(nullptr, size);
    EXPECT_TRUE(s.IsFailed());
    EXPECT_EQ(0, s.GetSize());
  }
}

TEST(ZelMathStreamHeader, HeaderAloneIsAnEmptyValidStream) {
  // 0x8E, 0x03 is 0x038E, that is 3 * 256 + 142 = 910.
  const Bytes image = {'Z', 'M', 'S', '1', 0x8E, 0x03, 0, 0, 1};
  ZelMathMemoryStream s(image);
  EXPECT_FALSE(s.IsFailed());
  EXPECT_EQ(910, s.GetVersion());
  EXPECT_TRUE(s.GetFlag());
  EXPECT_EQ(0, s.GetSize());
  // Having no data is not an error in itself; the stream fails at the first attempt to read.
  EXPECT_FALSE(s.ReadBoolean(""));
  EXPECT_TRUE(s.IsFailed());
  EXPECT_STREQ("read past the end of the stream", s.GetFailureMessage());
}

// Cuts a valid image after every byte: what lies wholly before the cut reads back, the value
// across the cut fails without consuming anything, and everything after reads as zero.
TEST(ZelMathStreamTruncation, EveryCutOfAValidImageFailsCleanlyAtTheCut) {
  ZelMathMemoryStream writer(1712, false);
  std::vector<long long> ends;
  WriteAll(writer, &ends);
  const Bytes image = writer.GetBytes();
  const std::vector<Item>& items = AllItems();
  // Stops one byte short of the full image, since with all bytes present nothing would fail.
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "cut after " << cut << " bytes");
    ZelMathMemoryStream s(image.data(), cut);
    // Cuts 0 to 8 fall inside the header and give a negative size, for which the constructor
    // itself has to fail. Cut 9 gives 0: a valid stream whose first read fails.
    const long long data = static_cast<long long>(cut) - ZelMathStream::kHeaderSize;
    EXPECT_EQ(data < 0, s.IsFailed());
    long long lastGood = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].name);
      // Cut 30 leaves 21 data bytes. The items ending at 1, 2, 4, 8 and 16 are intact; the string
      // from 16 to 36 is not, although its 4-byte length can still be read.
      const bool intact = ends[i] <= data;
      items[i].check(s, intact);
      if (intact) lastGood = ends[i];
      // A failure lasts, and the ends only grow, so from the first item that is cut on, both sides
      // stay true.
      EXPECT_EQ(!intact, s.IsFailed());
    }
    // A failed value gives back what it had already read: in the example of cut 30 the position is
    // 16 again, not 20 after the length. With a broken header it is 0.
    EXPECT_EQ(lastGood, s.GetCurrentPosition());
  }
}

// An array count or string length read from the image is checked before anything is allocated.
// After the failure the position is back on the count: clearing the failure reads it again.
TEST(ZelMathStreamTruncation, BadCountsAndLengthsFailBeforeAllocating) {
  enum Reader { kShortArray, kLongArray, kDoubleArray, kFixedDouble, kString };
  // The "beyond the rest" cases are the smallest counts that do not fit in 16 bytes: 3 doubles
  // need 24, 5 longs 20, 9 shorts 18, a string of 17 one too many. INT_MAX elements of 8 bytes
  // overflow a 32-bit product, which must not make the count look small. String length -1 is
  // absent because it is valid and means null.
  const struct {
    const char* name;
    int stored;
    Reader reader;
  } cases[] = {
      {"double count one beyond the rest", 3, kDoubleArray},
      {"double count huge", INT_MAX, kDoubleArray},
      {"double count negative", -1, kDoubleArray},
      {"double count most negative", INT_MIN, kDoubleArray},
      {"long count beyond the rest", 5, kLongArray},
      {"long count huge", INT_MAX, kLongArray},
      {"long count negative", -7, kLongArray},
      {"short count beyond the rest", 9, kShortArray},
      {"short count huge", INT_MAX, kShortArray},
      {"short count negative", -2, kShortArray},
      {"fixed double count huge", INT_MAX, kFixedDouble},
      {"fixed double count negative", -1, kFixedDouble},
      {"string length -2", -2, kString},
      {"string length most negative", INT_MIN, kString},
      {"string length huge", INT_MAX, kString},
      {"string length one beyond the rest", 17, kString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZelMathMemoryStream writer(1712, false);
    writer.WriteLong(c.stored, "");
    writer.WriteDouble(1.0, "");  // 16 bytes follow the count
    writer.WriteDouble(2.0, "");
    ZelMathMemoryStream s(writer.GetBytes());
    // Must be replaced by 0, so a reader that fails without setting the count is caught below.
    int count = -99;
    bool gotNothing = false;
    switch (c.reader) {
      case kShortArray:
        gotNothing = s.ReadShortArray(count, "") == nullptr;
        break;
      case kLongArray:
        gotNothing = s.ReadLongArray(count, "") == nullptr;
        break;
      case kDoubleArray:
        gotNothing = s.ReadDoubleArray(count, "") == nullptr;
        break;
      case kFixedDouble: {
        double v[2] = {5, 5};
        // The stored count is neither 2 nor possible, and both slots must have gone from 5 to 0.
        gotNothing = !s.ReadDouble(v, 2, "") && v[0] == 0.0 && v[1] == 0.0;
        // This reader and the string reader return no count; setting it by hand lets the common
        // check after the switch hold for them.
        count = 0;
        break;
      }
      case kString:
        gotNothing = TakeString(s.ReadString("")) == nullptr;
        count = 0;
        break;
    }
    EXPECT_TRUE(gotNothing);
    EXPECT_EQ(0, count);
    EXPECT_TRUE(s.IsFailed());
    EXPECT_EQ(0, s.GetCurrentPosition());
    s.ClearFailure();
    // The stored number comes back as an ordinary Long, which proves that the position is on the
    // count and not behind it.
    EXPECT_EQ(c.stored, s.ReadLong(""));
  }
}

TEST(ZelMathStreamTruncation, StringFillingTheRestExactlyIsRead) {
  ZelMathMemoryStream writer(1, false);
  // Length 10 with exactly 10 bytes left is the largest length that must be accepted; one more is
  // refused.
  writer.WriteString("0123456789", "");
  Bytes image = writer.GetBytes();
  ZelMathMemoryStream s(image);
  auto text = TakeString(s.ReadString(""));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("0123456789", text.get());
  EXPECT_EQ(0, s.GetRemainingBytes());
}

TEST(ZelMathStreamTruncation, FixedCountReaderRefusesAnotherCount) {
  ZelMathMemoryStream writer(1712, false);
  const int values[] = {4, 5, 6};
  writer.WriteLong(values, 3, "");
  // The second array keeps enough bytes in the stream for a request of 4 values. The refusal can
  // then come only from the count and not from the end of the data.
  writer.WriteLong(values, 3, "");
  for (int asked : {2, 4, 0}) {
    SCOPED_TRACE(::testing::Message() << "asked " << asked);
    ZelMathMemoryStream s(writer.GetBytes());
    int out[4] = {8, 8, 8, 8};
    EXPECT_FALSE(s.ReadLong(out, asked, ""));
    // The slots asked for are zeroed and those past them keep their 8. Asking for 0 touches none
    // and still fails, because the stored count is 3.
    for (int i = 0; i < asked; ++i) EXPECT_EQ(0, out[i]);
    for (int i = asked; i < 4; ++i) EXPECT_EQ(8, out[i]);
    EXPECT_TRUE(s.IsFailed());
    EXPECT_STREQ("array count does not match", s.GetFailureMessage());
    EXPECT_EQ(0, s.GetCurrentPosition());
  }
}

TEST(ZelMathStreamTruncation, FixedCountReaderRefusesBadArguments) {
  ZelMathMemoryStream writer(1712, false);
  // An empty array, just its count of 0. The three blocks below each start from a fresh reader on
  // it, so that one failure does not carry over to the next.
  writer.WriteShort(static_cast<const short*>(nullptr), 0, "");
  {
    ZelMathMemoryStream s(writer.GetBytes());
    short v[1] = {3};
    EXPECT_FALSE(s.ReadShort(v, -1, ""));
    EXPECT_TRUE(s.IsFailed());
    // With a negative count there is no range to zero, so the buffer must be left alone.
    EXPECT_EQ(3, v[0]);
  }
  {
    ZelMathMemoryStream s(writer.GetBytes());
    EXPECT_FALSE(s.ReadShort(nullptr, 2, ""));
    EXPECT_TRUE(s.IsFailed());
  }
  {
    ZelMathMemoryStream s(writer.GetBytes());
    // A null buffer is fine when nothing is to be stored: the counts agree at 0 and the read
    // succeeds.
    EXPECT_TRUE(s.ReadShort(nullptr, 0, ""));
    EXPECT_FALSE(s.IsFailed());
  }
}

// ---- the failed state ------------------------------------------------------------------------

class ZelMathStreamFailedState : public ::testing::Test {
 protected:
  // Leaves the stream failed with its position back at 0 and all 164 data bytes unread: 4 for the
  // bad length and 20 doubles of 8. Later zeros are therefore due to the failed state and not to a
  // lack of data.
  void SetUp() override {
    ZelMathMemoryStream writer(1712, true);
    writer.WriteLong(-2, "");  // a string length that cannot be
    for (int i = 0; i < 20; ++i) writer.WriteDouble(1.0 + i, "");
    _Stream = std::make_unique<ZelMathMemoryStream>(writer.GetBytes());
    EXPECT_EQ(nullptr, TakeString(_Stream->ReadString("")));
    ASSERT_TRUE(_Stream->IsFailed());
  }
  std::unique_ptr<ZelMathMemoryStream> _Stream;
};

TEST_F(ZelMathStreamFailedState, LaterReadsYieldZerosThoughBytesRemain) {
  ZelMathStream& s = *_Stream;
  EXPECT_STREQ("bad string length", s.GetFailureMessage());
  EXPECT_LT(100, s.GetRemainingBytes());
  EXPECT_EQ(0, s.ReadLong(""));
  EXPECT_EQ(0, s.ReadShort(""));
  EXPECT_EQ(0.0, s.ReadDouble(""));
  EXPECT_EQ(0, s.ReadUChar(""));
  EXPECT_FALSE(s.ReadBoolean(""));
  EXPECT_EQ(ZelMathPoint(), s.ReadPoint(""));
  EXPECT_EQ(ZelMathVector(), s.ReadVector(""));
  int n = 5;
  EXPECT_EQ(nullptr, s.ReadDoubleArray(n, ""));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, TakeString(s.ReadString("")));
  // None of the reads above moved the position, so clearing the failure would resume at the bad
  // length.
  EXPECT_EQ(0, s.GetCurrentPosition());
  EXPECT_STREQ("bad string length", s.GetFailureMessage());  // the first cause is kept
}

TEST_F(ZelMathStreamFailedState, WritesAreIgnoredAndClearingResumes) {
  ZelMathStream& s = *_Stream;
  const long long size = s.GetSize();
  // Writing at position 0 would overwrite the -2, and the string would follow it. The size alone
  // would not reveal that; reading -2 and 1.0 back after clearing does.
  s.WriteDouble(3.0, "");
  s.WriteString("lost", "");
  EXPECT_EQ(size, s.GetSize());
  s.ClearFailure();
  EXPECT_FALSE(s.IsFailed());
  EXPECT_STREQ("", s.GetFailureMessage());
  EXPECT_EQ(-2, s.ReadLong(""));
  EXPECT_EQ(1.0, s.ReadDouble(""));
}

// The calls leave out the last argument, so it has a default. Arguments are checked before
// anything is written.
TEST(ZelMathStreamWriteErrors, BadArraysFailAndWriteNothing) {
  const struct {
    const char* name;
    std::function<void(ZelMathStream&)> write;
  } cases[] = {
      {"null shorts", [](ZelMathStream& s) { s.WriteShort(static_cast<short*>(nullptr), 2); }},
      {"null longs", [](ZelMathStream& s) { s.WriteLong(static_cast<int*>(nullptr), 1); }},
      {"null doubles", [](ZelMathStream& s) { s.WriteDouble(static_cast<double*>(nullptr), 3); }},
      {"negative count",
       [](ZelMathStream& s) {
         const double v[1] = {1.0};
         s.WriteDouble(v, -1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZelMathMemoryStream s(1712, false);
    c.write(s);
    EXPECT_TRUE(s.IsFailed());
    // The count must not be written either: a size of 4 would mean an array header without its
    // values.
    EXPECT_EQ(0, s.GetSize());
  }
}

// ---- positions -------------------------------------------------------------------------------

class ZelMathStreamPositions : public ::testing::Test {
 protected:
  // Three Longs 1, 2, 3: data positions 0, 4, 8, size 12.
  void SetUp() override {
    // Leaves the position at 12, the end, so the tests move it before they read or overwrite.
    for (int v : {1, 2, 3}) _Stream.WriteLong(v, "");
  }
  ZelMathMemoryStream _Stream{1712, false};
};

TEST_F(ZelMathStreamPositions, ResetAcceptsOnlyPositionsInsideTheData) {
  // 12 is accepted although no byte lies there: the end is a valid position, the one from which
  // writing extends the data. 13 is the first one refused.
  const struct {
    long long target;
    bool accepted;
  } cases[] = {{0, true},   {5, true},          {12, true},        {13, false},
               {-1, false}, {LLONG_MAX, false}, {LLONG_MIN, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Starts every case from a known place, so a refused move can be seen to leave the position at
    // 4.
    ASSERT_TRUE(_Stream.Reset(4));
    EXPECT_EQ(c.accepted, _Stream.Reset(c.target));
    EXPECT_EQ(c.accepted ? c.target : 4, _Stream.GetCurrentPosition());
    EXPECT_EQ(_Stream.GetSize() - _Stream.GetCurrentPosition(), _Stream.GetRemainingBytes());
  }
  // A refused move is reported by the return value alone and does not put the stream in the failed
  // state.
  EXPECT_FALSE(_Stream.IsFailed());
}

TEST_F(ZelMathStreamPositions, AdvanceMovesBothWaysInsideTheData) {
  // From position 4, moving by 8 reaches 12, the end, and by -4 reaches 0; 9 and -5 go one too
  // far. LLONG_MAX would overflow if it were added to the position before the range is checked.
  const struct {
    long long bytes;
    bool accepted;
  } cases[] = {{0, true},   {8, true},          {9, false},        {-4, true},
               {-5, false}, {LLONG_MAX, false}, {LLONG_MIN, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(_Stream.Reset(4));
    EXPECT_EQ(c.accepted, _Stream.Advance(c.bytes));
    // The sum is evaluated for accepted moves only, so the extreme values do not overflow in the
    // test itself.
    EXPECT_EQ(c.accepted ? 4 + c.bytes : 4, _Stream.GetCurrentPosition());
  }
}

TEST_F(ZelMathStreamPositions, OverwriteInPlaceAndExtendAtTheEnd) {
  ASSERT_TRUE(_Stream.Reset(4));
  _Stream.WriteLong(-7, "");
  // Overwriting moves the position by 4 and leaves the size alone.
  EXPECT_EQ(8, _Stream.GetCurrentPosition());
  EXPECT_EQ(12, _Stream.GetSize());
  ASSERT_TRUE(_Stream.Reset(10));
  // Stored as 0D 0C 0B 0A at positions 10 to 13. The third Long, 03 00 00 00 at 8 to 11, becomes
  // 03 00 0D 0C and reads as 0x0C0D0003; the two bytes past the old end read as the Short 0x0A0B.
  _Stream.WriteLong(0x0A0B0C0D, "");  // two bytes over the end, two beyond
  EXPECT_EQ(14, _Stream.GetSize());
  ASSERT_TRUE(_Stream.Reset());
  EXPECT_EQ(1, _Stream.ReadLong(""));
  EXPECT_EQ(-7, _Stream.ReadLong(""));
  EXPECT_EQ(0x0C0D0003, _Stream.ReadLong(""));
  EXPECT_EQ(0x0A0B, _Stream.ReadShort(""));
  EXPECT_FALSE(_Stream.IsFailed());
}

// A reader looks at a record's tag and goes back to the record's start, either directly or by
// going to the start and advancing by the noted position.
TEST(ZelMathStreamPeek, TagCanBeReadAgainAfterGoingBack) {
  ZelMathMemoryStream writer(1712, false);
  writer.WriteLong(42, "");
  writer.WriteString("ZelMathMarshFunctionImp", "");
  writer.WriteShort(static_cast<short>(1), "");
  ZelMathMemoryStream s(writer.GetBytes());
  EXPECT_EQ(42, s.ReadLong(""));
  // This is 4, just after the Long and on the length of the tag.
  const long long start = s.GetCurrentPosition();
  // The temporary owner lives until the comparison is done, and EXPECT_STREQ accepts null, so a
  // failed read is reported instead of crashing.
  EXPECT_STREQ("ZelMathMarshFunctionImp", TakeString(s.ReadString("")).get());
  ASSERT_TRUE(s.Reset(start));
  EXPECT_STREQ("ZelMathMarshFunctionImp", TakeString(s.ReadString("")).get());
  ASSERT_TRUE(s.Reset());
  // Equal to Reset(start) because the stream has just gone back to position 0; from anywhere else
  // the two would differ.
  ASSERT_TRUE(s.Advance(start));
  EXPECT_STREQ("ZelMathMarshFunctionImp", TakeString(s.ReadString("")).get());
  // The value after the tag shows that the last reading ended in the right place.
  EXPECT_EQ(1, s.ReadShort(""));
  EXPECT_FALSE(s.IsFailed());
}

// ---- file streams ----------------------------------------------------------------------------

TEST(ZelMathFileStream, UnusablePathsGiveAFailedClosedStream) {
  // Nothing is created inside this directory, so it is still empty when the object removes it.
  TempPath dir("dir");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // These strings are named variables because the table keeps their c_str() pointers; temporaries
  // would be gone before the loop runs.
  const std::string inMissingDir = std::string(dir.c_str()) + "/no/such/file";
  const std::string missing = std::string(dir.c_str()) + "/missing";
  const struct {
    const char* name;
    const char* path;
    ZelMathFileStream::Mode mode;
  } cases[] = {
      {"null path for reading", nullptr, ZelMathFileStream::Read},
      {"null path for writing", nullptr, ZelMathFileStream::Write},
      {"missing file", missing.c_str(), ZelMathFileStream::Read},
      {"missing directory", inMissingDir.c_str(), ZelMathFileStream::Write},
      {"a directory", dir.c_str(), ZelMathFileStream::Read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZelMathFileStream s(c.path, c.mode, 1712, true);
    EXPECT_TRUE(s.IsFailed());
    EXPECT_STRNE("", s.GetFailureMessage());
    // Holds for the directory too. On Linux fopen can open one for reading and only the read then
    // fails, so a successful open is not enough to call the stream open.
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(c.mode, s.GetMode());
    s.WriteLong(1, "");
    EXPECT_EQ(0, s.GetSize());
    EXPECT_EQ(0, s.ReadLong(""));
    // Closing a stream that never opened is reported as a failure, unlike closing a written one
    // twice.
    EXPECT_FALSE(s.Close());
  }
}

TEST(ZelMathFileStream, ReadModeRefusesWrites) {
  TempPath path("image");
  {
    ZelMathFileStream w(path.c_str(), ZelMathFileStream::Write, 1712, false);
    w.WriteLong(11, "");
  }
  // A version and flag different from those in the file show which ones win.
  ZelMathFileStream s(path.c_str(), ZelMathFileStream::Read, 5, true);
  EXPECT_EQ(1712, s.GetVersion());  // from the file, not from the arguments
  EXPECT_FALSE(s.GetFlag());
  s.WriteLong(12, "");
  EXPECT_TRUE(s.IsFailed());
  EXPECT_STREQ("stream not open for writing", s.GetFailureMessage());
  s.ClearFailure();
  // The refused write neither moved the position nor changed the data, so after clearing the first
  // Long is still next.
  EXPECT_EQ(11, s.ReadLong(""));
  EXPECT_EQ(std::vector<unsigned char>({'Z', 'M', 'S', '1', 0xB0, 0x06, 0, 0, 0, 11, 0, 0, 0}),
            ReadFileBytes(path.c_str()));
}

TEST(ZelMathFileStream, CloseWritesOnceAndLaterWritesFail) {
  // Declared before the streams, and so destroyed after them: a writer's destructor runs while the
  // path is still in use, and the file is removed last.
  TempPath path("image");
  ZelMathFileStream s(path.c_str(), ZelMathFileStream::Write, 999, false);
  EXPECT_TRUE(s.IsOpen());
  s.WriteDouble(2.5, "");
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.IsOpen());
  // A second Close repeats the success of the first and does not count as an error.
  EXPECT_TRUE(s.Close());
  s.WriteDouble(3.5, "");
  EXPECT_TRUE(s.IsFailed());
  // The file is read while the writer still exists, so its contents are due to Close and not to
  // the destructor.
  ZelMathFileStream r(path.c_str(), ZelMathFileStream::Read);
  // One double of 8 bytes: the 3.5 written after Close has not reached the file.
  EXPECT_EQ(8, r.GetSize());
  EXPECT_EQ(2.5, r.ReadDouble(""));
}

TEST(ZelMathFileStream, FailedWriterReportsItOnClose) {
  TempPath path("image");
  ZelMathFileStream s(path.c_str(), ZelMathFileStream::Write, 999, false);
  s.WriteLong(3, "");
  s.WriteLong(static_cast<const int*>(nullptr), 4, "");
  // Returns false because the stream has failed, yet it still writes the file, as the reads below
  // show.
  EXPECT_FALSE(s.Close());
  ZelMathFileStream r(path.c_str(), ZelMathFileStream::Read);
  EXPECT_EQ(3, r.ReadLong(""));  // what came before the failure is kept
  // The refused array left nothing behind, not even its count of 4.
  EXPECT_EQ(0, r.GetRemainingBytes());
}

}  // namespace

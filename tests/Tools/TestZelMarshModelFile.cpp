// MODEL files: a function written by the tool reads back the same; every damaged file gives a
// clear message naming it and nothing else (no crash, no function).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelMarshModelFile.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Writes functions to MODEL files, damages the bytes in many ways and checks that the reader
// returns either a working function or a message naming the file. RandomFunction builds a function
// without solving for it and hands the caller one reference to release. RawImage gives the bare
// record, and Enveloped wraps a record in a header and checksum computed independently of the
// library, so tests can damage a record and still give it a valid checksum. ExpectRefused is the
// common check for the refusals.
ZelMathMarshFunctionImp* RandomFunction(ZelTestRng& rng, int n, int order,
                                        ZelMathMarshExternFunction* kernel) {
  auto* f = new ZelMathMarshFunctionImp();
  f->AddRef();
  // One coefficient belongs to each source, and the monomials of the order add theirs after them.
  const int nbCoef = n + ZelMathMarshFunctionImp::NumberOfMonomials(order);
  f->SetOrder(order);
  f->SetKernelExponent(order);
  f->SetNumberOfSources(n);
  f->SetNumberOfCoefficients(nbCoef);
  // The counts are set before the two resets and the elements are filled after them, so the loops
  // index arrays of n sources and nbCoef coefficients.
  EXPECT_EQ(0, f->ResetPointAndDer());
  EXPECT_EQ(0, f->ResetSolution());
  for (int i = 0; i < n; ++i) {
    f->Points(i) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
    // Every second source carries a first derivative in x: 0, 1, 0, 1 and so on. The highest order
    // is thus 1, which is the value given to SetMaxDerivativeOrder below.
    f->Derx(i) = static_cast<short>(i % 2);
    f->Dery(i) = f->Derz(i) = 0;
  }
  for (int j = 0; j < nbCoef; ++j)
    f->Solution(j) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  f->SetCenter(ZelMathVector(1.0, 2.0, -0.5));
  f->SetScale(0.3);
  f->SetMaxDerivativeOrder(1);
  f->SetMute(true);
  if (kernel) f->SetExternSolEm(kernel);
  // No solver has run, so the function must be declared valid by hand; otherwise it would count as
  // having no solution.
  f->ForceFunctionOK(true);
  return f;
}

class ZelModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep tests that run at the same time apart.
    _Dir = fs::temp_directory_path() /
           ("zel-model-" + std::to_string(::getpid()) + "-" + info->name());
    // A killed process may have left a directory of the same name, and the test of the unwritable
    // function relies on starting with an empty one.
    fs::remove_all(_Dir);
    fs::create_directories(_Dir);
  }
  void TearDown() override { fs::remove_all(_Dir); }

  std::string Path(const std::string& name) const { return (_Dir / name).string(); }
  static std::vector<unsigned char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const std::string& path, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Loading must fail with a message that starts with the path and holds `part`.
  void ExpectRefused(const std::string& path, const std::string& part,
                     const std::vector<unsigned char>* bytes = nullptr) const {
    ZelMarshModelHeader header;
    std::string error;
    // When bytes are given nothing is opened and the path only serves as the name in the message.
    ZelMathMarshFunction* f = bytes ? ZelMarshModelFile::LoadBytes(*bytes, path, header, error)
                                    : ZelMarshModelFile::Load(path, header, error);
    EXPECT_EQ(nullptr, f);
    if (f) f->Release();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(0u, error.rfind(path + ": ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find(part)) << error;
  }

  // The stream image of `f` alone, as the library writes it (a file of the older layout).
  static std::vector<unsigned char> RawImage(const ZelMathMarshFunction& f) {
    ZelMathMemoryStream stream(ZelMarshModelFile::kStreamVersion, false);
    EXPECT_EQ(0, f.Stream(stream));
    return stream.GetBytes();
  }
  // `image` in the envelope of a MODEL file, its CRC computed here with zlib.
  static std::vector<unsigned char> Enveloped(const std::vector<unsigned char>& image,
                                              unsigned flags = 0) {
    // The envelope is 20 bytes long: the mark (4), the flags (4), the image size (8) and the CRC
    // (4), followed by the image. Numbers are stored with the lowest byte first, so a size of 300
    // becomes 2C 01 and six zero bytes.
    std::vector<unsigned char> out = {'Z', 'M', 'F', '1'};
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(flags >> (8 * b)));
    for (int b = 0; b < 8; ++b)
      out.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(image.size()) >>
                                               (8 * b)));
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // The checksum covers the 16 bytes of mark, flags and size as well as the image, but not
    // itself. The three calls continue one running value, so their order has to follow the order
    // of the bytes.
    crc = ::crc32(crc, out.data(), 16);
    crc = ::crc32(crc, image.data(), static_cast<uInt>(image.size()));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(crc >> (8 * b)));
    out.insert(out.end(), image.begin(), image.end());
    return out;
  }

  ZelTraceCapture _Trace;  // the library reports what it cannot read
  fs::path _Dir;
};

TEST_F(ZelModelFileTest, RoundTripEvaluatesAsTheOriginal) {
  ZelTestRng rng;
  const struct {
    const char* Name;
    ZelMathMarshExternFunction* Kernel;
    int Order;
  } cases[] = {{"builtin", nullptr, 3},
               {"wu", CreateZelMathMarshWuFunction(3, 0.8, 2), 1},
               {"wendland", CreateZelMathMarshWedlandFunction(3, 1.2, 1), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ZelMathMarshFunctionImp* f = RandomFunction(rng, 30, c.Order, c.Kernel);
    const std::string path = Path(c.Name);
    std::string error;
    long long written = 0;
    ASSERT_TRUE(ZelMarshModelFile::Save(*f, path, error, &written)) << error;
    EXPECT_EQ(static_cast<long long>(fs::file_size(path)), written);
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::Load(path, header, error);
    ASSERT_NE(nullptr, g) << error;
    EXPECT_EQ("ZelMathMarshFunctionImp", header.Tag);
    EXPECT_EQ(1, header.RecordLevel);
    EXPECT_EQ(ZelMarshModelFile::kStreamVersion, header.StreamVersion);
    EXPECT_EQ(written, header.FileSize);
    EXPECT_TRUE(header.HasChecksum);
    EXPECT_FALSE(header.ScalarField);
    for (int i = 0; i < 50; ++i) {
      // The points surround the centre (1, 2, -0.5) that RandomFunction sets.
      const ZelMathVector x(rng.Uniform(0, 2), rng.Uniform(1, 3), rng.Uniform(-1, 0));
      ZelMathVector a, b;
      // A mixed derivative is compared because it depends on the kernel as well as on the
      // coefficients, so a kernel restored with other parameters would show up.
      ASSERT_EQ(0, f->EvaluateDerivative(x, 1, 0, 1, a));
      ASSERT_EQ(0, g->EvaluateDerivative(x, 1, 0, 1, b));
      EXPECT_EQ(a, b) << "the record keeps every bit";
    }
    g->Release();
    f->Release();
  }
}

TEST_F(ZelModelFileTest, EveryTruncationIsRefusedCleanly) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 6, 2, CreateZelMathMarshWuFunction(3, 0.8, 2));
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("full"), error));
  f->Release();
  const std::vector<unsigned char> full = Bytes(Path("full"));
  // The loop runs over each length from the empty file to one byte short of the full one, and
  // stops before the length that would load.
  for (std::size_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> cut(full.begin(), full.begin() + size);
    // Fewer than 4 bytes cannot hold the mark, so the file is not recognised; from 4 bytes on it
    // is known as a MODEL file that ends too early.
    ExpectRefused("cut", size < 4 ? "not a MODEL file" : "truncated MODEL file", &cut);
  }
}

TEST_F(ZelModelFileTest, DamagedFilesAreRefusedWithTheirCause) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 4, 2, nullptr);
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("good"), error));
  const std::vector<unsigned char> good = Bytes(Path("good"));

  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  Put(Path("trailing"), trailing);
  ExpectRefused(Path("trailing"), "corrupt MODEL file (1 unexpected bytes after the record)");

  std::vector<unsigned char> magic = good;
  // With its first letter changed the file has neither the mark of the envelope nor the header of
  // a bare stream.
  magic[0] = 'X';
  Put(Path("magic"), magic);
  ExpectRefused(Path("magic"), "not a MODEL file (bad or missing stream header)");

  // A kernel record is a valid stream, but not a function.
  ZelMathMemoryStream kernel(ZelMarshModelFile::kStreamVersion, false);
  ZelMathMarshExternFunction* wu = CreateZelMathMarshWuFunction(3, 1.0, 2);
  // The reference taken here makes the Release below the one that disposes of the kernel, once its
  // record is in the stream.
  wu->AddRef();
  ASSERT_EQ(0, wu->Stream(kernel));
  wu->Release();
  Put(Path("kernel"), kernel.GetBytes());
  ExpectRefused(Path("kernel"),
                "no Marsh function in this file (record type 'ZelMathMarshExternWuFunction')");

  // A function record without a solution.
  f->ForceFunctionOK(false);
  ZelMathMemoryStream invalid(ZelMarshModelFile::kStreamVersion, false);
  ASSERT_EQ(0, f->Stream(invalid));
  Put(Path("invalid"), invalid.GetBytes());
  ExpectRefused(Path("invalid"), "the record holds no valid function");

  // A record level no reader knows, in a file without the checksum and in one with it.
  std::vector<unsigned char> level = RawImage(*f);
  // The record starts after the stream header with 4 bytes and the 23 letters of its type name, so
  // the level is 27 bytes behind the header.
  const std::size_t levelAt =
      ZelMathStream::kHeaderSize + 4 + std::strlen("ZelMathMarshFunctionImp");
  level[levelAt] = 7;
  Put(Path("level"), level);
  ExpectRefused(Path("level"), "corrupt MODEL file");
  // The envelope is built after the change, so its checksum matches and the level itself has to be
  // what the reader rejects.
  Put(Path("level"), Enveloped(level));
  ExpectRefused(Path("level"), "corrupt MODEL file");

  ExpectRefused(Path("missing"), "cannot open: No such file or directory");
  ExpectRefused(_Dir.string(), "cannot open: is a directory");
  f->Release();
}

// Random byte damage anywhere in a record without a checksum: either a function that evaluates,
// or a refusal; never a crash (the sanitizer builds check the reading itself).
TEST_F(ZelModelFileTest, RandomDamageNeverCrashes) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 5, 2, CreateZelMathMarshWuFunction(3, 0.9, 1));
  std::string error;
  // The record without the checksum, which would catch every damage below: the reading itself.
  const std::vector<unsigned char> good = RawImage(*f);
  f->Release();
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<unsigned char> bytes = good;
    // One to four bits are flipped, and the draws start behind the stream header so that the
    // record is what gets damaged. The same bit may be drawn twice and then returns to its old
    // value.
    const int flips = rng.Int(1, 4);
    for (int k = 0; k < flips; ++k)
      bytes[rng.Int(ZelMathStream::kHeaderSize, int(bytes.size()) - 1)] ^=
          static_cast<unsigned char>(1 << rng.Int(0, 7));
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::LoadBytes(bytes, "damaged", header, error);
    if (g) {
      ZelMathVector value;
      // Damage to a coefficient leaves a readable record with other numbers, so the value is not
      // checked, only that the evaluation succeeds.
      EXPECT_EQ(0, g->Evaluate(ZelMathVector(0.5, 0.5, 0.5), value)) << trial;
      g->Release();
    } else {
      EXPECT_EQ(0u, error.rfind("damaged: ", 0)) << error;
    }
  }
}

// A metric that keeps the Euclidean difference.
class ZelPlainMetric : public ZelMathMarshMetric {
 public:
  // This is the only method the class defines; it provides nothing to write itself to a stream,
  // and that makes the function unwritable.
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& d,
                    const Accelerator*, int, bool) override {
    d = p - source;
    return 0;
  }
};

TEST_F(ZelModelFileTest, FunctionThatCannotBeStreamedWritesNoFile) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 4, 2, nullptr);
  ASSERT_EQ(0, f->SetMetric(new ZelPlainMetric()));
  std::string error;
  EXPECT_FALSE(ZelMarshModelFile::Save(*f, Path("metric"), error));
  EXPECT_EQ(Path("metric") + ": this function cannot be written to a MODEL file", error);
  EXPECT_FALSE(fs::exists(Path("metric")));
  // An empty directory also rules out a temporary or partial file under another name.
  EXPECT_TRUE(fs::is_empty(_Dir));
  f->Release();
}

TEST_F(ZelModelFileTest, TheFileIsTheRecordInAChecksummedEnvelope) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 8, 2, nullptr);
  std::string error;
  for (bool scalar : {false, true}) {
    SCOPED_TRACE(scalar);
    ZelMarshModelOptions options;
    options.ScalarField = scalar;
    // Both rounds save to the same path, so the second has to replace the first file completely.
    ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("m"), error, nullptr, options)) << error;
    // Byte for byte what an independent encoder makes of the library's image.
    EXPECT_EQ(Enveloped(RawImage(*f), scalar ? 1u : 0u), Bytes(Path("m")));
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::Load(Path("m"), header, error);
    ASSERT_NE(nullptr, g) << error;
    EXPECT_TRUE(header.HasChecksum);
    EXPECT_EQ(scalar, header.ScalarField);
    g->Release();
  }
  // A file of the older layout, the bare stream image, still reads (without a checksum).
  Put(Path("old"), RawImage(*f));
  ZelMarshModelHeader header;
  ZelMathMarshFunction* g = ZelMarshModelFile::Load(Path("old"), header, error);
  ASSERT_NE(nullptr, g) << error;
  EXPECT_FALSE(header.HasChecksum);
  g->Release();
  f->Release();
}

// The damage the checksum exists for: one flipped bit anywhere, even in a coefficient where the
// record would still read, is refused.
TEST_F(ZelModelFileTest, EveryFlippedBitIsRefused) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 3, 1, nullptr);
  std::string error;
  ASSERT_TRUE(ZelMarshModelFile::Save(*f, Path("good"), error));
  f->Release();
  const std::vector<unsigned char> good = Bytes(Path("good"));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::vector<unsigned char> bytes = good;
    // The flipped bit moves on with the position: byte 0 loses or gains bit 0, byte 9 bit 1, and
    // so on, with one bit tried per byte.
    bytes[i] ^= static_cast<unsigned char>(1u << (i % 8));
    ZelMarshModelHeader header;
    ZelMathMarshFunction* g = ZelMarshModelFile::LoadBytes(bytes, "flipped", header, error);
    EXPECT_EQ(nullptr, g) << "byte " << i;
    if (g) g->Release();
    // The cause depends on where the bit lies. Bytes 0 to 3 hold the mark, and a larger size makes
    // the file look cut off. Bytes 4 to 7 hold the flags, and a flip there must come out under one
    // of these messages, not as an unknown flag.
    const bool named = error.find("checksum mismatch") != std::string::npos ||
                       error.find("truncated MODEL file") != std::string::npos ||
                       error.find("not a MODEL file") != std::string::npos;
    EXPECT_TRUE(named) << "byte " << i << ": " << error;
  }
}

TEST_F(ZelModelFileTest, FilesOfALaterReleaseAreRefused) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 3, 1, nullptr);
  std::vector<unsigned char> future = RawImage(*f);
  f->Release();
  const unsigned version = 99999;
  // The stream version sits at byte 4 of the image, lowest byte first: 99999 is stored as 9F 86 01
  // 00.
  for (int b = 0; b < 4; ++b) future[4 + b] = static_cast<unsigned char>(version >> (8 * b));
  const std::string message = "stream version 99999 is unknown to this release";
  Put(Path("bare"), future);
  ExpectRefused(Path("bare"), message);
  // The checksum is computed over the changed image, so it holds and the version remains the only
  // reason to refuse.
  Put(Path("enveloped"), Enveloped(future));
  ExpectRefused(Path("enveloped"), message);
  // An envelope flag this release does not know, under a valid checksum.
  ZelMathMarshFunctionImp* g = RandomFunction(rng, 3, 1, nullptr);
  // The value 4 sets bit 2 alone, and the record inside is an ordinary valid one.
  Put(Path("flags"), Enveloped(RawImage(*g), 4u));
  g->Release();
  ExpectRefused(Path("flags"), "MODEL file of a later release (unknown flags 4)");
}

TEST_F(ZelModelFileTest, DashReadsStandardInputAndWritesStandardOutput) {
  ZelTestRng rng;
  ZelMathMarshFunctionImp* f = RandomFunction(rng, 5, 2, nullptr);
  std::string error;
  // Standard output into a file, then that file as standard input.
  std::fflush(stdout);
  // The copy keeps the real standard output open while descriptor 1 points to the file. The flush
  // before it keeps text already buffered from landing in the file.
  const int savedOut = ::dup(STDOUT_FILENO);
  int fd = ::open(Path("piped").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const bool saved = ZelMarshModelFile::Save(*f, "-", error);
  // Anything still buffered must reach the file before the descriptor is switched back.
  std::fflush(stdout);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  // The result is checked only after standard output is restored, since a failing assertion leaves
  // the test at once and its message would otherwise go into the file.
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(Enveloped(RawImage(*f)), Bytes(Path("piped")));

  const int savedIn = ::dup(STDIN_FILENO);
  fd = ::open(Path("piped").c_str(), O_RDONLY);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  ZelMarshModelHeader header;
  ZelMathMarshFunction* g = ZelMarshModelFile::Load("-", header, error);
  ::dup2(savedIn, STDIN_FILENO);
  ::close(savedIn);
  // Reading to the end can leave the end-of-file state set in cin, which would outlast the
  // restored descriptor and spoil later reads in this process.
  std::cin.clear();
  ASSERT_NE(nullptr, g) << error;
  EXPECT_TRUE(header.HasChecksum);
  ZelMathVector a, b;
  ASSERT_EQ(0, f->Evaluate(ZelMathVector(0.1, 0.2, 0.3), a));
  ASSERT_EQ(0, g->Evaluate(ZelMathVector(0.1, 0.2, 0.3), b));
  EXPECT_EQ(a, b);
  g->Release();
  f->Release();
}

}  // namespace

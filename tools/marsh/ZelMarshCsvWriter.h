// Writing of the command-line tool's CSV tables: the results of an evaluation, with the column
// names of ZelMarshCsvReader, so that an output reads back as a table of points or of
// constraints with the same meaning.
//
//   displacement u = f(x)      x,y,z,ux,uy,uz
//   target position x + f(x)   x,y,z,px,py,pz
//   scalar field s             x,y,z,value
// followed by dx,dy,dz (the same orders on every row) when a derivative was evaluated.
//
// Numbers are printed by std::to_chars in their shortest form that reads back as the same
// double. Large tables are formatted in blocks of rows on several threads and written in row
// order as the blocks are ready (ZelMarshCsvBlockWriter); the bytes are those of a serial
// formatting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMathPoint.h"

class ZelMarshOutputFile;

// The rows of an evaluation table as flat arrays: row i is the point points[3 i .. 3 i + 2]
// and its value values[3 i .. 3 i + 2] (the first component alone for a scalar field).
struct ZelMarshCsvRows {
  ZelMarshFieldKind Kind = ZelMarshFieldKind::Displacement;
  const double* Points = nullptr;
  const double* Values = nullptr;
  std::size_t Count = 0;
  const int* Orders = nullptr;  // the derivative orders of every row; null for values
};

// Text of rows being formatted: grown without clearing, so that only the pages the text
// reaches are ever touched.
struct ZelMarshTextBuffer {
  std::unique_ptr<char[]> Data;
  std::size_t Capacity = 0;
  // Room for `size` bytes; the first `keep` bytes stay.
  void Reserve(std::size_t size, std::size_t keep);
};

class ZelMarshCsvWriter {
 public:
  // Rows below this count are formatted on one thread.
  static constexpr std::size_t kParallelRows = 20000;
  // Rows of one block of the parallel writer.
  static constexpr std::size_t kBlockRows = 2048;

  // The header line, its line end included; `orders` null for values.
  static std::string Header(ZelMarshFieldKind kind, const int* orders);
  // The header and the rows: values[i] holds the three components (the first is printed for a
  // scalar field). `threads` < 1 takes the library-wide number. Empty when the sizes differ.
  static std::string Format(ZelMarshFieldKind kind, const std::vector<ZelMathVector>& points,
                            const std::vector<ZelMathVector>& values, const int* orders,
                            int threads = 0);
  // The same, written to an open output file block after block (not committed).
  static bool Write(ZelMarshOutputFile& out, ZelMarshFieldKind kind,
                    const std::vector<ZelMathVector>& points,
                    const std::vector<ZelMathVector>& values, const int* orders, std::string& error,
                    int threads = 0);
  // The header and the rows of flat arrays, formatted on `threads` threads (< 1: the
  // library-wide number) and written in order (not committed).
  static bool Write(ZelMarshOutputFile& out, const ZelMarshCsvRows& rows, std::string& error,
                    int threads = 0);
  // Appends `value` in the shortest form that reads back as the same double.
  static void AppendNumber(std::string& out, double value);
  // Rows [first, last) printed into `buffer` from `offset` on (the buffer grown to room for
  // kMaxRowBytes a row when smaller); returns the end of the text.
  static std::size_t FormatRows(const ZelMarshCsvRows& rows, std::size_t first, std::size_t last,
                                ZelMarshTextBuffer& buffer, std::size_t offset);
  // The longest row: six numbers of at most 24 characters, their separators, orders, line end.
  static constexpr std::size_t kMaxRowBytes = 6 * 25 + 3 * 12 + 1;
};

// Rows written to an output file in blocks that any thread formats, in row order: the thread
// that puts the block the file needs next writes it, and the blocks after it that are ready,
// so that formatting runs on every thread and writing overlaps it without a thread of its own.
// Block b holds rows [b blockRows, (b + 1) blockRows). At most `slots` blocks wait formatted
// (their buffers are reused); a thread putting a block further ahead waits for the writing.
class ZelMarshCsvBlockWriter {
 public:
  ZelMarshCsvBlockWriter(ZelMarshOutputFile& out, const ZelMarshCsvRows& rows,
                         std::size_t blockRows, int slots);
  ZelMarshCsvBlockWriter(const ZelMarshCsvBlockWriter&) = delete;
  ZelMarshCsvBlockWriter& operator=(const ZelMarshCsvBlockWriter&) = delete;

  // Writes the header; false with `error` when that fails.
  bool Begin(std::string& error);
  // Formats rows [first, last) (first a multiple of the block size, last the block's end or
  // the table's) and writes them in their turn. Any thread, each block once. False once a
  // write failed or Abort was called (the block is dropped then).
  bool Put(std::size_t first, std::size_t last);
  // Ends the writing: blocks not written yet are dropped, waiting and later Put calls return
  // false.
  void Abort();
  // Once no Put runs any more: true when every row was written, else false with `error` (the
  // write's error, or rows missing after an Abort or blocks never put).
  bool Finish(std::string& error);

  std::size_t BlockRows() const { return _BlockRows; }

 private:
  struct Slot {
    ZelMarshTextBuffer Text;
    std::size_t Length = 0;
    std::size_t Block = 0;
    bool Ready = false;
    int Waiting = 0;  // threads waiting for the slot to be written
    std::condition_variable Free;
  };
  void WakeAll();  // under the lock

  ZelMarshOutputFile& _Out;
  ZelMarshCsvRows _Rows;
  std::size_t _BlockRows;
  std::size_t _Blocks;
  std::vector<Slot> _Slots;
  std::mutex _Mutex;
  std::size_t _Next = 0;  // the block the file needs next
  std::size_t _HeaderBytes = 0;
  bool _Writing = false;  // a thread is writing blocks
  bool _Failed = false;
  bool _Aborted = false;
  std::string _Error;
};

#include "ZelMarshCsvWriter.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "ZelMarshOutputFile.h"
#include "ZelThreadSettings.h"

namespace {

// Prints `value` at `p` (room for 24 characters) and returns the end.
char* PrintNumber(char* p, double value) {
  return std::to_chars(p, p + 32, value).ptr;
}

// ",dx,dy,dz" of every row, or nothing.
std::string OrdersText(const int* orders) {
  if (!orders) return std::string();
  return "," + std::to_string(orders[0]) + "," + std::to_string(orders[1]) + "," +
         std::to_string(orders[2]);
}

// Flat copies of vectors of points, for the formatting of the vector interface.
std::vector<double> Flat(const std::vector<ZelMathVector>& v) {
  std::vector<double> flat(3 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    for (int k = 0; k < 3; ++k) flat[3 * i + k] = v[i][k];
  return flat;
}

// Rows over flat copies of vectors of points and values, which it owns (hence not copied).
struct ZelFlatRows {
  ZelFlatRows(ZelMarshFieldKind kind, const std::vector<ZelMathVector>& points,
              const std::vector<ZelMathVector>& values, const int* orders)
      : X(Flat(points)), V(Flat(values)) {
    Rows.Kind = kind;
    Rows.Points = X.data();
    Rows.Values = V.data();
    Rows.Count = points.size();
    Rows.Orders = orders;
  }
  ZelFlatRows(const ZelFlatRows&) = delete;
  ZelFlatRows& operator=(const ZelFlatRows&) = delete;

  const std::vector<double> X, V;
  ZelMarshCsvRows Rows;
};

int ThreadsFor(std::size_t rows, int threads) {
  if (rows < ZelMarshCsvWriter::kParallelRows) return 1;
  if (threads < 1) threads = ZelGetNumberOfThreads();
  const std::size_t useful = rows / ZelMarshCsvWriter::kBlockRows + 1;
  return static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), useful));
}

// Runs work() on `threads` threads, the calling one included (a thread that cannot be started
// leaves its share to the others: work() takes its blocks from a shared counter).
template <class Work>
void RunOnThreads(int threads, const Work& work) {
  std::vector<std::thread> workers;
  try {
    for (int t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& w : workers) w.join();
}

}  // namespace

void ZelMarshTextBuffer::Reserve(std::size_t size, std::size_t keep) {
  if (size <= Capacity) return;
  const std::size_t capacity = std::max(size, Capacity + Capacity / 2);
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (keep > 0) std::memcpy(bigger.get(), Data.get(), std::min(keep, Capacity));
  Data = std::move(bigger);
  Capacity = capacity;
}

void ZelMarshCsvWriter::AppendNumber(std::string& out, double value) {
  char text[32];
  out.append(text, PrintNumber(text, value));
}

std::size_t ZelMarshCsvWriter::FormatRows(const ZelMarshCsvRows& rows, std::size_t first,
                                          std::size_t last, ZelMarshTextBuffer& buffer,
                                          std::size_t offset) {
  const std::string orders = OrdersText(rows.Orders);
  const int components = rows.Kind == ZelMarshFieldKind::Scalar ? 1 : 3;
  // Room for the longest rows. The buffer only grows and is never cleared, so that only the
  // pages the text reaches are touched, and a reused one is not faulted in again.
  buffer.Reserve(offset + (last - first) * kMaxRowBytes, offset);
  char* const begin = buffer.Data.get();
  char* p = begin + offset;
  for (std::size_t i = first; i < last; ++i) {
    const double* x = rows.Points + 3 * i;
    const double* v = rows.Values + 3 * i;
    p = PrintNumber(p, x[0]);
    *p++ = ',';
    p = PrintNumber(p, x[1]);
    *p++ = ',';
    p = PrintNumber(p, x[2]);
    *p++ = ',';
    p = PrintNumber(p, v[0]);
    if (components == 3) {
      *p++ = ',';
      p = PrintNumber(p, v[1]);
      *p++ = ',';
      p = PrintNumber(p, v[2]);
    }
    std::memcpy(p, orders.data(), orders.size());
    p += orders.size();
    *p++ = '\n';
  }
  return static_cast<std::size_t>(p - begin);
}

std::string ZelMarshCsvWriter::Header(ZelMarshFieldKind kind, const int* orders) {
  std::string header = "x,y,z,";
  switch (kind) {
    case ZelMarshFieldKind::Position:
      header += "px,py,pz";
      break;
    case ZelMarshFieldKind::Displacement:
      header += "ux,uy,uz";
      break;
    case ZelMarshFieldKind::Scalar:
      header += "value";
      break;
  }
  if (orders) header += ",dx,dy,dz";
  return header + "\n";
}

std::string ZelMarshCsvWriter::Format(ZelMarshFieldKind kind,
                                      const std::vector<ZelMathVector>& points,
                                      const std::vector<ZelMathVector>& values, const int* orders,
                                      int threads) {
  if (points.size() != values.size()) return std::string();
  const ZelFlatRows flat(kind, points, values, orders);
  const ZelMarshCsvRows& rows = flat.Rows;
  // Chunks of consecutive rows, one per thread, then joined.
  const int chunks = ThreadsFor(rows.Count, threads);
  std::vector<ZelMarshTextBuffer> parts(static_cast<std::size_t>(chunks));
  std::vector<std::size_t> lengths(parts.size(), 0);
  std::atomic<int> nextChunk{0};
  RunOnThreads(chunks, [&] {
    for (int c; (c = nextChunk.fetch_add(1)) < chunks;)
      lengths[c] =
          FormatRows(rows, rows.Count * c / chunks, rows.Count * (c + 1) / chunks, parts[c], 0);
  });
  std::string out = Header(kind, orders);
  std::size_t total = out.size();
  for (std::size_t length : lengths) total += length;
  out.reserve(total);
  for (std::size_t c = 0; c < parts.size(); ++c) out.append(parts[c].Data.get(), lengths[c]);
  return out;
}

bool ZelMarshCsvWriter::Write(ZelMarshOutputFile& out, ZelMarshFieldKind kind,
                              const std::vector<ZelMathVector>& points,
                              const std::vector<ZelMathVector>& values, const int* orders,
                              std::string& error, int threads) {
  if (points.size() != values.size()) {
    error = out.GetPath() + ": internal error: " + std::to_string(values.size()) + " values for " +
            std::to_string(points.size()) + " points";
    return false;
  }
  const ZelFlatRows flat(kind, points, values, orders);
  return Write(out, flat.Rows, error, threads);
}

bool ZelMarshCsvWriter::Write(ZelMarshOutputFile& out, const ZelMarshCsvRows& rows,
                              std::string& error, int threads) {
  const int n = ThreadsFor(rows.Count, threads);
  ZelMarshCsvBlockWriter writer(out, rows, kBlockRows, 4 * n);
  if (!writer.Begin(error)) return false;
  const std::size_t blocks = (rows.Count + kBlockRows - 1) / kBlockRows;
  std::atomic<std::size_t> next{0};
  RunOnThreads(n, [&] {
    for (std::size_t b; (b = next.fetch_add(1)) < blocks;)
      if (!writer.Put(b * kBlockRows, std::min(rows.Count, (b + 1) * kBlockRows))) return;
  });
  return writer.Finish(error);
}

ZelMarshCsvBlockWriter::ZelMarshCsvBlockWriter(ZelMarshOutputFile& out, const ZelMarshCsvRows& rows,
                                               std::size_t blockRows, int slots)
    : _Out(out),
      _Rows(rows),
      _BlockRows(std::max<std::size_t>(blockRows, 1)),
      _Blocks((rows.Count + _BlockRows - 1) / _BlockRows),
      _Slots(static_cast<std::size_t>(std::max(slots, 1))) {}

bool ZelMarshCsvBlockWriter::Begin(std::string& error) {
  const std::string header = ZelMarshCsvWriter::Header(_Rows.Kind, _Rows.Orders);
  _HeaderBytes = header.size();
  if (_Out.Write(header, error)) return true;
  std::lock_guard<std::mutex> lock(_Mutex);
  _Failed = true;
  _Error = error;
  return false;
}

bool ZelMarshCsvBlockWriter::Put(std::size_t first, std::size_t last) {
  const std::size_t block = first / _BlockRows;
  const std::size_t count = _Slots.size();
  Slot& slot = _Slots[block % count];
  {
    // The slot is free once the block `count` places before this one is written.
    std::unique_lock<std::mutex> lock(_Mutex);
    if (!(_Failed || _Aborted || block < _Next + count)) {
      ++slot.Waiting;
      slot.Free.wait(lock, [&] { return _Failed || _Aborted || block < _Next + count; });
      --slot.Waiting;
    }
    if (_Failed || _Aborted) return false;
  }
  // The slot belongs to this block until the block is written.
  slot.Length =
      ZelMarshCsvWriter::FormatRows(_Rows, first, std::min(last, _Rows.Count), slot.Text, 0);
  std::unique_lock<std::mutex> lock(_Mutex);
  slot.Block = block;
  slot.Ready = true;
  if (_Writing || block != _Next) return !_Failed && !_Aborted;
  // This thread writes: its block and the ready ones after it, the lock released meanwhile.
  _Writing = true;
  std::vector<ZelMarshOutputFile::Piece> pieces;
  while (!_Failed && !_Aborted) {
    // The ready blocks from the next one on, in one write.
    pieces.clear();
    for (std::size_t b = _Next; b < _Next + count; ++b) {
      const Slot& ready = _Slots[b % count];
      if (!ready.Ready || ready.Block != b) break;
      pieces.push_back({ready.Text.Data.get(), ready.Length});
    }
    if (pieces.empty()) break;
    lock.unlock();
    if (_Next == 0 && _Blocks > 1) {
      // Room for the whole table on the disk at once, from the first block's length a row
      // (2 % more, for the rows' varying lengths; the file is cut back at its commit).
      const std::size_t rows0 = std::min(_BlockRows, _Rows.Count);
      const double perRow = static_cast<double>(pieces[0].Size) / static_cast<double>(rows0);
      _Out.Reserve(_HeaderBytes + static_cast<std::size_t>(1.02 * perRow * _Rows.Count) + 4096);
    }
    std::string error;
    const bool ok = _Out.Write(pieces.data(), pieces.size(), error);
    lock.lock();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Slot& done = _Slots[_Next % count];
      done.Ready = false;
      ++_Next;
      if (ok && done.Waiting > 0) done.Free.notify_all();  // the block taking the slot now
    }
    if (!ok) {
      _Failed = true;
      _Error = error;
      WakeAll();
    }
  }
  _Writing = false;
  return !_Failed && !_Aborted;
}

void ZelMarshCsvBlockWriter::WakeAll() {
  for (Slot& slot : _Slots)
    if (slot.Waiting > 0) slot.Free.notify_all();
}

void ZelMarshCsvBlockWriter::Abort() {
  std::lock_guard<std::mutex> lock(_Mutex);
  _Aborted = true;
  WakeAll();
}

bool ZelMarshCsvBlockWriter::Finish(std::string& error) {
  std::lock_guard<std::mutex> lock(_Mutex);
  if (_Failed) {
    error = _Error;
    return false;
  }
  if (_Aborted || _Next != _Blocks) {
    error = _Out.GetPath() + ": internal error: " + std::to_string(_Next) + " of " +
            std::to_string(_Blocks) + " blocks of rows written";
    return false;
  }
  return true;
}

#include "ZelMarshCsvWriter.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "ZelMarshOutputFile.h"
#include "ZelThreadSettings.h"

namespace {

void FormatRows(ZelMarshFieldKind kind, const std::vector<ZelMathVector>& points,
                const std::vector<ZelMathVector>& values, const std::string& orders,
                std::size_t begin, std::size_t end, std::string& out) {
  const int components = kind == ZelMarshFieldKind::Scalar ? 1 : 3;
  out.reserve(out.size() + (end - begin) * ((3 + components) * 24 + orders.size() + 1));
  for (std::size_t i = begin; i < end; ++i) {
    for (int k = 0; k < 3; ++k) {
      ZelMarshCsvWriter::AppendNumber(out, points[i][k]);
      out += ',';
    }
    for (int k = 0; k < components; ++k) {
      ZelMarshCsvWriter::AppendNumber(out, values[i][k]);
      if (k + 1 < components) out += ',';
    }
    out += orders;
    out += '\n';
  }
}

std::string OrdersText(const int* orders) {
  if (!orders) return std::string();
  return "," + std::to_string(orders[0]) + "," + std::to_string(orders[1]) + "," +
         std::to_string(orders[2]);
}

// The rows in strings of consecutive rows, one per thread; the first chunk is appended to
// `head` (its slot in the result stays empty).
std::vector<std::string> FormatChunks(ZelMarshFieldKind kind,
                                      const std::vector<ZelMathVector>& points,
                                      const std::vector<ZelMathVector>& values, const int* orders,
                                      int threads, std::string& head) {
  const std::size_t n = points.size();
  if (threads < 1) threads = ZelGetNumberOfThreads();
  const std::size_t chunks =
      n < ZelMarshCsvWriter::kParallelRows
          ? 1
          : std::min<std::size_t>(static_cast<std::size_t>(threads),
                                  n / (ZelMarshCsvWriter::kParallelRows / 4) + 1);
  const std::string tail = OrdersText(orders);
  std::vector<std::string> parts(chunks);
  auto work = [&](std::size_t c) {
    FormatRows(kind, points, values, tail, n * c / chunks, n * (c + 1) / chunks,
               c == 0 ? head : parts[c]);
  };
  // A chunk whose thread cannot be started is formatted here.
  std::vector<std::thread> workers;
  std::size_t started = 1;
  try {
    for (; started < chunks; ++started) workers.emplace_back(work, started);
  } catch (const std::system_error&) {
  }
  for (std::size_t c = started; c < chunks; ++c) work(c);
  work(0);
  for (std::thread& w : workers) w.join();
  return parts;
}

}  // namespace

void ZelMarshCsvWriter::AppendNumber(std::string& out, double value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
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
  // The first chunk is formatted in place after the header: one thread copies nothing.
  std::string out = Header(kind, orders);
  const std::vector<std::string> parts =
      FormatChunks(kind, points, values, orders, threads, out);
  std::size_t total = out.size();
  for (const std::string& part : parts) total += part.size();
  out.reserve(total);
  for (const std::string& part : parts) out += part;
  return out;
}

bool ZelMarshCsvWriter::Write(ZelMarshOutputFile& out, ZelMarshFieldKind kind,
                              const std::vector<ZelMathVector>& points,
                              const std::vector<ZelMathVector>& values, const int* orders,
                              std::string& error, int threads) {
  if (points.size() != values.size()) {
    error = out.GetPath() + ": internal error: " + std::to_string(values.size()) +
            " values for " + std::to_string(points.size()) + " points";
    return false;
  }
  std::string head = Header(kind, orders);
  const std::vector<std::string> parts =
      FormatChunks(kind, points, values, orders, threads, head);
  if (!out.Write(head, error)) return false;
  for (const std::string& part : parts)
    if (!out.Write(part, error)) return false;
  return true;
}

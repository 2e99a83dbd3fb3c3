#include "ZelMarshModelFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "ZelMarshOutputFile.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"

namespace {

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": cannot open: is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) {
    error = path + ": cannot read";
    return false;
  }
  if (size > ZelMarshModelFile::kMaxFileSize) {
    error = path + ": too large for a MODEL file (" + std::to_string(size) + " bytes)";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = path + ": read error";
    return false;
  }
  return true;
}

// `text` quoted for a one-line message: at most 64 characters, other bytes than printable
// ASCII as \xHH.
std::string Printable(const std::string& text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + (text.size() > 64 ? "...'" : "'");
}

// Reads the tag and the level at the start of the data, then goes back to the start.
void PeekRecord(ZelMathStream& stream, ZelMarshModelHeader& header) {
  std::unique_ptr<char[]> tag(stream.ReadString());
  if (tag) header.Tag = tag.get();
  const short level = stream.ReadShort();
  header.RecordLevel = stream.IsFailed() ? -1 : level;
  stream.ClearFailure();
  stream.Reset(0);
}

// The function of the record, with one reference held by the caller, or null. The factory
// hands a multi-resolution function out with its reference already taken, the others with none.
ZelMathMarshFunction* BuildFunction(ZelMathStream& stream) {
  ZelMathMarshFunction* function = CreateZelMathMarshFunction(stream);
  if (function && !function->IsAKindOf("ZelMathMarshFunctionMultiResImp")) function->AddRef();
  return function;
}

// A function read from a file must hold a solution that evaluates.
bool CheckFunction(ZelMathMarshFunction& function, const std::string& path, std::string& error) {
  if (auto* imp = ZelMathMarshFunctionImp::DownCast(&function)) {
    if (!imp->IsValid()) {
      error = path + ": the record holds no valid function";
      return false;
    }
  }
  ZelMathVector centre, value;
  if (function.IsAKindOf("ZelPUMMarshFunction")) {
    // A blend has no centre: it is tried at its first source (the origin without any).
    const auto& pum = static_cast<const ZelMathMarshSolvingFunction&>(function);
    std::unique_ptr<ZelMathPoint[]> sources(pum.GetNumberOfSources() > 0 ? pum.GetPoints() : nullptr);
    if (sources) centre = sources[0].AsVector();
  } else {
    function.GetCenter(centre);
  }
  const int rc = function.Evaluate(centre, value);
  if (rc != 0) {
    error =
        path + ": the function of the record does not evaluate (code " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool ZelMarshModelFile::Save(const ZelMathMarshFunction& function, const std::string& path,
                             std::string& error, long long* bytesWritten) {
  ZelMathMemoryStream stream(kStreamVersion, false);
  bool flag = false;
  if (!function.IsStreamable(kStreamVersion, flag)) {
    error = path + ": this function cannot be written to a MODEL file";
    return false;
  }
  const int rc = function.Stream(stream);
  if (rc != 0 || stream.IsFailed() || stream.GetSize() == 0) {
    error = path + ": writing the function's record failed (code " + std::to_string(rc) + ")";
    return false;
  }
  const std::vector<unsigned char> bytes = stream.GetBytes();
  if (!ZelMarshOutputFile::WriteWhole(path, bytes, error)) return false;
  if (bytesWritten) *bytesWritten = static_cast<long long>(bytes.size());
  return true;
}

ZelMathMarshFunction* ZelMarshModelFile::Load(const std::string& path, ZelMarshModelHeader& header,
                                              std::string& error) {
  header = ZelMarshModelHeader();
  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, bytes, error)) return nullptr;
  return LoadBytes(bytes, path, header, error);
}

ZelMathMarshFunction* ZelMarshModelFile::LoadBytes(const std::vector<unsigned char>& bytes,
                                                   const std::string& path,
                                                   ZelMarshModelHeader& header,
                                                   std::string& error) {
  header = ZelMarshModelHeader();
  header.FileSize = static_cast<long long>(bytes.size());
  ZelMathMemoryStream stream(bytes);
  if (stream.IsFailed()) {
    error = path + ": not a MODEL file (bad or missing stream header)";
    return nullptr;
  }
  header.StreamVersion = stream.GetVersion();
  header.StreamFlag = stream.GetFlag();
  PeekRecord(stream, header);
  if (header.Tag.empty()) {
    error = path + ": truncated or corrupt MODEL file (no record type)";
    return nullptr;
  }
  ZelMathMarshFunction* function = BuildFunction(stream);
  if (!function) {
    if (header.Tag != "ZelMathMarshFunctionImp" && header.Tag != "ZelPUMMarshFunction")
      error = path + ": no Marsh function in this file (record type " + Printable(header.Tag) + ")";
    else if (stream.IsFailed())
      error = path + ": truncated or corrupt MODEL file (" + stream.GetFailureMessage() + ")";
    else
      error = path + ": corrupt MODEL file (the function record cannot be read)";
    return nullptr;
  }
  if (stream.IsFailed()) {
    error = path + ": truncated or corrupt MODEL file (" + stream.GetFailureMessage() + ")";
  } else if (stream.GetRemainingBytes() != 0) {
    error = path + ": corrupt MODEL file (" + std::to_string(stream.GetRemainingBytes()) +
            " unexpected bytes after the record)";
  } else if (CheckFunction(*function, path, error)) {
    return function;
  }
  function->Release();
  return nullptr;
}

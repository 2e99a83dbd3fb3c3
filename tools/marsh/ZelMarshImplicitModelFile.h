// An implicit MODEL file holds one implicit model record in a checked envelope:
//    0  4 bytes  magic "ZIM1"
//    4  4 bytes  flags, 0 (another value is refused)
//    8  8 bytes  size N of the stream image
//   16  4 bytes  CRC-32 of bytes 0 .. 15 followed by the image
//   20  N bytes  the stream image (header "ZMS1", version, flag, then the record)
// It is untrusted input: size, checksum, record and the end of the data are checked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelMathImplicitModel.h"

// The bytes of an implicit MODEL file, and the model read back from them (null with `error`,
// which names `name`).
bool ZelMarshEncodeImplicitModel(const ZelMathImplicitModel& model,
                                 std::vector<unsigned char>& bytes, std::string& error);
std::unique_ptr<ZelMathImplicitModel> ZelMarshDecodeImplicitModel(
    const std::vector<unsigned char>& bytes, const std::string& name, std::string& error);
// Whether the file at `path` starts like an implicit MODEL file (its magic); reads 4 bytes.
bool ZelMarshIsImplicitModelFile(const std::string& path);
// The model of a file (null with `error`).
std::unique_ptr<ZelMathImplicitModel> ZelMarshLoadImplicitModel(const std::string& path,
                                                                std::string& error);

#include "ZelMarshOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The directory part of `path` with its trailing slash ("" for a bare file name) and the name.
void SplitPath(const std::string& path, std::string& directory, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Permissions of a newly created file under the process's umask (mkstemp gives 0600).
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

ZelMarshOutputFile::ZelMarshOutputFile(std::string path) : _Path(std::move(path)) {}

ZelMarshOutputFile::~ZelMarshOutputFile() {
  if (!_Committed) Abandon();
}

std::string ZelMarshOutputFile::Failure(const std::string& what) const {
  return _Path + ": " + what + ": " + std::strerror(errno);
}

bool ZelMarshOutputFile::Open(std::string& error) {
  Abandon();
  _Committed = false;
  _WriteFailed = false;
  std::string directory, name;
  SplitPath(_Path, directory, name);
  struct stat info;
  if (name.empty() || (::stat(_Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    error = _Path + ": cannot write: is a directory";
    return false;
  }
  std::string pattern = directory + "." + name + ".tmp-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    error = Failure("cannot create");
    return false;
  }
  _TempPath = buffer.data();
  ::fchmod(fd, NewFileMode());
  _File = ::fdopen(fd, "wb");
  if (!_File) {
    error = Failure("cannot create");
    ::close(fd);
    ::unlink(_TempPath.c_str());
    _TempPath.clear();
    return false;
  }
  return true;
}

bool ZelMarshOutputFile::Write(const void* data, std::size_t size, std::string& error) {
  if (!_File) {
    error = _Path + ": not open for writing";
    return false;
  }
  if (size > 0 && std::fwrite(data, 1, size, _File) != size) {
    _WriteFailed = true;
    error = Failure("write failed");
    return false;
  }
  return true;
}

bool ZelMarshOutputFile::Commit(std::string& error) {
  if (!_File) {
    error = _Path + ": not open for writing";
    return false;
  }
  bool ok = !_WriteFailed;
  if (!ok) error = _Path + ": an earlier write failed";
  if (ok && (std::fflush(_File) != 0 || ::fsync(::fileno(_File)) != 0)) {
    error = Failure("write failed");
    ok = false;
  }
  const int closed = std::fclose(_File);
  _File = nullptr;
  if (ok && closed != 0) {
    error = Failure("write failed");
    ok = false;
  }
  if (ok && ::rename(_TempPath.c_str(), _Path.c_str()) != 0) {
    error = Failure("cannot rename the finished file onto it");
    ok = false;
  }
  if (!ok) {
    ::unlink(_TempPath.c_str());
    _TempPath.clear();
    return false;
  }
  _Committed = true;
  return true;
}

void ZelMarshOutputFile::Abandon() {
  if (_File) {
    std::fclose(_File);
    _File = nullptr;
  }
  if (!_TempPath.empty() && !_Committed) ::unlink(_TempPath.c_str());
  _TempPath.clear();
}

bool ZelMarshOutputFile::WriteWhole(const std::string& path, const void* data, std::size_t size,
                                    std::string& error) {
  ZelMarshOutputFile file(path);
  return file.Open(error) && file.Write(data, size, error) && file.Commit(error);
}

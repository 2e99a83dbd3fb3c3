#include "ZelMarshOutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// The directory part of `path` with its trailing slash ("" for a bare file name) and the name.
void SplitPath(const std::string& path, std::string& directory, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory to test for a new file: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  std::string directory, name;
  SplitPath(path, directory, name);
  return directory.empty() ? "." : directory;
}

// Permissions of a newly created file under the process's umask (mkstemp gives 0600).
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Bytes written to a file that is to be replaced between two starts of its write-back: the
// disk works while the rest is written, so that the final fsync waits only for the last ones.
constexpr std::size_t kWriteBackBytes = std::size_t(8) << 20;

// Starts writing [from, to) of `fd` to its device without waiting. Advisory: a failure here
// shows again at the fsync that follows, which is checked.
void StartWriteBack(int fd, std::size_t from, std::size_t to) {
  if (to > from)
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                      SYNC_FILE_RANGE_WRITE);
}

// Writes all of `size` bytes to `fd`, retrying on interruption and short writes.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An old target below this size is not worth a thread: its pages are freed at once.
constexpr long long kDropPagesBytes = 4ll << 20;

}  // namespace

ZelMarshOutputFile::ZelMarshOutputFile(std::string path) : _Path(std::move(path)) {}

ZelMarshOutputFile::~ZelMarshOutputFile() {
  if (!_Committed) Abandon();
  WaitForOldPages();
}

void ZelMarshOutputFile::StartDroppingOldPages(unsigned long long device,
                                               unsigned long long inode) {
  WaitForOldPages();
  const std::string target = _Target;
  auto drop = [target, device, inode] {
    // Non-blocking, so that a target that became a pipe meanwhile does not hold the open.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    // Only the file that was looked at: advice, never needed for the result.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
        info.st_ino == inode)
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  try {
    _OldPages = std::thread(drop);
  } catch (const std::system_error&) {
    // No thread: the pages are freed by the rename, as without this.
  }
}

void ZelMarshOutputFile::WaitForOldPages() {
  if (_OldPages.joinable()) _OldPages.join();
}

std::string ZelMarshOutputFile::Failure(const std::string& what) const {
  return _Path + ": " + what + ": " + std::strerror(errno);
}

bool ZelMarshOutputFile::ResolveLinks(const std::string& path, std::string& target,
                                      std::string& error) {
  target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info;
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
    const ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) {
      error = path + ": cannot read the symbolic link: " + std::strerror(n < 0 ? errno : ENOENT);
      return false;
    }
    const std::string next(buffer.data(), static_cast<std::size_t>(n));
    if (next[0] == '/') {
      target = next;
    } else {
      std::string directory, name;
      SplitPath(target, directory, name);
      target = directory + next;
    }
  }
  error = path + ": cannot write: " + std::strerror(ELOOP);
  return false;
}

bool ZelMarshOutputFile::ClassifyTarget(const std::string& path, Kind& kind, std::string& error) {
  kind = Kind::Replace;
  if (IsStandardStream(path)) {
    kind = Kind::StandardOutput;
    return true;
  }
  std::string target;
  if (!ResolveLinks(path, target, error)) return false;
  struct stat info;
  if (::stat(target.c_str(), &info) != 0) {
    std::string directory, name;
    SplitPath(target, directory, name);
    if (name.empty()) {
      error = path + ": cannot write: is a directory";
      return false;
    }
    return true;  // a new file
  }
  if (S_ISDIR(info.st_mode)) {
    error = path + ": cannot write: is a directory";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    kind = Kind::Special;
  } else if (info.st_nlink > 1 || (info.st_uid != ::geteuid() && ::geteuid() != 0) ||
             ::access(DirectoryOf(target).c_str(), W_OK | X_OK) != 0) {
    kind = Kind::CopyIn;
  }
  return true;
}

bool ZelMarshOutputFile::CheckTarget(const std::string& path,
                                     const std::vector<std::string>& inputs, std::string& error) {
  Kind kind = Kind::Replace;
  if (!ClassifyTarget(path, kind, error)) return false;
  if (kind == Kind::StandardOutput) return true;
  std::string target;
  if (!ResolveLinks(path, target, error)) return false;
  struct stat out;
  const bool exists = ::stat(target.c_str(), &out) == 0;
  if (exists) {
    for (const std::string& input : inputs) {
      struct stat in;
      if (IsStandardStream(input) || ::stat(input.c_str(), &in) != 0) continue;
      if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        error = path + ": is also the input " + input + "; write the output to another file";
        return false;
      }
    }
  }
  const bool writable = exists && kind != Kind::Replace
                            ? ::access(target.c_str(), W_OK) == 0
                            : ::access(DirectoryOf(target).c_str(), W_OK | X_OK) == 0;
  if (!writable) {
    error = path + (exists ? ": cannot write: " : ": cannot create: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ZelMarshOutputFile::Open(std::string& error) {
  Abandon();
  _Committed = false;
  _WriteFailed = false;
  _Reserved = false;
  _Written = _WriteBackFrom = 0;
  _HasOldTarget = false;
  if (!ClassifyTarget(_Path, _Kind, error)) return false;
  if (_Kind == Kind::StandardOutput) {
    _Target = _Path;
    _File = stdout;
    return true;
  }
  if (!ResolveLinks(_Path, _Target, error)) return false;
  struct stat info;
  if (::stat(_Target.c_str(), &info) == 0) {
    _HasOldTarget = true;
    _OldMode = info.st_mode & 07777;
    _OldUid = info.st_uid;
    _OldGid = info.st_gid;
    if (_Kind == Kind::Replace && S_ISREG(info.st_mode) && info.st_size >= kDropPagesBytes)
      StartDroppingOldPages(info.st_dev, info.st_ino);
  }
  if (_Kind == Kind::Special) {
    // No O_CREAT, no O_TRUNC: the file exists and is not regular; O_NOCTTY keeps a terminal
    // from becoming the process's controlling one.
    const int fd = ::open(_Target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    _File = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!_File) {
      error = Failure("cannot open");
      if (fd >= 0) ::close(fd);
      return false;
    }
    return true;
  }
  if (_Kind == Kind::Replace) {
    std::string directory, name;
    SplitPath(_Target, directory, name);
    std::string pattern = directory + "." + name + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
      error = Failure("cannot create");
      return false;
    }
    _TempPath = buffer.data();
    bool kept = true;
    if (_HasOldTarget) {
      // The owner first: changing it clears the set-user-ID and set-group-ID bits.
      struct stat fresh;
      if (::fstat(fd, &fresh) == 0 && (fresh.st_uid != _OldUid || fresh.st_gid != _OldGid))
        kept = ::fchown(fd, _OldUid, _OldGid) == 0;
      kept = kept && ::fchmod(fd, _OldMode) == 0;
    } else {
      ::fchmod(fd, NewFileMode());
    }
    _File = kept ? ::fdopen(fd, "wb") : nullptr;
    if (!_File) {
      const int saved = errno;
      ::close(fd);
      ::unlink(_TempPath.c_str());
      _TempPath.clear();
      if (kept) {
        errno = saved;
        error = Failure("cannot create");
        return false;
      }
      _Kind = Kind::CopyIn;  // the owner cannot be given away: the old file is written instead
    } else {
      return true;
    }
  }
  // CopyIn: the data are staged in an anonymous temporary file and copied at the commit.
  if (::access(_Target.c_str(), W_OK) != 0) {
    error = Failure("cannot write");
    return false;
  }
  _File = std::tmpfile();
  if (!_File) {
    error = Failure("cannot create a temporary file");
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
  _Written += size;
  if (_Kind == Kind::Replace && _Written - _WriteBackFrom >= kWriteBackBytes) {
    if (std::fflush(_File) != 0) {
      _WriteFailed = true;
      error = Failure("write failed");
      return false;
    }
    StartWriteBack(::fileno(_File), _WriteBackFrom, _Written);
    _WriteBackFrom = _Written;
  }
  return true;
}

bool ZelMarshOutputFile::Write(const Piece* pieces, std::size_t count, std::string& error) {
  if (!_File) {
    error = _Path + ": not open for writing";
    return false;
  }
  // What the stream holds first, then the pieces straight to the file descriptor.
  if (std::fflush(_File) != 0) {
    _WriteFailed = true;
    error = Failure("write failed");
    return false;
  }
  const int fd = ::fileno(_File);
  std::vector<iovec> vector;
  vector.reserve(count);
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (pieces[i].Size > 0) {
      vector.push_back(iovec{const_cast<char*>(pieces[i].Data), pieces[i].Size});
      size += pieces[i].Size;
    }
  std::size_t first = 0;
  while (first < vector.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(vector.size() - first, IOV_MAX));
    const ssize_t written = ::writev(fd, vector.data() + first, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      _WriteFailed = true;
      error = Failure("write failed");
      return false;
    }
    // Past the pieces written whole; the rest of a piece written in part stays.
    std::size_t left = static_cast<std::size_t>(written);
    while (first < vector.size() && left >= vector[first].iov_len) left -= vector[first++].iov_len;
    if (left > 0) {
      vector[first].iov_base = static_cast<char*>(vector[first].iov_base) + left;
      vector[first].iov_len -= left;
    }
  }
  _Written += size;
  if (_Kind == Kind::Replace && _Written - _WriteBackFrom >= kWriteBackBytes) {
    StartWriteBack(fd, _WriteBackFrom, _Written);
    _WriteBackFrom = _Written;
  }
  return true;
}

void ZelMarshOutputFile::Reserve(std::size_t bytes) {
  if (!_File || _Kind != Kind::Replace || _WriteFailed || bytes <= _Written) return;
  if (std::fflush(_File) != 0) return;  // reported by the next write or the commit
  // The size is set back at the commit even when the call fails part way.
  _Reserved = true;
  ::fallocate(::fileno(_File), 0, 0, static_cast<off_t>(bytes));
}

bool ZelMarshOutputFile::CopyIntoTarget(std::string& error) {
  if (std::fflush(_File) != 0 || std::fseek(_File, 0, SEEK_SET) != 0) {
    error = Failure("write failed");
    return false;
  }
  const int fd = ::open(_Target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = Failure("cannot write");
    return false;
  }
  std::vector<char> buffer(std::size_t(1) << 20);
  bool ok = true;
  std::size_t n = 0, copied = 0, started = 0;
  while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), _File)) > 0) {
    ok = WriteAll(fd, buffer.data(), n);
    copied += n;
    if (copied - started >= kWriteBackBytes) {
      StartWriteBack(fd, started, copied);
      started = copied;
    }
  }
  ok = ok && !std::ferror(_File) && ::fsync(fd) == 0;
  if (!ok) error = Failure("write failed");
  if (::close(fd) != 0 && ok) {
    error = Failure("write failed");
    ok = false;
  }
  return ok;
}

bool ZelMarshOutputFile::Commit(std::string& error) {
  if (!_File) {
    error = _Path + ": not open for writing";
    return false;
  }
  bool ok = !_WriteFailed;
  if (!ok) error = _Path + ": an earlier write failed";
  if (_Kind == Kind::StandardOutput) {
    _File = nullptr;
    if (ok && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
      error = "standard output: write failed: " + std::string(std::strerror(errno));
      ok = false;
    }
    _Committed = ok;
    return ok;
  }
  if (ok && _Kind == Kind::CopyIn) ok = CopyIntoTarget(error);
  if (ok && std::fflush(_File) != 0) {
    error = Failure("write failed");
    ok = false;
  }
  // Room reserved beyond what was written is given back.
  if (ok && _Reserved && ::ftruncate(::fileno(_File), static_cast<off_t>(_Written)) != 0) {
    error = Failure("write failed");
    ok = false;
  }
  // Only a regular file is forced to disk; a device or a pipe may refuse fsync.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point synced = Clock::now();
  if (ok && _Kind == Kind::Replace && ::fsync(::fileno(_File)) != 0) {
    error = Failure("write failed");
    ok = false;
  }
  _SyncSeconds = std::chrono::duration<double>(Clock::now() - synced).count();
  const int closed = std::fclose(_File);
  _File = nullptr;
  if (ok && closed != 0) {
    error = Failure("write failed");
    ok = false;
  }
  WaitForOldPages();
  const Clock::time_point renamed = Clock::now();
  if (ok && _Kind == Kind::Replace && ::rename(_TempPath.c_str(), _Target.c_str()) != 0) {
    error = Failure("cannot rename the finished file onto it");
    ok = false;
  }
  _RenameSeconds = std::chrono::duration<double>(Clock::now() - renamed).count();
  if (!_TempPath.empty() && !ok) ::unlink(_TempPath.c_str());
  _TempPath.clear();
  _Committed = ok;
  return ok;
}

void ZelMarshOutputFile::Abandon() {
  if (_File && _File != stdout) std::fclose(_File);
  _File = nullptr;
  if (!_TempPath.empty() && !_Committed) ::unlink(_TempPath.c_str());
  _TempPath.clear();
}

bool ZelMarshOutputFile::WriteWhole(const std::string& path, const void* data, std::size_t size,
                                    std::string& error) {
  ZelMarshOutputFile file(path);
  return file.Open(error) && file.Write(data, size, error) && file.Commit(error);
}

// An output file of the tool, written the way its target asks for.
//
//   "-"                    standard output; the bytes go out as they are written.
//   a symbolic link        followed (up to 40 links) to its final target, which is what is
//                          written; the link itself stays a link.
//   not a regular file     (character or block device, pipe, socket) opened and written in
//                          place, directly: never replaced by a regular file.
//   a new or regular file  appears whole or not at all: the data go to a temporary file beside
//                          the target (same directory, so that the rename stays on one file
//                          system); Commit() flushes it to disk and renames it onto the target
//                          in one step. An existing target keeps its permission bits, its owner
//                          and its group. A file that is not committed (failure, interruption,
//                          early return) is removed by the destructor, and a target that existed
//                          before stays as it was.
//   a regular file that cannot be replaced by a rename without losing something (it has other
//                          hard links, its owner cannot be given to the new file, or its
//                          directory refuses new files) is staged the same way and copied into
//                          the existing file at Commit().
//
// Every write, flush and close is checked: a full device is an error, never a success. A file
// that replaces its target has its write-back started every few megabytes as it is written,
// so that the flush to disk before the rename waits only for the last of it.
//
// Replacing a large file frees its cached pages when the rename drops its last name: tens of
// milliseconds for a hundred megabytes, at the very end of a command. So, while the new file is
// written, a thread of the output file asks the kernel to drop the old target's clean cached
// pages (posix_fadvise DONTNEED): its content stays whole on disk, readable as before (from the
// disk), until the rename, and the rename then frees its blocks only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

class ZelMarshOutputFile {
 public:
  // How a target is written (see above).
  enum class Kind { StandardOutput, Special, Replace, CopyIn };

  explicit ZelMarshOutputFile(std::string path);
  ~ZelMarshOutputFile();
  ZelMarshOutputFile(const ZelMarshOutputFile&) = delete;
  ZelMarshOutputFile& operator=(const ZelMarshOutputFile&) = delete;

  // Opens the target (Special, StandardOutput) or creates the temporary file. False, with
  // `error` naming the target, when that fails (missing directory, no permission, target is a
  // directory, a loop of links).
  bool Open(std::string& error);
  bool Write(const void* data, std::size_t size, std::string& error);
  bool Write(const std::string& text, std::string& error) {
    return Write(text.data(), text.size(), error);
  }
  // Pieces written one after the other, in as few system calls as they allow.
  struct Piece {
    const char* Data;
    std::size_t Size;
  };
  bool Write(const Piece* pieces, std::size_t count, std::string& error);
  // Room on the disk for about `bytes` bytes of the whole file, allocated at once (a file that
  // replaces its target only; advice, nothing happens where it cannot be done). Writes into
  // room allocated beforehand skip the file system's allocation page by page, which is most
  // of a large write's time and, on a busy disk, where it waits. Commit() cuts the file back
  // to what was written.
  void Reserve(std::size_t bytes);
  // Flushes and closes; renames or copies the temporary file onto the target. False, with the
  // temporary file removed, when any of these fails or when an earlier write failed.
  bool Commit(std::string& error);
  // Closes and removes the temporary file (also what the destructor does before a commit).
  // A special file or standard output keeps what was written to it.
  void Abandon();

  // The path as given, and the file actually written (the symbolic links' final target).
  const std::string& GetPath() const { return _Path; }
  const std::string& GetTargetPath() const { return _Target; }
  const std::string& GetTemporaryPath() const { return _TempPath; }
  // Known after Open().
  Kind GetKind() const { return _Kind; }
  bool IsCommitted() const { return _Committed; }
  // Seconds the last Commit() spent forcing the file to disk and renaming it onto the target
  // (replacing an older file frees its pages then), for the tool's timing lines.
  double GetSyncSeconds() const { return _SyncSeconds; }
  double GetRenameSeconds() const { return _RenameSeconds; }

  // Open, Write and Commit in one call.
  static bool WriteWhole(const std::string& path, const void* data, std::size_t size,
                         std::string& error);
  static bool WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes,
                         std::string& error) {
    return WriteWhole(path, bytes.data(), bytes.size(), error);
  }
  static bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
    return WriteWhole(path, text.data(), text.size(), error);
  }

  // "-": standard output for an output, standard input for an input.
  static bool IsStandardStream(const std::string& path) { return path == "-"; }
  // The final target of `path` after its symbolic links (`path` itself when it is not a
  // link; a dangling link gives the missing file it names). False on a loop of links or an
  // unreadable link.
  static bool ResolveLinks(const std::string& path, std::string& target, std::string& error);
  // How `path` would be written now, without touching it; false, with `error`, when it could
  // not be (see CheckTarget).
  static bool ClassifyTarget(const std::string& path, Kind& kind, std::string& error);
  // What a command checks before its work, so that a long computation does not end on an
  // output that cannot be written: the output is not one of `inputs` (the same file, through
  // any link or other name; "-" inputs are standard input and never clash), it is not a
  // directory, and its directory lets a new file in (or the existing file can be written in
  // place).
  static bool CheckTarget(const std::string& path, const std::vector<std::string>& inputs,
                          std::string& error);

 private:
  std::string Failure(const std::string& what) const;
  bool CopyIntoTarget(std::string& error);
  // The old target's cached pages dropped on a thread of their own (see above), and waited for.
  void StartDroppingOldPages(unsigned long long device, unsigned long long inode);
  void WaitForOldPages();

  std::string _Path;
  std::string _Target;
  std::string _TempPath;
  Kind _Kind = Kind::Replace;
  std::FILE* _File = nullptr;
  // The existing target's owner and mode, given to the new file.
  bool _HasOldTarget = false;
  unsigned _OldMode = 0;
  unsigned _OldUid = 0, _OldGid = 0;
  bool _WriteFailed = false;
  bool _Committed = false;
  // Bytes written, and where the write-back not yet started begins (a replaced file only).
  std::size_t _Written = 0;
  std::size_t _WriteBackFrom = 0;
  double _SyncSeconds = 0.0, _RenameSeconds = 0.0;
  std::thread _OldPages;
  bool _Reserved = false;  // the file may be longer than what was written, until Commit()
};

/*
 * Sorts the command line into commands that can start without BLAS workers, searches a raw
 * environment block for a variable, and reports the thread count. The two lookups work only on the
 * arrays passed in, while the timing report reads the process's own environment through getenv.
 */
#include "ZelMarshStartup.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZelMarshStartup {

bool NeedsNoBlasThreads(int argc, const char* const* argv) {
  // The tool's own options before the command are flags (--quiet, --verbose, --help,
  // --version): the command is the first word that is not an option.
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* word = argv[i];
    if (word[0] == '-') continue;
    static const char* const kNoBlas[] = {"eval", "slice", "info", "stack", "surfaces", "help"};
    for (const char* name : kNoBlas)
      if (std::strcmp(word, name) == 0) return true;
    return false;
  }
  return false;
}

bool HasVariable(const char* const* envp, const char* name) {
  if (!envp) return false;
  const std::size_t length = std::strlen(name);
  // The '=' test stops a longer name from matching: OPENBLAS_NUM_THREADS2=4 is no match for
  // OPENBLAS_NUM_THREADS.
  for (; *envp; ++envp)
    if (std::strncmp(*envp, name, length) == 0 && (*envp)[length] == '=') return true;
  return false;
}

int CountThreads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  // Skips the "." and ".." entries; the others are one per thread.
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

bool TimingRequested() {
  const char* value = std::getenv(kTimingVariable);
  // An empty value counts as off, like "0".
  return value && *value && std::strcmp(value, "0") != 0;
}

void ReportStart() {
  if (!TimingRequested()) return;
  const char* blas = std::getenv(kBlasThreadsVariable);
  std::fprintf(stderr, "marsh: %d threads at start, %s=%s\n", CountThreads(),
               kBlasThreadsVariable, blas ? blas : "unset");
}

}  // namespace ZelMarshStartup

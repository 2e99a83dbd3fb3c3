#include "ZelMarshProgressBar.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZelMathProgressContext.h"

namespace {

// Lock-free, so that the signal handler may store into it.
std::atomic<bool> g_Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag must be lock-free");

// Bar state, touched by the thread that reports progress only.
bool g_Shown = false;
bool g_Drawn = false;
int g_LastPercent = -1;
std::string g_Label;

extern "C" void ZelMarshOnInterrupt(int) {
  g_Interrupted.store(true);
}

constexpr int kBarCells = 30;

}  // namespace

void ZelMarshProgressBar::InstallInterruptHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = ZelMarshOnInterrupt;
  sigemptyset(&action.sa_mask);
  // The first Ctrl-C asks for a clean stop; the handler then falls back to the default action
  // so that a second one ends a process that does not react.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool ZelMarshProgressBar::IsInterrupted() {
  return g_Interrupted.load();
}
void ZelMarshProgressBar::RequestInterrupt() {
  g_Interrupted.store(true);
}
void ZelMarshProgressBar::ClearInterrupt() {
  g_Interrupted.store(false);
}
const std::atomic<bool>& ZelMarshProgressBar::InterruptFlag() {
  return g_Interrupted;
}

void ZelMarshProgressBar::Show(const char* label) {
  g_Shown = true;
  g_Drawn = false;
  g_LastPercent = -1;
  g_Label = label ? label : "";
}

void ZelMarshProgressBar::Finish() {
  if (g_Shown && g_Drawn) std::fputc('\n', stderr);
  g_Shown = false;
  g_Drawn = false;
  g_LastPercent = -1;
}

bool ZelMarshProgressBar::IsShown() {
  return g_Shown;
}

void ZelMarshProgressBar::Format(const char* label, int percent, char* text, int size) {
  const int p = std::clamp(percent, 0, 100);
  char bar[kBarCells + 1];
  const int filled = p * kBarCells / 100;
  for (int i = 0; i < kBarCells; ++i) bar[i] = i < filled ? '#' : ' ';
  bar[kBarCells] = '\0';
  std::snprintf(text, static_cast<std::size_t>(size), "%s [%s] %3d%%", label ? label : "", bar, p);
}

unsigned char ZelMarshProgressBar::Callback(int percent, int) {
  if (g_Shown && percent != g_LastPercent) {
    char text[128];
    Format(g_Label.c_str(), percent, text, sizeof text);
    std::fprintf(stderr, "\r%s", text);
    std::fflush(stderr);
    g_LastPercent = percent;
    g_Drawn = true;
  }
  return g_Interrupted.load() ? 1 : 0;
}

ZelMathProgressContext* ZelMarshProgressBar::NewContext() {
  auto* context = new ZelMathProgressContext(&ZelMarshProgressBar::Callback, 0.0, 100.0);
  context->AddRef();
  return context;
}

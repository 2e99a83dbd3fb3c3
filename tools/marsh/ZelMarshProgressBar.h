// The tool's progress bar and its Ctrl-C handling.
//
// Long computations report through a ZelMathProgressContext whose callback is Callback(): it
// redraws a bar on standard error when the percentage changes (only while the bar is shown) and
// answers whether the user asked to stop. Ctrl-C (SIGINT) does not kill the process: the handler
// only sets an atomic flag, the next progress report returns it, the computation stops through
// its progress context and the tool cleans up (no half-written output) and exits with status
// 130. A second Ctrl-C gets the default action and ends the process at once.
#pragma once

#include <atomic>

class ZelMathProgressContext;

class ZelMarshProgressBar {
 public:
  // Installs the SIGINT handler (once per process; later calls re-arm it).
  static void InstallInterruptHandler();
  // True once SIGINT was received (or RequestInterrupt called); ClearInterrupt resets it.
  static bool IsInterrupted();
  static void RequestInterrupt();
  static void ClearInterrupt();
  static const std::atomic<bool>& InterruptFlag();

  // Shows the bar, labelled `label`, from now on (hidden by default, so that logs and pipes
  // stay clean; the tool shows it when standard error is a terminal).
  static void Show(const char* label);
  // Ends the bar's line (if one was drawn) and hides it.
  static void Finish();
  static bool IsShown();

  // The progress function of the tool's contexts: draws `percent` and returns 1 when the user
  // asked to stop.
  static unsigned char Callback(int percent, int unused);
  // A root context (0..100) reporting to Callback, with one reference held by the caller.
  static ZelMathProgressContext* NewContext();
  // The text of the bar for a percentage, e.g. "fit [##########          ]  50%".
  static void Format(const char* label, int percent, char* text, int size);
};

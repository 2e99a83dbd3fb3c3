// The caller's software configuration and the code-level thresholds.
//
// A configuration holds named 16-bit levels; the library asks only for "Bid", its code level.
// Thresholds switch behaviours on when a configuration's level is at least their value.
//
// Threads: the count is atomic, so one configuration may be shared by solvers and functions
// living in different threads (each AddRef / Release from its own thread). The levels are read
// without a lock: set them before the configuration is shared.
#pragma once

#include <map>
#include <string>

#include "ZelBaseUnknown.h"

// Counting: ZelBaseUnknown's ordinary rule (count 0 when built; Release destroys the
// configuration when the count is then 0 or less).
class ZelSoftwareConfiguration : public ZelBaseUnknown {
 public:
  // A configuration whose "Bid" level is `bidLevel`. The count starts at 0.
  explicit ZelSoftwareConfiguration(short bidLevel = 0);

  // The level of that name; 0 when it was never set.
  short GetLevel(const char* name) const;
  void SetLevel(const char* name, short level);

 protected:
  ~ZelSoftwareConfiguration() override = default;

 private:
  std::map<std::string, short> _Levels;
};

// The level `name` of `configuration`; 0 when the configuration or the name is null.
short GetNuvLevel(const ZelSoftwareConfiguration* configuration, const char* name);

// Code-level thresholds (values of the "Bid" level).
constexpr short ZelNuvVersionLevel_Marsh_ManyLoad = 10;
constexpr short ZelNuvVersionLevel_MarshConditionner_NbSudiv_Overflow = 20;
constexpr short ZelNuvVersionLevel_MarshConditionner_NbSudiv_StrictlyPositiv = 30;
constexpr short ZelNuvVersionLevel_NuvQ417K = 40;

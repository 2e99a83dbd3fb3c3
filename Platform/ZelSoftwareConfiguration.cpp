/*
 * Looks levels up by name in a map filled by the constructor and SetLevel; reading never adds an
 * entry, and setting a null name does nothing.
 */
#include "ZelSoftwareConfiguration.h"

ZelSoftwareConfiguration::ZelSoftwareConfiguration(short bidLevel) { _Levels["Bid"] = bidLevel; }

short ZelSoftwareConfiguration::GetLevel(const char* name) const {
  if (!name) return 0;
  auto it = _Levels.find(name);
  return it == _Levels.end() ? short(0) : it->second;
}

void ZelSoftwareConfiguration::SetLevel(const char* name, short level) {
  if (name) _Levels[name] = level;
}

short GetNuvLevel(const ZelSoftwareConfiguration* configuration, const char* name) {
  return configuration ? configuration->GetLevel(name) : short(0);
}

// The one export macro of the library: classes and functions marked with it are visible in the
// shared library; everything else stays hidden.
#pragma once

#if defined(ZELMATHMARSH_BUILDING)
#define ZELMATHMARSH_API __attribute__((visibility("default")))
#else
#define ZELMATHMARSH_API
#endif

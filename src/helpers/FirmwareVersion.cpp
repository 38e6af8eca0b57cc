#include "FirmwareVersion.h"

// The build passes these in (to this file alone, so that a new commit recompiles one file).
#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "dev"
#endif
#ifndef OMBRIX_COMMIT
#define OMBRIX_COMMIT "unknown"
#endif
#ifndef OMBRIX_BUILD_TIME
#define OMBRIX_BUILD_TIME "unknown"
#endif
#ifndef OMBRIX_BUILD_DATE
#define OMBRIX_BUILD_DATE "unknown"
#endif

const char* const FirmwareVersion::VERSION = OMBRIX_VERSION;
const char* const FirmwareVersion::COMMIT = OMBRIX_COMMIT;
const char* const FirmwareVersion::BUILD_TIME = OMBRIX_BUILD_TIME;
const char* const FirmwareVersion::BUILD_DATE = OMBRIX_BUILD_DATE;

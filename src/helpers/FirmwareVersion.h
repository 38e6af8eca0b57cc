#pragma once
// What this build of the firmware is, fixed when it is built. The start-up banner and the companion
// protocol's device information both show these, so the two never disagree.

struct FirmwareVersion {
  /// "v" and the project's version, e.g. "v1.17.1".
  static const char* const VERSION;
  /// The short commit identifier, or "unknown".
  static const char* const COMMIT;
  /// When it was built, "2026-08-14 10:00:00 UTC", or "unknown".
  static const char* const BUILD_TIME;
  /// The day of BUILD_TIME, "14 Aug 2026", or "unknown".
  static const char* const BUILD_DATE;
};

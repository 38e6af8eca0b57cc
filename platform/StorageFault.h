#pragma once
// A simulator facility: the host can make this process's file changes fail as on a full or a
// read-only disk, from any instant, by writing "full" or "read-only" into the host file that
// OMBRIX_SIM_STORAGE_FAULT names (an empty or missing file: no fault). The platform file system
// reads it before every change to the tree, so nothing above it knows the fault is simulated.
enum class StorageFault { None, Full, ReadOnly };

/// The fault the host asks for now.
StorageFault currentStorageFault();

#pragma once
// A simulator facility: the host can make a node's file changes fail as on a full or a read-only
// disk, from any instant, by writing "full" or "read-only" into the node's switch file (an empty or
// missing file: no fault). A node process's switch is the file OMBRIX_SIM_STORAGE_FAULT names; a
// host of several nodes gives each file tree its own. The platform file system reads it before
// every change to the tree, so nothing above it knows the fault is simulated.
enum class StorageFault { None, Full, ReadOnly };

/// The fault the switch file asks for now; null or empty: the process's own switch.
StorageFault currentStorageFault(const char* switch_path = nullptr);

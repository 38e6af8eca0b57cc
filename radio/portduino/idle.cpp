/*
 * Looks up the current node's context on every call and forwards to its idle wait; the flag given
 * to wait says whether watched descriptors count.
 */
#include "idle.h"

#include <NodeContext.h>

void tobu_wake() { platform::current().idle().wake(); }

void tobu_idle(uint32_t max_ms) { platform::current().idle().wait(max_ms, true); }

void tobu_idle_radio(uint32_t max_ms) { platform::current().idle().wait(max_ms, false); }

void tobu_watch_fd(int fd) { platform::current().idle().watch(fd); }

void tobu_unwatch_fd(int fd) { platform::current().idle().unwatch(fd); }

bool tobu_idle_fd_ready() { return platform::current().idle().takeFdReady(); }

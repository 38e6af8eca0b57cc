#pragma once
// The main loop's idle wait, on the current node's context: one event counter that any thread can
// signal, plus an optional list of watched descriptors.
#include <IdleWait.h>

#include <cstdint>

constexpr int MAX_WATCHED = platform::IdleWait::MAX_WATCHED;

/// Wakes the current node's idle wait (now, or the next one if nobody waits). Safe from any thread;
/// a thread that serves one node of several wakes that node's IdleWait instead.
void tobu_wake();
/// Waits up to max_ms for a wake or a watched descriptor; 0 returns at once.
void tobu_idle(uint32_t max_ms);
/// The same wait on the wake event alone.
void tobu_idle_radio(uint32_t max_ms);
void tobu_watch_fd(int fd);
void tobu_unwatch_fd(int fd);
/// Whether the last wait that watched descriptors saw one ready; clears the flag.
bool tobu_idle_fd_ready();

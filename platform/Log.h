#pragma once
// The platform's log calls: one line on the node's output per call, with a level tag.
#include <cstdio>

enum class LogLevel { Debug, Info, Warn, Error };

void platformLog(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/// Where the current node's console lines go: standard output, or the file of its own that a host of
/// several nodes gives each.
FILE* nodeOutput();
/// Debug lines are printed only when OMBRIX_DEBUG is set in the environment.
bool platformDebugEnabled();

#define log_d(...) platformLog(LogLevel::Debug, __VA_ARGS__)
#define log_i(...) platformLog(LogLevel::Info, __VA_ARGS__)
#define log_w(...) platformLog(LogLevel::Warn, __VA_ARGS__)
#define log_e(...) platformLog(LogLevel::Error, __VA_ARGS__)

/*
 * Keeps one process-wide count of starts, which cleanup never takes below zero, and maps I/O
 * statuses to message texts, null meaning success.
 */
#include "platform.hpp"

namespace {
int g_start_count = 0;
}  // namespace

bool plat_startup() {
  ++g_start_count;
  return true;
}

bool plat_cleanup() {
  if (g_start_count > 0) --g_start_count;
  return true;
}

bool plat_started() { return g_start_count > 0; }

const char* io_message(int status) {
  switch (status) {
    case kIoDone:
      return nullptr;
    case kIoTimeout:
      return "timeout";
    case kIoClosed:
      return "closed";
    default:
      return "unknown error";
  }
}

/*
 * Gives the calling thread its role name and, where granted, the round-robin class.
 */
#include "audio/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <string>

namespace olvarn::audio {

void name_capture_thread(Speaker role) {
  // Both names fit the kernel's 15-character limit.
  const std::string name(capture_thread_name(role));
  pthread_setname_np(pthread_self(), name.c_str());
}

std::string raise_capture_priority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  const int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  if (rc == 0) return {};
  // The pthread call returns its error number, so the text comes from rc, not errno.
  return std::strerror(rc);
}

}  // namespace olvarn::audio

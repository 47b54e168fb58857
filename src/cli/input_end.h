#pragma once

#include "base/context.h"
#include "base/thread.h"

namespace bridge::cli {

// Cancels a context once standard input reaches its end: the desktop client closes it to ask a
// short-lived command to finish what it is doing and start nothing new. The watching thread is
// stopped and joined when the object goes away.
class CancelAtInputEnd {
 public:
  explicit CancelAtInputEnd(Context target);
  ~CancelAtInputEnd();
  CancelAtInputEnd(const CancelAtInputEnd&) = delete;
  CancelAtInputEnd& operator=(const CancelAtInputEnd&) = delete;

 private:
  void watch(Context target);

  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  Thread thread_;
};

}  // namespace bridge::cli

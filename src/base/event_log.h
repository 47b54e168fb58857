#pragma once

// Progress lines for the desktop client: one JSON object per line on standard error, each
// built whole and written with a single write so that lines from many threads never interleave.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bridge {

// Error data that adds members of its own to the event line of an error carrying it. It is told
// the module the line is for, so that it can keep to the lines of the module that knows it.
struct EventLineData : ErrorData {
  virtual void addToEventLine(std::string_view module, json::Value& line) const = 0;
};

class EventLog {
 public:
  explicit EventLog(int fd) : fd_(fd) {}

  // Writes the compact encoding of `line` and a newline with one write. A failure never changes
  // what was reported on: the line is lost, and the first failure runs the hook set with
  // onWriteFailure (on the writing thread, after the log's own lock is released).
  void writeLine(const json::Value& line);

  // What to do once lines can no longer be written (the reader of standard error went away).
  // The hook must not block; an empty one removes it.
  void onWriteFailure(std::function<void()> hook);

  // An event line: time, module, status, and the error when there is one, with what the error's
  // EventLineData adds.
  void emit(std::string_view module, std::string_view status, const Error& error = {});

  // A service-health line for one call to the service.
  void emitService(std::string_view stage, std::chrono::steady_clock::time_point started,
                   const Error& error, const std::vector<std::string>& taskIDs);

  // A delivery diagnostic for one task (nothing for a task id that is not a plain identifier).
  void emitTaskDiagnostic(std::string_view taskID, std::string_view status, std::string_view code);
  // The task diagnostic for every member of a batch, in order.
  void emitBatchDiagnostic(const std::vector<std::string>& memberTaskIDs, std::string_view status,
                           std::string_view code);
  // The approval notice of a desktop-hosted runtime waiting for the user.
  void notifyApproval(std::string_view batchID, std::string_view module, std::string_view phase);

 private:
  int fd_;
  std::mutex mutex_;
  std::function<void()> failureHook_;
  bool failed_ = false;
};

// The process's log on standard error.
EventLog& eventLog();

inline void emit(std::string_view module, std::string_view status, const Error& error = {}) {
  eventLog().emit(module, status, error);
}

// Local time in RFC 3339 form with whole seconds ("Z" for a zero offset).
std::string rfc3339Local(std::chrono::system_clock::time_point when);

// True for the plain error codes the service-health line passes on ("^[a-z][a-z0-9_]{1,100}$").
bool wellFormedCode(std::string_view text);
// True for task and batch identifiers that may appear in a line or a path
// ("^[A-Za-z0-9_-]{1,128}$").
bool plainIdentifier(std::string_view text);

// The stage of a service path: "receive", "receipt" or "request".
std::string serviceStage(std::string_view path);
// The task identifier embedded in a receipt path, or "".
std::string serviceTaskID(std::string_view path);

}  // namespace bridge

/*
 * Writes structured progress lines as JSON to a file descriptor, standard error for the shared
 * log, and holds the helpers that shape their fields. Each emit function builds a JSON map, and
 * writeLine encodes it, appends a newline and writes the bytes under a mutex, so lines from
 * concurrent callers do not mix. The first write failure sets a flag and runs the hook registered
 * with onWriteFailure once, outside the lock. Path helpers derive the stage and task id of service
 * calls, and the identifier checks decide which codes and ids may appear in a line.
 */
#include "base/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/text.h"

namespace bridge {

namespace {

json::Value line() {
  return json::Value::map();
}

json::Value text(std::string_view s) {
  return json::Value::string(std::string(s));
}

}  // namespace

void EventLog::writeLine(const json::Value& value) {
  Result<std::string> encoded = json::write(value);
  // A value that fails to encode is dropped without writing a line and without running the failure
  // hook.
  if (!encoded)
    return;
  std::string bytes = std::move(*encoded);
  bytes += '\n';
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    // write may accept only part of the buffer, so the loop resumes where it stopped until every
    // byte is out.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      // A zero-byte write counts as a failure, so the loop cannot spin forever.
      if (n <= 0) {
        // std::exchange returns the old flag, so only the first failure picks up the hook and
        // later ones stay silent.
        if (!std::exchange(failed_, true))
          hook = failureHook_;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // The hook runs after the lock is released, so it can call back into this log without
  // deadlocking on its mutex.
  if (hook)
    hook();
}

void EventLog::onWriteFailure(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  failureHook_ = std::move(hook);
}

void EventLog::emit(std::string_view module, std::string_view status, const Error& error) {
  json::Value out = line();
  out.set("time", text(rfc3339Local(std::chrono::system_clock::now())));
  out.set("module", text(module));
  out.set("status", text(status));
  if (error) {
    out.set("error", text(error.text()));
    // Only the first EventLineData found in the error or its causes and members adds fields.
    if (const EventLineData* extra = error.data<EventLineData>())
      extra->addToEventLine(module, out);
  }
  writeLine(out);
}

void EventLog::emitService(std::string_view stage, std::chrono::steady_clock::time_point started,
                           const Error& error, const std::vector<std::string>& taskIDs) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  json::Value out = line();
  out.set("time", text(rfc3339Local(std::chrono::system_clock::now())));
  out.set("module", text("service"));
  out.set("target", text("service"));
  out.set("stage", text(stage));
  out.set("status", text(error ? "needs_attention" : "healthy"));
  out.set("duration_ms", json::Value::integer(elapsed.count()));
  // A task id is added only when the call concerned exactly one task with a non-empty id.
  if (taskIDs.size() == 1 && !taskIDs.front().empty())
    out.set("task_id", text(taskIDs.front()));
  if (error) {
    // Texts with a detail fail the check, so "service_timeout: slow" contains ": " and is reported
    // as "service_request_failed".
    out.set("error", text(wellFormedCode(error.text()) ? error.text() : "service_request_failed"));
  }
  writeLine(out);
}

void EventLog::emitTaskDiagnostic(std::string_view taskID, std::string_view status,
                                  std::string_view code) {
  if (!plainIdentifier(taskID))
    return;
  json::Value out = line();
  // Unlike emit, this line has no time field, and a code that is not a plain identifier becomes
  // "receiver_error".
  out.set("error", text(plainIdentifier(code) ? code : "receiver_error"));
  out.set("module", text("delivery"));
  out.set("status", text(status));
  out.set("task_id", text(taskID));
  writeLine(out);
}

void EventLog::emitBatchDiagnostic(const std::vector<std::string>& memberTaskIDs,
                                   std::string_view status, std::string_view code) {
  for (const std::string& id : memberTaskIDs)
    emitTaskDiagnostic(id, status, code);
}

void EventLog::notifyApproval(std::string_view batchID, std::string_view module,
                              std::string_view phase) {
  // Lines are written only for the two named runtimes, and any other module is ignored.
  if (module != "codex" && module != "claude-code")
    return;
  json::Value out = line();
  out.set("batch_id", text(batchID));
  out.set("module", text("native-approval"));
  out.set("runtime", text(module));
  out.set("status", text(phase));
  writeLine(out);
}

EventLog& eventLog() {
  // The log is created on first use through thread-safe static initialization and lives until
  // exit.
  static EventLog log(STDERR_FILENO);
  return log;
}

std::string rfc3339Local(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  // tm_gmtoff counts seconds east of UTC, so 19800 gives "+05:30" and -18000 gives "-05:00".
  long offset = local.tm_gmtoff;
  if (offset == 0)
    return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

bool wellFormedCode(std::string_view text) {
  // The text must be 2 to 101 characters and start with a lowercase letter, so "ab" and "a_1" pass
  // while "a" and "Ab" fail.
  if (text.size() < 2 || text.size() > 101)
    return false;
  if (text[0] < 'a' || text[0] > 'z')
    return false;
  for (char c : text.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

bool plainIdentifier(std::string_view text) {
  return asciiIdentifier(text, 128);
}

std::string serviceStage(std::string_view path) {
  // Any path containing "/pending" is a receive, and this is checked before the suffixes.
  if (path.find("/pending") != std::string_view::npos)
    return "receive";
  if (path.ends_with("/claim"))
    return "receive";
  if (path.ends_with("/received"))
    return "receipt";
  return "request";
}

std::string serviceTaskID(std::string_view path) {
  path = path.substr(0, path.find('?'));
  // This inbox path also ends in "received", but the segment before it is not a task, so it is
  // excluded before splitting.
  if (path == "/api/v1/inbox/received")
    return "";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // A leading slash yields an empty first segment, so "/api/v1/tasks/t1/received?x=1" splits into
  // "", "api", "v1", "tasks", "t1" and "received", giving "t1".
  for (;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  if (segments.size() < 2 || segments.back() != "received")
    return "";
  std::string_view id = segments[segments.size() - 2];
  return plainIdentifier(id) ? std::string(id) : "";
}

}  // namespace bridge

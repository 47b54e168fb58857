#include "storage/skipped_entries.h"

#include <algorithm>

#include "base/event_log.h"
#include "base/private_files.h"

namespace bridge::storage {

namespace {

constexpr std::size_t kDetailLength = 300;

// `text` on one line, cut to kDetailLength bytes at a character boundary.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kDetailLength)
      break;
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 &&
         out.size() == kDetailLength)
    out.pop_back();
  return out;
}

// The text of the line that says an entry is skipped: its code, where it sits, then what the
// error adds to its code.
std::string toldText(const EntryProblem& problem) {
  const std::string& text = problem.error.text();
  const std::string_view code = problem.error.code();
  std::string told(code);
  if (!problem.path.empty())
    told += ": " + problem.path;
  if (text.size() <= code.size() + 2)
    return told;
  std::string_view rest = std::string_view(text).substr(code.size() + 2);
  // A parser's words often start with the file's path, which the line already names.
  if (!problem.path.empty() && rest.substr(0, problem.path.size() + 2) == problem.path + ": ")
    rest.remove_prefix(problem.path.size() + 2);
  return told + ": " + oneLine(rest);
}

}  // namespace

SkippedEntries::SkippedEntries(std::string file, Clock& clock)
    : file_(std::move(file)), clock_(&clock) {
  std::lock_guard lock(mutex_);
  publish();
}

void SkippedEntries::skip(std::string_view module, std::string_view pass,
                          const EntryProblem& problem) {
  const std::string code(problem.error.code());
  const SystemTime now = clock_->now();
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    Key key{std::string(pass), problem.entry};
    auto [it, added] = held_.try_emplace(key);
    Held& held = it->second;
    const bool changed = added || held.shown.code != code || held.shown.path != problem.path;
    if (added)
      held.shown.since =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    held.shown.pass = key.first;
    held.shown.entry = problem.entry;
    held.shown.path = problem.path;
    held.shown.code = code;
    held.shown.detail = oneLine(problem.error.text());
    held.shown.advice = problem.advice;
    held.shown.waitsForUser = problem.waitsForUser;
    tell = changed || now - held.told >= kRetell || now < held.told;
    if (tell)
      held.told = now;
    if (changed)
      publish();
  }
  if (tell)
    emit(module, "needs_attention", Error(toldText(problem)));
}

void SkippedEntries::clear(std::string_view pass, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (held_.erase(Key{std::string(pass), std::string(entry)}) != 0)
    publish();
}

void SkippedEntries::keepOnly(std::string_view pass, const std::vector<std::string>& kept) {
  std::lock_guard lock(mutex_);
  bool removed = false;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->first.first == pass &&
        std::find(kept.begin(), kept.end(), it->first.second) == kept.end()) {
      it = held_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed)
    publish();
}

bool SkippedEntries::skipped(std::string_view pass, std::string_view entry) const {
  std::lock_guard lock(mutex_);
  return held_.count(Key{std::string(pass), std::string(entry)}) != 0;
}

std::vector<SkippedEntry> SkippedEntries::list() const {
  std::lock_guard lock(mutex_);
  std::vector<SkippedEntry> out;
  for (const auto& [key, held] : held_)
    out.push_back(held.shown);
  return out;
}

void SkippedEntries::publish() const {
  if (file_.empty())
    return;
  SkippedEntriesFile content;
  for (const auto& [key, held] : held_)
    content.entries.push_back(held.shown);
  // Each skipped entry has its own line already; a list that could not be kept is kept with the
  // next change.
  (void)publishPrivateJSON(file_, content, Publish::kRename);
}

Result<std::vector<SkippedEntry>> readSkippedEntries(const std::string& file) {
  SkippedEntriesFile content;
  if (Error err = readPrivate(file, content))
    return isNotFound(err) ? Result<std::vector<SkippedEntry>>(std::vector<SkippedEntry>{}) : err;
  return content.entries;
}

}  // namespace bridge::storage

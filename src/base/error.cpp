/*
 * Builds and inspects Error values, each of which owns an immutable State shared by all its
 * copies. Each factory fills one State and then freezes it as const. The accessors fall back to
 * static empty objects, so they can return references even for success.
 */
#include "base/error.h"

#include <cstring>

namespace bridge {

namespace {
// These are returned by reference for success, so they must outlive every caller, which static
// storage ensures.
const std::string kEmptyText;
const std::vector<Error> kNoMembers;
const Error kSuccess;
}  // namespace

Error::Error(std::string text) {
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  state_ = std::move(state);
}

Error Error::wrap(std::string text, Error cause) {
  Error error;
  State state;
  state.text = std::move(text);
  // A success cause is not stored, so cause() on the result reports success rather than an empty
  // wrapper.
  if (cause)
    state.cause = std::make_shared<const Error>(std::move(cause));
  error.state_ = std::make_shared<const State>(std::move(state));
  return error;
}

Error Error::withData(std::string text, std::shared_ptr<const ErrorData> data, Error cause) {
  Error error;
  State state;
  state.text = std::move(text);
  state.data = std::move(data);
  if (cause)
    state.cause = std::make_shared<const Error>(std::move(cause));
  error.state_ = std::make_shared<const State>(std::move(state));
  return error;
}

Error Error::fromErrno(std::string_view context, int errnum) {
  Error error;
  State state;
  state.text = std::string(context) + ": " + std::strerror(errnum);
  state.sysErrno = errnum;
  error.state_ = std::make_shared<const State>(std::move(state));
  return error;
}

Error Error::join(std::vector<Error> errors) {
  std::vector<Error> failures;
  for (Error& e : errors) {
    if (e)
      failures.push_back(std::move(e));
  }
  // Joining only successes yields success, and a single failure is returned as is, which keeps its
  // identity for sameAs and wraps.
  if (failures.empty())
    return {};
  if (failures.size() == 1)
    return failures.front();
  State state;
  for (const Error& e : failures) {
    // Texts are joined with newlines, so "a" and "b" give "a\nb".
    if (!state.text.empty())
      state.text += "\n";
    state.text += e.text();
  }
  state.members = std::move(failures);
  Error error;
  error.state_ = std::make_shared<const State>(std::move(state));
  return error;
}

const std::string& Error::text() const {
  return state_ ? state_->text : kEmptyText;
}

std::string_view Error::code() const {
  std::string_view whole = text();
  // Only the first ": " counts, so "x: y: z" has the code "x".
  std::size_t colon = whole.find(": ");
  return colon == std::string_view::npos ? whole : whole.substr(0, colon);
}

int Error::sysErrno() const {
  // find calls the predicate only on failed errors, so state_ is never null here. The search
  // checks the error itself, then its cause chain, then its members in order.
  const Error* hit = find([](const Error& e) { return e.state_->sysErrno != 0; });
  return hit ? hit->state_->sysErrno : 0;
}

const Error& Error::cause() const {
  return state_ && state_->cause ? *state_->cause : kSuccess;
}

const std::vector<Error>& Error::members() const {
  return state_ ? state_->members : kNoMembers;
}

}  // namespace bridge

#include "desktop/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/http.h"
#include "base/text.h"

namespace bridge::desktop {

namespace {

// The host of the request names nothing: the connection goes to the socket.
constexpr char kRegisterURL[] = "http://localhost/register";

// True for a socket of this user's, found without following a link.
bool ownSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The refusal body as text for standard error: invalid UTF-8 becomes U+FFFD and every control
// character (C0, DEL, C1) a space, so that the desktop client's answer cannot move the
// terminal's cursor, send escapes or start a line of its own.
std::string refusalText(std::string_view body) {
  const std::string text = sanitizeUTF8(body);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = decodeRune(text, pos);
    const bool control =
        rune.codePoint < 0x20 || (rune.codePoint >= 0x7f && rune.codePoint <= 0x9f);
    if (control)
      out += ' ';
    else
      out.append(text, pos, rune.size);
    pos += rune.size;
  }
  return out;
}

// The status of an answer whose status line arrived before reading it failed, else 0.
long statusOfCutAnswer(const Error& err) {
  const HttpFailure* failure = err.data<HttpFailure>();
  return failure != nullptr ? failure->status : 0;
}

}  // namespace

json::Value registrationBody(const ArtifactRegistration& registration) {
  json::Value body = json::Value::map();
  body.set("agent", json::Value::string(registration.agent));
  body.set("expectedService", json::Value::string(registration.service));
  body.set("expectedSpace", json::Value::string(registration.space));
  body.set("headSHA", json::Value::string(registration.headSHA));
  body.set("pr", json::Value::integer(registration.pr));
  body.set("repo", json::Value::string(registration.repo));
  body.set("session", json::Value::string(registration.session));
  return body;
}

Error registerArtifact(const Context& ctx, const std::string& socketPath,
                       const ArtifactRegistration& registration) {
  if (!ownSocket(socketPath))
    return Error(kDesktopUnavailable);

  Result<std::string> body = json::write(registrationBody(registration));
  if (!body)
    return body.error();
  HttpRequest request;
  request.method = "POST";
  request.url = kRegisterURL;
  request.unixSocketPath = socketPath;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(*body);
  request.maxBody = kMaxRefusalBytes;
  request.repeatable = false;  // the desktop client acts on every registration it reads

  HttpClient client(kRegistrationTimeout);
  Result<HttpResponse> answer = client.send(ctx, request);
  if (!answer) {
    // The status line decides: a 200 whose body broke off was still taken by the desktop client,
    // and any other status is its refusal, whose body was lost.
    const long status = statusOfCutAnswer(answer.error());
    if (status == 0)
      return Error(kDesktopUnavailable);
    return status == 200 ? Error() : Error("desktop_registration_failed: ");
  }
  if (answer->status == 200)
    return {};
  return Error("desktop_registration_failed: " +
               refusalText(std::string_view(answer->body).substr(0, kMaxRefusalBytes)));
}

}  // namespace bridge::desktop

// Test-only, loaded into the bridge with LD_PRELOAD and never linked into it: a system name
// lookup that never answers for one host name, the way a resolver behind a silent DNS server
// hangs. Every other name goes to the real lookup.
//
//   STALLED_LOOKUP_NAME  the host name whose lookup hangs
//   STALLED_LOOKUP_MARK  a file that gets one line each time such a lookup starts, so that a
//                        test knows the process is inside it

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using LookupFunction = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

void markStalled() {
  const char* mark = std::getenv("STALLED_LOOKUP_MARK");
  if (mark == nullptr)
    return;
  int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  static const char kLine[] = "stalled\n";
  if (write(fd, kLine, sizeof kLine - 1) < 0) {
    // Nothing to do: the test then times out waiting for the mark and says so.
  }
  close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  const char* stalled = std::getenv("STALLED_LOOKUP_NAME");
  if (node != nullptr && stalled != nullptr && std::strcmp(node, stalled) == 0) {
    markStalled();
    for (;;)
      sleep(3600);
  }
  static LookupFunction real = reinterpret_cast<LookupFunction>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr)
    return EAI_SYSTEM;
  return real(node, service, hints, res);
}

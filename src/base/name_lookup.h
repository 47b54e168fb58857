#pragma once

// The system's name lookup (getaddrinfo), made abandonable. getaddrinfo cannot be interrupted:
// behind a DNS server that never answers it may block for as long as the resolver's own
// configuration says, or for good. A caller must still be able to stop at once, so every
// lookup runs on a thread of its own and the caller only waits for it until its context ends.

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"

namespace bridge {

// One address a name resolved to, as connect(2) takes it.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Owns the lookup threads of one user (the push worker keeps one for its whole life).
//
// A lookup whose caller gave up stays here until it finishes: its thread touches nothing but
// the lookup's own shared record, and it is joined by the next lookup or by the destructor once
// the system's call has returned. A later lookup of the same name and port while it still runs
// waits for that one instead of starting another thread, so a resolver that never answers
// costs one thread per name, not one per attempt. Only a thread still inside the system's call
// when its owner ends is let go (detached): it can do nothing but finish that call, store into
// a record nobody reads any more, and exit; process exit ends it if it never returns.
class NameLookups {
 public:
  NameLookups() = default;
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The TCP addresses of `host` for the numeric `port`, in the order the system gives them.
  // Returns ctx.err() as soon as `ctx` ends, whatever the lookup is doing; fails with
  // "lookup <host>: <reason>" when the system's lookup fails or finds no address.
  Result<std::vector<ResolvedAddress>> lookup(const Context& ctx, const std::string& host,
                                              const std::string& port);

  struct Lookup;

 private:
  struct Running {
    std::shared_ptr<Lookup> lookup;
    Thread thread;
  };
  // Joins the threads whose lookup has finished. Call with mutex_ held.
  void reapLocked();

  std::mutex mutex_;
  std::vector<Running> running_;
};

}  // namespace bridge

/*
 * Runs each getaddrinfo call on its own thread and lets callers wait for it only while their
 * context lasts. A shared Lookup record holds the result, a mutex and a condition variable; the
 * thread fills it once and wakes every waiter. The registry under mutex_ lets callers asking for
 * the same host and port join a lookup still in flight, and finished threads are joined on the
 * next lookup call or in the destructor.
 */
#include "base/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <utility>

namespace bridge {

// What a lookup thread and the callers waiting for it share. The thread holds its own
// reference, so an abandoned lookup never writes into freed memory.
struct NameLookups::Lookup {
  Lookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}

  const std::string host;
  const std::string port;
  std::atomic<bool> done{false};  // also read without the mutex, to reap finished threads

  std::mutex mutex;
  std::condition_variable_any finished;
  std::string failure;  // empty on success
  std::vector<ResolvedAddress> addresses;
};

namespace {

std::string lookupFailure(const std::string& host, const std::string& reason) {
  return "lookup " + host + ": " + reason;
}

// Asks for TCP stream addresses of any family with a numeric port only, copying each into a
// fixed-size ResolvedAddress; entries missing an address or larger than sockaddr_storage are
// skipped.
void runLookup(NameLookups::Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int status = getaddrinfo(lookup.host.c_str(), lookup.port.c_str(), &hints, &list);
  // errno is saved at once: for EAI_SYSTEM it holds the real cause, and later calls could change
  // it.
  int saved = errno;

  std::string failure;
  std::vector<ResolvedAddress> addresses;
  if (status != 0) {
    failure = lookupFailure(lookup.host,
                            status == EAI_SYSTEM ? std::strerror(saved) : gai_strerror(status));
  } else {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage))
        continue;
      ResolvedAddress address;
      std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
      address.length = entry->ai_addrlen;
      addresses.push_back(address);
    }
    freeaddrinfo(list);
    if (addresses.empty())
      failure = lookupFailure(lookup.host, "no such host");
  }
  {
    // Results and done are set together under the lock, so a waiter that sees done under the same
    // lock also sees the complete results.
    std::lock_guard lock(lookup.mutex);
    lookup.failure = std::move(failure);
    lookup.addresses = std::move(addresses);
    lookup.done.store(true);
  }
  lookup.finished.notify_all();
}

}  // namespace

NameLookups::~NameLookups() {
  std::lock_guard lock(mutex_);
  for (Running& running : running_) {
    if (!running.lookup->done.load())
      running.thread.detach();  // still inside the system's call: see the class comment
  }
  running_.clear();  // joins the others, which have finished or are about to
}

void NameLookups::reapLocked() {
  std::erase_if(running_, [](const Running& running) { return running.lookup->done.load(); });
}

Result<std::vector<ResolvedAddress>> NameLookups::lookup(const Context& ctx,
                                                         const std::string& host,
                                                         const std::string& port) {
  // An already-ended context returns before any thread is started.
  if (ctx.done())
    return ctx.err();
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(mutex_);
    reapLocked();
    // Joins an in-flight lookup of the same host and port; finished ones were just reaped, so
    // asking again after one completes starts a fresh lookup.
    for (const Running& running : running_) {
      if (running.lookup->host == host && running.lookup->port == port) {
        lookup = running.lookup;
        break;
      }
    }
    if (!lookup) {
      lookup = std::make_shared<Lookup>(host, port);
      // Thread creation can throw std::system_error, which is reported as a lookup failure.
      try {
        running_.push_back({lookup, Thread([lookup] { runLookup(*lookup); })});
      } catch (const std::system_error& e) {
        return Error(lookupFailure(host, e.what()));
      }
    }
  }

  std::unique_lock lock(lookup->mutex);
  // The stop-token form of wait returns false when the context is stopped before done becomes
  // true.
  if (!lookup->finished.wait(lock, ctx.stopToken(), [&] { return lookup->done.load(); }))
    return ctx.err();
  if (!lookup->failure.empty())
    return Error(lookup->failure);
  // Returns a copy, since other callers may share this record.
  return lookup->addresses;
}

}  // namespace bridge

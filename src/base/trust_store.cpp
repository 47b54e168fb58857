#include "base/trust_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/platform.h"

namespace bridge {

namespace {

// The system's roots change with package updates; a day is how long a loaded store is used.
constexpr std::chrono::hours kRenewAfter{24};

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Checking a certificate fills caches held inside it (its key identifiers, its flags, its digest)
// the first time, and later checks read them without taking the certificate's lock. Connections
// on different threads check against the same roots, so a root's caches are filled before it is
// added to the store: afterwards every check only reads them.
void fillCertificateCaches(X509* cert) {
  // Purpose -1 checks nothing: it only fills the caches.
  X509_check_purpose(cert, -1, 0);
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reads `length` bytes of `fd` from `offset` without moving the descriptor's own position, so
// that threads may read one descriptor at once. Empty when the file ends sooner or cannot be read.
std::string readAt(int fd, long offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, bytes.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return {};
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// A buffered stream reading the file `fd` from its start, on a descriptor of its own (which
// shares the file position of `fd`: that one is only read at given offsets).
BIO* bufferedReader(int fd) {
  FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  std::FILE* file = own.get() < 0 ? nullptr : ::fdopen(own.get(), "r");
  if (!file)
    return nullptr;
  own.release();
  BIO* stream = BIO_new_fp(file, BIO_CLOSE);
  if (!stream)
    std::fclose(file);
  return stream;
}

CertPtr readCertificate(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Where the roots of the bundle files are, by the hash of their subject: the file and the span of
// the root's PEM block in it. A parsed root costs several times its bytes, and even the bytes of
// a system bundle come to some 150 KiB, while a check needs only the few roots that issued its
// peers' chains: a root is read from its file, and parsed, when a check first asks for its
// subject. The files stay open, so a bundle replaced meanwhile (by a package update) is read as
// it was indexed until the store is loaded again.
class RootIndex {
 public:
  // Adds the certificates of a PEM file (trust settings included). A missing or unreadable file
  // adds nothing: what is there is trusted. Other PEM blocks (CRLs, keys) are passed over: the
  // connections do not check revocation.
  void addFile(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; only a regular file is read.
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // The system's bundle is often named twice (by libcurl and, through a link, as OpenSSL's
    // default file): a file already read is not read again.
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !read_.emplace(status.st_dev, status.st_ino).second)
      return;
    std::unique_ptr<BIO, BioFree> stream(bufferedReader(file.get()));
    if (!stream)
      return;
    // Each root's span runs from where the previous one ended, so any text or other blocks
    // before it are read again with it and passed over again.
    auto fileNumber = static_cast<std::uint32_t>(files_.size());
    long start = 0;
    while (CertPtr cert{PEM_read_bio_X509_AUX(stream.get(), nullptr, nullptr, nullptr)}) {
      // A root whose place cannot be told could not be found again: the index ends there.
      long end = BIO_tell(stream.get());
      if (end <= start)
        break;
      int ok = 0;
      unsigned long hash =
          X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok);
      if (ok)
        roots_.push_back({hash, fileNumber, start, static_cast<std::size_t>(end - start)});
      start = end;
    }
    files_.push_back(std::move(file));
    // A file's roots stay in their order behind those of the files read before.
    std::stable_sort(roots_.begin(), roots_.end(), BySubjectHash{});
  }

  // The roots indexed under `hash`, in the order of their files, read again and parsed. One
  // that no longer reads as a certificate (its file rewritten in place) is left out.
  std::vector<CertPtr> withSubjectHash(unsigned long hash) const {
    std::vector<CertPtr> found;
    auto [first, last] = std::equal_range(roots_.begin(), roots_.end(), hash, BySubjectHash{});
    for (auto root = first; root != last; ++root) {
      std::string pem = readAt(files_[root->file].get(), root->offset, root->length);
      if (CertPtr cert = readCertificate(pem))
        found.push_back(std::move(cert));
    }
    return found;
  }

 private:
  struct Root {
    unsigned long subjectHash;
    std::uint32_t file;
    long offset;
    std::size_t length;
  };
  struct BySubjectHash {
    bool operator()(const Root& root, unsigned long hash) const { return root.subjectHash < hash; }
    bool operator()(unsigned long hash, const Root& root) const { return hash < root.subjectHash; }
    bool operator()(const Root& a, const Root& b) const { return a.subjectHash < b.subjectHash; }
  };

  std::vector<Root> roots_;
  std::vector<FileDescriptor> files_;
  std::set<std::pair<dev_t, ino_t>> read_;
};

// A check asks for the roots of one subject: those of the index are read and added to the store
// (where later checks find them without asking again), and one of them is answered, as
// OpenSSL's own directory lookup does.
int rootsBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* found) {
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (type != X509_LU_X509 || !index || !store || !ok)
    return 0;
  std::vector<CertPtr> roots = index->withSubjectHash(hash);
  if (roots.empty())
    return 0;
  for (const CertPtr& cert : roots) {
    fillCertificateCaches(cert.get());
    // A root another thread added first is not added twice; that is not a failure.
    X509_STORE_add_cert(store, cert.get());
  }
  // The caller takes its own reference to what is answered, so the answer borrows the store's.
  if (!X509_STORE_lock(store))
    return 0;
  X509_OBJECT* stored =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* root = stored ? X509_OBJECT_get0_X509(stored) : nullptr;
  bool answered = root && X509_OBJECT_set1_X509(found, root) == 1;
  X509_STORE_unlock(store);
  if (answered)
    X509_free(root);
  return answered ? 1 : 0;
}

void freeRootIndex(X509_LOOKUP* lookup) {
  std::unique_ptr<RootIndex> owned(static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup)));
}

// Made once and kept for the life of the process: stores freed at exit still call its free.
X509_LOOKUP_METHOD* rootIndexMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("bridge root index");
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made, rootsBySubject);
      X509_LOOKUP_meth_set_free(made, freeRootIndex);
    }
    return made;
  }();
  return method;
}

// OpenSSL's default roots file: SSL_CERT_FILE, or the file it was built with.
const char* defaultRootsFile() {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  return named ? named : X509_get_default_cert_file();
}

// The bundle libcurl was built to trust and OpenSSL's default file, indexed; then libcurl's
// directory and OpenSSL's default directory and store (which honour SSL_CERT_DIR), which OpenSSL
// reads by subject on demand. This is the order and the set of OpenSSL's default verify paths
// after libcurl's own, so an extra root can be named in the environment.
StorePtr loadStore() {
  StorePtr store(X509_STORE_new());
  X509_LOOKUP_METHOD* method = rootIndexMethod();
  if (!store || !method)
    return nullptr;
  auto index = std::make_unique<RootIndex>();
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl && curl->cainfo)
    index->addFile(curl->cainfo);
  index->addFile(defaultRootsFile());
  X509_LOOKUP* indexed = X509_STORE_add_lookup(store.get(), method);
  if (!indexed)
    return nullptr;
  X509_LOOKUP_set_method_data(indexed, index.release());
  if (curl && curl->capath)
    X509_STORE_load_path(store.get(), curl->capath);
  if (X509_LOOKUP* directory = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store.get(), X509_LOOKUP_store()))
    X509_LOOKUP_add_store(uri, nullptr);
  // Drop what OpenSSL queued about missing files and the end of each file so that it is not
  // mistaken for the cause of a later TLS error.
  ERR_clear_error();
  return store;
}

// The variables that name extra roots, as the store was loaded with them.
struct Extra {
  std::string file, dir;
  static Extra fromEnvironment() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    return {file ? file : "", dir ? dir : ""};
  }
  friend bool operator==(const Extra&, const Extra&) = default;
};

class SharedStore {
 public:
  // The current store with one more reference, for the caller to hand to a context. A store is
  // loaded again when it is a day old or when the variables naming extra roots changed.
  X509_STORE* acquire() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    Extra extra = Extra::fromEnvironment();
    if (!store_ || now - loadedAt_ >= kRenewAfter || extra != extra_) {
      StorePtr fresh = loadStore();
      if (!fresh)
        return nullptr;
      store_ = std::move(fresh);
      loadedAt_ = now;
      extra_ = std::move(extra);
    }
    X509_STORE_up_ref(store_.get());
    return store_.get();
  }

 private:
  std::mutex mutex_;
  StorePtr store_;
  std::chrono::steady_clock::time_point loadedAt_;
  Extra extra_;
};

SharedStore& sharedStore() {
  static SharedStore shared;
  return shared;
}

}  // namespace

bool useSharedTrustStore(SSL_CTX* context) {
  X509_STORE* store = sharedStore().acquire();
  if (!store)
    return false;
  // The context takes over the reference acquired above.
  SSL_CTX_set_cert_store(context, store);
  return true;
}

}  // namespace bridge

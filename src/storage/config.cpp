#include "storage/config.h"

#include <cstdlib>

#include "base/private_files.h"
#include "base/url.h"

namespace bridge::storage {

namespace {

constexpr char kInvalidConfig[] = "invalid_bridge_configuration";
constexpr char kBadOrigin[] = "base_url_must_be_https_origin_without_trailing_slash";

// The service origin: https, a host and an optional port, nothing else. A "?" or "#" anywhere
// fails even when the query or fragment would be empty, since either would change every API
// path built on the origin.
bool httpsOrigin(const std::string& url) {
  if (url.find_first_of("?#") != std::string::npos)
    return false;
  Result<ParsedURL> parsed = parseURL(url);
  if (!parsed)
    return false;
  return parsed->scheme == "https" && !parsed->host.empty() && !parsed->hasUser &&
         !parsed->hasQuery && !parsed->hasFragment && parsed->path.empty();
}

}  // namespace

Error validate(const Config& cfg) {
  if (cfg.push_required && !cfg.push_enabled)
    return Error(kInvalidConfig);
  if (!httpsOrigin(cfg.url))
    return Error(kBadOrigin);
  if (cfg.token.size() < 32 || (cfg.openclaw_bin.empty() && cfg.runtime_manifests.empty()) ||
      cfg.poll_seconds < 5 || cfg.timeout_seconds < 1) {
    return Error(kInvalidConfig);
  }
  return {};
}

void applyTokenEnvironment(Config& cfg) {
  if (!cfg.token.empty() || cfg.token_env != "PIVREX_API_KEY")
    return;
  const char* value = std::getenv("PIVREX_API_KEY");
  cfg.token = value ? value : "";
}

Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  if (Error err = readPrivate(path, cfg))
    return err;
  applyTokenEnvironment(cfg);
  if (Error err = validate(cfg))
    return err;
  return cfg;
}

}  // namespace bridge::storage

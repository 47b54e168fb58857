#include "worker/bridge.h"

namespace bridge {

std::unique_ptr<Bridge> workerCopy(const Bridge& from) {
  auto copy = std::make_unique<Bridge>();
  copy->cfg = from.cfg;
  copy->path = from.path;
  copy->client = from.client;
  copy->push = from.push;
  copy->drain = from.drain;
  return copy;
}

}  // namespace bridge

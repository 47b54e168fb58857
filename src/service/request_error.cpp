/*
 * Wraps a failed Error so it keeps the same text but carries a ServiceRequestInfo marker that
 * isServiceRequestError detects; success passes through unchanged.
 */
#include "service/request_error.h"

#include <memory>
#include <string>

namespace bridge::service {

Error serviceRequestError(Error wrapped) {
  if (!wrapped)
    return wrapped;
  std::string text = wrapped.text();
  return Error::withData(std::move(text), std::make_shared<ServiceRequestInfo>(),
                         std::move(wrapped));
}

bool isServiceRequestError(const Error& error) {
  return error.data<ServiceRequestInfo>() != nullptr;
}

}  // namespace bridge::service

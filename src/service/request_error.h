#pragma once

#include "base/error.h"

namespace bridge::service {

// Marks a failure of a service request that was already reported to the health log, so that
// callers do not report it a second time. Its text is the wrapped error's text.
struct ServiceRequestInfo : ErrorData {};
Error serviceRequestError(Error wrapped);
bool isServiceRequestError(const Error& error);

}  // namespace bridge::service

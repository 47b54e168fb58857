// The Feishu and Lark open platforms' answers. The first two bytes give the HTTP status (100 to
// 599); the rest is the body. The answer is read as the client reads it and judged for a send
// and a query, with and without a token: a success is always the answer's own object with code 0,
// and nothing may crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "notify/delivery.h"
#include "notify/delivery_answer.h"
#include "notify/open_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bridge::fuzz::check;
  if (size < 2)
    return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  bridge::notify::OpenPlatformAnswer answer =
      bridge::notify::readOpenPlatformAnswer(status, bridge::fuzz::asText(data + 2, size - 2));
  check(!answer.code || answer.object, "a code comes only with an object");
  for (bool sending : {false, true}) {
    for (bool withToken : {false, true}) {
      bridge::Result<bridge::json::Value> judged =
          bridge::notify::deliveryAnswer(answer, sending, withToken);
      if (judged) {
        check(status >= 200 && status < 300 && answer.code && *answer.code == 0,
              "only a 2xx answer with code 0 succeeds");
      } else {
        check(!judged.error().text().empty(), "a refused answer has a code");
      }
    }
  }
  if (answer.object)
    (void)bridge::notify::notificationParameterError(*answer.object);
  return 0;
}

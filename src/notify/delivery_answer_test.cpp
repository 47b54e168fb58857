/*
 * Table tests for how answers are judged: deliveryAnswer for delivery requests, feishuAnswer for
 * other platform calls, notificationParameterError for naming a refused field, and
 * notificationBrandError for the Lark spelling of codes. Each case builds an OpenPlatformAnswer
 * from a status and a raw body. An empty expected text means success.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "notify/delivery.h"
#include "notify/delivery_answer.h"
#include "notify/feishu_client.h"

namespace bridge::notify {
namespace {

// The object is set only when the body parses as a JSON object, and the code only when its code
// member is a number. A body such as "<html>" or "" therefore leaves both unset.
OpenPlatformAnswer answerOf(long status, const std::string& body) {
  OpenPlatformAnswer answer;
  answer.status = status;
  Result<json::Value> parsed = json::parse(body);
  if (parsed && parsed->isObject()) {
    if (const json::Value* code = parsed->find("code"); code && code->isNumber())
      answer.code = code->asInt64();
    answer.object = *parsed;
  }
  return answer;
}

struct AnswerCase {
  const char* name;
  long status;
  const char* body;
  bool sending;
  bool withToken;
  // A success's error text is compared with this, so success expects "".
  const char* want;  // "" for success
};

TEST(DeliveryAnswer, MapsStatusAndCodeToErrors) {
  // The rows pin the split between HTTP and API errors: a 4xx counts as the platform's answer only
  // with a positive code, while a 200 with a negative code is still read as an API code. They also
  // pin that permission and parameter codes are message-specific only for a send with a token. An
  // unreadable body is an unknown outcome only while sending.
  const AnswerCase cases[] = {
      {"success", 200, R"({"code":0,"data":{}})", true, true, ""},
      {"webhook code", 200, R"({"code":19024})", true, false, "feishu_webhook_19024"},
      {"webhook code on 400", 400, R"({"code":19021})", true, false, "feishu_webhook_19021"},
      {"400 with code 0", 400, R"({"code":0})", true, true, "feishu_http_400"},
      {"400 without body", 400, "", false, true, "feishu_http_400"},
      {"400 with negative code", 400, R"({"code":-1})", true, true, "feishu_http_400"},
      {"200 with negative code", 200, R"({"code":-1})", false, true, "feishu_api_-1"},
      {"permission, sending with token", 200, R"({"code":99991672})", true, true,
       "feishu_message_permission_99991672"},
      {"permission, query", 200, R"({"code":99991672})", false, true, "feishu_permission_denied"},
      {"permission, webhook", 200, R"({"code":20003})", true, false, "feishu_permission_denied"},
      {"parameter, query", 400, R"({"code":230001})", false, true, "feishu_api_230001"},
      {"parameter, sending", 400, R"({"code":230001,"msg":"ext=invalid uuid"})", true, true,
       "feishu_message_parameter_230001_uuid"},
      {"other code", 400, R"({"code":99992402})", true, true, "feishu_api_99992402"},
      {"unreadable while sending", 200, "<html>", true, true, "feishu_delivery_outcome_unknown"},
      {"unreadable query", 200, "<html>", false, true, "feishu_response_invalid"},
      {"no code while sending", 200, R"({"msg":"ok"})", true, false,
       "feishu_delivery_outcome_unknown"},
      {"code as text", 200, R"({"code":"0"})", false, true, "feishu_response_invalid"},
      {"code not integer", 200, R"({"code":0.5})", false, true, "feishu_response_invalid"},
      {"null code", 200, R"({"code":null})", false, true, "feishu_response_invalid"},
      {"server error on query", 503, R"({"code":0})", false, true, "feishu_http_503"},
      {"redirect", 302, "", false, true, "feishu_http_302"},
  };
  for (const AnswerCase& c : cases) {
    Result<json::Value> got = deliveryAnswer(answerOf(c.status, c.body), c.sending, c.withToken);
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(FeishuAnswer, MapsStatusAndCodeToErrors) {
  // Unlike the delivery table, feishuAnswer reports a 4xx with a negative code as an API error and
  // treats webhook codes as plain API codes. It also gives the generic permission error even while
  // sending.
  const AnswerCase cases[] = {
      {"success", 200, R"({"code":0,"tenant_access_token":"t"})", false, false, ""},
      {"permission", 200, R"({"code":99991672})", true, false, "feishu_permission_denied"},
      {"400 with code 0", 400, R"({"code":0})", false, false, "feishu_http_400"},
      {"400 with a code", 400, R"({"code":10014})", false, false, "feishu_api_10014"},
      {"400 with negative code", 400, R"({"code":-3})", false, false, "feishu_api_-3"},
      {"webhook codes are plain here", 200, R"({"code":19024})", true, false, "feishu_api_19024"},
      {"unreadable while sending", 200, "oops", true, false, "feishu_delivery_outcome_unknown"},
      {"unreadable otherwise", 200, "oops", false, false, "feishu_response_invalid"},
      {"server error", 500, R"({"code":0})", false, false, "feishu_http_500"},
  };
  for (const AnswerCase& c : cases) {
    Result<json::Value> got = feishuAnswer(answerOf(c.status, c.body), c.sending);
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(NotificationParameterError, NamesTheRefusedField) {
  // The first rows check that matching ignores case, that "message content" maps to content, and
  // that a period or semicolon ends the field. The violations rows check that an unknown name such
  // as "name" is skipped and that the list is used when msg names nothing known.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"msg":"Bad request, ext=invalid message content."})",
       "feishu_message_parameter_230001_content"},
      {R"({"msg":"EXT = Invalid Receive_ID_Type"})",
       "feishu_message_parameter_230001_receive_id_type"},
      {R"({"msg":"ext=invalid receive_id; see docs"})",
       "feishu_message_parameter_230001_receive_id"},
      // A longer word is not the field.
      {R"({"msg":"ext=invalid authority"})", "feishu_api_230001"},
      {R"({"msg":"text=invalid uuid"})", "feishu_api_230001"},
      {R"({"msg":"bad","error":{"field_violations":[{"field":"name"},{"field":"msg_type"}]}})",
       "feishu_message_parameter_230001_msg_type"},
      {R"({"msg":"ext=invalid something","error":{"field_violations":[{"field":"uuid"}]}})",
       "feishu_message_parameter_230001_uuid"},
      {R"({"error":{"field_violations":"none"}})", "feishu_api_230001"},
      {R"({})", "feishu_api_230001"},
  };
  for (const auto& [body, want] : cases) {
    Result<json::Value> answer = json::parse(body);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(notificationParameterError(*answer).text(), want) << body;
  }
}

TEST(NotificationBrandError, ReadsFeishuAsLarkAndStillMatchesTheCode) {
  // For Lark the leading "feishu" becomes "lark", and outcomeUnknown still recognizes the branded
  // unknown outcome. Feishu or an empty provider leaves the text as it is, and a success stays a
  // success.
  Error lark = notificationBrandError("lark", Error("feishu_message_permission_99991672"));
  EXPECT_EQ(lark.text(), "lark_message_permission_99991672");
  Error unknown = notificationBrandError("lark", Error(kOutcomeUnknown));
  EXPECT_EQ(unknown.text(), "lark_delivery_outcome_unknown");
  EXPECT_TRUE(outcomeUnknown(unknown));
  EXPECT_EQ(notificationBrandError("feishu", Error(kOutcomeUnknown)).text(), kOutcomeUnknown);
  EXPECT_EQ(notificationBrandError("", Error("feishu_http_503")).text(), "feishu_http_503");
  EXPECT_FALSE(notificationBrandError("lark", Error{}));
  EXPECT_FALSE(outcomeUnknown(Error("feishu_http_503")));
}

}  // namespace
}  // namespace bridge::notify

/*
 * Exercises the notification pump against a journal directory built in a temporary folder. Journal
 * writes policy.json and one JSON file per event, named by the event's 64-character key, and reads
 * them back after a run. FakeSend stands in for the network: it records each text and delivery key
 * it is handed and answers with a scripted error per text, so a test can check both what was sent
 * and what state the pump wrote back. The PumpTest fixture pins the clock and collects skipped
 * journal files. The remaining tests cover the send lock and changeDelivery, which settles or
 * retries one delivery by hand.
 */
#include "notify/pump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/private_files.h"
#include "notify/event_journal.h"
#include "notify/open_platform.h"
#include "support/simulator_process.h"

namespace bridge::notify {
namespace {

using std::chrono::seconds;

class Journal {
 public:
  const std::string& dir() const { return dir_; }

  // Both id and key are one character repeated 64 times, so two targets built with the same `id`
  // but different `key` model a target whose key changed, as in the tests that pair '1' with 'a'
  // and 'b'.
  static NotificationTarget target(char id, char key, const std::string& provider = "") {
    NotificationTarget t;
    t.provider = provider;
    t.id = std::string(64, id);
    t.key = std::string(64, key);
    t.name = "Team";
    t.kind = "webhook";
    t.enabled = true;
    return t;
  }
  // The policy is written at version 1, and ThePolicyDecidesBeforeEverySend shows that a version-2
  // file is rejected. EXPECT_FALSE is used because an Error that holds no failure tests false,
  // which is the same convention as ASSERT_FALSE(pump()).
  void policy(std::vector<NotificationTarget> targets, bool enabled = true) const {
    NotificationPolicy p;
    p.version = 1;
    p.enabled = enabled;
    p.scope = "all";
    p.targets = std::move(targets);
    EXPECT_FALSE(publishPrivateJSON(dir_ + "/policy.json", p, Publish::kRename));
  }
  // An event whose deliveries go to `targets` with the given states.
  void event(char key, std::int64_t updated,
             std::vector<std::pair<NotificationTarget, std::string>> deliveries) const {
    // Every delivery gets the same `updated` time and an empty error. The text is "text <key>",
    // for example "text d" for key 'd', and FakeSend matches its scripted answers against that
    // text.
    NotificationEvent e;
    e.key = std::string(64, key);
    e.taskId = std::string(1, key);
    e.handling = "agent";
    e.title = "T";
    e.text = std::string("text ") + key;
    for (auto& [t, status] : deliveries)
      e.deliveries.push_back(NotificationDelivery{t, status, "", updated});
    EXPECT_FALSE(publishPrivateJSON(path(key), e, Publish::kRename));
  }
  // If the file cannot be read, the test is marked failed but keeps running, and a default event
  // is returned.
  NotificationEvent read(char key) const {
    NotificationEvent e;
    EXPECT_FALSE(readPrivate(path(key), e));
    return e;
  }
  // `at` throws for an index past the end of the deliveries instead of reading out of range.
  std::string status(char key, std::size_t index = 0) const {
    return read(key).deliveries.at(index).status;
  }
  // The file name repeats the event's own key. AForeignJournalFileIsSkippedAndLeftAsItIs relies on
  // a copied file whose name and inner key disagree.
  std::string path(char key) const { return dir_ + "/" + std::string(64, key) + ".json"; }

 private:
  // temp_ is declared before dir_, so it is constructed first and dir_ can read its path.
  testing::TempDirectory temp_{"notify_pump_test"};
  std::string dir_ = temp_.path().string();
};

// A send operation that records what it was asked and answers from a script.
struct FakeSend {
  std::vector<std::string> texts;
  std::vector<std::string> keys;
  // A text with no entry here gets a success, so only the sends a test names can fail.
  std::map<std::string, Error> answers;  // by text
  SendOperation op() {
    // The lambda captures this, so the FakeSend must outlive every call of the returned operation.
    // The fixture holds both for the whole test.
    return [this](const Context&, const NotificationTarget&, std::string_view text,
                  std::string_view key) {
      texts.emplace_back(text);
      keys.emplace_back(key);
      auto it = answers.find(std::string(text));
      return it == answers.end() ? Error{} : it->second;
    };
  }
};

struct PumpTest : ::testing::Test {
  Journal journal;
  FakeSend fake;
  // The clock is fixed at 2,000,000,000 seconds, and a delivery the pump updates gets this number
  // as `updated`, as SendsInJournalOrderAndRecordsEachOutcome checks.
  ManualClock clock{std::chrono::system_clock::time_point(seconds(2'000'000'000))};
  storage::SkippedEntries skipped;
  // The first context is always background and only `drain` varies. This lets a test cancel the
  // drain without cancelling the run's own context.
  Error pump(const Context& drain = Context::background()) {
    return pumpNotifications(Context::background(), drain, journal.dir(), fake.op(), clock,
                             skipped);
  }
};

// Events are written in the order e, c, d with updated times 30, 10, 20, yet the sends come out c,
// d, e. The failure scripted for d does not stop e from being sent.
TEST_F(PumpTest, SendsInJournalOrderAndRecordsEachOutcome) {
  auto a = Journal::target('1', 'a');
  journal.policy({a});
  journal.event('e', 30, {{a, kPending}});
  journal.event('c', 10, {{a, kPending}});
  journal.event('d', 20, {{a, kPending}});
  fake.answers["text d"] = Error("feishu_http_400");
  ASSERT_FALSE(pump());
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"text c", "text d", "text e"}));
  // The key handed to the send is deliveryKey of the event key and the target key, and it is 32
  // characters long.
  EXPECT_EQ(fake.keys[0], deliveryKey(std::string(64, 'c'), a.key));
  EXPECT_EQ(fake.keys[0].size(), 32u);
  EXPECT_EQ(journal.status('c'), kSent);
  NotificationEvent failed = journal.read('d');
  EXPECT_EQ(failed.deliveries[0].status, kFailed);
  EXPECT_EQ(failed.deliveries[0].error, "feishu_http_400");
  // A failed send records its error text and takes `updated` from the clock's seconds.
  EXPECT_EQ(failed.deliveries[0].updated, 2'000'000'000);
}

TEST_F(PumpTest, AnUnknownOutcomeBlocksItsTargetKeyForTheRestOfTheRun) {
  auto a = Journal::target('1', 'a', "lark");
  journal.policy({a});
  journal.event('c', 10, {{a, kPending}});
  journal.event('d', 20, {{a, kPending}});
  // Branding with the target's provider makes the error text "lark_delivery_outcome_unknown", and
  // the journal stores exactly that text.
  fake.answers["text c"] = notificationBrandError("lark", Error(kOutcomeUnknown));
  ASSERT_FALSE(pump());
  // Only c is sent. d uses the same target key a, so it waits while c's outcome is unknown.
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"text c"}));
  NotificationEvent uncertain = journal.read('c');
  EXPECT_EQ(uncertain.deliveries[0].status, kUncertain);
  EXPECT_EQ(uncertain.deliveries[0].error, "lark_delivery_outcome_unknown");
  EXPECT_EQ(journal.status('d'), kPending);

  // The next run still holds the key back until the user settles the uncertain one.
  ASSERT_FALSE(pump());
  EXPECT_EQ(fake.texts.size(), 1u);
  // "ack" moves an uncertain delivery to sent (see SettlesByActionAndState), which frees key a for
  // the next run.
  ASSERT_FALSE(changeDelivery(journal.dir(), uncertain.key, a.id, "ack", 5));
  ASSERT_FALSE(pump());
  EXPECT_EQ(fake.texts.back(), "text d");
  EXPECT_EQ(journal.status('d'), kSent);
}

// A delivery found running when a run starts is treated as having an unknown outcome. It becomes
// uncertain with kOutcomeUnknown as its error, and nothing is sent in this run.
TEST_F(PumpTest, RunningDeliveriesBecomeUncertainAndHoldTheirKey) {
  auto a = Journal::target('1', 'a');
  auto b = Journal::target('1', 'b');  // same id, another key: not held
  journal.policy({a});
  journal.event('c', 10, {{a, kRunning}});
  journal.event('d', 20, {{a, kPending}, {b, kPending}});
  ASSERT_FALSE(pump());
  NotificationEvent recovered = journal.read('c');
  EXPECT_EQ(recovered.deliveries[0].status, kUncertain);
  EXPECT_EQ(recovered.deliveries[0].error, kOutcomeUnknown);
  EXPECT_TRUE(fake.texts.empty());
  // d's delivery to a stays pending because c's uncertain delivery still holds key a.
  EXPECT_EQ(journal.status('d', 0), kPending);
  // The policy no longer has a target with b's key: that delivery is cancelled.
  NotificationEvent d = journal.read('d');
  EXPECT_EQ(d.deliveries[1].status, kCancelled);
  EXPECT_EQ(d.deliveries[1].error, kTargetRemoved);
}

// With four deliveries due, one run sends three and leaves the fourth pending, and the next run
// sends it.
TEST_F(PumpTest, TheFourthDueDeliveryStaysPending) {
  auto a = Journal::target('1', 'a');
  journal.policy({a});
  for (char key : {'c', 'd', 'e', 'f'})
    journal.event(key, 10, {{a, kPending}});
  ASSERT_FALSE(pump());
  EXPECT_EQ(fake.texts.size(), 3u);
  EXPECT_EQ(journal.status('f'), kPending);
  ASSERT_FALSE(pump());
  EXPECT_EQ(journal.status('f'), kSent);
}

// A disabled policy and a disabled target both leave the delivery pending. The pump returns
// success in both cases and sends nothing.
TEST_F(PumpTest, ThePolicyDecidesBeforeEverySend) {
  auto a = Journal::target('1', 'a');
  journal.event('c', 10, {{a, kPending}});

  journal.policy({a}, /*enabled=*/false);
  ASSERT_FALSE(pump());
  EXPECT_EQ(journal.status('c'), kPending);

  auto disabled = a;
  disabled.enabled = false;
  journal.policy({disabled});
  ASSERT_FALSE(pump());
  EXPECT_EQ(journal.status('c'), kPending);

  // Version 2 is not accepted, so the pump returns invalid_notification_policy before any send and
  // changes no delivery.
  ASSERT_FALSE(publishPrivateBytes(journal.dir() + "/policy.json",
                                   R"({"version":2,"enabled":true,"scope":"all","targets":[]})",
                                   Publish::kRename));
  EXPECT_EQ(pump().text(), "invalid_notification_policy");
  EXPECT_EQ(journal.status('c'), kPending);
  EXPECT_TRUE(fake.texts.empty());
}

// The drain is cancelled before the run begins. The pump still returns success and leaves the
// delivery pending without sending it.
TEST_F(PumpTest, ADrainStopsBeforeTheNextSend) {
  auto a = Journal::target('1', 'a');
  journal.policy({a});
  journal.event('c', 10, {{a, kPending}});
  Context drain = Context::background().withCancel();
  drain.cancel();
  ASSERT_FALSE(pump(drain));
  EXPECT_TRUE(fake.texts.empty());
  EXPECT_EQ(journal.status('c'), kPending);
}

TEST_F(PumpTest, AForeignJournalFileIsSkippedAndLeftAsItIs) {
  auto a = Journal::target('1', 'a');
  journal.policy({a});
  journal.event('c', 10, {{a, kPending}});
  // d's file is a byte copy of c's, so its name says d while its content carries c's key.
  std::filesystem::copy_file(journal.path('c'), journal.path('d'));
  ASSERT_FALSE(pump());
  EXPECT_EQ(fake.texts.size(), 1u);
  EXPECT_EQ(journal.status('c'), kSent);
  EXPECT_EQ(journal.status('d'), kPending);  // the copy still holds c's key and was not touched
  // The mismatched file is listed once, with its path and the code invalid_notification_journal.
  std::vector<storage::SkippedEntry> listed = skipped.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, journal.path('d'));
  EXPECT_EQ(listed[0].code, "invalid_notification_journal");

  // Mended (here: removed), it is no longer skipped.
  std::filesystem::remove(journal.path('d'));
  ASSERT_FALSE(pump());
  // A run that no longer finds the bad file clears its entry from `skipped`.
  EXPECT_TRUE(skipped.list().empty());
}

TEST(NotificationLock, ASecondHolderIsBusy) {
  Journal journal;
  std::string dir = journal.dir() + "/new/journal";
  Error inner;
  Error outer = withNotificationLock(dir, [&] {
    inner = withNotificationLock(dir, [] { return Error{}; });
    return Error("operation_result");
  });
  EXPECT_EQ(outer.text(), "operation_result");
  EXPECT_EQ(inner.text(), kSenderBusy);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/send.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once the outer call has returned, the lock can be taken again.
  EXPECT_FALSE(withNotificationLock(dir, [] { return Error{}; }));
}

// send.lock is a symbolic link to a path that does not exist. The lock call returns an error, does
// not run the operation, and does not create the link's target.
TEST(NotificationLock, RefusesALinkedLockFile) {
  Journal journal;
  std::string elsewhere = journal.dir() + "/elsewhere";
  ASSERT_EQ(::symlink(elsewhere.c_str(), (journal.dir() + "/send.lock").c_str()), 0);
  bool ran = false;
  EXPECT_TRUE(withNotificationLock(journal.dir(), [&] {
    ran = true;
    return Error{};
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// Each case starts a fresh journal holding one delivery in state `from`, with error "old" and
// updated 1. A refused change leaves all three fields as they were, while an accepted change sets
// updated to 77.
TEST(ChangeDelivery, SettlesByActionAndState) {
  struct Case {
    const char* action;
    const char* from;
    const char* want;      // error
    const char* toStatus;  // status afterwards
    const char* toError;
  };
  // The accepted cases are ack from uncertain or running (giving sent), fail from uncertain
  // (giving failed with notification_confirmed_not_sent), and retry from failed (giving pending).
  // Each of these replaces the old error. Every other pair listed here returns
  // invalid_notification_delivery_state.
  const Case cases[] = {
      {"ack", kUncertain, "", kSent, ""},
      {"ack", kRunning, "", kSent, ""},
      {"fail", kUncertain, "", kFailed, "notification_confirmed_not_sent"},
      {"retry", kFailed, "", kPending, ""},
      {"retry", kSent, "invalid_notification_delivery_state", kSent, "old"},
      {"ack", kPending, "invalid_notification_delivery_state", kPending, "old"},
      {"fail", kCancelled, "invalid_notification_delivery_state", kCancelled, "old"},
      {"cancel", kUncertain, "invalid_notification_delivery_state", kUncertain, "old"},
  };
  for (const Case& c : cases) {
    Journal journal;
    auto a = Journal::target('1', 'a');
    journal.policy({a});
    NotificationEvent e;
    e.key = std::string(64, 'c');
    e.deliveries.push_back(NotificationDelivery{a, c.from, "old", 1});
    ASSERT_FALSE(publishPrivateJSON(journal.path('c'), e, Publish::kRename));
    Error err = changeDelivery(journal.dir(), e.key, a.id, c.action, 77);
    EXPECT_EQ(err.text(), c.want) << c.action << " " << c.from;
    NotificationDelivery after = journal.read('c').deliveries[0];
    EXPECT_EQ(after.status, c.toStatus) << c.action << " " << c.from;
    EXPECT_EQ(after.error, c.toError) << c.action << " " << c.from;
    EXPECT_EQ(after.updated, err ? 1 : 77) << c.action << " " << c.from;
  }
}

// The lookups are checked before the state. Here "ack" on a failed delivery, which the state table
// would refuse, first reports invalid_notification_delivery for a 63-character event key, an id
// containing "../", an unknown event, or an unknown target id.
TEST(ChangeDelivery, RefusesWhatItCannotFind) {
  Journal journal;
  auto a = Journal::target('1', 'a');
  journal.policy({Journal::target('1', 'b')});  // same id, the key changed
  journal.event('c', 1, {{a, kFailed}});
  const std::string key(64, 'c');
  EXPECT_EQ(changeDelivery(journal.dir(), key.substr(1), a.id, "ack", 2).text(),
            "invalid_notification_delivery");
  EXPECT_EQ(changeDelivery(journal.dir(), key, "../" + a.id.substr(3), "ack", 2).text(),
            "invalid_notification_delivery");
  EXPECT_EQ(changeDelivery(journal.dir(), std::string(64, 'd'), a.id, "ack", 2).text(),
            "invalid_notification_delivery");
  EXPECT_EQ(changeDelivery(journal.dir(), key, std::string(64, '9'), "ack", 2).text(),
            "invalid_notification_delivery");
  // The target id is still in the policy but now has key b, so the retry is refused with
  // kTargetRemoved and the status stays failed.
  EXPECT_EQ(changeDelivery(journal.dir(), key, a.id, "retry", 2).text(), kTargetRemoved);
  EXPECT_EQ(journal.status('c'), kFailed);
}

}  // namespace
}  // namespace bridge::notify

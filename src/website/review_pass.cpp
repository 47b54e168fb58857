#include "website/review_pass.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/event_log.h"
#include "protocol/keys.h"
#include "service/request.h"
#include "website/review_database.h"
#include "website/review_jobs.h"
#include "website/review_paths.h"
#include "website/review_reports.h"

namespace bridge::website {

namespace {

constexpr char kModule[] = "browser-review";
constexpr char kSkipPass[] = "website-review";
constexpr char kInterruptedSummary[] =
    "Execution outcome unknown. Inspect the original conversation before continuing.";
constexpr char kPendingPath[] = "/api/collaboration/v1/device/pending";
// Rounds asked about per pass, and the item count that means the answer was cut short.
constexpr std::size_t kRoundLimit = 100;
constexpr std::size_t kFullAnswer = 50;

// Finishes every job a previous run left "running": its outcome cannot be known.
Error settleInterrupted(SqliteDatabase& db) {
  for (;;) {
    Result<SqliteStatement> stmt = db.prepare("SELECT ref FROM jobs WHERE phase='running' LIMIT 1");
    if (!stmt)
      return stmt.error();
    Result<bool> row = stmt->step();
    if (!row)
      return row.error();
    if (!*row)
      return {};
    std::string ref = stmt->columnText(0).value_or("");
    if (Error err = finishReview(db, ref, kJobUnknown, kReportBlocked, kInterruptedSummary))
      return err;
  }
}

// The open rounds to ask about, in order. A round whose id cannot name a space on the service is
// gone around (counted in `refused`): it is neither asked about nor changed.
Error readOpenRounds(SqliteDatabase& db, std::vector<std::string>& ids,
                     std::map<std::string, OpenRound>& rounds, std::size_t& refused,
                     ReviewSkips& skips) {
  Result<SqliteStatement> stmt = db.prepare(
      "SELECT r.id,r.active,COALESCE(l.epoch,'') FROM rounds r LEFT JOIN round_lifecycle l ON "
      "l.round_id=r.id WHERE r.active IN (1,2,3) ORDER BY r.id LIMIT 100");
  if (!stmt)
    return stmt.error();
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row)
      return row.error();
    if (!*row)
      return {};
    std::string id = stmt->columnText(0).value_or("");
    if (!reviewRoundID(id)) {
      ++refused;
      skips.skip(id, "rounds", Error(std::string(kInvalidReviewPath) + ": round id"),
                 "Rename or delete the round in the review database; its jobs wait until then.");
      continue;
    }
    ids.push_back(id);
    rounds[id] = OpenRound{stmt->columnInt(1), stmt->columnText(2).value_or("")};
  }
}

struct IntakeOutcome {
  bool received = false;
  bool roundsChanged = false;
};

Result<IntakeOutcome> storeAnswer(SqliteDatabase& db, const PendingAnswer& answer,
                                  std::map<std::string, OpenRound>& rounds) {
  Result<std::map<std::string, std::int64_t>> plan = planRoundTransitions(answer, rounds);
  if (!plan)
    return plan.error();
  IntakeOutcome outcome;
  std::set<std::string> closed;
  Error err = inTransaction(db, [&]() -> Error {
    for (std::size_t i = 0; i < answer.items.size(); ++i) {
      Result<ReviewItem> item = validReviewItem(answer.items[i], answer.sent[i], rounds, *plan);
      if (!item)
        return item.error();
      Result<std::string> body = json::writeTyped(*item, false);
      if (!body)
        return body.error();
      std::string ref =
          protocol::Hash(item->round + "/" + item->id + "/" + std::to_string(item->revision));
      Result<SqliteStatement> insert = db.prepare(
          "INSERT INTO jobs(ref,round_id,feedback,revision,body,phase) "
          "VALUES(?,?,?,?,?,'received') ON CONFLICT(ref) DO NOTHING");
      if (!insert)
        return insert.error();
      if (Error bound = insert->bindAll(ref, item->round, item->id, item->revision, *body))
        return bound;
      if (Result<bool> stepped = insert->step(); !stepped)
        return stepped.error();
      outcome.received = outcome.received || db.changes() > 0;
    }
    for (const auto& [id, state] : *plan) {
      const OpenRound& read = rounds.at(id);
      Result<SqliteStatement> update = db.prepare(
          "UPDATE rounds SET active=? WHERE id=? AND active=? AND COALESCE((SELECT epoch FROM "
          "round_lifecycle WHERE round_id=rounds.id),'')=?");
      if (!update)
        return update.error();
      if (Error bound = update->bindAll(state, id, read.state, read.epoch))
        return bound;
      if (Result<bool> stepped = update->step(); !stepped)
        return stepped.error();
      if (db.changes() > 0) {
        outcome.roundsChanged = true;
        if (state < 0)
          closed.insert(id);
      }
    }
    return {};
  });
  if (err)
    return err;
  for (const std::string& id : closed)
    rounds.erase(id);
  return outcome;
}

// The jobs to run, in order. A round whose target does not decode is gone around: its jobs wait
// for it to be mended, and the other rounds' jobs run.
Result<std::vector<ReviewJob>> runnableJobs(SqliteDatabase& db, ReviewSkips& skips) {
  Result<SqliteStatement> stmt = db.prepare(
      "SELECT j.ref,j.round_id,j.feedback,j.revision,j.phase,j.body,r.target FROM jobs j JOIN "
      "rounds r ON j.round_id=r.id WHERE r.active<>-2 AND phase IN ('received','ready') ORDER BY "
      "j.rowid");
  if (!stmt)
    return stmt.error();
  std::vector<ReviewJob> jobs;
  std::set<std::string> badRounds;
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row)
      return row.error();
    if (!*row)
      return jobs;
    ReviewJob job;
    job.ref = stmt->columnText(0).value_or("");
    job.round = stmt->columnText(1).value_or("");
    job.feedback = stmt->columnText(2).value_or("");
    job.revision = stmt->columnInt(3);
    job.phase = stmt->columnText(4).value_or("");
    job.body = stmt->columnText(5).value_or("");
    if (badRounds.count(job.round) != 0)
      continue;
    if (Error err = json::decode(stmt->columnText(6).value_or(""), job.target)) {
      badRounds.insert(job.round);
      skips.skip(job.round, "rounds", Error(std::string(kInvalidReviewTarget) + ": " + err.text()),
                 "Mend the round's target in the review database; its jobs wait until then.");
      continue;
    }
    if (reviewRoundID(job.round))  // else it stays told as a round that cannot be asked about
      skips.passed(job.round);
    jobs.push_back(std::move(job));
  }
}

void setEligible(push::PushHub* hub, bool eligible) {
  if (hub)
    hub->reviewEligible.store(eligible);
}

PassResult passOn(Bridge& worker, bool& gatewayReady, const Context& ctx, SqliteDatabase& db) {
  if (Error err = settleInterrupted(db))
    return {false, err};
  if (Error err = db.exec("CREATE TABLE IF NOT EXISTS round_lifecycle (round_id TEXT PRIMARY KEY "
                          "REFERENCES rounds(id), epoch TEXT NOT NULL)"))
    return {false, err};
  if (Error err = recoverClosedReviewRounds(db))
    return {false, err};

  ReviewSkips skips(*worker.skipped, reviewDatabasePath(worker.layout));
  std::vector<std::string> ids;
  std::map<std::string, OpenRound> rounds;
  std::size_t refused = 0;
  if (Error err = readOpenRounds(db, ids, rounds, refused, skips))
    return {false, err};
  setEligible(worker.push.get(), !ids.empty());

  Error pullErr;
  std::size_t items = 0;
  if (!ids.empty()) {
    json::Value spaces = json::Value::array();
    for (const std::string& id : ids)
      spaces.push(json::Value::string(id));
    json::Value input = json::Value::record();
    input.set("spaces", std::move(spaces));
    PendingAnswer answer;
    pullErr = service::request(worker.service, worker.run, ctx, "POST", kPendingPath, input,
                               [&answer](const json::Value& parsed, std::string_view text) {
                                 return readPendingAnswer(parsed, text, answer);
                               });
    if (!pullErr) {
      items = answer.items.size();
      Result<IntakeOutcome> stored = storeAnswer(db, answer, rounds);
      if (!stored)
        return {false, stored.error()};
      setEligible(worker.push.get(), !rounds.empty());
      if (stored->received)
        emit("browser-review", "intake_changed");
      else if (stored->roundsChanged)
        emit("browser-review", "rounds_changed");
    }
  }

  Error reportErr = flushReviewReports(worker, ctx, db, "", skips);
  Result<std::vector<ReviewJob>> jobs = runnableJobs(db, skips);
  if (!jobs)
    return {false, jobs.error()};
  std::vector<Error> workErrs;
  std::vector<Error> reportErrs{reportErr};
  bool walked = true;
  for (const ReviewJob& job : *jobs) {
    if (worker.run.draining() || ctx.done()) {
      walked = false;
      break;
    }
    // A job without an item is neither acknowledged nor finished: it stays in its phase
    // ("received" or "ready") and is tried again by the next pass.
    if (Result<ReviewItem> item = reviewJobItem(job); !item) {
      skips.skip(job.ref, "jobs", item.error(),
                 "Mend or delete the job in the review database; it is tried again on the next "
                 "pass.");
      continue;
    }
    skips.passed(job.ref);
    if (Error err = executeReviewJob(worker, gatewayReady, ctx, db, job))
      workErrs.push_back(err);
    else
      reportErrs.push_back(flushReviewReports(worker, ctx, db, job.ref, skips));
  }
  // Refused rounds were read and stay open.
  const bool more = items == kFullAnswer ||
                    (ids.size() + refused == kRoundLimit && rounds.size() + refused < kRoundLimit);
  std::vector<Error> all{Error::join(std::move(reportErrs)), pullErr,
                         Error::join(std::move(workErrs))};
  PassResult result{more, Error::join(std::move(all))};
  // A pass that met every entry without a failure tells which skipped entries are gone.
  if (walked && !result.error)
    skips.settle();

  return result;
}

}  // namespace

ReviewSkips::ReviewSkips(storage::SkippedEntries& skipped, std::string database)
    : skipped_(skipped), database_(std::move(database)) {}

void ReviewSkips::skip(const std::string& entry, std::string_view table, const Error& err,
                       std::string advice) {
  entries_.push_back(entry);
  std::string path = database_ + "#";
  path += table;
  path += "/" + entry;
  skipped_.skip(kModule, kSkipPass, {entry, std::move(path), err, std::move(advice), false});
}

void ReviewSkips::passed(std::string_view entry) {
  skipped_.clear(kSkipPass, entry);
}

void ReviewSkips::settle() {
  skipped_.keepOnly(kSkipPass, entries_);
}

Result<std::map<std::string, std::int64_t>> planRoundTransitions(
    const PendingAnswer& answer, const std::map<std::string, OpenRound>& rounds) {
  std::map<std::string, std::int64_t> plan;
  for (const std::string& id : answer.closed) {
    auto found = rounds.find(id);
    if (found != rounds.end() && found->second.state != 3)
      plan[id] = -1;
  }
  for (const std::string& id : answer.active) {
    auto found = rounds.find(id);
    if (found != rounds.end() && (found->second.state == 2 || found->second.state == 3))
      plan[id] = 1;
  }
  for (const std::string& id : answer.missing) {
    auto planned = plan.find(id);
    if (rounds.count(id) == 0 || (planned != plan.end() && planned->second == -1))
      return Error(kInvalidReviewDelivery);
    plan[id] = -2;
  }
  return plan;
}

// The answer's lists read one level deep, each element kept as its text.
struct SentItems {
  json::Value items;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    v("items", self.items);
  }
};

Error readPendingAnswer(const json::Value& parsed, std::string_view text, PendingAnswer& answer) {
  if (Error err = json::fromValue(parsed, answer))
    return err;
  // An item that does not decode (a wrong type) fails the answer as a whole, as a request whose
  // answer cannot be read: the pass goes on with what it already holds.
  for (const json::Value& raw : answer.items) {
    ReviewItem item;
    if (Error err = json::fromValue(raw, item))
      return err;
  }
  // The keys are looked up the way the decoder just read them, so each item's parts are those
  // of the item decoded above.
  SentItems sent;
  Result<json::Value> shallow = json::parseShallow(text);
  if (!shallow)
    return shallow.error();
  if (Error err = json::fromValue(*shallow, sent))
    return err;
  std::vector<json::Value> elements;
  if (sent.items.kind() == json::Value::Kind::kRaw) {
    Result<json::Value> list = json::parseShallow(sent.items.text());
    if (!list)
      return list.error();
    if (list->isArray())
      elements = list->items();
  }
  if (elements.size() != answer.items.size())
    return Error("json: the answer's items could not be read as sent");
  answer.sent.assign(elements.size(), SentParts{});
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Result<json::Value> item = json::parseShallow(elements[i].text());
    if (!item)
      return item.error();
    if (item->isObject()) {
      if (Error err = json::fromValue(*item, answer.sent[i]))
        return err;
    }
  }
  return {};
}

Result<ReviewItem> validReviewItem(const json::Value& raw, const SentParts& sent,
                                   const std::map<std::string, OpenRound>& rounds,
                                   const std::map<std::string, std::int64_t>& plan) {
  ReviewItem item;
  if (!raw.isObject() || json::fromValue(raw, item))
    return Error(kInvalidReviewDelivery);
  // Written back as the service sent them, not as decoded (which sorts keys and rewrites
  // escapes and number literals).
  // The capture was read the way the decoder reads keys (exact, else case-insensitive): a sent
  // "null" is present (a raw value), a missing key is not.
  item.capture = sent.capture;
  item.followup = sent.followup;
  auto planned = plan.find(item.round);
  const bool valid = (item.kind != kItemDelete || reviewItemID(item.feedbackId)) &&
                     rounds.count(item.round) != 0 &&
                     (planned == plan.end() || planned->second != -2) && reviewItemID(item.id) &&
                     item.revision >= 1 && !item.description.empty() && !sent.capture.isNull();
  if (!valid)
    return Error(kInvalidReviewDelivery);
  return item;
}

PassResult browserReviewPass(Bridge& worker, bool& gatewayReady, const Context& ctx) {
  Result<SqliteDatabase> db = openReviewDatabase(reviewDatabasePath(worker.layout));
  if (!db) {
    if (db.error().sysErrno() == ENOENT) {
      setEligible(worker.push.get(), false);
      return {};
    }
    return {false, db.error()};
  }
  // The handle closes when the pass returns, whichever way: a transaction a failure left open
  // is rolled back with it.
  return passOn(worker, gatewayReady, ctx, *db);
}

}  // namespace bridge::website

// The records of history cleanup: what a client asks for (a selection of series keys and a time
// range), the durable job and its items as read back, the preview of a selection and the
// inventory of a site's stored series, with their JSON members; the two errors callers react to.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/metrics/records.h"

namespace quorvin::servercore::cleanup {

namespace json = base::json;
using base::Error;
using base::time::Time;

// "cleanup job already running": another job is queued or running. CreateJob wraps it as
// "<text> (job <id>)"; test with errors::Is.
const Error& ErrJobRunning();

// A request the service refuses as malformed or unsafe; the API answers 400 with Msg. Found with
// errors::As<ValidationError>.
struct ValidationError {
  // The bare reason with no wrapping; NewValidationError also makes it the error's text, so Msg
  // and text() read the same.
  std::string Msg;
};
// Wraps msg in a typed error: errors::As<ValidationError> finds the payload, and the error's text
// is msg itself, e.g. "negative timestamp".
Error NewValidationError(std::string msg);

// Selection modes. "all" takes every distinct key of the site's series, and "orphans" takes only
// those that statusOf calls deleted. Any other value is stored as "selection" and uses the
// request's own Items.
inline constexpr char kModeSelection[] = "selection";
inline constexpr char kModeAll[] = "all";
inline constexpr char kModeOrphans[] = "orphans";

// Series statuses from statusOf. A key is deleted when its agent is not among the site's names, or
// when it is a monitor series and its monitor is not. It is system for an agent's own series and
// live otherwise; live and system are the protected ones.
inline constexpr char kStatusLive[] = "live";
inline constexpr char kStatusSystem[] = "system";
inline constexpr char kStatusDeleted[] = "deleted";

// Job states. Queued and running together make a job active. While any job of any site is active,
// CreateJob refuses to create another, unless the client token names an earlier job.
inline constexpr char kJobQueued[] = "queued";
inline constexpr char kJobRunning[] = "running";
inline constexpr char kJobDone[] = "done";
inline constexpr char kJobFailed[] = "failed";

// Item states; CreateJob inserts every item as pending.
inline constexpr char kItemPending[] = "pending";
inline constexpr char kItemDone[] = "done";
inline constexpr char kItemFailed[] = "failed";

// The reason tag CreateJob writes into its refusal when a live or system key is selected without
// AllowLive.
inline constexpr char kLiveProtected[] = "live_protected";

// One series identity across all of its configuration generations.
struct ItemKey {
  // Matched exactly against the series table. One key can resolve to several series ids, and a key
  // that resolves to none makes CreateJob refuse the whole request.
  std::string AgentID;
  std::string MonitorID;  // empty for an agent's own system series
  std::string Kind;
  std::string Target;
  bool operator==(const ItemKey&) const = default;

  // The snake_case JSON members of a key inside a selection's items.
  static constexpr auto JsonFields() {
    using json::Field;
    using T = ItemKey;
    return json::Fields(Field("agent_id", &T::AgentID), Field("monitor_id", &T::MonitorID),
                        Field("kind", &T::Kind), Field("target", &T::Target));
  }
};

// What to clean: the keys by mode (Items only for "selection") and [FromTS, ToTS) in Unix
// seconds, both 0 for the whole history.
struct Selection {
  // Compared against kModeAll and kModeOrphans; anything else, the empty string included, is
  // handled and stored as selection.
  std::string Mode;
  // Ignored for all and orphans, and null in JSON when empty. Its order becomes the order of the
  // items' idx.
  std::vector<ItemKey> Items;
  // validateRange requires both bounds to be non-negative and FromTS < ToTS unless both are 0; for
  // example, 100 and 100 is refused.
  int64_t FromTS = 0;
  int64_t ToTS = 0;
  // When false, a single resolved key with status live or system makes CreateJob refuse the
  // request.
  bool AllowLive = false;
  bool operator==(const Selection&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Selection;
    return json::Fields(Field("mode", &T::Mode), Field("items", &T::Items, json::kNullIfEmpty),
                        Field("from_ts", &T::FromTS), Field("to_ts", &T::ToTS),
                        Field("allow_live", &T::AllowLive));
  }
};

struct CreateRequest {
  cleanup::Selection Selection;
  std::string ClientToken;  // empty: no idempotency
  bool operator==(const CreateRequest&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = CreateRequest;
    // Embed puts mode, items, from_ts, to_ts and allow_live at the top level of the request
    // object, next to client_token.
    return json::Fields(json::Embed(&T::Selection), Field("client_token", &T::ClientToken));
  }
};

// What CreateJob answers beside its error: the new job, or the job that made it unnecessary (the
// same client token) or impossible (the active job, with ErrJobRunning).
struct CreateResult {
  // Set whenever a job is named: the new one, the earlier one with the same token, or the active
  // one.
  std::string ID;
  // True only after insertJob has committed the new job and its items.
  bool Created = false;
  bool operator==(const CreateResult&) const = default;
};

struct JobItem {
  // The 0-based position of the key in the resolved list. That is the sorted key order for all and
  // orphans, and the request's order for selection.
  int64_t Idx = 0;
  std::string AgentID;
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  // The text label() built when the job was created, from the names the site had then; it is
  // stored with the item.
  std::string Label;
  // One of the kItem* states.
  std::string State;
  // Holds either planned counts as a JSON object or doneDetail's text; parsePlanned tells the two
  // apart by the leading brace.
  std::string Detail;
  bool operator==(const JobItem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = JobItem;
    return json::Fields(Field("idx", &T::Idx), Field("agent_id", &T::AgentID), Field("monitor_id", &T::MonitorID),
                        Field("kind", &T::Kind), Field("target", &T::Target), Field("label", &T::Label),
                        Field("state", &T::State), Field("detail", &T::Detail));
  }
};

struct Job {
  std::string ID;
  // One of the kJob* states; queued right after creation.
  std::string State;
  // The stored mode, so "selection" for anything other than all or orphans.
  std::string Mode;
  // The requested range as given; 0 and 0 mean the whole history.
  int64_t FromTS = 0;
  int64_t ToTS = 0;
  // The number of items inserted at creation, one per resolved key.
  int64_t TotalItems = 0;
  int64_t DoneItems = 0;
  int64_t FailedItems = 0;
  // Totals read from the del_samples, del_rollups and del_series columns of the job row.
  metrics::PurgeCounts Deleted;
  std::string Error;
  // Filled by Service::Job in idx order; null in JSON when empty.
  std::vector<JobItem> Items;
  Time CreatedAt;
  // Optional in the record and in JSON, read from the started_at and finished_at columns.
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  bool operator==(const Job&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Job;
    return json::Fields(Field("id", &T::ID), Field("state", &T::State), Field("mode", &T::Mode),
                        Field("from_ts", &T::FromTS), Field("to_ts", &T::ToTS),
                        Field("total_items", &T::TotalItems), Field("done_items", &T::DoneItems),
                        Field("failed_items", &T::FailedItems), Field("deleted", &T::Deleted),
                        Field("error", &T::Error), Field("items", &T::Items, json::kNullIfEmpty),
                        Field("created_at", &T::CreatedAt), Field("started_at", &T::StartedAt),
                        Field("finished_at", &T::FinishedAt));
  }
};

// A job row without range, totals, error or items, as ListJobs returns it, newest first.
struct JobSummary {
  std::string ID;
  std::string State;
  std::string Mode;
  int64_t TotalItems = 0;
  int64_t DoneItems = 0;
  int64_t FailedItems = 0;
  Time CreatedAt;
  bool operator==(const JobSummary&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = JobSummary;
    return json::Fields(Field("id", &T::ID), Field("state", &T::State), Field("mode", &T::Mode),
                        Field("total_items", &T::TotalItems), Field("done_items", &T::DoneItems),
                        Field("failed_items", &T::FailedItems), Field("created_at", &T::CreatedAt));
  }
};

// --- Preview.

struct PreviewItem {
  std::string AgentID;
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  std::string Label;
  std::string Status;
  int64_t Series = 0;  // generations
  int64_t Samples = 0;
  int64_t Rollup1m = 0;
  int64_t Rollup1h = 0;
  int64_t Rollup1d = 0;
  // When set, BlockedReason says why; blocked_reason is left out of JSON when it is empty.
  bool Blocked = false;
  std::string BlockedReason;
  bool operator==(const PreviewItem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = PreviewItem;
    return json::Fields(Field("agent_id", &T::AgentID), Field("monitor_id", &T::MonitorID),
                        Field("kind", &T::Kind), Field("target", &T::Target), Field("label", &T::Label),
                        Field("status", &T::Status), Field("series", &T::Series), Field("samples", &T::Samples),
                        Field("rollup_1m", &T::Rollup1m), Field("rollup_1h", &T::Rollup1h),
                        Field("rollup_1d", &T::Rollup1d), Field("blocked", &T::Blocked),
                        Field("blocked_reason", &T::BlockedReason, json::kOmitEmpty));
  }
};

struct Totals {
  int64_t Series = 0;
  int64_t Samples = 0;
  int64_t Rollups = 0;
  bool operator==(const Totals&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Totals;
    return json::Fields(Field("series", &T::Series), Field("samples", &T::Samples), Field("rollups", &T::Rollups));
  }
};

struct PreviewResponse {
  // Items becomes null in JSON when empty; NotCascaded carries no such option.
  std::vector<PreviewItem> Items;
  cleanup::Totals Totals;
  std::vector<std::string> NotCascaded;
  bool operator==(const PreviewResponse&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = PreviewResponse;
    return json::Fields(Field("items", &T::Items, json::kNullIfEmpty), Field("totals", &T::Totals),
                        Field("not_cascaded", &T::NotCascaded));
  }
};

// --- Inventory.

struct InventorySeries {
  std::string Kind;
  std::string Target;
  std::string Layer;
  std::string Unit;
  int64_t Generations = 0;
  int64_t Earliest = 0;  // Unix seconds; 0 without data
  int64_t Latest = 0;
  int64_t EstSamples = 0;
  bool operator==(const InventorySeries&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InventorySeries;
    return json::Fields(Field("kind", &T::Kind), Field("target", &T::Target), Field("layer", &T::Layer),
                        Field("unit", &T::Unit), Field("generations", &T::Generations),
                        Field("earliest_ts", &T::Earliest), Field("latest_ts", &T::Latest),
                        Field("est_samples", &T::EstSamples));
  }
};

struct InventoryGroup {
  std::string MonitorID;
  std::string MonitorName;
  std::string Status;
  std::vector<InventorySeries> Series;
  bool operator==(const InventoryGroup&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InventoryGroup;
    return json::Fields(Field("monitor_id", &T::MonitorID), Field("monitor_name", &T::MonitorName),
                        Field("status", &T::Status), Field("series", &T::Series, json::kNullIfEmpty));
  }
};

struct InventoryAgent {
  std::string AgentID;
  std::string AgentName;
  bool AgentPresent = false;
  std::vector<InventoryGroup> Groups;
  bool operator==(const InventoryAgent&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InventoryAgent;
    return json::Fields(Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
                        Field("agent_present", &T::AgentPresent), Field("groups", &T::Groups, json::kNullIfEmpty));
  }
};

struct OrphanSummary {
  int64_t Series = 0;
  int64_t Monitors = 0;
  int64_t EstSamples = 0;
  bool operator==(const OrphanSummary&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = OrphanSummary;
    return json::Fields(Field("series", &T::Series), Field("monitors", &T::Monitors),
                        Field("est_samples", &T::EstSamples));
  }
};

struct Inventory {
  std::vector<InventoryAgent> Agents;  // null in JSON when the site stores nothing
  OrphanSummary Orphans;
  bool operator==(const Inventory&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Inventory;
    return json::Fields(Field("agents", &T::Agents, json::kNullIfEmpty), Field("orphans", &T::Orphans));
  }
};

}  // namespace quorvin::servercore::cleanup

/*
 * Builds the fixed payload that a channel test sends. It describes an open critical incident: one
 * HTTP status check that read 503 where 200 was expected, plus two attribution clues. The payload
 * is stamped with the clock's current UTC time. It carries a console link only when a base URL is
 * given.
 */
#include "server-core/notifytext/sample.h"

#include <string>

namespace quorvin::servercore::notifytext {

Payload SamplePayload(std::string_view consoleBaseURL, const base::time::Clock& clock) {
  Payload p;
  p.Event = "test";
  p.IncidentID = "inc_sample";
  p.SiteID = "site_sample";
  p.State = "open";
  p.Severity = "critical";
  p.Scope = "single";
  p.AgentCount = 1;
  p.SuspectedLayer = "service";
  p.Attribution = "service";
  p.AttributionEvidence = {
      AttributionClue{.Kind = "only_target_failing", .Targets = {"Example Site"}},
      AttributionClue{.Kind = "reason", .ReasonCode = 71},
  };
  p.Details = {FaultDetail{
      .ProbeKind = "http",
      .MetricKind = "probe.http.status",
      .Comparator = "eq",
      .Threshold = 200,
      .Value = 503,
      .TargetName = "Example Site",
      .Target = "https://www.example.com/",
      .Layer = "service",
      .Severity = "critical",
      .AgentHost = "office-pc",
      .ReasonCode = 0,
  }};
  // The link is the base URL followed by a fixed incident query. With an empty base, URL is left
  // unset, so LinkLine later produces no link line.
  if (!consoleBaseURL.empty()) p.URL = std::string(consoleBaseURL) + "/incidents?incident=inc_sample";
  p.At = base::time::NowFrom(clock).UTC();
  return p;
}

}  // namespace quorvin::servercore::notifytext

// Detail lines of an opened incident: one sentence per failing metric in English or Chinese,
// most severe first, at most five and then a count of the rest; plus the probe reason texts and
// the number format these sentences use. The console and the stored incident summaries use the
// same sentences. Pure functions; safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifytext {

// A copy of details in notice order: severity descending, then the more fundamental layer
// first; ties keep their input order.
std::vector<FaultDetail> sortedDetails(const std::vector<FaultDetail>& details);

// At most five sentences in notice order, then "+N more" / "另有 N 项" for the rest.
std::vector<std::string> RenderDetails(const std::vector<FaultDetail>& details,
                                       std::string_view lang);

// One sentence for one detail.
std::string DescribeDetail(std::string_view lang, const FaultDetail& d);
std::string describeEn(const FaultDetail& d);
std::string describeZh(const FaultDetail& d);

// The subject: the probe kind's noun and the target ("site shop (10.0.0.1)").
std::string subjectEn(const FaultDetail& d);
std::string subjectZh(const FaultDetail& d);
std::string kindNoun(std::string_view probeKind, std::string_view lang);

// The threshold clause with its unit (" (threshold > 100ms)"), empty without a comparator.
std::string thrEn(std::string_view unit, const FaultDetail& d);
std::string thrZh(std::string_view unit, const FaultDetail& d);
std::string_view cmpSymbol(std::string_view comparator);

// The reason text behind a failure, or empty when the sentence already says it.
std::string reasonClauseEn(const FaultDetail& d);
std::string reasonClause(const FaultDetail& d);
bool isErrorClassKind(std::string_view metricKind);
// The reason text, followed by " · detail" when the detail adds something.
std::string reasonText(std::string_view reason, std::string_view detail);

std::string probeReasonEn(int64_t code);
std::string probeReasonZh(int64_t code);

// Integral values without a point, others with one decimal (ties to even on the exact binary
// value); "+Inf", "-Inf", "NaN".
std::string num(double v);

}  // namespace quorvin::servercore::notifytext

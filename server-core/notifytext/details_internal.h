// The pieces the detail sentences are built from, shared by the notice texts and their tests:
// subjects, threshold clauses, probe reason texts and the number format. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/details.h"

namespace quorvin::servercore::notifytext {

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

// Detail lines of an opened incident: one sentence per failing metric in English or Chinese,
// most severe first, at most five and then a count of the rest (the pieces they are built from
// are in details_internal.h). The console and the stored incident summaries use the same
// sentences. Pure functions; safe to call from any number of threads.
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

}  // namespace quorvin::servercore::notifytext

// The incident and fault-signal endpoints' views and query parsing, shared with their tests.
// Pure functions over the request; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "server-core/api/api.h"
#include "server-core/fault/fluctuations.h"
#include "server-core/fault/records.h"
#include "server-core/incident/service.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::api {

// A fault signal as the console shows it: the signal and one sentence about it per language.
struct signalView {
  fault::Signal Sig;
  std::string DescZh;
  std::string DescEn;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = signalView;
    return base::json::Fields(base::json::Embed(&T::Sig), Field("desc_zh", &T::DescZh), Field("desc_en", &T::DescEn));
  }
};

struct fluctuationView {
  fault::Fluctuation Fl;
  std::string DescZh;
  std::string DescEn;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = fluctuationView;
    return base::json::Fields(base::json::Embed(&T::Fl), Field("desc_zh", &T::DescZh), Field("desc_en", &T::DescEn));
  }
};

// (page from 1, page size): page below 2 or unparsable is 1; a size that is not positive is def;
// no size is above max.
std::pair<int64_t, int64_t> pageParams(const Req& r, int64_t def, int64_t max);

// Fills the incident list filter from the query; false when it answered 400.
bool incidentFilter(ResponseWriter& w, const Req& r, incident::Filter& f);

// The notice detail a signal stands for.
notifytext::FaultDetail detailFromSignal(const fault::Signal& s);
// The signals in order, each with its sentences: an agent-connectivity signal by its title, any
// other by its detail sentence.
std::vector<signalView> describeSignals(const std::vector<fault::Signal>& signals);

}  // namespace quorvin::servercore::api

// The console's first-run guide state, kept as one setting.
#include <set>

#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::api {

namespace {

using base::json::Field;

// Stored and served as one JSON document. When regions is absent or null, it is stored and
// returned as [].
struct onboardingState {
  int64_t version = 0;
  std::string status;
  std::string step;
  std::optional<std::vector<std::string>> regions;  // null or absent: none
  bool banner_dismissed = false;
  static constexpr auto JsonFields() {
    using T = onboardingState;
    return base::json::Fields(Field("version", &T::version), Field("status", &T::status), Field("step", &T::step),
                              Field("regions", &T::regions), Field("banner_dismissed", &T::banner_dismissed));
  }
};

// No white space at either end, valid UTF-8, at most 32 characters.
bool validFieldText(std::string_view s) {
  // RuneCount counts code points, not bytes, so 32 '中' characters (96 bytes) pass and 33 do not.
  return base::text::TrimSpace(s) == s && base::text::ValidUTF8(s) && base::text::RuneCount(s) <= 32;
}

// The first broken rule's message; "" when the document is valid.
std::string validateOnboarding(const onboardingState& st) {
  // Checks run in order and the first failure's message is returned; the status must match
  // exactly, so "Done" fails.
  if (st.version != 1) return "unsupported onboarding state version";
  if (st.status != "in_progress" && st.status != "done") return "onboarding status is invalid";
  if (st.step.empty() || !validFieldText(st.step)) return "onboarding step is invalid";
  const std::vector<std::string> none;
  // A missing regions list is checked as an empty one.
  const std::vector<std::string>& regions = st.regions ? *st.regions : none;
  if (regions.size() > 16) return "too many onboarding regions";
  // The comparison is byte for byte, so "eu" and "EU" count as different regions.
  std::set<std::string, std::less<>> seen;
  for (const std::string& r : regions) {
    if (r.empty() || !validFieldText(r)) return "onboarding region is invalid";
    if (!seen.insert(r).second) return "onboarding regions must be unique";
  }
  return "";
}

}  // namespace

// An empty setting means no state was ever saved, and the reply is JSON null. Stored text that no
// longer decodes gives 500, not 400.
void Deps::handleGetOnboardingState(ResponseWriter& w, Req& r) const {
  if (!Settings) {
    writeError(w, 503, "settings not available");
    return;
  }
  base::Result<std::string> stored = Settings->Get(r.ctx(), settings::kOnboardingState);
  if (!stored) {
    writeError(w, 500, stored.error().text());
    return;
  }
  if (stored->empty()) {
    writeJSONNull(w, 200);
    return;
  }
  onboardingState st;
  base::json::Decoder dec(*stored);
  if (dec.Decode(st)) {
    writeError(w, 500, "stored onboarding state is invalid");
    return;
  }
  if (!st.regions) st.regions.emplace();
  writeJSON(w, 200, st);
}

// Nothing is written unless strict decoding and validation both pass, so a refused PUT leaves the
// stored state as it was. The value stored is the same encoding that is sent back.
void Deps::handleUpdateOnboardingState(ResponseWriter& w, Req& r) const {
  if (!Settings) {
    writeError(w, 503, "settings not available");
    return;
  }
  onboardingState st;
  if (decodeBody(r, st)) {
    writeError(w, 400, "invalid onboarding state");
    return;
  }
  if (std::string msg = validateOnboarding(st); !msg.empty()) {
    writeError(w, 400, msg);
    return;
  }
  if (!st.regions) st.regions.emplace();
  base::Result<std::string> text = base::json::Encode(st);
  if (!text) {
    writeError(w, 500, text.error().text());
    return;
  }
  std::string value(base::text::TrimSpace(*text));
  if (base::Error e = Settings->Set(r.ctx(), settings::kOnboardingState, value)) {
    writeError(w, 500, e.text());
    return;
  }
  writeJSON(w, 200, st);
}

}  // namespace quorvin::servercore::api

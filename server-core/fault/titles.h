// Titles of fault signals and merged incidents: the one line that names what failed, in Chinese
// or English, rendered from a signal's facts. Signals store no title, so every reader renders it
// again from these functions. Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server-core/fault/records.h"

namespace quorvin::servercore::fault {

// The language code that gives English; every other code, empty included, gives Chinese.
inline constexpr char kLangEnglish[] = "en";

// The title of sig in lang, chosen by detector key first and probe kind second.
std::string SignalTitleLang(std::string_view lang, const Signal& sig);



// Titles of incidents that merge a monitor group's degradation or host-resource faults.
std::string DegradationGroupTitle(std::string_view group_name, std::string_view lang);
std::string HostGroupTitle(std::string_view group_name, std::string_view lang);

// ":<port>" when sig's port is positive and TargetAddr does not already end in a port; else "".
// An IPv6 address outside square brackets is taken to carry its port already.
std::string TargetPortSuffix(const Signal& sig);

}  // namespace quorvin::servercore::fault

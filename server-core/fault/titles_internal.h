// Pieces of the signal titles, shared with the tests. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server-core/fault/titles.h"

namespace quorvin::servercore::fault {

// The English probe-kind title, with name standing for the target.
std::string signalTitleEn(std::string_view name, const Signal& sig);

// The host-resource title of a detector family and its subject (the direction for host_net, the
// mount for host_disk). The host is target_name, else agent_name; with neither the title names
// no host.
std::string hostSignalTitle(std::string_view family, std::string_view subject,
                            std::string_view target_name, std::string_view agent_name,
                            bool english);

}  // namespace quorvin::servercore::fault

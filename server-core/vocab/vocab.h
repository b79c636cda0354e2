// The words the server's fault side shares: severities and health layers with their ranks. Fault
// detection, notice texts and notification policies all compare these words, so their order is
// written here once; callers use the constants and rank functions instead of spelling the words.
// Constants and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::servercore::vocab {

// Severities, lowest first.
inline constexpr char kSeverityInfo[] = "info";
inline constexpr char kSeverityWarn[] = "warn";
inline constexpr char kSeverityError[] = "error";
inline constexpr char kSeverityCritical[] = "critical";

// The rank of a severity word (info 0, warn 1, error 2, critical 3); ok is false for a word
// outside the table (rank 0 then). Words are compared exactly.
struct SeverityRank {
  int Rank = 0;
  bool ok = false;
};
SeverityRank RankSeverity(std::string_view severity);
// The rank alone: unknown words count as 0.
int SeverityRankOf(std::string_view severity);

// Health layers, most fundamental first.
inline constexpr char kLayerLocal[] = "local";
inline constexpr char kLayerLAN[] = "lan";
inline constexpr char kLayerWAN[] = "wan";
inline constexpr char kLayerInternet[] = "internet";
inline constexpr char kLayerDNS[] = "dns";
inline constexpr char kLayerService[] = "service";
inline constexpr char kLayerWireless[] = "wireless";

// The layers in order of fundamentality.
const std::vector<std::string>& LayerOrder();
// The position of a layer in LayerOrder (local 0 .. wireless 6); unknown words count as 0.
int LayerRankOf(std::string_view layer);

}  // namespace quorvin::servercore::vocab

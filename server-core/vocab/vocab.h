// The words the server's fault side shares: severities and health layers with their ranks, and
// the attributed causes of an incident with the kinds of clue behind them. Fault detection, notice
// texts and notification policies all use these words, so they are written here once; callers use
// the constants and rank functions instead of spelling the words.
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

// Attributed causes of an incident; an empty word means the evidence is insufficient.
inline constexpr char kCauseRouter[] = "router";
inline constexpr char kCauseISP[] = "isp";
inline constexpr char kCauseDNS[] = "dns";
inline constexpr char kCauseProxy[] = "proxy";
inline constexpr char kCauseService[] = "service";

// Kinds of attribution clue: the evidence an attribution stores and notices render.
inline constexpr char kClueGatewayDown[] = "gateway_down";
inline constexpr char kClueGatewayOK[] = "gateway_ok";
inline constexpr char kClueGatewayUnconfirmed[] = "gateway_unconfirmed";
inline constexpr char kClueConcurrentPublicFailures[] = "concurrent_public_failures";
inline constexpr char kClueTraceDiedInLAN[] = "trace_died_in_lan";
inline constexpr char kClueProxyFail[] = "proxy_fail";
inline constexpr char kClueDirectOK[] = "direct_ok";
inline constexpr char kClueTraceProxyReachable[] = "trace_proxy_reachable";
inline constexpr char kClueTraceProxyUnreachable[] = "trace_proxy_unreachable";
inline constexpr char kClueTargetResponded[] = "target_responded";
inline constexpr char kClueReason[] = "reason";
inline constexpr char kClueViaProxy[] = "via_proxy";
inline constexpr char kClueDNSFail[] = "dns_fail";
inline constexpr char kClueIPOK[] = "ip_ok";
inline constexpr char kClueOnlyTargetFailing[] = "only_target_failing";
inline constexpr char kClueOthersOK[] = "others_ok";
inline constexpr char kClueTraceReached[] = "trace_reached";
inline constexpr char kClueTracePublicThenLost[] = "trace_public_then_lost";
inline constexpr char kClueNoReference[] = "no_reference";

// Every clue kind above, in that order.
const std::vector<std::string>& ClueKinds();

}  // namespace quorvin::servercore::vocab

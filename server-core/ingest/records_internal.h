// The surroundings a packet describes, stored inside ingest's transaction: LAN devices into the
// site's devices table, and the agent's interface list with its Wi-Fi state (a sequence guard
// against older snapshots, and a content hash so an unchanged list is not rewritten). Also the
// compact JSON helpers, the length limits on the agent's texts and the stored form of a packet
// sequence. Functions run on the caller's
// transaction and thread and hold no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/telemetry/records.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::ingest {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;
namespace tel = protocol::telemetry;

// A packet sequence is unsigned 64-bit and SQLite's integer signed, so a sequence column holds the
// same 64 bits: sequences from 2^63 on read as negative there, and every one below, which is all
// that was ever stored before, reads as itself. SQL's < and MAX on such a column put 2^63 before 1.
inline int64_t seqColumn(uint64_t seq) { return static_cast<int64_t>(seq); }
inline uint64_t seqFromColumn(int64_t stored) { return static_cast<uint64_t>(stored); }

// Longest texts kept from an agent, in characters; longer ones are cut.
inline constexpr size_t kMaxIfaceName = 256;
inline constexpr size_t kMaxSSID = 128;
inline constexpr size_t kMaxDeviceField = 256;
inline constexpr size_t kMaxEventID = 128;
inline constexpr size_t kMaxEventWord = 64;  // type, layer, severity
inline constexpr size_t kMaxEventMessage = 4096;
inline constexpr size_t kMaxAttrKey = 128;
inline constexpr size_t kMaxAttrValue = 1024;
inline constexpr size_t kMaxAttrs = 64;

// s cut to n characters.
std::string cut(std::string_view s, size_t n);

// One interface's Wi-Fi figures of the current round; absent when not measured.
struct wifiNumeric {
  std::optional<int64_t> signalDBm;
  std::optional<int64_t> qualityPct;
  std::optional<double> rxMbps;
  std::optional<double> txMbps;
  bool operator==(const wifiNumeric&) const = default;
};

// The Wi-Fi figures of the metrics stamped with exactly sampled_at, by interface name. Figures
// that are not finite, or do not fit an integer column, count as absent.
std::map<std::string, wifiNumeric> wifiNumericsForRound(const std::vector<tel::Metric>& metrics,
                                                        Time sampled_at);

// The interfaces as applied: names cut to kMaxIfaceName and SSIDs to kMaxSSID, and only the
// first entry of a repeated name kept.
std::vector<tel::InterfaceState> appliedInterfaces(const std::vector<tel::InterfaceState>& in);

// The stream ifaceContentHash hashes; exposed for tests.
std::string ifaceHashStream(const std::vector<tel::InterfaceState>& ifaces,
                            const std::map<std::string, wifiNumeric>& figures);
// FNV-1a 64 of ifaceHashStream; independent of the order of the list.
uint64_t ifaceContentHash(const std::vector<tel::InterfaceState>& ifaces,
                          const std::map<std::string, wifiNumeric>& figures);

// "-" for absent, else the shortest round-trip digits ("866.7", "1e-05", "1.2e+06").
std::string nullFloat64Key(std::optional<double> v);
// Compact JSON array; "" for an empty list or an encoding failure.
std::string encodeSlice(const std::vector<std::string>& list);
// Compact JSON object with sorted keys; "" for an empty map or an encoding failure.
std::string encodeMap(const std::map<std::string, std::string>& m);

// Upserts one "device" item of the site (other kinds and "remove" items change nothing).
Error applyInventory(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                     std::string_view site_id, const tel::InventoryItem& item, Time received);

// Applies the snapshot of packet `sequence` unless a snapshot of that or a later packet was
// applied already; rewrites the interface rows only when their content changed.
Error applyInterfaceSnapshot(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                             const std::vector<tel::Metric>& metrics, uint64_t sequence,
                             const tel::InterfaceSnapshot& snap, Time received);

}  // namespace quorvin::servercore::ingest

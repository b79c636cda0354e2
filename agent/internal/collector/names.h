// The vocabulary the probes and collectors write into metrics and events: metric kinds, unit
// words, health layers and event types, as the server reads them. Constants only.
#pragma once

namespace quorvin::agent::collector {

// Unit words.
inline constexpr char kUnitCode[] = "code";
// Written as the unit of the NAT metrics in nat.cpp whose values are numeric codes rather than
// measurements: probe.nat.mapping, probe.nat.filtering and probe.nat.type.
inline constexpr char kUnitPct[] = "pct";
inline constexpr char kUnitCount[] = "count";
inline constexpr char kUnitMs[] = "ms";
// Bool metrics carry 0 or 1; probe.nat.ok is 1 with a mapped_addr label on success and 0 on
// failure.
inline constexpr char kUnitBool[] = "bool";
inline constexpr char kUnitBytes[] = "bytes";
inline constexpr char kUnitLoad[] = "load";
inline constexpr char kUnitSeconds[] = "s";
inline constexpr char kUnitBps[] = "bps";
inline constexpr char kUnitCelsius[] = "c";
inline constexpr char kUnitDBm[] = "dbm";
inline constexpr char kUnitMbps[] = "mbps";

// Health layers.
inline constexpr char kLayerLocal[] = "local";
inline constexpr char kLayerLAN[] = "lan";
// nat.cpp puts every NAT metric and event, including wan_ip.changed, on this layer.
inline constexpr char kLayerWAN[] = "wan";
inline constexpr char kLayerInternet[] = "internet";
inline constexpr char kLayerDNS[] = "dns";
inline constexpr char kLayerService[] = "service";
inline constexpr char kLayerWireless[] = "wireless";

// The label that carries a failure's text, on the error-class metric only.
inline constexpr char kLabelDetail[] = "detail";

// Metric kinds. Every kind of a monitor begins with "probe.", its kind and a dot; gateway and icmp
// monitors share "probe.icmp.".
inline constexpr char kICMPLossPct[] = "probe.icmp.loss_pct";
inline constexpr char kICMPSent[] = "probe.icmp.sent";
inline constexpr char kICMPSamples[] = "probe.icmp.samples";
// Each error-class kind is the only metric that may carry kLabelDetail.
inline constexpr char kICMPErrorClass[] = "probe.icmp.error_class";
inline constexpr char kICMPRttMs[] = "probe.icmp.rtt_ms";
inline constexpr char kICMPRttMinMs[] = "probe.icmp.rtt_min_ms";
inline constexpr char kICMPRttMaxMs[] = "probe.icmp.rtt_max_ms";
inline constexpr char kICMPJitterMs[] = "probe.icmp.jitter_ms";
inline constexpr char kDNSOk[] = "probe.dns.ok";
inline constexpr char kDNSErrorClass[] = "probe.dns.error_class";
inline constexpr char kDNSResolveMs[] = "probe.dns.resolve_ms";
inline constexpr char kHTTPOk[] = "probe.http.ok";
inline constexpr char kHTTPErrorClass[] = "probe.http.error_class";
inline constexpr char kHTTPStatus[] = "probe.http.status";
inline constexpr char kHTTPLatencyMs[] = "probe.http.latency_ms";
inline constexpr char kTCPOk[] = "probe.tcp.ok";
inline constexpr char kTCPErrorClass[] = "probe.tcp.error_class";
inline constexpr char kTCPDNSMs[] = "probe.tcp.dns_ms";
inline constexpr char kTCPConnectMs[] = "probe.tcp.connect_ms";
inline constexpr char kTCPTLSMs[] = "probe.tcp.tls_ms";
// Written once per NAT run on success, and on a failure only when the caller's context has not
// been cancelled.
inline constexpr char kNATOk[] = "probe.nat.ok";
// Written only when the measured round trip is above zero, so failed runs never emit it.
inline constexpr char kNATRttMs[] = "probe.nat.rtt_ms";
// The value is a behavior code, with a "behavior" label naming it; the code stays unknown when the
// tests do not settle.
inline constexpr char kNATMapping[] = "probe.nat.mapping";
// Written only when the STUN server advertises an alternate address, because filtering tests need
// it.
inline constexpr char kNATFiltering[] = "probe.nat.filtering";
// Holds the code from classifyNAT, with a "type" label naming it; discovery against a server
// without an alternate address always writes the unknown code.
inline constexpr char kNATType[] = "probe.nat.type";
inline constexpr char kHostCPUCores[] = "host.cpu.cores";
inline constexpr char kHostCPUPct[] = "host.cpu.pct";
inline constexpr char kHostCPUCorePct[] = "host.cpu.core.pct";
inline constexpr char kHostMemPct[] = "host.mem.pct";
inline constexpr char kHostMemTotal[] = "host.mem.total";
inline constexpr char kHostMemUsed[] = "host.mem.used";
inline constexpr char kHostMemFree[] = "host.mem.free";
inline constexpr char kHostDiskPct[] = "host.disk.pct";
inline constexpr char kHostDiskTotal[] = "host.disk.total";
inline constexpr char kHostDiskUsed[] = "host.disk.used";
inline constexpr char kHostDiskFree[] = "host.disk.free";
inline constexpr char kHostLoad1m[] = "host.load.1m";
inline constexpr char kHostLoad5m[] = "host.load.5m";
inline constexpr char kHostLoad15m[] = "host.load.15m";
inline constexpr char kHostUptimeS[] = "host.uptime_s";
inline constexpr char kHostNetRxBps[] = "host.net.rx_bps";
inline constexpr char kHostNetTxBps[] = "host.net.tx_bps";
inline constexpr char kIfaceUp[] = "iface.up";
inline constexpr char kWiFiUp[] = "wifi.up";
inline constexpr char kWiFiSignalDBm[] = "wifi.signal_dbm";
inline constexpr char kWiFiQualityPct[] = "wifi.quality_pct";
inline constexpr char kWiFiLinkRxMbps[] = "wifi.link_rx_mbps";
inline constexpr char kWiFiLinkTxMbps[] = "wifi.link_tx_mbps";

// Event types.
inline constexpr char kEventGatewayUnreachable[] = "gateway.unreachable";
// nat.cpp raises this at warn severity for a failed binding and at info severity when discovery is
// inconclusive.
inline constexpr char kEventProbeFailed[] = "probe.failed";
// Raised when a monitor's public address differs from the one last committed for it, including the
// first address seen after the monitor is (re)added.
inline constexpr char kEventWANIPChanged[] = "wan_ip.changed";
inline constexpr char kEventProbeOverload[] = "probe.overload";

// Severities of those events.
inline constexpr char kSeverityInfo[] = "info";
// Used for probe failures, while informational notices use kSeverityInfo.
inline constexpr char kSeverityWarn[] = "warn";

}  // namespace quorvin::agent::collector

// Reading desired state and the snapshot requests from checked protobuf bytes.
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

// Fills a DiagPolicy from the bytes of one sub-message. The Reader is taken by value and covers
// only those bytes, so the loop stops at the message's end and never reads into the parent.
// Nothing is returned or refused, because ScanFrame has already checked these bytes. Any field
// number without a case goes to Skip.
void Get(Reader r, cfg::DiagPolicy& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Enabled); break;
      case 2: Read(r, f, m.ConsecutiveFailures); break;
      case 3: Read(r, f, m.CooldownSeconds); break;
      case 4: Read(r, f, m.MaxHops); break;
      case 5: Read(r, f, m.Attempts); break;
      case 6: Read(r, f, m.PerHopTimeoutMs); break;
      case 7: Read(r, f, m.BudgetMs); break;
      case 8: Read(r, f, m.Serial); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::GameProfile& m) {
  // The fields are counted before reading, and counts is indexed by field number. Here counts[3]
  // is the count for field 3, the one read into Exe, so the list can be reserved once instead of
  // growing each time field 3 recurs.
  const auto counts = r.CountFields();
  Reserve(m.Exe, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.Exe); break;
      case 4: Read(r, f, m.TargetFPS); break;
      case 5: Read(r, f, m.Tier); break;
      default: r.Skip(f);
    }
  }
}

// Profiles, field 3, holds GameProfile elements, each read by the GameProfile Get above. Its
// reservation comes from the same per-number count taken before the loop.
void Get(Reader r, cfg::GameConfig& m) {
  const auto counts = r.CountFields();
  Reserve(m.Profiles, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Version); break;
      case 2: Read(r, f, m.RecordUnmatched); break;
      case 3: Read(r, f, m.Profiles); break;
      default: r.Skip(f);
    }
  }
}

// Numbers 4 and 7 have no case, so bytes under them are passed over by Skip, like any unknown
// field. Each other number maps to exactly one field. No list here is reserved, so the loop only
// dispatches.
void Get(Reader r, cfg::ProbeParams& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.IntervalSeconds); break;
      case 2: Read(r, f, m.TimeoutMs); break;
      case 3: Read(r, f, m.PacketSize); break;
      case 5: Read(r, f, m.RecordType); break;
      case 6: Read(r, f, m.Method); break;
      case 8: Read(r, f, m.Keyword); break;
      case 9: Read(r, f, m.KeywordInvert); break;
      case 10: Read(r, f, m.AcceptedStatuses); break;
      case 11: Read(r, f, m.Headers); break;
      case 12: Read(r, f, m.Body); break;
      case 13: Read(r, f, m.MaxRedirects); break;
      case 14: Read(r, f, m.IgnoreTLS); break;
      case 15: Read(r, f, m.MaxResponseBytes); break;
      case 16: Read(r, f, m.Port); break;
      case 17: Read(r, f, m.TLS); break;
      case 18: Read(r, f, m.PacketCount); break;
      case 19: Read(r, f, m.GlobalTimeoutMs); break;
      case 20: Read(r, f, m.ResolverServer); break;
      case 21: Read(r, f, m.ResolverPort); break;
      case 22: Read(r, f, m.ResolverProtocol); break;
      case 23: Read(r, f, m.NATTransport); break;
      case 24: Read(r, f, m.STUNServer2); break;
      case 25: Read(r, f, m.Interface); break;
      default: r.Skip(f);
    }
  }
}

// Number 3 has no case and is skipped, so a target's fields are 1, 2 and 4 to 8.
void Get(Reader r, cfg::ProbeTarget& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Kind); break;
      case 2: Read(r, f, m.Target); break;
      // Params is a nested ProbeParams record. If field 4 appears twice in one target, the second
      // occurrence continues filling the same record instead of replacing it, which matches
      // libprotobuf's merge of a repeated singular message.
      case 4: Read(r, f, m.Params); break;
      case 5: Read(r, f, m.Name); break;
      case 6: Read(r, f, m.MonitorID); break;
      case 7: Read(r, f, m.ConfigSerial); break;
      case 8: Read(r, f, m.ProxyID); break;
      default: r.Skip(f);
    }
  }
}

// Every number from 1 to 19 has a case, and none of the fields is reserved, so each occurrence is
// read straight into its field.
void Get(Reader r, cfg::ProxySpec& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.Type); break;
      case 4: Read(r, f, m.ConfigSerial); break;
      case 5: Read(r, f, m.Host); break;
      case 6: Read(r, f, m.Port); break;
      case 7: Read(r, f, m.Username); break;
      case 8: Read(r, f, m.Password); break;
      case 9: Read(r, f, m.DNSMode); break;
      case 10: Read(r, f, m.ConnectTimeoutMs); break;
      case 11: Read(r, f, m.WGPrivateKey); break;
      case 12: Read(r, f, m.WGPeerPublicKey); break;
      case 13: Read(r, f, m.WGPresharedKey); break;
      case 14: Read(r, f, m.WGEndpoint); break;
      case 15: Read(r, f, m.WGAllowedIPs); break;
      case 16: Read(r, f, m.WGLocalAddrs); break;
      case 17: Read(r, f, m.WGDNS); break;
      case 18: Read(r, f, m.WGMTU); break;
      case 19: Read(r, f, m.WGKeepaliveSeconds); break;
      default: r.Skip(f);
    }
  }
}

// Only two numbers are read; every other field number in an Intervals message is skipped.
void Get(Reader r, cfg::Intervals& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.BaseSeconds); break;
      case 2: Read(r, f, m.RegularSeconds); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::DesiredState& m) {
  // One count pass sizes two lists, ProbeTargets from counts[2] and Proxies from counts[5].
  // Intervals, Game and Diag are single nested records read through their own Get overloads.
  // Number 4 has no case.
  const auto counts = r.CountFields();
  Reserve(m.ProbeTargets, counts[2]);
  Reserve(m.Proxies, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ConfigVersion); break;
      case 2: Read(r, f, m.ProbeTargets); break;
      case 3: Read(r, f, m.Intervals); break;
      case 5: Read(r, f, m.Proxies); break;
      case 6: Read(r, f, m.Game); break;
      case 7: Read(r, f, m.Diag); break;
      default: r.Skip(f);
    }
  }
}

// Only fields 1 and 4 are read, and numbers 2 and 3 fall to Skip. Scopes is reserved from
// counts[4], the count for the number it is read from.
void Get(Reader r, cfg::SnapshotRequest& m) {
  const auto counts = r.CountFields();
  Reserve(m.Scopes, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 4: Read(r, f, m.Scopes); break;
      default: r.Skip(f);
    }
  }
}

// A plain record of five single fields with no lists, so nothing is counted or reserved.
void Get(Reader r, cfg::SnapshotTargetRef& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.Port); break;
      case 5: Read(r, f, m.Iface); break;
      default: r.Skip(f);
    }
  }
}

// Targets, field 4, holds SnapshotTargetRef elements, each read by the Get above and reserved from
// counts[4]. Number 3 has no case.
void Get(Reader r, cfg::IncidentSnapshotRequest& m) {
  const auto counts = r.CountFields();
  Reserve(m.Targets, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 2: Read(r, f, m.IncidentID); break;
      case 4: Read(r, f, m.Targets); break;
      case 5: Read(r, f, m.BudgetMs); break;
      default: r.Skip(f);
    }
  }
}

}  // namespace quorvin::protocol::wire::pb

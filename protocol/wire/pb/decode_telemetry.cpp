// Reading telemetry packets and their rows from checked protobuf bytes.
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

// Reads each field in turn until the reader reports no more, storing known numbers through the
// Read overload that matches the member's type. The numbers are the same ones Put for Metric
// writes in encode.cpp.
void Get(Reader r, tel::Metric& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.Layer); break;
      case 5: Read(r, f, m.Value); break;
      case 6: Read(r, f, m.Unit); break;
      case 7: Read(r, f, m.Labels); break;
      case 8: Read(r, f, m.MonitorID); break;
      case 9: Read(r, f, m.ConfigSerial); break;
      // An unknown number is passed over rather than refused, so fields this code does not know
      // about do not fail the whole packet.
      default: r.Skip(f);
    }
  }
}

// Event has the same shape as Metric. Attrs at field 7 is a map, and each entry arrives as its own
// field-7 sub-message.
void Get(Reader r, tel::Event& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.TS); break;
      case 3: Read(r, f, m.Type); break;
      case 4: Read(r, f, m.Layer); break;
      case 5: Read(r, f, m.Severity); break;
      case 6: Read(r, f, m.Message); break;
      case 7: Read(r, f, m.Attrs); break;
      default: r.Skip(f);
    }
  }
}

// InventoryItem holds only strings plus one time (LastSeen, field 8), with no lists, so nothing
// needs reserving first.
void Get(Reader r, tel::InventoryItem& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Kind); break;
      case 2: Read(r, f, m.Op); break;
      case 3: Read(r, f, m.ID); break;
      case 4: Read(r, f, m.MAC); break;
      case 5: Read(r, f, m.IP); break;
      case 6: Read(r, f, m.Hostname); break;
      case 7: Read(r, f, m.Vendor); break;
      case 8: Read(r, f, m.LastSeen); break;
      default: r.Skip(f);
    }
  }
}

// Gateway and Interface are the only two fields. This record is read as the DefaultRoute
// sub-message of an interface snapshot.
void Get(Reader r, tel::SnapshotRoute& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Gateway); break;
      case 2: Read(r, f, m.Interface); break;
      default: r.Skip(f);
    }
  }
}

// Channel (field 5) is the one integer field, and the encoder sends it as an int32.
void Get(Reader r, tel::WiFiInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.State); break;
      case 2: Read(r, f, m.Reason); break;
      case 3: Read(r, f, m.SSID); break;
      case 4: Read(r, f, m.Band); break;
      case 5: Read(r, f, m.Channel); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::InterfaceState& m) {
  // CountFields scans the message before the loop, and counts is indexed by field number. For
  // example, counts[2] is how many field-2 entries (addresses) follow, so each list is reserved
  // once rather than grown as entries are read.
  const auto counts = r.CountFields();
  // The reserved counts follow the field numbers read below: field 2 for Addrs and field 4 for
  // DNS.
  Reserve(m.Addrs, counts[2]);
  Reserve(m.DNS, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Name); break;
      case 2: Read(r, f, m.Addrs); break;
      case 3: Read(r, f, m.Gateway); break;
      case 4: Read(r, f, m.DNS); break;
      case 5: Read(r, f, m.Up); break;
      case 6: Read(r, f, m.IsWireless); break;
      case 7: Read(r, f, m.WiFi); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::InterfaceSnapshot& m) {
  // Present even when empty, as FromProto gives it.
  if (!m.Interfaces) m.Interfaces.emplace();
  // The emplace above comes first, so field 4 is counted and reserved on a list that already
  // exists.
  const auto counts = r.CountFields();
  Reserve(m.Interfaces, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SampledAt); break;
      case 2: Read(r, f, m.WiFiState); break;
      case 3: Read(r, f, m.WiFiReason); break;
      case 4: Read(r, f, m.Interfaces); break;
      case 5: Read(r, f, m.DefaultRoute); break;
      default: r.Skip(f);
    }
  }
}

// An attempt has no sub-messages. RTTMs is a double and Timeout is a bool, each read through its
// own Read overload.
void Get(Reader r, tel::TraceAttempt& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ResponderAddr); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.RTTMs); break;
      case 4: Read(r, f, m.Timeout); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::TraceHop& m) {
  // Only the repeated Attempts (field 2) is counted ahead. TTL is a single int32.
  const auto counts = r.CountFields();
  Reserve(m.Attempts, counts[2]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TTL); break;
      case 2: Read(r, f, m.Attempts); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::TraceResult& m) {
  // Field 10 is the only repeated field among the twenty-five. It carries the hops, each decoded
  // by Get for TraceHop above.
  const auto counts = r.CountFields();
  Reserve(m.Hops, counts[10]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ReportID); break;
      case 2: Read(r, f, m.Mode); break;
      case 3: Read(r, f, m.Status); break;
      case 4: Read(r, f, m.Reason); break;
      case 5: Read(r, f, m.DestinationIP); break;
      case 6: Read(r, f, m.Reached); break;
      case 7: Read(r, f, m.ReachedTTL); break;
      case 8: Read(r, f, m.StartedAt); break;
      case 9: Read(r, f, m.CompletedAt); break;
      case 10: Read(r, f, m.Hops); break;
      case 11: Read(r, f, m.PathScope); break;
      case 12: Read(r, f, m.EgressProxyID); break;
      case 13: Read(r, f, m.EgressConfigSerial); break;
      case 14: Read(r, f, m.DestKey); break;
      case 15: Read(r, f, m.DestHost); break;
      case 16: Read(r, f, m.Port); break;
      case 17: Read(r, f, m.SubjectKind); break;
      case 18: Read(r, f, m.SubjectReason); break;
      case 19: Read(r, f, m.FallbackFrom); break;
      case 20: Read(r, f, m.FallbackReason); break;
      case 21: Read(r, f, m.TriggerReason); break;
      case 22: Read(r, f, m.TriggerStreak); break;
      case 23: Read(r, f, m.FirstFailedAt); break;
      case 24: Read(r, f, m.MaxHops); break;
      case 25: Read(r, f, m.AttemptsPerHop); break;
      default: r.Skip(f);
    }
  }
}

}  // namespace quorvin::protocol::wire::pb

// Reading the session records from checked protobuf bytes.
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

// Three lists are reserved, from counts[1], counts[2] and counts[3], matching the numbers read
// into Supported, Granted and Effective. Source, PolicyHash and UnsupportedReasons are read
// without a reservation.
void Get(Reader r, permission::PermissionReport& m) {
  const auto counts = r.CountFields();
  Reserve(m.Supported, counts[1]);
  Reserve(m.Granted, counts[2]);
  Reserve(m.Effective, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Supported); break;
      case 2: Read(r, f, m.Granted); break;
      case 3: Read(r, f, m.Effective); break;
      case 4: Read(r, f, m.Source); break;
      case 5: Read(r, f, m.PolicyHash); break;
      case 6: Read(r, f, m.UnsupportedReasons); break;
      default: r.Skip(f);
    }
  }
}

// Number 5 has no case and is skipped. Permissions, field 7, is a nested PermissionReport read by
// the Get above; if it appears twice, the second occurrence continues the same record.
void Get(Reader r, Hello& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SchemaVersion); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.Platform); break;
      case 4: Read(r, f, m.AgentVersion); break;
      case 6: Read(r, f, m.ReportedConfigVersion); break;
      case 7: Read(r, f, m.Permissions); break;
      default: r.Skip(f);
    }
  }
}

// MissingPermissions, field 3, is the entry's only reserved list, sized from counts[3].
void Get(Reader r, MonitorStatusEntry& m) {
  const auto counts = r.CountFields();
  Reserve(m.MissingPermissions, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.MissingPermissions); break;
      case 4: Read(r, f, m.MatchedSelector); break;
      case 5: Read(r, f, m.Reason); break;
      case 6: Read(r, f, m.EffectiveIntervalSeconds); break;
      case 7: Read(r, f, m.CycleDeadlineMs); break;
      case 8: Read(r, f, m.TargetConfigSerial); break;
      default: r.Skip(f);
    }
  }
}

// Statuses, field 3, holds MonitorStatusEntry elements read by the Get above and reserved from
// counts[3].
void Get(Reader r, MonitorStatus& m) {
  const auto counts = r.CountFields();
  Reserve(m.Statuses, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ConfigVersion); break;
      case 2: Read(r, f, m.PolicyHash); break;
      case 3: Read(r, f, m.Statuses); break;
      case 4: Read(r, f, m.UploadIntervalSeconds); break;
      default: r.Skip(f);
    }
  }
}

// An Ack has two fields, HighestSequence and ServerTime. Every other number is skipped.
void Get(Reader r, Ack& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.HighestSequence); break;
      case 2: Read(r, f, m.ServerTime); break;
      default: r.Skip(f);
    }
  }
}

}  // namespace quorvin::protocol::wire::pb

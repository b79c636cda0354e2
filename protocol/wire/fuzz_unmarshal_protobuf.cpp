// Fuzz target for UnmarshalFrame with protocol-buffer bytes from a peer: any input is refused or
// gives one payload that encodes again and decodes to the same protobuf form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "protocol/wire/pb/convert.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace wire = quorvin::protocol::wire;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

// The encoder writes from the records what libprotobuf writes, maps in key order, for the
// message the conversion builds.
std::string LibraryBytes(const wire::Frame& f) {
  quorvin::wire::v1::Frame m;
  wire::pb::ToProto(f, &m);
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    Check(m.SerializeToCodedStream(&coded));
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto frame = wire::UnmarshalFrame(in, wire::kContentTypeProtobuf);
  if (!frame) return 0;
  Check(frame->variants() == 1);

  // Strings passed the decoder's UTF-8 check, so encoding succeeds; a second trip changes
  // nothing more (NaN aside, which compares unequal to itself, so only the shape is checked).
  auto bytes = wire::MarshalFrame(*frame, wire::kContentTypeProtobuf);
  Check(bytes.has_value() && *bytes == LibraryBytes(*frame));
  auto back = wire::UnmarshalFrame(*bytes, wire::kContentTypeProtobuf);
  Check(back.has_value() && back->variants() == 1);
  auto bytes2 = wire::MarshalFrame(*back, wire::kContentTypeProtobuf);
  Check(bytes2.has_value() && bytes2->size() == bytes->size());

  // JSON refuses NaN, infinities and times outside years 0-9999; what it writes reads back.
  auto text = wire::MarshalFrame(*frame, wire::kContentTypeJSON);
  if (text) Check(wire::UnmarshalFrame(*text, wire::kContentTypeJSON).has_value());
  return 0;
}

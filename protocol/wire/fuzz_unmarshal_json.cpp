// Fuzz target for UnmarshalFrame with JSON text from a peer: any input is refused or gives one
// payload that encodes again, in both content types, and whose JSON text is stable.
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
  auto frame = wire::UnmarshalFrame(in, wire::kContentTypeJSON);
  if (!frame) return 0;
  Check(frame->variants() == 1);

  // JSON cannot carry NaN, and decoding makes every string valid UTF-8: both encodings succeed.
  auto text = wire::MarshalFrame(*frame, wire::kContentTypeJSON);
  Check(text.has_value());
  auto again = wire::UnmarshalFrame(*text, wire::kContentTypeJSON);
  Check(again.has_value() && *again == *frame);
  auto text2 = wire::MarshalFrame(*again, wire::kContentTypeJSON);
  Check(text2.has_value() && *text2 == *text);

  auto bytes = wire::MarshalFrame(*frame, wire::kContentTypeProtobuf);
  Check(bytes.has_value() && *bytes == LibraryBytes(*frame));
  auto back = wire::UnmarshalFrame(*bytes, wire::kContentTypeProtobuf);
  Check(back.has_value() && back->variants() == 1);
  return 0;
}

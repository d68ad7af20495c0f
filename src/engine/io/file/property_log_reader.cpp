#include "engine/io/file/property_log_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/storage_payloads.h"
#include "engine/util/error.h"

namespace tovlex::property_log {

namespace {

void read_exactly(ByteSource& in, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const std::size_t got = in.read(out, size);
    if (got == 0) throw EngineError::file_io("failed to fill whole buffer", IoKind::UnexpectedEof);
    out += got;
    size -= got;
  }
}

template <class T>
T little_endian(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::optional<PropertyLogEntry> read_entry(ByteSource& in) {
  std::uint8_t head[16];
  if (in.read(head, 1) == 0) return std::nullopt;
  read_exactly(in, head + 1, 11);
  read_exactly(in, head + 12, 4);
  const std::uint32_t length = little_endian<std::uint32_t>(head + 12);
  if (length > binary_codec::kPropertyLogPayloadLimit) {
    throw EngineError::file_io(fmt::format("property-log payload is {} bytes; limit is {}", length,
                                           binary_codec::kPropertyLogPayloadLimit),
                               IoKind::InvalidData);
  }
  // The buffer grows with the bytes that arrive, so a damaged length does not allocate its
  // whole claim before the stream runs out.
  std::vector<std::uint8_t> payload;
  constexpr std::size_t kPayloadStep = std::size_t{1} << 20;
  while (payload.size() < length) {
    const std::size_t at = payload.size();
    payload.resize(std::min<std::size_t>(length, at + kPayloadStep));
    read_exactly(in, payload.data() + at, payload.size() - at);
  }
  binary_codec::PropertyLogRecord record;
  try {
    record = binary_codec::decode_property_log(payload, payload.size(), payload.size());
  } catch (const binary_codec::BinaryCodecError& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  } catch (const binary_codec::CompactError& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  }
  PropertyLogEntry entry;
  entry.group_key = little_endian<std::uint64_t>(head);
  entry.ordinal = little_endian<std::uint32_t>(head + 8);
  entry.id = std::move(record.id);
  entry.title = std::move(record.title);
  entry.properties.reserve(record.properties.size());
  for (auto& [key, value] : record.properties)
    entry.properties.emplace_back(InternedKey(key), std::move(value));
  return entry;
}

}  // namespace tovlex::property_log

#include "platform/inference/SafetensorsReader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/inference/InferenceError.h"

namespace mindloom::platform::inference {

// The file's bytes: a read-only mapping of the file, or a buffer handed to parse().
class SafetensorsReader::Storage {
 public:
  explicit Storage(std::string buffer) : m_buffer(std::move(buffer)) {
    m_bytes = std::as_bytes(std::span(m_buffer.data(), m_buffer.size()));
  }
  Storage(void* mapping, std::size_t size) : m_mapping(mapping) {
    m_bytes = std::span(static_cast<const std::byte*>(mapping), size);
  }
  ~Storage() {
    if (m_mapping) ::munmap(m_mapping, m_bytes.size());
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::span<const std::byte> bytes() const { return m_bytes; }

 private:
  std::string m_buffer;
  void* m_mapping = nullptr;
  std::span<const std::byte> m_bytes;
};

namespace {

using Json = nlohmann::json;

std::uint64_t readLengthPrefix(std::span<const std::byte> bytes) {
  std::uint64_t length = 0;
  for (std::size_t i = kLengthPrefixBytes; i-- > 0;)
    length = (length << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return length;
}

// A non-negative JSON integer, or none (negative numbers, fractions and other types).
std::optional<std::uint64_t> unsignedValue(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

struct Entry {
  SafetensorsTensor tensor;
  std::uint64_t begin;
  std::uint64_t end;
};

Entry parseEntry(const std::string& name, const Json& value, std::uint64_t dataSize) {
  if (!value.is_object()) throw InferenceError(fmt::format("tensor '{}' is not a JSON object", name));
  const auto dtypeField = value.find("dtype");
  const auto shapeField = value.find("shape");
  const auto offsetsField = value.find("data_offsets");
  if (dtypeField == value.end() || !dtypeField->is_string())
    throw InferenceError(fmt::format("tensor '{}' has no dtype", name));
  const std::optional<DtypeInfo> dtype = dtypeNamed(dtypeField->get_ref<const std::string&>());
  if (!dtype)
    throw InferenceError(fmt::format("tensor '{}' has unsupported dtype '{}'", name,
                                     dtypeField->get_ref<const std::string&>()));

  if (shapeField == value.end() || !shapeField->is_array())
    throw InferenceError(fmt::format("tensor '{}' has no shape", name));
  std::vector<std::int64_t> shape;
  std::uint64_t elements = 1;
  bool overflow = false;
  bool hasZeroDimension = false;
  for (const Json& dimension : *shapeField) {
    const std::optional<std::uint64_t> size = unsignedValue(dimension);
    if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw InferenceError(
          fmt::format("tensor '{}' has a shape entry that is not a non-negative integer", name));
    shape.push_back(static_cast<std::int64_t>(*size));
    if (*size == 0)
      hasZeroDimension = true;
    else if (elements > std::numeric_limits<std::uint64_t>::max() / *size)
      overflow = true;
    elements *= *size;
  }

  if (offsetsField == value.end() || !offsetsField->is_array() || offsetsField->size() != 2)
    throw InferenceError(fmt::format("tensor '{}' has no data_offsets pair", name));
  const std::optional<std::uint64_t> begin = unsignedValue((*offsetsField)[0]);
  const std::optional<std::uint64_t> end = unsignedValue((*offsetsField)[1]);
  if (!begin || !end)
    throw InferenceError(fmt::format("tensor '{}' has data_offsets that are not integers", name));
  if (*begin > *end || *end > dataSize)
    throw InferenceError(fmt::format("tensor '{}' has data_offsets [{}, {}] outside the {} data bytes", name,
                                     *begin, *end, dataSize));

  // A zero dimension makes the count 0 whatever the other dimensions; only a nonzero
  // product that overflows is an error.
  if (!hasZeroDimension && (overflow || elements > std::numeric_limits<std::uint64_t>::max() / dtype->size))
    throw InferenceError(
        fmt::format("tensor '{}' has a shape [{}] too large to address", name, fmt::join(shape, ", ")));
  const std::uint64_t needed = elements * dtype->size;
  if (needed != *end - *begin)
    throw InferenceError(
        fmt::format("tensor '{}' of dtype {} and shape [{}] needs {} bytes but its data_offsets span {}",
                    name, dtype->name, fmt::join(shape, ", "), needed, *end - *begin));
  return Entry{SafetensorsTensor{name, dtype->dtype, std::move(shape), {}}, *begin, *end};
}

}  // namespace

std::int64_t SafetensorsTensor::elementCount() const {
  return static_cast<std::int64_t>(bytes.size() / dtypeInfo(dtype).size);
}

SafetensorsReader::SafetensorsReader(std::shared_ptr<const Storage> storage) : m_storage(std::move(storage)) {
  const std::span<const std::byte> file = m_storage->bytes();
  if (file.size() < kLengthPrefixBytes) throw InferenceError("safetensors file is shorter than 8 bytes");
  const std::uint64_t headerLength = readLengthPrefix(file);
  if (headerLength > kMaxHeaderBytes)
    throw InferenceError(fmt::format("safetensors header length {} exceeds the limit of {} bytes",
                                     headerLength, kMaxHeaderBytes));
  if (headerLength > file.size() - kLengthPrefixBytes)
    throw InferenceError(
        fmt::format("safetensors header length {} exceeds file size {}", headerLength, file.size()));

  const auto headerBytes = file.subspan(kLengthPrefixBytes, headerLength);
  const std::string_view headerText(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size());
  Json header = Json::parse(headerText, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded()) throw InferenceError("safetensors header is not valid JSON");
  if (!header.is_object()) throw InferenceError("safetensors header is not a JSON object");

  const std::span<const std::byte> data = file.subspan(kLengthPrefixBytes + headerLength);
  std::vector<Entry> entries;
  for (const auto& [key, value] : header.items()) {
    if (key == kMetadataKey) {
      if (!value.is_object()) throw InferenceError("safetensors __metadata__ is not a JSON object");
      for (const auto& [metadataKey, metadataValue] : value.items()) {
        if (!metadataValue.is_string())
          throw InferenceError(
              fmt::format("safetensors __metadata__ entry '{}' is not a string", metadataKey));
        m_metadata.emplace(metadataKey, metadataValue.get<std::string>());
      }
      continue;
    }
    entries.push_back(parseEntry(key, value, data.size()));
  }

  // Every data byte belongs to exactly one tensor. Overlapping tensors could alias each other,
  // and unclaimed bytes could hide a second file inside the first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t covered = 0;
  const Entry* previous = nullptr;
  for (const Entry& entry : entries) {
    if (entry.begin < covered)
      throw InferenceError(
          fmt::format("tensors '{}' and '{}' overlap", previous->tensor.name, entry.tensor.name));
    if (entry.begin > covered)
      throw InferenceError(
          fmt::format("safetensors data bytes {} to {} belong to no tensor", covered, entry.begin));
    covered = entry.end;
    previous = &entry;
  }
  if (covered != data.size())
    throw InferenceError(
        fmt::format("safetensors data bytes {} to {} belong to no tensor", covered, data.size()));

  m_tensors.reserve(entries.size());
  for (Entry& entry : entries) {
    entry.tensor.bytes = data.subspan(entry.begin, entry.end - entry.begin);
    m_tensors.push_back(std::move(entry.tensor));
  }
}

SafetensorsReader::~SafetensorsReader() = default;

SafetensorsReader SafetensorsReader::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InferenceError(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  struct stat info {};
  const bool described = ::fstat(fd, &info) == 0;
  const int statError = errno;
  if (!described || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw InferenceError(described
                             ? fmt::format("{} is not a regular file", file.string())
                             : fmt::format("cannot read {}: {}", file.string(), std::strerror(statError)));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size < kLengthPrefixBytes) {
    ::close(fd);
    throw InferenceError(fmt::format("{}: safetensors file is shorter than 8 bytes", file.string()));
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapError = errno;
  ::close(fd);  // the mapping keeps the file's pages reachable
  if (mapping == MAP_FAILED)
    throw InferenceError(fmt::format("cannot map {}: {}", file.string(), std::strerror(mapError)));
  auto storage = std::make_shared<const Storage>(mapping, size);
  try {
    return SafetensorsReader(std::move(storage));
  } catch (const InferenceError& error) {
    throw InferenceError(fmt::format("{}: {}", file.string(), error.what()));
  }
}

SafetensorsReader SafetensorsReader::parse(std::string bytes) {
  return SafetensorsReader(std::make_shared<const Storage>(std::move(bytes)));
}

const SafetensorsTensor* SafetensorsReader::find(std::string_view name) const {
  for (const SafetensorsTensor& tensor : m_tensors)
    if (tensor.name == name) return &tensor;
  return nullptr;
}

}  // namespace mindloom::platform::inference

/*
 * Builds and inspects the template values declared alongside it. Each factory wraps one kind of
 * value in the variant. The list and dict factories compute depth, namespace presence and weight
 * once from their children, so later reads of these are a single field lookup. JinjaDict keeps its
 * entries in insertion order and scans them until it holds kScannedKeys entries; after that, set
 * builds a hash index of positions, and find consults the index instead of scanning. fromJson
 * converts parsed JSON recursively through these factories, while truthy, equals and typeName give
 * Python's meanings over the variant.
 */
#include "platform/jinja/detail/JinjaValue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mindloom::platform::jinja::detail {

namespace {

// Up to this many keys a scan finds a key sooner than a hash does.
constexpr std::size_t kScannedKeys = 16;

// A list holding one string a million times weighs a million times the string; the sum
// stops at the largest weight rather than wrapping.
std::uint64_t addWeights(std::uint64_t a, std::uint64_t b) {
  // __builtin_add_overflow writes the wrapped sum and returns true on overflow, and then the
  // maximum is returned instead: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// The index is non-empty only after set has built it, and from then on it holds every key, so a
// miss there is final. Before that, the dict has at most 16 entries, which the scan covers.
const JinjaValue* JinjaDict::find(std::string_view key) const {
  if (!m_index.empty()) {
    const auto found = m_index.find(key);
    // Index values are positions in m_entries, and set never removes or reorders entries, so each
    // position stays valid.
    return found == m_index.end() ? nullptr : &m_entries[found->second].second;
  }
  for (const auto& [entryKey, value] : m_entries) {
    if (entryKey == key) return &value;
  }
  return nullptr;
}

// While there is no index and fewer than 16 entries, a key is replaced in place or appended. With
// exactly 16 entries, the next set builds the index even if it only replaces a key.
void JinjaDict::set(std::string key, JinjaValue value) {
  if (m_index.empty() && m_entries.size() < kScannedKeys) {
    for (auto& [entryKey, entryValue] : m_entries) {
      if (entryKey == key) {
        entryValue = std::move(value);
        return;
      }
    }
    m_entries.emplace_back(std::move(key), std::move(value));
    return;
  }
  if (m_index.empty()) {
    // The index is filled from all existing entries before the first hashed insert, which is what
    // lets find trust it alone.
    for (std::size_t i = 0; i < m_entries.size(); ++i) m_index.emplace(m_entries[i].first, i);
  }
  // m_entries.size() is the position the appended entry will take, so index and vector stay in
  // step. A duplicate key keeps its old position and only has its value replaced, which preserves
  // insertion order.
  const auto [found, added] = m_index.emplace(key, m_entries.size());
  if (added) {
    m_entries.emplace_back(std::move(key), std::move(value));
  } else {
    m_entries[found->second].second = std::move(value);
  }
}

JinjaValue JinjaValue::undefined(std::string description) {
  return JinjaValue(Undefined{std::move(description)});
}
JinjaValue JinjaValue::none() { return JinjaValue(std::monostate{}); }
JinjaValue JinjaValue::boolean(bool value) { return JinjaValue(value); }
JinjaValue JinjaValue::integer(std::int64_t value) { return JinjaValue(value); }
JinjaValue JinjaValue::number(double value) { return JinjaValue(value); }
JinjaValue JinjaValue::string(std::string value) {
  return JinjaValue(std::make_shared<const std::string>(std::move(value)));
}

// Depth is one more than the deepest item: [[1], 2] has depth 2. Each item adds its own weight
// plus kJinjaItemWeight, so ["ab", "c"] weighs (2+16) + (1+16) = 35.
JinjaValue JinjaValue::list(JinjaList items) {
  int depth = 0;
  bool holdsNamespace = false;
  std::uint64_t weight = 0;
  for (const JinjaValue& item : items) {
    depth = std::max(depth, item.depth());
    holdsNamespace = holdsNamespace || item.holdsNamespace();
    weight = addWeights(weight, addWeights(item.weight(), kJinjaItemWeight));
  }
  return JinjaValue(
      std::make_shared<const ListData>(ListData{std::move(items), depth + 1, holdsNamespace, weight}));
}

// A dict also adds the byte length of each key: {"ab": "xyz"} weighs 3 + 2 + 16 = 21 and has depth
// 1.
JinjaValue JinjaValue::dict(JinjaDict dict) {
  int depth = 0;
  bool holdsNamespace = false;
  std::uint64_t weight = 0;
  for (const auto& [key, value] : dict.entries()) {
    depth = std::max(depth, value.depth());
    holdsNamespace = holdsNamespace || value.holdsNamespace();
    weight = addWeights(weight, addWeights(value.weight(), key.size() + kJinjaItemWeight));
  }
  return JinjaValue(
      std::make_shared<const DictData>(DictData{std::move(dict), depth + 1, holdsNamespace, weight}));
}

JinjaValue JinjaValue::makeNamespace(JinjaDict attributes) {
  // The pointer is not to const, so every copy of the value shares one attribute dict, and changes
  // made through namespaceAttributes are seen by all copies.
  return JinjaValue(std::make_shared<Namespace>(Namespace{std::move(attributes)}));
}

JinjaValue JinjaValue::callable(JinjaCallable callable) {
  return JinjaValue(std::make_shared<const JinjaCallable>(std::move(callable)));
}

JinjaValue JinjaValue::fromJson(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
      return none();
    case nlohmann::ordered_json::value_t::boolean:
      return boolean(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return integer(json.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      // Python's integers have no upper bound; ours keep the value as a float beyond int64.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Values above INT64_MAX round to the nearest double: 18446744073709551615 becomes 2^64.
        return number(static_cast<double>(value));
      }
      return integer(static_cast<std::int64_t>(value));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return number(json.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return string(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      JinjaList items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(fromJson(item));
      return list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      JinjaDict dict;
      // Keys are set in the JSON object's order, so iteration and tojson reproduce it.
      for (const auto& [key, value] : json.items()) dict.set(key, fromJson(value));
      return JinjaValue::dict(std::move(dict));
    }
    default:  // binary and discarded values never come from parsed JSON text
      return none();
  }
}

int JinjaValue::depth() const {
  switch (type()) {
    case Type::List:
      return std::get<std::shared_ptr<const ListData>>(m_data)->depth;
    case Type::Dict:
      return std::get<std::shared_ptr<const DictData>>(m_data)->depth;
    case Type::Namespace:
      return 1;
    case Type::Callable:
      // A bound method reports its receiver's depth, so nesting checks see through it.
      return asCallable().receiverDepth;
    default:
      return 0;
  }
}

std::uint64_t JinjaValue::weight() const {
  switch (type()) {
    case Type::String:
      // Strings weigh their bytes, not their characters. Other scalars, namespaces and callables
      // weigh 0.
      return asString().size();
    case Type::List:
      return std::get<std::shared_ptr<const ListData>>(m_data)->weight;
    case Type::Dict:
      return std::get<std::shared_ptr<const DictData>>(m_data)->weight;
    default:
      return 0;
  }
}

bool JinjaValue::holdsNamespace() const {
  switch (type()) {
    case Type::List:
      return std::get<std::shared_ptr<const ListData>>(m_data)->holdsNamespace;
    case Type::Dict:
      return std::get<std::shared_ptr<const DictData>>(m_data)->holdsNamespace;
    case Type::Namespace:
      return true;
    case Type::Callable:
      return asCallable().receiverHoldsNamespace;
    default:
      return false;
  }
}

// Requires a number. For any other type, asFloat's std::get throws std::bad_variant_access.
double JinjaValue::numericValue() const {
  switch (type()) {
    case Type::Boolean:
      return asBoolean() ? 1.0 : 0.0;
    case Type::Integer:
      return static_cast<double>(asInteger());
    default:
      return asFloat();
  }
}

bool JinjaValue::truthy() const {
  switch (type()) {
    case Type::Undefined:
    case Type::None:
      return false;
    case Type::Boolean:
      return asBoolean();
    case Type::Integer:
      return asInteger() != 0;
    case Type::Float:
      // NaN compares unequal to 0.0, so NaN is truthy, as in Python.
      return asFloat() != 0.0;
    case Type::String:
      return !asString().empty();
    case Type::List:
      return !asList().empty();
    case Type::Dict:
      return !asDict().entries().empty();
    case Type::Namespace:
    case Type::Callable:
      return true;
  }
  return false;
}

bool JinjaValue::equals(const JinjaValue& other) const {
  if (isNumber() && other.isNumber()) {
    // Without a float, both sides are compared as int64 rather than as doubles, which would merge
    // 2^53 and 2^53 + 1. A bool becomes 0 or 1, so True == 1 holds.
    if (!is(Type::Float) && !other.is(Type::Float)) {
      const auto asWhole = [](const JinjaValue& v) {
        return v.is(Type::Integer) ? v.asInteger() : v.asBoolean();
      };
      return asWhole(*this) == asWhole(other);
    }
    // With a float on either side, both sides become doubles: 1 == 1.0 and True == 1.0.
    return numericValue() == other.numericValue();
  }
  // Non-numeric values of different types are never equal, so "1" differs from 1.
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Undefined:
    case Type::None:
      return true;
    case Type::String:
      return asString() == other.asString();
    case Type::List: {
      const JinjaList& left = asList();
      const JinjaList& right = other.asList();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!left[i].equals(right[i])) return false;
      }
      return true;
    }
    case Type::Dict: {
      const JinjaDict& left = asDict();
      const JinjaDict& right = other.asDict();
      // Key order does not matter: with equal sizes, every left key must be found in the right
      // dict with an equal value.
      if (left.entries().size() != right.entries().size()) return false;
      for (const auto& [key, value] : left.entries()) {
        const JinjaValue* match = right.find(key);
        if (!match || !value.equals(*match)) return false;
      }
      return true;
    }
    case Type::Namespace:
      // Namespaces and callables compare by identity, so two namespaces made separately with equal
      // attributes are unequal.
      return std::get<std::shared_ptr<Namespace>>(m_data) ==
             std::get<std::shared_ptr<Namespace>>(other.m_data);
    case Type::Callable:
      return std::get<std::shared_ptr<const JinjaCallable>>(m_data) ==
             std::get<std::shared_ptr<const JinjaCallable>>(other.m_data);
    default:
      return false;  // numbers were compared above
  }
}

std::string JinjaValue::typeName() const {
  switch (type()) {
    case Type::Undefined:
      return "Undefined";
    case Type::None:
      return "NoneType";
    case Type::Boolean:
      return "bool";
    case Type::Integer:
      return "int";
    case Type::Float:
      return "float";
    case Type::String:
      return "str";
    case Type::List:
      return "list";
    case Type::Dict:
      return "dict";
    case Type::Namespace:
      return "Namespace";
    case Type::Callable:
      return "function";
  }
  return "object";
}

}  // namespace mindloom::platform::jinja::detail

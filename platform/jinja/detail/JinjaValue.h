#pragma once

// The values a template computes with. They follow Python's, because chat templates are
// written against Jinja2 and their output must match it byte for byte: str() of a float is
// Python's repr, True prints as "True", strings count characters (not bytes), and a missing
// key is an "undefined" that prints as nothing but fails when used further.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/jinja/ChatTemplateError.h"

namespace mindloom::platform::jinja::detail {

class JinjaValue;
class JinjaRenderer;

using JinjaList = std::vector<JinjaValue>;

// What visiting one item of a list or dict weighs, in bytes (JinjaValue::weight()).
inline constexpr std::uint64_t kJinjaItemWeight = 16;

// A dictionary with string keys in insertion order, as Python's dict keeps them; tojson and
// iteration follow that order. Template dictionaries (messages, tool schemas, namespaces)
// hold a handful of keys, which a scan finds; past that a hash index does, as a hostile
// template's dict of 100,000 keys would otherwise take a scan per key to build and to read.
class JinjaDict {
 public:
  using Entry = std::pair<std::string, JinjaValue>;

  const std::vector<Entry>& entries() const { return m_entries; }
  const JinjaValue* find(std::string_view key) const;
  // Replaces the value of a key in its place, or adds the key at the end.
  void set(std::string key, JinjaValue value);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::vector<Entry> m_entries;
  // The position of each key once there are more than a handful; empty before.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> m_index;
};

struct JinjaCallArguments {
  std::vector<JinjaValue> positional;
  std::vector<std::pair<std::string, JinjaValue>> named;
};

// A function a template can call: a global, a bound string or dict method, or a macro.
struct JinjaCallable {
  std::string name;
  std::function<JinjaValue(JinjaRenderer&, TemplatePosition, JinjaCallArguments&)> call;
  // What a bound method keeps of the value it is bound to, so that the checks on nesting
  // and on namespaces see through it: a dict can hold its own method, which holds a dict.
  int receiverDepth = 0;
  bool receiverHoldsNamespace = false;
};

// Immutable except for namespaces, which templates change with `set ns.attribute = ...`
// and which are therefore shared by reference, as in Python. Strings, lists and dicts are
// shared too, so copying any value costs the same whatever its size.
class JinjaValue {
 public:
  enum class Type { Undefined, None, Boolean, Integer, Float, String, List, Dict, Namespace, Callable };

  // Undefined; `description` is what using it further reports ("'foo' is undefined").
  JinjaValue() = default;
  static JinjaValue undefined(std::string description);
  static JinjaValue none();
  static JinjaValue boolean(bool value);
  static JinjaValue integer(std::int64_t value);
  static JinjaValue number(double value);
  static JinjaValue string(std::string value);
  static JinjaValue list(JinjaList items);
  static JinjaValue dict(JinjaDict dict);
  static JinjaValue makeNamespace(JinjaDict attributes);
  static JinjaValue callable(JinjaCallable callable);
  // JSON null becomes None; numbers keep their integer or float kind.
  static JinjaValue fromJson(const nlohmann::ordered_json& json);

  Type type() const { return static_cast<Type>(m_data.index()); }
  bool is(Type type) const { return this->type() == type; }
  bool isNumber() const { return is(Type::Boolean) || is(Type::Integer) || is(Type::Float); }

  // Each accessor requires the matching type (a programmer error otherwise).
  bool asBoolean() const { return std::get<bool>(m_data); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(m_data); }
  double asFloat() const { return std::get<double>(m_data); }
  const std::string& asString() const { return *std::get<std::shared_ptr<const std::string>>(m_data); }
  const JinjaList& asList() const { return std::get<std::shared_ptr<const ListData>>(m_data)->items; }
  const JinjaDict& asDict() const { return std::get<std::shared_ptr<const DictData>>(m_data)->dict; }
  JinjaDict& namespaceAttributes() const { return std::get<std::shared_ptr<Namespace>>(m_data)->attributes; }
  const JinjaCallable& asCallable() const { return *std::get<std::shared_ptr<const JinjaCallable>>(m_data); }
  const std::string& undefinedDescription() const { return std::get<Undefined>(m_data).description; }
  // How many lists and dicts nest in this value, itself included (a bound method counts
  // the dict it is bound to, a namespace counts 1): 0 for anything else.
  int depth() const;
  // Whether this value is a namespace or has one inside it: among a list's items, a dict's
  // values or a bound method's receiver. Lists and dicts never change, so this is fixed
  // when they are made.
  bool holdsNamespace() const;
  // About how many bytes comparing this value with another may read: a string's bytes, and
  // for a list or dict its items' and keys' weights plus kJinjaItemWeight per item, at most
  // UINT64_MAX. Fixed when a list or dict is made, as its depth is.
  std::uint64_t weight() const;
  // A boolean, integer or float as a double.
  double numericValue() const;

  // Python's bool(): empty strings, lists and dicts, zero, None and undefined are false.
  bool truthy() const;
  // Python's ==, with 1 == 1.0 == True; undefined equals only undefined.
  bool equals(const JinjaValue& other) const;
  // Python's type name, for error texts ("str", "int", "NoneType").
  std::string typeName() const;

 private:
  struct Undefined {
    std::string description;
  };
  struct Namespace {
    JinjaDict attributes;
  };
  struct ListData {
    JinjaList items;
    int depth;
    bool holdsNamespace;
    std::uint64_t weight;
  };
  struct DictData {
    JinjaDict dict;
    int depth;
    bool holdsNamespace;
    std::uint64_t weight;
  };
  using Data =
      std::variant<Undefined, std::monostate, bool, std::int64_t, double, std::shared_ptr<const std::string>,
                   std::shared_ptr<const ListData>, std::shared_ptr<const DictData>,
                   std::shared_ptr<Namespace>, std::shared_ptr<const JinjaCallable>>;

  explicit JinjaValue(Data data) : m_data(std::move(data)) {}

  Data m_data;
};

}  // namespace mindloom::platform::jinja::detail

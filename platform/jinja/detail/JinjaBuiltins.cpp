/*
 * Implements the built-in filters, tests, attribute and item lookups, and global functions that a
 * JinjaRenderer calls while it evaluates a template. Parameters binds a call's arguments by
 * position or by name, and each filter, test or method body reads its values from there and
 * reports errors through renderer.fail with the call's position. String and dict methods come back
 * as callables that keep a copy of their receiver, so text.split(",") is first an attribute lookup
 * and then a call. Work that can grow with the input is charged to the renderer through
 * chargeScan, chargeString, chargeList, chargeEntries or checkSize before or while it is done.
 * jinjaGlobals builds the namespace, raise_exception and strftime_now callables.
 */
#include "platform/jinja/detail/JinjaBuiltins.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

#include "platform/jinja/detail/JinjaRenderer.h"
#include "platform/jinja/detail/JinjaStrings.h"

namespace mindloom::platform::jinja::detail {
namespace {

using Type = JinjaValue::Type;

// Names that isJinjaFilter accepts; applyJinjaFilter has a branch for each of them, so a name
// added here also needs a branch there or it reaches the unknown-filter failure.
constexpr std::array<std::string_view, 20> kFilters = {
    "count", "d",      "default",    "first",   "items",  "join",       "last",   "length", "list", "lower",
    "map",   "reject", "rejectattr", "replace", "select", "selectattr", "string", "tojson", "trim", "upper"};

// Names that isJinjaTest accepts, checked by select, reject and their attr forms before any item
// is tested; "==" and "!=" are other spellings of eq and ne.
constexpr std::array<std::string_view, 20> kTests = {
    "boolean",  "callable", "defined",  "eq",        "equalto", "false", "float",
    "in",       "integer",  "iterable", "mapping",   "ne",      "none",  "number",
    "sequence", "string",   "true",     "undefined", "==",      "!="};

// Binds a call's arguments to named parameters the way Python does, so that a template may
// pass them by position or by name.
class Parameters {
 public:
  // Positional arguments fill the names in order, then named ones fill the slot of the matching
  // name; values are moved out of `arguments`, so each call needs its own JinjaCallArguments.
  // Example: replace("a", "b", count=1) fills old, new and count, while replace("a", "b", new="c")
  // fails with 'new' given twice.
  Parameters(JinjaRenderer& renderer, TemplatePosition at, std::string_view function,
             JinjaCallArguments& arguments, std::initializer_list<std::string_view> names,
             bool acceptsMorePositional = false)
      : m_renderer(renderer), m_at(at), m_function(function), m_names(names), m_values(names.size()) {
    // Positional arguments past the named ones fail unless the caller accepts more, in which case
    // they are kept, in order, in extra().
    if (arguments.positional.size() > m_names.size() && !acceptsMorePositional) {
      fail("takes at most " + std::to_string(m_names.size()) + " arguments, got " +
           std::to_string(arguments.positional.size()));
    }
    for (std::size_t i = 0; i < arguments.positional.size(); ++i) {
      if (i < m_names.size()) {
        m_values[i] = std::move(arguments.positional[i]);
      } else {
        m_extra.push_back(std::move(arguments.positional[i]));
      }
    }
    for (auto& [name, value] : arguments.named) {
      const auto found = std::find(m_names.begin(), m_names.end(), name);
      if (found == m_names.end()) fail("got an unexpected argument '" + name + "'");
      auto& slot = m_values[static_cast<std::size_t>(found - m_names.begin())];
      // A slot already filled by a positional argument, or earlier by the same name, counts as a
      // duplicate; a None passed earlier still fills the slot.
      if (slot) fail("got argument '" + name + "' twice");
      slot = std::move(value);
    }
  }

  // True for any passed value, None included; isAbsent is the check that treats None as not
  // passed.
  bool has(std::size_t index) const { return m_values[index].has_value(); }
  // An argument that was not passed, or passed as None, gives the fallback.
  bool isAbsent(std::size_t index) const { return !has(index) || m_values[index]->is(Type::None); }
  const JinjaValue& value(std::size_t index) const { return *m_values[index]; }
  // Falls back only when nothing was passed, so an explicit None comes back as None.
  JinjaValue valueOr(std::size_t index, JinjaValue fallback) const {
    return has(index) ? *m_values[index] : fallback;
  }
  std::vector<JinjaValue>& extra() { return m_extra; }

  // A missing or None argument yields the fallback; any other non-string fails, naming the
  // parameter.
  std::string string(std::size_t index, std::string fallback = "") const {
    if (isAbsent(index)) return fallback;
    if (!value(index).is(Type::String)) fail("expects a string for '" + std::string(m_names[index]) + "'");
    return value(index).asString();
  }
  // Booleans are accepted as 1 and 0, as Python treats bool as an int; floats and other types
  // fail.
  std::int64_t integer(std::size_t index, std::int64_t fallback) const {
    if (isAbsent(index)) return fallback;
    const JinjaValue& v = value(index);
    if (v.is(Type::Integer)) return v.asInteger();
    if (v.is(Type::Boolean)) return v.asBoolean() ? 1 : 0;
    fail("expects an integer for '" + std::string(m_names[index]) + "'");
  }

  // Prefixes the quoted function name, so messages read like "'split' got an unexpected argument
  // 'x'".
  [[noreturn]] void fail(const std::string& message) const {
    m_renderer.fail(m_at, "'" + std::string(m_function) + "' " + message);
  }

 private:
  JinjaRenderer& m_renderer;
  const TemplatePosition m_at;
  const std::string_view m_function;
  const std::vector<std::string_view> m_names;
  std::vector<std::optional<JinjaValue>> m_values;
  std::vector<JinjaValue> m_extra;
};

// Gives "'None'" or a quoted "'<type name> object'" to start the messages of undefined results.
std::string objectDescription(const JinjaValue& object) {
  return object.is(Type::None) ? "'None'" : "'" + object.typeName() + " object'";
}

// A method of `receiver`, which `call` keeps a copy of.
JinjaValue boundMethod(
    std::string name, const JinjaValue& receiver,
    std::function<JinjaValue(JinjaRenderer&, TemplatePosition, JinjaCallArguments&)> call) {
  // The receiver's depth and whether it holds a namespace are handed to the callable alongside the
  // call.
  return JinjaValue::callable(
      {std::move(name), std::move(call), receiver.depth(), receiver.holdsNamespace()});
}

// ---- String and dict methods

JinjaValue replaced(JinjaRenderer& renderer, TemplatePosition at, std::string_view text, std::string_view old,
                    std::string_view replacement, std::int64_t count) {
  // When replaceText returns no string, the size charged is maxOutputBytes plus one instead of a
  // real length.
  const std::size_t maxBytes = renderer.limits().maxOutputBytes;
  std::optional<std::string> result = replaceText(text, old, replacement, count, maxBytes);
  renderer.chargeString(result ? result->size() : maxBytes + 1, at);
  return JinjaValue::string(std::move(*result));
}

// Returns a callable for the handled method names and nullopt for any other, so jinjaAttribute can
// fall through to an undefined result. Each lambda captures the string by value, so the bound
// method does not depend on the receiver expression's value staying alive.
std::optional<JinjaValue> stringMethod(const JinjaValue& text, std::string_view name) {
  const std::string method(name);
  if (name == "startswith" || name == "endswith") {
    const bool atStart = name == "startswith";
    return boundMethod(
        method, text, [text, atStart, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
          Parameters p(r, at, method, a, {"prefix"});
          // Arguments are bound before the receiver is charged as one scan, so an unexpected or
          // duplicate argument fails first.
          r.chargeScan(text, at);
          if (!p.has(0)) p.fail("takes 1 argument");
          // A list stands for a Python tuple here; any item that is not a string fails. Example:
          // "abc".startswith(["x", "ab"]) is true.
          std::vector<std::string> candidates;
          if (p.value(0).is(Type::String)) {
            candidates.push_back(p.value(0).asString());
          } else if (p.value(0).is(Type::List)) {
            for (const JinjaValue& item : p.value(0).asList()) {
              if (!item.is(Type::String)) p.fail("expects strings");
              candidates.push_back(item.asString());
            }
          } else {
            p.fail("expects a string or a tuple of strings");
          }
          const std::string_view subject = text.asString();
          // With an empty list of candidates nothing matches, so the result is false.
          return JinjaValue::boolean(std::any_of(
              candidates.begin(), candidates.end(),
              [&](const std::string& c) { return atStart ? subject.starts_with(c) : subject.ends_with(c); }));
        });
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const StripSide side = name == "strip"    ? StripSide::Both
                           : name == "lstrip" ? StripSide::Left
                                              : StripSide::Right;
    return boundMethod(method, text,
                       [text, side, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                         Parameters p(r, at, method, a, {"chars"});
                         r.chargeScan(text, at);
                         // No chars, or None, passes nullopt so stripText uses its own default;
                         // otherwise chars must be a string.
                         const std::optional<std::string> characters =
                             p.isAbsent(0) ? std::nullopt : std::optional(p.string(0));
                         return JinjaValue::string(std::string(stripText(text.asString(), side, characters)));
                       });
  }
  if (name == "split") {
    return boundMethod(method, text,
                       [text, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                         Parameters p(r, at, method, a, {"sep", "maxsplit"});
                         r.chargeScan(text, at);
                         const std::optional<std::string> separator =
                             p.isAbsent(0) ? std::nullopt : std::optional(p.string(0));
                         // An empty separator fails, as in Python, while a missing or None one
                         // passes nullopt to splitText.
                         if (separator && separator->empty()) p.fail("empty separator");
                         // The number of parts is capped at maxListItems and maxsplit defaults to
                         // -1; when splitText returns nothing, the charge is maxListItems plus
                         // one.
                         const std::size_t maxParts = r.limits().maxListItems;
                         const std::optional<std::vector<std::string>> parts =
                             splitText(text.asString(), separator, p.integer(1, -1), maxParts);
                         r.chargeList(parts ? parts->size() : maxParts + 1, at);
                         JinjaList items;
                         for (const std::string& part : *parts) items.push_back(JinjaValue::string(part));
                         return JinjaValue::list(std::move(items));
                       });
  }
  if (name == "replace") {
    return boundMethod(method, text,
                       [text, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                         Parameters p(r, at, method, a, {"old", "new", "count"});
                         r.chargeScan(text, at);
                         // Unlike the replace filter, the method requires old and new to be
                         // strings; count defaults to -1.
                         if (!p.has(0) || !p.has(1)) p.fail("takes at least 2 arguments");
                         return replaced(r, at, text.asString(), p.string(0), p.string(1), p.integer(2, -1));
                       });
  }
  if (name == "upper" || name == "lower") {
    const bool upper = name == "upper";
    return boundMethod(
        method, text, [text, upper, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
          // An empty name list makes any argument fail.
          Parameters p(r, at, method, a, {});
          r.chargeScan(text, at);
          return JinjaValue::string(upper ? upperText(text.asString()) : lowerText(text.asString()));
        });
  }
  return std::nullopt;
}

std::optional<JinjaValue> dictMethod(const JinjaValue& dict, std::string_view name) {
  const std::string method(name);
  // All three build a fresh list in the dict's entry order after charging for its entries; items
  // gives [key, value] two-item lists, since lists and tuples are not told apart.
  if (name == "items" || name == "keys" || name == "values") {
    return boundMethod(method, dict,
                       [dict, method](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                         Parameters p(r, at, method, a, {});
                         r.chargeEntries(dict.asDict(), at);
                         JinjaList items;
                         for (const auto& [key, value] : dict.asDict().entries()) {
                           if (method == "items") {
                             items.push_back(JinjaValue::list({JinjaValue::string(key), value}));
                           } else {
                             items.push_back(method == "keys" ? JinjaValue::string(key) : value);
                           }
                         }
                         return JinjaValue::list(std::move(items));
                       });
  }
  if (name == "get") {
    // The key is looked up only when it is a string; any other key, or a missing one, gives the
    // default, which is None unless passed.
    return boundMethod(method, dict, [dict](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
      Parameters p(r, at, "get", a, {"key", "default"});
      if (!p.has(0)) p.fail("takes at least 1 argument");
      const JinjaValue* found =
          p.value(0).is(Type::String) ? dict.asDict().find(p.value(0).asString()) : nullptr;
      return found ? *found : p.valueOr(1, JinjaValue::none());
    });
  }
  return std::nullopt;
}

// ---- Filters

JinjaValue itemByPath(JinjaRenderer& renderer, TemplatePosition at, JinjaValue item, std::string_view path) {
  // Splits the path on dots and looks each part up in turn through jinjaItem as a string key, so
  // "function.name" gives item["function"]["name"]; a path without a dot is a single lookup.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    item = jinjaItem(renderer, at, item, JinjaValue::string(std::string(part)));
    if (dot == std::string_view::npos) return item;
    start = dot + 1;
  }
}

JinjaValue selectItems(JinjaRenderer& renderer, TemplatePosition at, std::string_view name,
                       const JinjaValue& input, JinjaCallArguments& arguments) {
  // Jinja2 looks at neither the items nor the arguments of a false value (none, an empty
  // list): the DeepSeek and Gemma templates filter content that may be none.
  if (!input.truthy()) return JinjaValue::list({});
  // The four filter names map onto two flags: the attr forms read an attribute path first, and
  // select keeps the items that pass while reject keeps those that fail.
  const bool byAttribute = name.ends_with("attr");
  const bool keep = name.starts_with("select");
  // The positional arguments are taken over so they can be peeled off in order: attribute path,
  // then test name, then the test's own arguments. Example: selectattr("role", "eq", "user") gives
  // attribute "role", test "eq" and rest ["user"].
  std::vector<JinjaValue> rest = std::move(arguments.positional);
  arguments.positional.clear();
  std::optional<std::string> attribute;
  if (byAttribute) {
    if (rest.empty() || !rest.front().is(Type::String))
      renderer.fail(at, "'" + std::string(name) + "' needs an attribute name");
    attribute = rest.front().asString();
    rest.erase(rest.begin());
  }
  std::optional<std::string> test;
  if (!rest.empty()) {
    if (!rest.front().is(Type::String)) renderer.fail(at, "'" + std::string(name) + "' needs a test name");
    test = rest.front().asString();
    rest.erase(rest.begin());
    if (!isJinjaTest(*test)) renderer.fail(at, "unknown test '" + *test + "'");
  }
  if (!arguments.named.empty()) renderer.fail(at, "'" + std::string(name) + "' takes no named arguments");
  JinjaList kept;
  for (const JinjaValue& item : renderer.iterate(input, at)) {
    const JinjaValue subject = attribute ? itemByPath(renderer, at, item, *attribute) : item;
    // Without a test, an item passes when the looked-up value is truthy; the kept list holds the
    // original item, not the looked-up value.
    bool passes = subject.truthy();
    if (test) {
      // A fresh copy of the test arguments is built for each item, because Parameters moves values
      // out of the arguments it binds.
      JinjaCallArguments testArguments{rest, {}};
      passes = applyJinjaTest(renderer, at, *test, subject, testArguments);
    }
    if (passes == keep) kept.push_back(item);
  }
  return JinjaValue::list(std::move(kept));
}

JinjaValue mapItems(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& input,
                    JinjaCallArguments& arguments) {
  if (!input.truthy()) return JinjaValue::list({});  // as select: Jinja2 skips a false value
  // Iterated once up front; both forms below walk the same copy.
  const JinjaList items = renderer.iterate(input, at);
  JinjaList mapped;
  // Only named arguments selects the attribute form, map(attribute="name", default=x); any
  // positional argument selects the filter form, which passes the named arguments on to the
  // filter.
  if (!arguments.named.empty() && arguments.positional.empty()) {
    Parameters p(renderer, at, "map", arguments, {"attribute", "default"});
    const std::string attribute = p.string(0);
    for (const JinjaValue& item : items) {
      JinjaValue value = itemByPath(renderer, at, item, attribute);
      // The default replaces only an undefined lookup, so a key that is present with None stays
      // None.
      if (value.is(Type::Undefined) && p.has(1)) value = p.value(1);
      mapped.push_back(std::move(value));
    }
    return JinjaValue::list(std::move(mapped));
  }
  if (arguments.positional.empty() || !arguments.positional.front().is(Type::String)) {
    renderer.fail(at, "'map' needs a filter name or attribute=");
  }
  const std::string filter = arguments.positional.front().asString();
  if (!isJinjaFilter(filter)) renderer.fail(at, "unknown filter '" + filter + "'");
  for (const JinjaValue& item : items) {
    // Rebuilt for each item because the filter's Parameters moves from the arguments; the filter
    // name itself is left out. Example: map("replace", "a", "b") calls replace("a", "b") on each
    // item.
    JinjaCallArguments filterArguments{{arguments.positional.begin() + 1, arguments.positional.end()},
                                       arguments.named};
    mapped.push_back(applyJinjaFilter(renderer, at, filter, item, filterArguments));
  }
  return JinjaValue::list(std::move(mapped));
}

// Writes value as JSON into out; indent -1 gives the compact form with ", " and ": ", and an
// indent of 0 or more puts each element on its own line, indented by indent times its depth.
// Example: [1, [2]] gives "[\n  1,\n  [\n    2\n  ]\n]" with indent 2 and "[1, [2]]" with -1.
void writeJson(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& value, int indent, int level,
               std::string& out) {
  switch (value.type()) {
    case Type::None:
      out += "null";
      return;
    case Type::Boolean:
      out += value.asBoolean() ? "true" : "false";
      return;
    case Type::Integer:
      out += std::to_string(value.asInteger());
      return;
    case Type::Float: {
      // Python spells non-finite floats nan, inf and -inf; the JSON text uses NaN, Infinity and
      // -Infinity instead.
      const std::string text = pythonFloatRepr(value.asFloat());
      out += text == "nan" ? "NaN" : text == "inf" ? "Infinity" : text == "-inf" ? "-Infinity" : text;
      return;
    }
    case Type::String:
      out += jsonQuote(value.asString());
      return;
    case Type::List:
    case Type::Dict: {
      const bool isList = value.is(Type::List);
      const std::size_t count = isList ? value.asList().size() : value.asDict().entries().size();
      out += isList ? '[' : '{';
      // Empty containers stay on one line even when indenting, as "[]" or "{}".
      if (count == 0) {
        out += isList ? ']' : '}';
        return;
      }
      const std::string newline =
          indent >= 0 ? "\n" + std::string(static_cast<std::size_t>(indent * (level + 1)), ' ') : "";
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += indent >= 0 ? "," : ", ";
        out += newline;
        if (isList) {
          writeJson(renderer, at, value.asList()[i], indent, level + 1, out);
        } else {
          const auto& [key, item] = value.asDict().entries()[i];
          out += jsonQuote(key) + ": ";
          writeJson(renderer, at, item, indent, level + 1, out);
        }
        // Checked after each element, so an oversized document is caught while it grows rather
        // than only after it is built.
        renderer.checkSize(out.size(), at);
      }
      if (indent >= 0) out += "\n" + std::string(static_cast<std::size_t>(indent * level), ' ');
      out += isList ? ']' : '}';
      return;
    }
    // Any type not listed above, Undefined included, fails.
    default:
      renderer.fail(at, "Object of type " + value.typeName() + " is not JSON serializable");
  }
}

JinjaValue firstOrLast(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& input, bool first) {
  // A non-empty list is read directly; other inputs go through renderer.iterate, and an empty
  // sequence gives an undefined value carrying a message rather than a failure.
  if (input.is(Type::List) && !input.asList().empty())
    return first ? input.asList().front() : input.asList().back();
  const JinjaList items = renderer.iterate(input, at);
  if (items.empty())
    return JinjaValue::undefined("No " + std::string(first ? "first" : "last") +
                                 " item, sequence was empty.");
  return first ? items.front() : items.back();
}

}  // namespace

// Linear search over the fixed name table.
bool isJinjaFilter(std::string_view name) {
  return std::find(kFilters.begin(), kFilters.end(), name) != kFilters.end();
}
bool isJinjaTest(std::string_view name) {
  return std::find(kTests.begin(), kTests.end(), name) != kTests.end();
}

JinjaValue applyJinjaFilter(JinjaRenderer& renderer, TemplatePosition at, std::string_view name,
                            const JinjaValue& input, JinjaCallArguments& arguments) {
  const std::string filter(name);
  // Undefined input is replaced, and so is any falsy input when the second argument is truthy;
  // with no default value given, the replacement is the empty string. Example: none|default("x")
  // stays none, while none|default("x", true) gives "x".
  if (name == "default" || name == "d") {
    Parameters p(renderer, at, filter, arguments, {"default_value", "boolean"});
    const bool replace = input.is(Type::Undefined) || (p.has(1) && p.value(1).truthy() && !input.truthy());
    return replace ? p.valueOr(0, JinjaValue::string("")) : input;
  }
  // These parse their own arguments, so they are dispatched before the shared argument binding
  // further down.
  if (name == "selectattr" || name == "rejectattr" || name == "select" || name == "reject") {
    return selectItems(renderer, at, name, input, arguments);
  }
  if (name == "map") return mapItems(renderer, at, input, arguments);
  if (name == "tojson") {
    Parameters p(renderer, at, filter, arguments, {"indent"});
    // Python indents by ' ' * indent, so a negative indent still breaks lines, as 0 does;
    // without one, nothing does (-1 below).
    const std::int64_t indent = p.isAbsent(0) ? -1 : std::max<std::int64_t>(p.integer(0, 0), 0);
    if (indent > 64) p.fail("indent is too large");
    std::string json;
    writeJson(renderer, at, input, static_cast<int>(indent), 0, json);
    // Charged once complete, in addition to the per-element size checks inside writeJson.
    renderer.chargeString(json.size(), at);
    return JinjaValue::string(std::move(json));
  }
  if (name == "join") {
    Parameters p(renderer, at, filter, arguments, {"d", "attribute"});
    // The separator and each item pass through toText, so non-strings are joined by their text
    // form; without a separator the items are joined with nothing between them.
    const std::string separator = p.has(0) ? renderer.toText(p.value(0), at) : "";
    std::string joined;
    bool firstItem = true;
    for (JinjaValue item : renderer.iterate(input, at)) {
      // attribute is a dotted itemByPath path, converted to text and looked up on each item before
      // it is joined.
      if (p.has(1)) item = itemByPath(renderer, at, item, renderer.toText(p.value(1), at));
      if (!firstItem) joined += separator;
      joined += renderer.toText(item, at);
      firstItem = false;
      renderer.checkSize(joined.size(), at);
    }
    renderer.chargeString(joined.size(), at);
    return JinjaValue::string(std::move(joined));
  }
  if (name == "replace") {
    Parameters p(renderer, at, filter, arguments, {"old", "new", "count"});
    if (!p.has(0) || !p.has(1)) p.fail("takes at least 2 arguments");
    // The input, old and new are all converted to text first, so digits can be replaced inside a
    // number's text.
    return replaced(renderer, at, renderer.toText(input, at), renderer.toText(p.value(0), at),
                    renderer.toText(p.value(1), at), p.integer(2, -1));
  }
  if (name == "items") {
    Parameters p(renderer, at, filter, arguments, {});
    // Undefined gives an empty list, so a loop over a missing mapping does nothing; any other
    // non-dict fails.
    if (input.is(Type::Undefined)) return JinjaValue::list({});
    if (!input.is(Type::Dict)) p.fail("can only get item pairs from a mapping");
    renderer.chargeEntries(input.asDict(), at);
    JinjaList pairs;
    for (const auto& [key, value] : input.asDict().entries())
      pairs.push_back(JinjaValue::list({JinjaValue::string(key), value}));
    return JinjaValue::list(std::move(pairs));
  }

  // All remaining filters share one binding: trim takes chars and the others take no arguments, so
  // any argument to them fails. The input is charged as one scan before any branch runs.
  Parameters p(renderer, at, filter, arguments,
               name == "trim" ? std::initializer_list<std::string_view>{"chars"}
                              : std::initializer_list<std::string_view>{});
  renderer.chargeScan(input, at);
  if (name == "trim") {
    const std::string text = renderer.toText(input, at);
    const std::optional<std::string> characters = p.isAbsent(0) ? std::nullopt : std::optional(p.string(0));
    return JinjaValue::string(std::string(stripText(text, StripSide::Both, characters)));
  }
  if (name == "length" || name == "count") {
    switch (input.type()) {
      // Undefined has length 0; strings are counted with characterCount rather than by byte size,
      // and types without a length fail.
      case Type::Undefined:
        return JinjaValue::integer(0);
      case Type::String:
        return JinjaValue::integer(static_cast<std::int64_t>(characterCount(input.asString())));
      case Type::List:
        return JinjaValue::integer(static_cast<std::int64_t>(input.asList().size()));
      case Type::Dict:
        return JinjaValue::integer(static_cast<std::int64_t>(input.asDict().entries().size()));
      default:
        p.fail("object of type '" + input.typeName() + "' has no len()");
    }
  }
  // A string passes through unchanged; anything else goes through toText.
  if (name == "string")
    return input.is(Type::String) ? input : JinjaValue::string(renderer.toText(input, at));
  if (name == "upper") return JinjaValue::string(upperText(renderer.toText(input, at)));
  if (name == "lower") return JinjaValue::string(lowerText(renderer.toText(input, at)));
  if (name == "first" || name == "last") return firstOrLast(renderer, at, input, name == "first");
  if (name == "list") return JinjaValue::list(renderer.iterate(input, at));
  // Reached only by a name that none of the branches above handles.
  renderer.fail(at, "unknown filter '" + filter + "'");
}

bool applyJinjaTest(JinjaRenderer& renderer, TemplatePosition at, std::string_view name,
                    const JinjaValue& input, JinjaCallArguments& arguments) {
  const std::string test(name);
  // The comparison tests take one argument, other, which must be passed.
  if (name == "eq" || name == "equalto" || name == "==" || name == "ne" || name == "!=" || name == "in") {
    Parameters p(renderer, at, test, arguments, {"other"});
    if (!p.has(0)) p.fail("takes 1 argument");
    if (name == "in") {
      const JinjaValue& container = p.value(0);
      // A string container tests for a substring and needs a string input: 'a' is in "cat", but 1
      // is not in "123".
      if (container.is(Type::String)) {
        renderer.chargeScan(container, at);
        return input.is(Type::String) &&
               findText(container.asString(), input.asString()) != std::string::npos;
      }
      // A dict tests only its keys, so only a string input can be found.
      if (container.is(Type::Dict))
        return input.is(Type::String) && container.asDict().find(input.asString());
      // Only lists get a search charge; any other container is handed to renderer.iterate and
      // compared item by item with equals.
      if (container.is(Type::List)) renderer.chargeSearch(container, input, at);
      const JinjaList items = renderer.iterate(container, at);
      return std::any_of(items.begin(), items.end(),
                         [&](const JinjaValue& item) { return item.equals(input); });
    }
    // eq and ne compare with JinjaValue::equals after charging for the comparison.
    renderer.chargeComparison(input, p.value(0), at);
    const bool equal = input.equals(p.value(0));
    return (name == "ne" || name == "!=") ? !equal : equal;
  }
  // The type tests take no arguments.
  Parameters p(renderer, at, test, arguments, {});
  if (name == "defined") return !input.is(Type::Undefined);
  if (name == "undefined") return input.is(Type::Undefined);
  if (name == "none") return input.is(Type::None);
  if (name == "boolean") return input.is(Type::Boolean);
  if (name == "true") return input.is(Type::Boolean) && input.asBoolean();
  if (name == "false") return input.is(Type::Boolean) && !input.asBoolean();
  if (name == "integer") return input.is(Type::Integer);
  if (name == "float") return input.is(Type::Float);
  if (name == "number") return input.isNumber();
  if (name == "string") return input.is(Type::String);
  if (name == "mapping") return input.is(Type::Dict);
  if (name == "callable") return input.is(Type::Callable);
  if (name == "iterable" || name == "sequence") {
    // Jinja2's undefined can be iterated (it yields nothing), so it counts as both.
    return input.is(Type::String) || input.is(Type::List) || input.is(Type::Dict) ||
           input.is(Type::Undefined);
  }
  renderer.fail(at, "unknown test '" + test + "'");
}

// Methods on strings and dicts win over dict keys of the same name, so message.items is the
// method, while jinjaItem reads message["items"] as the key first.
JinjaValue jinjaAttribute(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& object,
                          std::string_view name) {
  switch (object.type()) {
    // An attribute of an undefined value fails with the undefined value's own description rather
    // than giving another undefined.
    case Type::Undefined:
      renderer.fail(at, object.undefinedDescription());
    case Type::String:
      if (auto method = stringMethod(object, name)) return *method;
      break;
    case Type::Dict: {
      if (auto method = dictMethod(object, name)) return *method;
      if (const JinjaValue* found = object.asDict().find(name)) return *found;
      break;
    }
    case Type::Namespace:
      if (const JinjaValue* found = object.namespaceAttributes().find(name)) return *found;
      break;
    default:
      break;
  }
  // Missing attributes give an undefined value carrying a message such as "'None' has no attribute
  // 'content'".
  return JinjaValue::undefined(objectDescription(object) + " has no attribute '" + std::string(name) + "'");
}

JinjaValue jinjaItem(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& object,
                     const JinjaValue& key) {
  if (object.is(Type::Undefined)) renderer.fail(at, object.undefinedDescription());
  // Integers and booleans index lists and strings, True as 1 and False as 0.
  const bool wholeKey = key.is(Type::Integer) || key.is(Type::Boolean);
  if (wholeKey && (object.is(Type::List) || object.is(Type::String))) {
    std::int64_t index = key.is(Type::Integer) ? key.asInteger() : key.asBoolean();
    if (object.is(Type::List)) {
      const auto length = static_cast<std::int64_t>(object.asList().size());
      // Negative list indexes count from the end: -1 with 3 items reads index 2, and -4 with 3
      // items is out of range.
      if (index < 0) index += length;
      if (index >= 0 && index < length) return object.asList()[static_cast<std::size_t>(index)];
    } else {
      // Walked from the nearer end: s[-1] looks at the last character only.
      const std::string& text = object.asString();
      // Walks index characters forward with nextCharacter and charges the bytes walked; an index
      // past the end leaves offset at the string's size.
      if (index >= 0) {
        std::size_t offset = 0;
        for (; index > 0 && offset < text.size(); --index) offset = nextCharacter(text, offset);
        renderer.chargeScan(offset, at);
        if (offset < text.size())
          return JinjaValue::string(text.substr(offset, nextCharacter(text, offset) - offset));
      } else {
        std::size_t end = text.size();
        // Steps back over -index - 1 characters, then takes the character before end, so -1 takes
        // the last character and -2 the one before it; walking past the start leaves end at 0.
        for (; index < -1 && end > 0; ++index) end = previousCharacter(text, end);
        renderer.chargeScan(text.size() - end, at);
        if (end > 0) {
          const std::size_t start = previousCharacter(text, end);
          return JinjaValue::string(text.substr(start, end - start));
        }
      }
    }
    // Out-of-range indexes give undefined, for example "'list object' has no element 5".
    return JinjaValue::undefined(objectDescription(object) + " has no element " +
                                 std::to_string(key.is(Type::Integer) ? key.asInteger() : key.asBoolean()));
  }
  // A string key reads a dict entry first; when absent, or for other object types, it falls
  // through to jinjaAttribute, so "abc"["upper"] gives the bound method.
  if (object.is(Type::Dict) && key.is(Type::String)) {
    if (const JinjaValue* found = object.asDict().find(key.asString())) return *found;
  }
  if (key.is(Type::String)) return jinjaAttribute(renderer, at, object, key.asString());
  // Any other key, such as a float or a list, gives undefined with the key's repr in the message.
  return JinjaValue::undefined(objectDescription(object) + " has no element " + renderer.toRepr(key, at));
}

JinjaDict jinjaGlobals() {
  JinjaDict globals;
  // namespace(d, key=value) starts from a copy of the optional dict, then named arguments add or
  // overwrite entries, and each resulting value goes through checkNamespaceAttribute before the
  // namespace is made.
  globals.set(
      "namespace",
      JinjaValue::callable({"namespace", [](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                              JinjaDict attributes;
                              if (a.positional.size() > 1)
                                r.fail(at, "'namespace' takes at most one positional argument");
                              if (!a.positional.empty()) {
                                if (!a.positional[0].is(Type::Dict)) r.fail(at, "'namespace' expects a dict");
                                r.chargeEntries(a.positional[0].asDict(), at);
                                attributes = a.positional[0].asDict();
                              }
                              // Named arguments come after the dict, so namespace({"a": 1}, a=2)
                              // holds a as 2.
                              for (auto& [name, value] : a.named) attributes.set(name, std::move(value));
                              for (const auto& [name, value] : attributes.entries())
                                r.checkNamespaceAttribute(value, at);
                              return JinjaValue::makeNamespace(std::move(attributes));
                            }}));
  globals.set(
      "raise_exception",
      JinjaValue::callable(
          {"raise_exception", [](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) -> JinjaValue {
             Parameters p(r, at, "raise_exception", a, {"message"});
             // The error has kind Raised and the message as text; without a message the text is
             // empty.
             r.fail(at, p.has(0) ? r.toText(p.value(0), at) : "", ChatTemplateError::Kind::Raised);
           }}));
  globals.set(
      "strftime_now",
      JinjaValue::callable({"strftime_now", [](JinjaRenderer& r, TemplatePosition at, JinjaCallArguments& a) {
                              Parameters p(r, at, "strftime_now", a, {"format"});
                              // A missing or None format gives the empty string, which is returned
                              // as is without reading the clock.
                              const std::string format = p.string(0);
                              if (format.empty()) return JinjaValue::string("");
                              // The time comes from renderer.now() and is converted to the local
                              // time zone with localtime_r.
                              const std::time_t seconds = std::chrono::system_clock::to_time_t(r.now());
                              std::tm local{};
                              localtime_r(&seconds, &local);
                              // strftime writes into a 4096-byte buffer and returns 0 when the
                              // text does not fit or is empty, which fails here; otherwise the
                              // buffer is cut to the written length.
                              std::string text(4096, '\0');
                              const std::size_t length =
                                  std::strftime(text.data(), text.size(), format.c_str(), &local);
                              if (length == 0) p.fail("could not format the date with '" + format + "'");
                              text.resize(length);
                              return JinjaValue::string(std::move(text));
                            }}));
  return globals;
}

}  // namespace mindloom::platform::jinja::detail

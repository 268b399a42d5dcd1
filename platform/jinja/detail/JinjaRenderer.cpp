/*
 * Renders a parsed template body to a string, given a context dict. It walks statements, which
 * write into m_output, and expressions, which evaluate to JinjaValues. render seeds the bottom
 * scope with the globals and then the context, and executes the body. Each statement and
 * expression node holds a DepthGuard and costs a step. Strings and lists are charged by size
 * before or as they are built, so maxDepth, maxSteps, maxOutputBytes and maxListItems bound the
 * work, and any breach throws ChatTemplateError. Scopes form a stack: each loop iteration pushes
 * one, and a macro call pushes one and moves m_scopeBase so that lookup skips the caller's scopes
 * but still reaches scope 0.
 */
#include "platform/jinja/detail/JinjaRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/jinja/detail/JinjaBuiltins.h"
#include "platform/jinja/detail/JinjaParser.h"
#include "platform/jinja/detail/JinjaStrings.h"

namespace mindloom::platform::jinja::detail {
namespace {

using Kind = ChatTemplateError::Kind;

// One step of work per this many bytes built, so that copying large strings over and over
// runs out of steps as surely as looping does.
constexpr std::size_t kBytesPerStep = 64;
// One step of work per this many list items or dict entries made or scanned, the item counterpart
// of kBytesPerStep.
constexpr std::size_t kItemsPerStep = 4;

// Booleans count as whole numbers, as in Python, where True is 1. This is why arithmetic, slicing
// and ordering accept them alongside integers.
bool isWhole(const JinjaValue& value) {
  return value.is(JinjaValue::Type::Integer) || value.is(JinjaValue::Type::Boolean);
}
// Precondition: isWhole(value). True gives 1 and False gives 0, so True + True evaluates to 2.
std::int64_t wholeValue(const JinjaValue& value) {
  return value.is(JinjaValue::Type::Integer) ? value.asInteger() : (value.asBoolean() ? 1 : 0);
}

}  // namespace

// Counts the nesting of statements, expressions and macro calls in m_depth. Each evaluate, execute
// or callMacro frame holds one guard, so the count follows the C++ recursion that the cap
// protects.
class JinjaRenderer::DepthGuard {
 public:
  DepthGuard(JinjaRenderer& renderer, TemplatePosition at) : m_renderer(renderer) {
    // The count is raised before it is compared: with maxDepth 3, three nested guards pass and the
    // fourth throws.
    if (++m_renderer.m_depth > m_renderer.m_limits.maxDepth) {
      m_renderer.fail(at,
                      "nesting exceeds the maximum depth of " + std::to_string(m_renderer.m_limits.maxDepth) +
                          " (runaway recursion?)",
                      Kind::LimitExceeded);
    }
  }
  // Undoes the constructor's increment as the frame returns or unwinds.
  ~DepthGuard() { --m_renderer.m_depth; }
  // Copying is refused because a copy would decrement m_depth a second time.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  JinjaRenderer& m_renderer;
};

JinjaRenderer::JinjaRenderer(const JinjaLimits& limits, std::chrono::system_clock::time_point now)
    : m_limits(limits), m_now(now) {}

// The scope stack is reset to a single bottom scope. Context entries are copied after the globals,
// so a context key with a global's name replaces that global for this render.
std::string JinjaRenderer::render(const JinjaBody& body, const JinjaDict& context) {
  m_scopes.assign(1, Scope{});
  const JinjaDict globals = jinjaGlobals();
  for (const auto& [name, value] : globals.entries()) m_scopes[0][name] = value;
  for (const auto& [name, value] : context.entries()) m_scopes[0][name] = value;
  std::string output;
  // Every write appends through m_output. It points at this local string except while
  // renderToString redirects it to a capture buffer.
  m_output = &output;
  execute(body);
  m_output = nullptr;
  return output;
}

// ---- Accounts and errors

void JinjaRenderer::fail(TemplatePosition at, const std::string& message,
                         ChatTemplateError::Kind kind) const {
  // fail always throws. Callers use it as an exit, for example at the end of evaluate and in the
  // unsupported lambda of arithmetic, where no value is returned after it.
  throw ChatTemplateError::at(kind, at, message);
}

void JinjaRenderer::step(TemplatePosition at) {
  // Pre-incremented: with maxSteps 1000, the 1000th step passes and the 1001st throws.
  if (++m_steps > m_limits.maxSteps) {
    fail(at, "rendering exceeds the maximum of " + std::to_string(m_limits.maxSteps) + " steps",
         Kind::LimitExceeded);
  }
}

void JinjaRenderer::checkSize(std::size_t bytes, TemplatePosition at) const {
  // The limit itself is allowed: a text of exactly maxOutputBytes passes.
  if (bytes > m_limits.maxOutputBytes) {
    fail(at, "text exceeds the maximum of " + std::to_string(m_limits.maxOutputBytes) + " bytes",
         Kind::LimitExceeded);
  }
}

// Values are built on only where they are kept, in a variable or a namespace, so capping
// what is kept caps how deep any value grows, and so the recursion that prints, compares
// and frees it. A literal, filter or method adds a few levels at most.
void JinjaRenderer::checkNesting(const JinjaValue& value, TemplatePosition at) const {
  // Compared with the fixed kMaxJinjaNesting, not with m_limits.maxDepth, since the cap exists to
  // bound recursion over the value itself.
  if (value.depth() > kMaxJinjaNesting)
    fail(at, "lists and dicts are nested too deeply", Kind::LimitExceeded);
}

// A namespace is the one value that changes after it is made. Were a namespace, or a list,
// dict or bound method holding one, stored in a namespace, a namespace could come to hold
// itself, a cycle that shared ownership never frees and printing never finishes, or
// namespaces could chain without end. No real template does either.
void JinjaRenderer::checkNamespaceAttribute(const JinjaValue& value, TemplatePosition at) const {
  // The value is refused both when it is a namespace and when it holds one anywhere inside.
  if (value.is(JinjaValue::Type::Namespace)) fail(at, "a namespace cannot be stored in a namespace");
  if (value.holdsNamespace()) fail(at, "a value holding a namespace cannot be stored in a namespace");
  checkNesting(value, at);
}

// Any single string that is built is capped at maxOutputBytes, and it costs one step per 64 bytes
// plus one. For example, 640 bytes cost 10 + 1 = 11 steps.
void JinjaRenderer::chargeString(std::size_t bytes, TemplatePosition at) {
  checkSize(bytes, at);
  m_steps += bytes / kBytesPerStep;
  step(at);
}

void JinjaRenderer::chargeList(std::size_t items, TemplatePosition at) {
  // A list of exactly maxListItems is allowed. Otherwise the cost is one step per 4 items plus
  // one: 100 items cost 25 + 1 = 26 steps.
  if (items > m_limits.maxListItems) {
    fail(at, "a list exceeds the maximum of " + std::to_string(m_limits.maxListItems) + " items",
         Kind::LimitExceeded);
  }
  m_steps += items / kItemsPerStep;
  step(at);
}

// Only the top-level size counts here: a string's bytes, a list's items or a dict's entries. Any
// other type costs the single step.
void JinjaRenderer::chargeScan(const JinjaValue& value, TemplatePosition at) {
  using Type = JinjaValue::Type;
  if (value.is(Type::String)) m_steps += value.asString().size() / kBytesPerStep;
  if (value.is(Type::List)) m_steps += value.asList().size() / kItemsPerStep;
  if (value.is(Type::Dict)) m_steps += value.asDict().entries().size() / kItemsPerStep;
  step(at);
}

void JinjaRenderer::chargeScan(std::uint64_t bytes, TemplatePosition at) {
  // Past the step limit, the amount no longer matters; the cap keeps the sum from wrapping.
  m_steps += std::min<std::uint64_t>(bytes / kBytesPerStep, m_limits.maxSteps);
  step(at);
}

// Iterating a dict copies every key, so the entry count is checked against the list cap and the
// keys' total bytes are charged as a scan.
void JinjaRenderer::chargeEntries(const JinjaDict& dict, TemplatePosition at) {
  chargeList(dict.entries().size(), at);
  std::uint64_t keyBytes = 0;
  for (const auto& [key, value] : dict.entries()) keyBytes += key.size();
  chargeScan(keyBytes, at);
}

void JinjaRenderer::chargeSearch(const JinjaValue& list, const JinjaValue& wanted, TemplatePosition at) {
  // Each item is visited and compared with `wanted`, which reads at most the lighter of
  // the two: the whole list's weight, or the wanted value's once per item.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturating add. A wanted value whose weight is near the uint64 maximum stays at the maximum
  // instead of wrapping to a small number.
  const std::uint64_t wantedWeight =
      wanted.weight() > kMax - kJinjaItemWeight ? kMax : wanted.weight() + kJinjaItemWeight;
  std::uint64_t perItem = 0;
  // Saturating multiply. For a list of n items the charge is min(list.weight(), (wanted.weight() +
  // kJinjaItemWeight) * n), so a tiny needle in a huge list costs in proportion to n.
  if (__builtin_mul_overflow(wantedWeight, list.asList().size(), &perItem)) perItem = kMax;
  chargeScan(std::min(list.weight(), perItem), at);
}

void JinjaRenderer::chargeComparison(const JinjaValue& left, const JinjaValue& right, TemplatePosition at) {
  // Values of different types differ at once; otherwise comparing reads at most the
  // lighter one, items nested in items included.
  chargeScan(left.type() == right.type() ? std::min(left.weight(), right.weight()) : 0, at);
}

void JinjaRenderer::write(std::string_view text, TemplatePosition at) {
  // The check covers everything written so far plus this text. Under renderToString, that means
  // the capture buffer, not the outer output.
  checkSize(m_output->size() + text.size(), at);
  chargeString(text.size(), at);
  m_output->append(text);
}

// ---- Conversions

std::string JinjaRenderer::toText(const JinjaValue& value, TemplatePosition at) {
  using Type = JinjaValue::Type;
  // Follows Python's str(): None, True and False print in Python's spelling, floats as Python
  // prints them, and an undefined value prints as nothing. Lists, dicts, namespaces and callables
  // go through toRepr.
  switch (value.type()) {
    case Type::Undefined:
      return "";
    case Type::String:
      return value.asString();
    case Type::Integer:
      return std::to_string(value.asInteger());
    case Type::Float:
      return pythonFloatRepr(value.asFloat());
    case Type::Boolean:
      return value.asBoolean() ? "True" : "False";
    case Type::None:
      return "None";
    default:
      return toRepr(value, at);
  }
}

// Follows Python's repr(). Each nested call charges its own text, so nested content is paid for
// again at every level that contains it.
std::string JinjaRenderer::toRepr(const JinjaValue& value, TemplatePosition at) {
  using Type = JinjaValue::Type;
  std::string text;
  switch (value.type()) {
    case Type::Undefined:
      return "Undefined";
    case Type::String:
      text = pythonStringRepr(value.asString());
      break;
    case Type::List: {
      text = "[";
      for (const JinjaValue& item : value.asList()) {
        // text starts as "[", so a size above 1 means an item is already in and a separator is
        // due.
        if (text.size() > 1) text += ", ";
        text += toRepr(item, at);
        // Checked after each item, so a huge container is refused as soon as its text passes the
        // cap, not after all of it is built.
        checkSize(text.size(), at);
      }
      text += "]";
      break;
    }
    case Type::Dict:
    case Type::Namespace: {
      const JinjaDict& dict = value.is(Type::Dict) ? value.asDict() : value.namespaceAttributes();
      text = "{";
      for (const auto& [key, item] : dict.entries()) {
        if (text.size() > 1) text += ", ";
        text += pythonStringRepr(key) + ": " + toRepr(item, at);
        checkSize(text.size(), at);
      }
      text += "}";
      if (value.is(Type::Namespace)) text = "<Namespace " + text + ">";
      break;
    }
    case Type::Callable:
      text = "<function " + value.asCallable().name + ">";
      break;
    default:
      // Integers, floats, booleans and None print the same under repr as under str.
      return toText(value, at);
  }
  chargeString(text.size(), at);
  return text;
}

// Gives the items a for loop or filter walks over. An undefined value yields no items, so looping
// over a missing variable runs the loop's else body instead of failing. A dict yields its keys in
// entry order. A string yields one item per character as nextCharacter delimits it, so a
// multi-byte character stays whole.
JinjaList JinjaRenderer::iterate(const JinjaValue& value, TemplatePosition at) {
  using Type = JinjaValue::Type;
  // Each is charged before its items are made: a string of a few megabytes would otherwise
  // become many times its size in items before the limit could refuse them.
  JinjaList items;
  switch (value.type()) {
    case Type::Undefined:
      break;
    case Type::List:
      chargeList(value.asList().size(), at);
      items = value.asList();
      break;
    case Type::Dict:
      chargeEntries(value.asDict(), at);
      for (const auto& [key, item] : value.asDict().entries()) items.push_back(JinjaValue::string(key));
      break;
    case Type::String: {
      const std::string& text = value.asString();
      chargeList(characterCount(text), at);
      for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t next = nextCharacter(text, offset);
        items.push_back(JinjaValue::string(text.substr(offset, next - offset)));
        offset = next;
      }
      break;
    }
    default:
      // Integers, floats, booleans, None, namespaces and callables cannot be iterated.
      fail(at, "'" + value.typeName() + "' object is not iterable");
  }
  return items;
}

// ---- Statements

void JinjaRenderer::execute(const JinjaBody& body) {
  for (const JinjaStatementPtr& statement : body) execute(*statement);
}

void JinjaRenderer::execute(const JinjaStatement& statement) {
  // Every statement, including plain text, costs depth and a step before it runs.
  DepthGuard guard(*this, statement.position);
  step(statement.position);
  switch (statement.kind) {
    case JinjaStatement::Kind::Text:
      write(static_cast<const JinjaText&>(statement).text, statement.position);
      break;
    case JinjaStatement::Kind::Output: {
      const auto& output = static_cast<const JinjaOutput&>(statement);
      const JinjaValue value = evaluate(*output.value);
      // A string value is written as it is, which skips the copy toText would make.
      if (value.is(JinjaValue::Type::String)) {
        write(value.asString(), statement.position);
      } else {
        write(toText(value, output.value->position), statement.position);
      }
      break;
    }
    case JinjaStatement::Kind::If: {
      const auto& conditional = static_cast<const JinjaIf&>(statement);
      // Conditions are evaluated in order only until one is truthy. The return skips the else body
      // once a branch has run.
      for (const auto& [condition, body] : conditional.branches) {
        if (evaluate(*condition).truthy()) {
          execute(body);
          return;
        }
      }
      execute(conditional.otherwise);
      break;
    }
    case JinjaStatement::Kind::For:
      executeFor(static_cast<const JinjaFor&>(statement));
      break;
    case JinjaStatement::Kind::Set:
      executeSet(static_cast<const JinjaSet&>(statement));
      break;
    case JinjaStatement::Kind::BlockSet: {
      const auto& set = static_cast<const JinjaBlockSet&>(statement);
      // The captured text is a string, so it needs no nesting check. The output cap still bounds
      // it through write on the capture buffer.
      assign(set.name, JinjaValue::string(renderToString(set.body)));
      break;
    }
    case JinjaStatement::Kind::Macro: {
      // The callable keeps a plain pointer into the parsed body, so it is valid only while that
      // body lives. A macro exists only once its definition has executed, and only in the scope
      // where it ran.
      const auto* macro = &static_cast<const JinjaMacro&>(statement);
      assign(macro->name,
             JinjaValue::callable({macro->name, [macro](JinjaRenderer& renderer, TemplatePosition at,
                                                        JinjaCallArguments& arguments) {
                                     return renderer.callMacro(*macro, at, arguments);
                                   }}));
      break;
    }
  }
}

void JinjaRenderer::assignLoopTargets(const JinjaFor& loop, const JinjaValue& item) {
  // A single target receives the whole item. Several targets need a list of exactly their number:
  // for a, b over [1, 2] sets a = 1 and b = 2, while [1, 2, 3] fails.
  if (loop.targets.size() == 1) {
    assign(loop.targets[0], item);
    return;
  }
  if (!item.is(JinjaValue::Type::List) || item.asList().size() != loop.targets.size()) {
    fail(loop.position, "cannot unpack " + item.typeName() + " into " + std::to_string(loop.targets.size()) +
                            " loop variables");
  }
  for (std::size_t i = 0; i < loop.targets.size(); ++i) assign(loop.targets[i], item.asList()[i]);
}

void JinjaRenderer::executeFor(const JinjaFor& loop) {
  // All items are built before the body runs, so the loop walks a snapshot of the iterable.
  JinjaList items = iterate(evaluate(*loop.iterable), loop.iterable->position);
  if (loop.filter) {
    // As in Jinja2, the filter sees the loop variables but not `loop`, which counts only
    // the items it keeps.
    JinjaList kept;
    for (const JinjaValue& item : items) {
      // Each filter test gets a throwaway scope, so the loop variables it binds do not leak into
      // the enclosing scope.
      m_scopes.emplace_back();
      assignLoopTargets(loop, item);
      if (evaluate(*loop.filter).truthy()) kept.push_back(item);
      m_scopes.pop_back();
    }
    items = std::move(kept);
  }
  if (items.empty()) {
    // The else body runs in the current scope, with no iteration scope pushed and no loop
    // variable.
    execute(loop.otherwise);
    return;
  }
  // Worked example for length 3 at index 0: index 1, index0 0, revindex 3, revindex0 2, first
  // true, last false. previtem is absent on the first item and nextitem on the last.
  const auto length = static_cast<std::int64_t>(items.size());
  for (std::int64_t index = 0; index < length; ++index) {
    // An iteration costs a step of its own, so a loop with an empty body still uses up steps.
    step(loop.position);
    const JinjaValue& item = items[static_cast<std::size_t>(index)];
    // Each iteration has a scope of its own: what the body sets is gone in the next one.
    m_scopes.emplace_back();
    assignLoopTargets(loop, item);
    JinjaDict state;
    state.set("index", JinjaValue::integer(index + 1));
    state.set("index0", JinjaValue::integer(index));
    state.set("revindex", JinjaValue::integer(length - index));
    state.set("revindex0", JinjaValue::integer(length - index - 1));
    state.set("first", JinjaValue::boolean(index == 0));
    state.set("last", JinjaValue::boolean(index == length - 1));
    state.set("length", JinjaValue::integer(length));
    if (index > 0) state.set("previtem", items[static_cast<std::size_t>(index - 1)]);
    if (index + 1 < length) state.set("nextitem", items[static_cast<std::size_t>(index + 1)]);
    // Bound in the iteration scope. Inside a nested loop, lookup finds the inner loop first, so
    // the outer one is hidden there.
    assign("loop", JinjaValue::dict(std::move(state)));
    execute(loop.body);
    m_scopes.pop_back();
  }
}

// Sets made inside a loop iteration or macro land in that scope and vanish with it. A namespace
// attribute set is how state outlives them.
void JinjaRenderer::executeSet(const JinjaSet& set) {
  JinjaValue value = evaluate(*set.value);
  // Every stored value is checked, whether it goes to a variable or a namespace attribute.
  checkNesting(value, set.position);
  if (!set.attribute.empty()) {
    // lookup returns a copy of the namespace value. Setting an attribute through it reaches the
    // attributes that every copy of that namespace shares, which the existing comment above
    // checkNamespaceAttribute describes as shared ownership.
    const JinjaValue target = lookup(set.targets[0]);
    if (!target.is(JinjaValue::Type::Namespace)) {
      fail(set.position, "cannot set attribute '" + set.attribute + "' on '" + set.targets[0] +
                             "', which is not a namespace");
    }
    checkNamespaceAttribute(value, set.position);
    target.namespaceAttributes().set(set.attribute, std::move(value));
    return;
  }
  if (set.targets.size() == 1) {
    assign(set.targets[0], std::move(value));
    return;
  }
  // Unpacking form: set a, b = [1, 2]. A non-list or a list of another length fails.
  if (!value.is(JinjaValue::Type::List) || value.asList().size() != set.targets.size()) {
    fail(set.position,
         "cannot unpack " + value.typeName() + " into " + std::to_string(set.targets.size()) + " names");
  }
  for (std::size_t i = 0; i < set.targets.size(); ++i) assign(set.targets[i], value.asList()[i]);
}

std::string JinjaRenderer::renderToString(const JinjaBody& body) {
  std::string text;
  // The outer target is saved and restored, so captures nest: a macro called inside a block set
  // collects its own text. What is captured reaches the outer output only if the caller later
  // writes it.
  std::string* outer = m_output;
  m_output = &text;
  execute(body);
  m_output = outer;
  return text;
}

JinjaValue JinjaRenderer::callMacro(const JinjaMacro& macro, TemplatePosition at,
                                    JinjaCallArguments& arguments) {
  DepthGuard guard(*this, at);
  step(at);
  const std::size_t parameterCount = macro.parameters.size();
  // Positional arguments fill parameters in declaration order. More of them than parameters fails.
  if (arguments.positional.size() > parameterCount) {
    fail(at, "macro '" + macro.name + "' takes " + std::to_string(parameterCount) + " arguments, got " +
                 std::to_string(arguments.positional.size()));
  }
  Scope scope;
  for (std::size_t i = 0; i < arguments.positional.size(); ++i) {
    scope[macro.parameters[i].first] = std::move(arguments.positional[i]);
  }
  for (auto& [name, value] : arguments.named) {
    const bool known = std::any_of(macro.parameters.begin(), macro.parameters.end(),
                                   [&name = name](const auto& parameter) { return parameter.first == name; });
    if (!known) fail(at, "macro '" + macro.name + "' has no parameter '" + name + "'");
    // A named argument whose parameter was already filled fails. For example, macro m(a, b) called
    // as m(1, a=2) reports a twice.
    if (!scope.emplace(name, std::move(value)).second) {
      fail(at, "macro '" + macro.name + "' got parameter '" + name + "' twice");
    }
  }
  // A macro sees its parameters, its own sets and the template's top level, not the
  // variables of the place it was called from.
  const std::size_t outerBase = m_scopeBase;
  const std::size_t outerSize = m_scopes.size();
  m_scopes.push_back(std::move(scope));
  // From here on, lookup sees this scope and any pushed above it, then scope 0, but not the
  // caller's scopes.
  m_scopeBase = m_scopes.size() - 1;
  for (const auto& [name, defaultValue] : macro.parameters) {
    if (m_scopes.back().contains(name)) continue;
    // Defaults are evaluated per call in the new scope, so a default can read earlier parameters
    // and top-level names. A parameter with no default and no argument becomes an undefined value
    // that fails only where it is used.
    JinjaValue value = defaultValue ? evaluate(*defaultValue)
                                    : JinjaValue::undefined("parameter '" + name + "' was not provided");
    m_scopes.back()[name] = std::move(value);
  }
  std::string text = renderToString(macro.body);
  // Truncating to the saved size drops the macro scope and anything left above it.
  m_scopes.resize(outerSize);
  m_scopeBase = outerBase;
  return JinjaValue::string(std::move(text));
}

// Searches from the innermost scope down to m_scopeBase, then scope 0 when a macro has raised the
// base. With scopes [top, loop, macro] and base 2, it checks the macro scope, then the top scope,
// skipping the loop scope. A missing name becomes an undefined value carrying its message, not an
// error.
JinjaValue JinjaRenderer::lookup(const std::string& name) const {
  for (std::size_t i = m_scopes.size(); i-- > m_scopeBase;) {
    if (const auto found = m_scopes[i].find(name); found != m_scopes[i].end()) return found->second;
  }
  if (m_scopeBase > 0) {
    if (const auto found = m_scopes[0].find(name); found != m_scopes[0].end()) return found->second;
  }
  return JinjaValue::undefined("'" + name + "' is undefined");
}

void JinjaRenderer::assign(const std::string& name, JinjaValue value) {
  // Assignment always goes to the innermost scope and never updates an outer one.
  m_scopes.back()[name] = std::move(value);
}

// ---- Expressions

// Each kind of expression has a function of its own, which keeps evaluate()'s stack frame
// small: it is the frame that deep nesting repeats.
JinjaValue JinjaRenderer::evaluate(const JinjaExpression& expression) {
  using ExpressionKind = JinjaExpression::Kind;
  // Every expression node costs depth and a step, so a long chain such as a + a + a + ... is
  // bounded by both limits.
  DepthGuard guard(*this, expression.position);
  step(expression.position);
  switch (expression.kind) {
    case ExpressionKind::Literal:
      return static_cast<const JinjaLiteral&>(expression).value;
    case ExpressionKind::Name:
      return lookup(static_cast<const JinjaName&>(expression).name);
    case ExpressionKind::ListLiteral:
      return evaluateList(static_cast<const JinjaListLiteral&>(expression));
    case ExpressionKind::DictLiteral:
      return evaluateDict(static_cast<const JinjaDictLiteral&>(expression));
    case ExpressionKind::Attribute:
      return evaluateAttribute(static_cast<const JinjaAttribute&>(expression));
    case ExpressionKind::Subscript:
      return evaluateSubscript(static_cast<const JinjaSubscript&>(expression));
    case ExpressionKind::Slice:
      return evaluateSlice(static_cast<const JinjaSlice&>(expression));
    case ExpressionKind::Call:
      return evaluateCall(static_cast<const JinjaCall&>(expression));
    case ExpressionKind::Filter:
      return evaluateFilter(static_cast<const JinjaFilter&>(expression));
    case ExpressionKind::Test:
      return evaluateTest(static_cast<const JinjaTest&>(expression));
    case ExpressionKind::Unary:
      return evaluateUnary(static_cast<const JinjaUnary&>(expression));
    case ExpressionKind::Binary:
      return evaluateBinary(static_cast<const JinjaBinary&>(expression));
    case ExpressionKind::Compare:
      return evaluateCompare(static_cast<const JinjaCompare&>(expression));
    case ExpressionKind::Conditional:
      return evaluateConditional(static_cast<const JinjaConditional&>(expression));
  }
  // Reached only for a kind value the switch does not list.
  fail(expression.position, "unsupported expression");
}

JinjaValue JinjaRenderer::evaluateList(const JinjaListLiteral& literal) {
  JinjaList items;
  for (const auto& item : literal.items) {
    items.push_back(evaluate(*item));
    // Only a direct namespace item is refused here. A list built this way cannot take part in a
    // namespace cycle.
    if (items.back().is(JinjaValue::Type::Namespace))
      fail(item->position, "a namespace cannot be stored in a list");
  }
  JinjaValue list = JinjaValue::list(std::move(items));
  checkNesting(list, literal.position);
  return list;
}

JinjaValue JinjaRenderer::evaluateDict(const JinjaDictLiteral& literal) {
  JinjaDict dict;
  for (const auto& [keyExpression, valueExpression] : literal.entries) {
    const JinjaValue key = evaluate(*keyExpression);
    // For each entry the key is evaluated before the value, and keys must be strings.
    if (!key.is(JinjaValue::Type::String)) fail(keyExpression->position, "dict keys must be strings");
    JinjaValue value = evaluate(*valueExpression);
    if (value.is(JinjaValue::Type::Namespace))
      fail(valueExpression->position, "a namespace cannot be stored in a dict");
    dict.set(key.asString(), std::move(value));
  }
  JinjaValue result = JinjaValue::dict(std::move(dict));
  checkNesting(result, literal.position);
  return result;
}

JinjaValue JinjaRenderer::evaluateAttribute(const JinjaAttribute& attribute) {
  return jinjaAttribute(*this, attribute.position, evaluate(*attribute.object), attribute.name);
}

JinjaValue JinjaRenderer::evaluateSubscript(const JinjaSubscript& subscript) {
  // The object is bound first because C++ leaves the order of function arguments unspecified. This
  // keeps template evaluation left to right.
  const JinjaValue object = evaluate(*subscript.object);
  return jinjaItem(*this, subscript.position, object, evaluate(*subscript.index));
}

JinjaValue JinjaRenderer::evaluateCall(const JinjaCall& call) {
  // The callee is evaluated before the arguments. An undefined callee reports its own description,
  // such as 'name' is undefined.
  const JinjaValue callee = evaluate(*call.callee);
  if (callee.is(JinjaValue::Type::Undefined)) fail(call.position, callee.undefinedDescription());
  if (!callee.is(JinjaValue::Type::Callable))
    fail(call.position, "'" + callee.typeName() + "' object is not callable");
  JinjaCallArguments arguments = evaluateArguments(call.arguments);
  return callee.asCallable().call(*this, call.position, arguments);
}

JinjaValue JinjaRenderer::evaluateFilter(const JinjaFilter& filter) {
  const JinjaValue input = evaluate(*filter.input);
  JinjaCallArguments arguments = evaluateArguments(filter.arguments);
  return applyJinjaFilter(*this, filter.position, filter.name, input, arguments);
}

JinjaValue JinjaRenderer::evaluateTest(const JinjaTest& test) {
  const JinjaValue input = evaluate(*test.input);
  JinjaCallArguments arguments = evaluateArguments(test.arguments);
  // Comparing with negated flips the result for is not: defined gives true, and with negated set
  // the comparison yields false.
  return JinjaValue::boolean(applyJinjaTest(*this, test.position, test.name, input, arguments) !=
                             test.negated);
}

JinjaValue JinjaRenderer::evaluateUnary(const JinjaUnary& unary) {
  const TemplatePosition at = unary.position;
  const JinjaValue operand = evaluate(*unary.operand);
  // not works on any value, undefined included. Unary plus and minus need a number.
  if (unary.op == JinjaUnary::Op::Not) return JinjaValue::boolean(!operand.truthy());
  if (operand.is(JinjaValue::Type::Undefined)) fail(at, operand.undefinedDescription());
  if (operand.is(JinjaValue::Type::Float)) {
    // Unary plus on a float returns it unchanged.
    return JinjaValue::number(unary.op == JinjaUnary::Op::Negate ? -operand.asFloat() : operand.asFloat());
  }
  if (!isWhole(operand)) {
    fail(at, std::string("bad operand type for unary ") + (unary.op == JinjaUnary::Op::Negate ? "-" : "+") +
                 ": '" + operand.typeName() + "'");
  }
  // Booleans become integers: -True evaluates to -1.
  const std::int64_t value = wholeValue(operand);
  if (unary.op == JinjaUnary::Op::Plus) return JinjaValue::integer(value);
  // The smallest int64 has no positive counterpart.
  if (value == std::numeric_limits<std::int64_t>::min()) fail(at, "integer overflow");
  return JinjaValue::integer(-value);
}

JinjaValue JinjaRenderer::evaluateConditional(const JinjaConditional& conditional) {
  // Only the chosen branch is evaluated.
  if (evaluate(*conditional.condition).truthy()) return evaluate(*conditional.then);
  if (conditional.otherwise) return evaluate(*conditional.otherwise);
  return JinjaValue::undefined("the inline if-expression on line " +
                               std::to_string(conditional.position.line) +
                               " evaluated to false and no else section was defined");
}

JinjaCallArguments JinjaRenderer::evaluateArguments(const JinjaArguments& arguments) {
  JinjaCallArguments values;
  // All positional arguments are evaluated before any named ones. Duplicate names are not refused
  // here; callMacro refuses them.
  for (const auto& argument : arguments.positional) values.positional.push_back(evaluate(*argument));
  for (const auto& [name, argument] : arguments.named) values.named.emplace_back(name, evaluate(*argument));
  return values;
}

JinjaValue JinjaRenderer::evaluateSlice(const JinjaSlice& slice) {
  const TemplatePosition at = slice.position;
  const JinjaValue object = evaluate(*slice.object);
  // A missing bound and a None bound both mean the bound was not given. Booleans count as
  // integers.
  const auto bound = [&](const JinjaExpressionPtr& expression) -> std::optional<std::int64_t> {
    if (!expression) return std::nullopt;
    const JinjaValue value = evaluate(*expression);
    if (value.is(JinjaValue::Type::None)) return std::nullopt;
    if (!isWhole(value)) fail(expression->position, "slice indices must be integers or None");
    return wholeValue(value);
  };
  const std::optional<std::int64_t> start = bound(slice.start);
  const std::optional<std::int64_t> stop = bound(slice.stop);
  const std::int64_t step = bound(slice.step).value_or(1);
  // A zero step is refused before the object's type is checked.
  if (step == 0) fail(at, "slice step cannot be zero");
  if (object.is(JinjaValue::Type::Undefined)) fail(at, object.undefinedDescription());
  if (!object.is(JinjaValue::Type::List) && !object.is(JinjaValue::Type::String)) {
    fail(at, "'" + object.typeName() + "' object is not subscriptable");
  }
  const bool isText = object.is(JinjaValue::Type::String);
  // A string is sliced by characters, not bytes, so its length is its character count.
  const std::int64_t length = isText ? static_cast<std::int64_t>(characterCount(object.asString()))
                                     : static_cast<std::int64_t>(object.asList().size());
  // Python's rules for clamping slice bounds.
  const std::int64_t lower = step < 0 ? -1 : 0;
  const std::int64_t upper = step < 0 ? length - 1 : length;
  // A negative bound counts from the end, and bounds past either end are clamped. With length 5
  // and step 1, start -2 becomes 3 and start -7 becomes 0. With step -1, start -7 becomes -1
  // (nothing taken) and start 10 becomes 4.
  const auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
    if (!bound) return fallback;
    std::int64_t value = *bound;
    if (value < 0) {
      value = value < -length ? lower : value + length;
      return std::max(value, lower);
    }
    return std::min(value, upper);
  };
  const std::int64_t first = clamp(start, step < 0 ? upper : lower);
  const std::int64_t end = clamp(stop, step < 0 ? lower : upper);
  // The number of items taken, worked out before any is copied. The bounds lie within
  // [-1, length], so their distance cannot overflow; the step's magnitude is taken
  // unsigned, as -step overflows for the smallest int64.
  const std::uint64_t stride =
      step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  const std::int64_t distance = step > 0 ? end - first : first - end;
  // Worked example with length 5: step 2 from 0 to 5 gives distance 5 and count (5 - 1) / 2 + 1 =
  // 3, taking 0, 2 and 4. Step -1 with no bounds runs from 4 to -1: distance 5, count 5, taking 4
  // down to 0.
  const std::uint64_t count = distance > 0 ? (static_cast<std::uint64_t>(distance) - 1) / stride + 1 : 0;
  // Whether character or item `index` is taken.
  const auto taken = [&](std::int64_t index) {
    const std::int64_t offset = step > 0 ? index - first : first - index;
    // An index is taken when it lies within the slice's span, counted from first in the slice's
    // direction, and falls on a multiple of the stride.
    return offset >= 0 && offset < distance && static_cast<std::uint64_t>(offset) % stride == 0;
  };
  if (isText) {
    // Walked once in the slice's direction, keeping the characters it takes.
    const std::string& text = object.asString();
    // The whole source string is charged before the walk, and the result is charged by its own
    // size after it.
    chargeScan(object, at);
    std::string result;
    if (step > 0) {
      std::int64_t index = 0;
      // The forward walk stops at the exclusive end index, so a slice near the start does not read
      // the whole string.
      for (std::size_t offset = 0; offset < text.size() && index < end; ++index) {
        const std::size_t next = nextCharacter(text, offset);
        if (taken(index)) result.append(text, offset, next - offset);
        offset = next;
      }
    } else {
      std::int64_t index = length - 1;
      // The backward walk starts at the last character, steps over multi-byte sequences with
      // previousCharacter, and stops once index reaches end.
      for (std::size_t offset = text.size(); offset > 0 && index > end; --index) {
        const std::size_t previous = previousCharacter(text, offset);
        if (taken(index)) result.append(text, previous, offset - previous);
        offset = previous;
      }
    }
    chargeString(result.size(), at);
    return JinjaValue::string(std::move(result));
  }
  // Charged before anything is copied. Because count comes from distance and stride, first + k *
  // step stays within the list.
  chargeList(count, at);
  JinjaList items;
  items.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::int64_t index = first + static_cast<std::int64_t>(k) * step;
    items.push_back(object.asList()[static_cast<std::size_t>(index)]);
  }
  return JinjaValue::list(std::move(items));
}

JinjaValue JinjaRenderer::evaluateBinary(const JinjaBinary& binary) {
  const TemplatePosition at = binary.position;
  // Only the needed operand is evaluated. x or 'default' gives x when x is truthy, and otherwise
  // 'default'.
  if (binary.op == JinjaBinary::Op::And || binary.op == JinjaBinary::Op::Or) {
    // Python's and/or give one of their operands, not a boolean.
    JinjaValue left = evaluate(*binary.left);
    // For or, a truthy left side is the answer. For and, a falsy left side is.
    if (left.truthy() == (binary.op == JinjaBinary::Op::Or)) return left;
    return evaluate(*binary.right);
  }
  const JinjaValue left = evaluate(*binary.left);
  const JinjaValue right = evaluate(*binary.right);
  if (binary.op == JinjaBinary::Op::Concat) {
    // ~ converts both sides with toText, so an undefined operand adds nothing and 1 ~ 2 gives
    // "12".
    std::string text = toText(left, at);
    const std::string rightText = toText(right, at);
    chargeString(text.size() + rightText.size(), at);
    return JinjaValue::string(text + rightText);
  }
  return arithmetic(binary.op, left, right, at);
}

JinjaValue JinjaRenderer::arithmetic(JinjaBinary::Op op, const JinjaValue& left, const JinjaValue& right,
                                     TemplatePosition at) {
  using Op = JinjaBinary::Op;
  using Type = JinjaValue::Type;
  if (left.is(Type::Undefined)) fail(at, left.undefinedDescription());
  if (right.is(Type::Undefined)) fail(at, right.undefinedDescription());
  // Indexed by the operator's enum value, so this table must follow the declaration order of
  // JinjaBinary::Op.
  static constexpr const char* kSymbols[] = {"and", "or", "+", "-", "*", "/", "//", "%", "**", "~"};
  const auto unsupported = [&]() {
    fail(at, std::string("unsupported operand types for ") + kSymbols[static_cast<int>(op)] + ": '" +
                 left.typeName() + "' and '" + right.typeName() + "'");
  };

  if (op == Op::Add && left.is(Type::String) && right.is(Type::String)) {
    chargeString(left.asString().size() + right.asString().size(), at);
    return JinjaValue::string(left.asString() + right.asString());
  }
  if (op == Op::Add && left.is(Type::List) && right.is(Type::List)) {
    chargeList(left.asList().size() + right.asList().size(), at);
    JinjaList items = left.asList();
    items.insert(items.end(), right.asList().begin(), right.asList().end());
    return JinjaValue::list(std::move(items));
  }
  // 'ab' * 3 is turned into 3 * 'ab', so both orders take the repetition path below.
  if (op == Op::Multiply && ((left.is(Type::String) || left.is(Type::List)) && isWhole(right))) {
    return arithmetic(op, right, left, at);
  }
  if (op == Op::Multiply && isWhole(left) && (right.is(Type::String) || right.is(Type::List))) {
    // A negative count repeats zero times, giving an empty string, as in Python.
    const std::int64_t count = std::max<std::int64_t>(wholeValue(left), 0);
    if (right.is(Type::String)) {
      const std::size_t size = right.asString().size();
      // size * count could wrap size_t before chargeString saw it, so an oversized count charges
      // past the cap to throw. With maxOutputBytes 1000 and size 10, a count of 101 exceeds 100
      // and fails.
      if (size > 0 && static_cast<std::uint64_t>(count) > m_limits.maxOutputBytes / size) {
        chargeString(m_limits.maxOutputBytes + 1, at);
      }
      chargeString(size * static_cast<std::size_t>(count), at);
      // Doubled rather than appended count times: 'x' * 16000000 takes 24 copies, not 16 million.
      const std::size_t total = size * static_cast<std::size_t>(count);
      std::string text;
      text.reserve(total);
      if (total > 0) text = right.asString();
      while (text.size() < total) text.append(text, 0, std::min(text.size(), total - text.size()));
      return JinjaValue::string(std::move(text));
    }
    const std::size_t size = right.asList().size();
    // The same guard as for strings, against maxListItems.
    if (size > 0 && static_cast<std::uint64_t>(count) > m_limits.maxListItems / size) {
      chargeList(m_limits.maxListItems + 1, at);
    }
    chargeList(size * static_cast<std::size_t>(count), at);
    JinjaList items;
    for (std::int64_t i = 0; i < count; ++i)
      items.insert(items.end(), right.asList().begin(), right.asList().end());
    return JinjaValue::list(std::move(items));
  }
  if (!left.isNumber() || !right.isNumber()) unsupported();

  // True division always produces a float, as in Python: 4 / 2 gives 2.0. Every other operation on
  // two whole numbers stays an integer, with overflow detected.
  if (isWhole(left) && isWhole(right) && op != Op::Divide) {
    const std::int64_t a = wholeValue(left);
    const std::int64_t b = wholeValue(right);
    std::int64_t result = 0;
    bool overflow = false;
    switch (op) {
      case Op::Add:
        overflow = __builtin_add_overflow(a, b, &result);
        break;
      case Op::Subtract:
        overflow = __builtin_sub_overflow(a, b, &result);
        break;
      case Op::Multiply:
        overflow = __builtin_mul_overflow(a, b, &result);
        break;
      case Op::FloorDivide:
      case Op::Modulo: {
        if (b == 0) fail(at, "integer division or modulo by zero");
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) fail(at, "integer overflow");
        // Python rounds the quotient down and gives the remainder the divisor's sign.
        std::int64_t quotient = a / b;
        std::int64_t remainder = a % b;
        if (remainder != 0 && ((remainder < 0) != (b < 0))) {
          --quotient;
          remainder += b;
        }
        result = op == Op::FloorDivide ? quotient : remainder;
        break;
      }
      case Op::Power: {
        // A negative exponent gives a float, as in Python: 2 ** -1 gives 0.5.
        if (b < 0) return JinjaValue::number(std::pow(static_cast<double>(a), static_cast<double>(b)));
        result = 1;
        // Repeated multiplication. Bases whose magnitude is 2 or more overflow within 63 rounds,
        // and bases 0 and 1 stop at once, so a large b never counts far. An exponent of 0 skips
        // the loop and leaves 1.
        for (std::int64_t i = 0; i < b && !overflow; ++i) {
          overflow = __builtin_mul_overflow(result, a, &result);
          if (result == 0 || result == 1) break;  // stays put: no need to count to b
        }
        // For base -1 the loop stops at 1 after two rounds, so the sign is set from the exponent's
        // parity: (-1) ** 5 gives -1.
        if (a == -1) result = b % 2 == 0 ? 1 : -1;
        break;
      }
      default:
        unsupported();
    }
    if (overflow) fail(at, "integer overflow");
    return JinjaValue::integer(result);
  }

  // Reached when either side is a float or the operation is true division. Both sides are
  // converted to double.
  const double a = left.numericValue();
  const double b = right.numericValue();
  switch (op) {
    case Op::Add:
      return JinjaValue::number(a + b);
    case Op::Subtract:
      return JinjaValue::number(a - b);
    case Op::Multiply:
      return JinjaValue::number(a * b);
    case Op::Divide:
      if (b == 0) fail(at, "division by zero");
      return JinjaValue::number(a / b);
    case Op::FloorDivide:
      if (b == 0) fail(at, "float floor division by zero");
      return JinjaValue::number(std::floor(a / b));
    case Op::Modulo: {
      if (b == 0) fail(at, "float modulo by zero");
      double remainder = std::fmod(a, b);
      // The remainder takes the divisor's sign, as in Python: -7.5 % 2 gives fmod -1.5, plus 2,
      // which is 0.5.
      if (remainder != 0 && ((remainder < 0) != (b < 0))) remainder += b;
      return JinjaValue::number(remainder);
    }
    case Op::Power:
      return JinjaValue::number(std::pow(a, b));
    default:
      unsupported();
  }
  // Not reached, since unsupported throws.
  return {};
}

JinjaValue JinjaRenderer::evaluateCompare(const JinjaCompare& chain) {
  // Chained like Python: a < b < c means a < b and b < c. Each operand is evaluated once, and
  // operands after the first false link are never evaluated.
  JinjaValue left = evaluate(*chain.first);
  for (const auto& [op, operand] : chain.rest) {
    JinjaValue right = evaluate(*operand);
    if (!compare(op, left, right, operand->position)) return JinjaValue::boolean(false);
    left = std::move(right);
  }
  return JinjaValue::boolean(true);
}

bool JinjaRenderer::compare(JinjaCompare::Op op, const JinjaValue& left, const JinjaValue& right,
                            TemplatePosition at) {
  using Op = JinjaCompare::Op;
  using Type = JinjaValue::Type;
  switch (op) {
    case Op::Equal:
      chargeComparison(left, right, at);
      return left.equals(right);
    case Op::NotEqual:
      chargeComparison(left, right, at);
      return !left.equals(right);
    case Op::In:
    case Op::NotIn: {
      bool found = false;
      // A string on the right means a substring search, so 'ab' in 'cabd' is true.
      if (right.is(Type::String)) {
        if (!left.is(Type::String))
          fail(at, "'in <string>' requires string as left operand, not " + left.typeName());
        chargeScan(right, at);
        found = findText(right.asString(), left.asString()) != std::string::npos;
      } else if (right.is(Type::List)) {
        chargeSearch(right, left, at);
        for (const JinjaValue& item : right.asList()) {
          if (item.equals(left)) {
            found = true;
            break;
          }
        }
      } else if (right.is(Type::Dict)) {
        // A dict tests for a key. A non-string left side is simply not found, and an undefined
        // right side finds nothing, so not in gives true.
        found = left.is(Type::String) && right.asDict().find(left.asString()) != nullptr;
      } else if (!right.is(Type::Undefined)) {
        fail(at, "argument of type '" + right.typeName() + "' is not iterable");
      }
      return found == (op == Op::In);
    }
    default:
      break;
  }
  if (left.is(Type::Undefined)) fail(at, left.undefinedDescription());
  if (right.is(Type::Undefined)) fail(at, right.undefinedDescription());
  int order = 0;
  if (left.isNumber() && right.isNumber()) {
    // Two whole numbers are ordered exactly as int64, since converting to double would merge
    // integers above 2^53.
    if (isWhole(left) && isWhole(right)) {
      order = wholeValue(left) < wholeValue(right) ? -1 : wholeValue(left) > wholeValue(right) ? 1 : 0;
    } else {
      const double a = left.numericValue();
      const double b = right.numericValue();
      // NaN orders with nothing, so every ordering involving it is false.
      if (std::isnan(a) || std::isnan(b)) return false;
      order = a < b ? -1 : a > b ? 1 : 0;
    }
  } else if (left.is(Type::String) && right.is(Type::String)) {
    order = left.asString().compare(right.asString());  // UTF-8 byte order is code point order
  } else {
    // Indexed by the operator's enum value, so this table must follow the declaration order of
    // JinjaCompare::Op.
    static constexpr const char* kSymbols[] = {"==", "!=", "<", "<=", ">", ">="};
    fail(at, std::string("'") + kSymbols[static_cast<int>(op)] + "' not supported between instances of '" +
                 left.typeName() + "' and '" + right.typeName() + "'");
  }
  switch (op) {
    case Op::Less:
      return order < 0;
    case Op::LessEqual:
      return order <= 0;
    case Op::Greater:
      return order > 0;
    // Only >= reaches here: equality and membership returned above.
    default:
      return order >= 0;
  }
}

}  // namespace mindloom::platform::jinja::detail

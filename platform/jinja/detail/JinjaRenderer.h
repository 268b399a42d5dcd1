#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/jinja/JinjaTemplate.h"
#include "platform/jinja/detail/JinjaAst.h"

namespace mindloom::platform::jinja::detail {

// One render of a parsed template: scopes, output and the limits' accounts. Used once,
// on one thread, for one call of JinjaTemplate::render; the filters, tests and methods in
// JinjaBuiltins call back into it to report errors and charge what they build.
class JinjaRenderer {
 public:
  JinjaRenderer(const JinjaLimits& limits, std::chrono::system_clock::time_point now);
  JinjaRenderer(const JinjaRenderer&) = delete;
  JinjaRenderer& operator=(const JinjaRenderer&) = delete;

  std::string render(const JinjaBody& body, const JinjaDict& context);

  [[noreturn]] void fail(TemplatePosition at, const std::string& message,
                         ChatTemplateError::Kind kind = ChatTemplateError::Kind::Render) const;
  // Accounts for a string or list about to be built; fails past the size or step limit.
  void chargeString(std::size_t bytes, TemplatePosition at);
  void chargeList(std::size_t items, TemplatePosition at);
  // Accounts for reading through a string's bytes, a list's items or a dict's entries once,
  // or through so many bytes, and for comparing two values; fails past the step limit.
  void chargeScan(const JinjaValue& value, TemplatePosition at);
  void chargeScan(std::uint64_t bytes, TemplatePosition at);
  void chargeComparison(const JinjaValue& left, const JinjaValue& right, TemplatePosition at);
  // Accounts for a list made of a dict's entries, or a copy of them: their number, and the
  // bytes of their keys, which are copied.
  void chargeEntries(const JinjaDict& dict, TemplatePosition at);
  // Accounts for looking for `wanted` among the items of `list`.
  void chargeSearch(const JinjaValue& list, const JinjaValue& wanted, TemplatePosition at);
  // Fails when a string under construction has grown past the size limit.
  void checkSize(std::size_t bytes, TemplatePosition at) const;
  // Fails for a value nested deeper than kMaxJinjaNesting.
  void checkNesting(const JinjaValue& value, TemplatePosition at) const;
  // Fails unless `value` may become a namespace's attribute: it must neither be nor hold a
  // namespace, and must be nested within the cap.
  void checkNamespaceAttribute(const JinjaValue& value, TemplatePosition at) const;
  // Python's str() and repr() of a value; str() of undefined is empty.
  std::string toText(const JinjaValue& value, TemplatePosition at);
  std::string toRepr(const JinjaValue& value, TemplatePosition at);
  // The items a for loop visits: a list's items, a dict's keys, a string's characters,
  // nothing for undefined. Fails for anything else.
  JinjaList iterate(const JinjaValue& value, TemplatePosition at);
  std::chrono::system_clock::time_point now() const { return m_now; }
  const JinjaLimits& limits() const { return m_limits; }

 private:
  using Scope = std::unordered_map<std::string, JinjaValue>;
  class DepthGuard;

  void execute(const JinjaBody& body);
  void execute(const JinjaStatement& statement);
  void executeFor(const JinjaFor& loop);
  void assignLoopTargets(const JinjaFor& loop, const JinjaValue& item);
  void executeSet(const JinjaSet& set);
  std::string renderToString(const JinjaBody& body);
  JinjaValue callMacro(const JinjaMacro& macro, TemplatePosition at, JinjaCallArguments& arguments);

  JinjaValue evaluate(const JinjaExpression& expression);
  JinjaValue evaluateList(const JinjaListLiteral& literal);
  JinjaValue evaluateDict(const JinjaDictLiteral& literal);
  JinjaValue evaluateAttribute(const JinjaAttribute& attribute);
  JinjaValue evaluateSubscript(const JinjaSubscript& subscript);
  JinjaValue evaluateCall(const JinjaCall& call);
  JinjaValue evaluateFilter(const JinjaFilter& filter);
  JinjaValue evaluateTest(const JinjaTest& test);
  JinjaValue evaluateUnary(const JinjaUnary& unary);
  JinjaValue evaluateConditional(const JinjaConditional& conditional);
  JinjaValue evaluateBinary(const JinjaBinary& binary);
  JinjaValue evaluateCompare(const JinjaCompare& compare);
  JinjaValue evaluateSlice(const JinjaSlice& slice);
  JinjaCallArguments evaluateArguments(const JinjaArguments& arguments);
  JinjaValue arithmetic(JinjaBinary::Op op, const JinjaValue& left, const JinjaValue& right,
                        TemplatePosition at);
  bool compare(JinjaCompare::Op op, const JinjaValue& left, const JinjaValue& right, TemplatePosition at);

  JinjaValue lookup(const std::string& name) const;
  void assign(const std::string& name, JinjaValue value);
  void write(std::string_view text, TemplatePosition at);
  void step(TemplatePosition at);

  const JinjaLimits m_limits;
  const std::chrono::system_clock::time_point m_now;
  std::vector<Scope> m_scopes;  // [0] holds the context and the template's own top-level names
  std::size_t m_scopeBase = 0;  // a macro sees its own scopes from here up, and scope 0
  std::string* m_output = nullptr;
  std::uint64_t m_steps = 0;
  int m_depth = 0;
};

}  // namespace mindloom::platform::jinja::detail

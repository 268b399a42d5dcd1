#pragma once

// The parsed form of a template: expressions and statements, each with the position of the
// token that starts it so that errors can point into the source.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/jinja/ChatTemplateError.h"
#include "platform/jinja/detail/JinjaValue.h"

namespace mindloom::platform::jinja::detail {

// ---- Expressions

struct JinjaExpression {
  enum class Kind {
    Literal,
    Name,
    ListLiteral,
    DictLiteral,
    Attribute,
    Subscript,
    Slice,
    Call,
    Filter,
    Test,
    Unary,
    Binary,
    Compare,
    Conditional,
  };
  JinjaExpression(Kind kind, TemplatePosition position) : kind(kind), position(position) {}
  virtual ~JinjaExpression() = default;
  const Kind kind;
  const TemplatePosition position;
  int height = 1;  // of the tree below and including this node; the parser caps it
};
using JinjaExpressionPtr = std::unique_ptr<JinjaExpression>;

struct JinjaArguments {
  std::vector<JinjaExpressionPtr> positional;
  std::vector<std::pair<std::string, JinjaExpressionPtr>> named;
};

struct JinjaLiteral : JinjaExpression {
  JinjaLiteral(TemplatePosition at, JinjaValue value)
      : JinjaExpression(Kind::Literal, at), value(std::move(value)) {}
  JinjaValue value;
};

struct JinjaName : JinjaExpression {
  JinjaName(TemplatePosition at, std::string name) : JinjaExpression(Kind::Name, at), name(std::move(name)) {}
  std::string name;
};

// Lists and tuples alike: templates cannot tell them apart in any way that matters here.
struct JinjaListLiteral : JinjaExpression {
  explicit JinjaListLiteral(TemplatePosition at) : JinjaExpression(Kind::ListLiteral, at) {}
  std::vector<JinjaExpressionPtr> items;
};

struct JinjaDictLiteral : JinjaExpression {
  explicit JinjaDictLiteral(TemplatePosition at) : JinjaExpression(Kind::DictLiteral, at) {}
  std::vector<std::pair<JinjaExpressionPtr, JinjaExpressionPtr>> entries;
};

// object.name
struct JinjaAttribute : JinjaExpression {
  JinjaAttribute(TemplatePosition at, JinjaExpressionPtr object, std::string name)
      : JinjaExpression(Kind::Attribute, at), object(std::move(object)), name(std::move(name)) {}
  JinjaExpressionPtr object;
  std::string name;
};

// object[index]
struct JinjaSubscript : JinjaExpression {
  JinjaSubscript(TemplatePosition at, JinjaExpressionPtr object, JinjaExpressionPtr index)
      : JinjaExpression(Kind::Subscript, at), object(std::move(object)), index(std::move(index)) {}
  JinjaExpressionPtr object;
  JinjaExpressionPtr index;
};

// object[start:stop:step], each part optional
struct JinjaSlice : JinjaExpression {
  JinjaSlice(TemplatePosition at, JinjaExpressionPtr object)
      : JinjaExpression(Kind::Slice, at), object(std::move(object)) {}
  JinjaExpressionPtr object;
  JinjaExpressionPtr start;
  JinjaExpressionPtr stop;
  JinjaExpressionPtr step;
};

struct JinjaCall : JinjaExpression {
  JinjaCall(TemplatePosition at, JinjaExpressionPtr callee)
      : JinjaExpression(Kind::Call, at), callee(std::move(callee)) {}
  JinjaExpressionPtr callee;
  JinjaArguments arguments;
};

// input | name(arguments)
struct JinjaFilter : JinjaExpression {
  JinjaFilter(TemplatePosition at, JinjaExpressionPtr input, std::string name)
      : JinjaExpression(Kind::Filter, at), input(std::move(input)), name(std::move(name)) {}
  JinjaExpressionPtr input;
  std::string name;
  JinjaArguments arguments;
};

// input is [not] name(arguments)
struct JinjaTest : JinjaExpression {
  JinjaTest(TemplatePosition at, JinjaExpressionPtr input, std::string name, bool negated)
      : JinjaExpression(Kind::Test, at), input(std::move(input)), name(std::move(name)), negated(negated) {}
  JinjaExpressionPtr input;
  std::string name;
  bool negated;
  JinjaArguments arguments;
};

struct JinjaUnary : JinjaExpression {
  enum class Op { Not, Negate, Plus };
  JinjaUnary(TemplatePosition at, Op op, JinjaExpressionPtr operand)
      : JinjaExpression(Kind::Unary, at), op(op), operand(std::move(operand)) {}
  Op op;
  JinjaExpressionPtr operand;
};

struct JinjaBinary : JinjaExpression {
  enum class Op { And, Or, Add, Subtract, Multiply, Divide, FloorDivide, Modulo, Power, Concat };
  JinjaBinary(TemplatePosition at, Op op, JinjaExpressionPtr left, JinjaExpressionPtr right)
      : JinjaExpression(Kind::Binary, at), op(op), left(std::move(left)), right(std::move(right)) {}
  Op op;
  JinjaExpressionPtr left;
  JinjaExpressionPtr right;
};

// first op1 second op2 third ...: a chain, each operand evaluated once, as in Python.
struct JinjaCompare : JinjaExpression {
  enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, In, NotIn };
  JinjaCompare(TemplatePosition at, JinjaExpressionPtr first)
      : JinjaExpression(Kind::Compare, at), first(std::move(first)) {}
  JinjaExpressionPtr first;
  std::vector<std::pair<Op, JinjaExpressionPtr>> rest;
};

// then if condition else otherwise; without else the result is undefined when false
struct JinjaConditional : JinjaExpression {
  JinjaConditional(TemplatePosition at, JinjaExpressionPtr condition, JinjaExpressionPtr then)
      : JinjaExpression(Kind::Conditional, at), condition(std::move(condition)), then(std::move(then)) {}
  JinjaExpressionPtr condition;
  JinjaExpressionPtr then;
  JinjaExpressionPtr otherwise;
};

// ---- Statements

struct JinjaStatement {
  enum class Kind { Text, Output, If, For, Set, BlockSet, Macro };
  JinjaStatement(Kind kind, TemplatePosition position) : kind(kind), position(position) {}
  virtual ~JinjaStatement() = default;
  const Kind kind;
  const TemplatePosition position;
};
using JinjaStatementPtr = std::unique_ptr<JinjaStatement>;
using JinjaBody = std::vector<JinjaStatementPtr>;

struct JinjaText : JinjaStatement {
  JinjaText(TemplatePosition at, std::string text) : JinjaStatement(Kind::Text, at), text(std::move(text)) {}
  std::string text;
};

struct JinjaOutput : JinjaStatement {
  JinjaOutput(TemplatePosition at, JinjaExpressionPtr value)
      : JinjaStatement(Kind::Output, at), value(std::move(value)) {}
  JinjaExpressionPtr value;
};

// if / elif ... / else
struct JinjaIf : JinjaStatement {
  explicit JinjaIf(TemplatePosition at) : JinjaStatement(Kind::If, at) {}
  std::vector<std::pair<JinjaExpressionPtr, JinjaBody>> branches;
  JinjaBody otherwise;
};

// for targets in iterable [if filter] / else (the else body runs when there was nothing to
// iterate); items the filter rejects are left out before the loop counts them
struct JinjaFor : JinjaStatement {
  explicit JinjaFor(TemplatePosition at) : JinjaStatement(Kind::For, at) {}
  std::vector<std::string> targets;  // several unpack each item
  JinjaExpressionPtr iterable;
  JinjaExpressionPtr filter;  // may be null
  JinjaBody body;
  JinjaBody otherwise;
};

// set a = value, set a, b = value, or set ns.attribute = value
struct JinjaSet : JinjaStatement {
  explicit JinjaSet(TemplatePosition at) : JinjaStatement(Kind::Set, at) {}
  std::vector<std::string> targets;
  std::string attribute;  // when set, targets holds the one namespace name
  JinjaExpressionPtr value;
};

// set name %}...{% endset: the rendered body becomes the value
struct JinjaBlockSet : JinjaStatement {
  JinjaBlockSet(TemplatePosition at, std::string name)
      : JinjaStatement(Kind::BlockSet, at), name(std::move(name)) {}
  std::string name;
  JinjaBody body;
};

struct JinjaMacro : JinjaStatement {
  JinjaMacro(TemplatePosition at, std::string name)
      : JinjaStatement(Kind::Macro, at), name(std::move(name)) {}
  std::string name;
  std::vector<std::pair<std::string, JinjaExpressionPtr>> parameters;  // default may be null
  JinjaBody body;
};

}  // namespace mindloom::platform::jinja::detail

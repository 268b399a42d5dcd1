/*
 * Builds the statement tree from the lexer's tokens by recursive descent. parseBody collects text,
 * output and statement nodes until it meets a block tag named as a terminator. The statement
 * parser that called it (if, for, set, macro) then consumes that tag with takeTerminator and
 * checks which one it was. Expressions descend a ladder of conditional, or, and, not, comparison,
 * sum, concat, product, power, unary, primary and postfix; filters and tests attach at the unary
 * level. Node heights, block depth and expression recursion are all capped at kMaxJinjaNesting, so
 * deep input fails with a Syntax error; m_index only moves forward and never past the final End
 * token.
 */
#include "platform/jinja/detail/JinjaParser.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "platform/jinja/detail/JinjaBuiltins.h"
#include "platform/jinja/detail/JinjaLexer.h"

namespace mindloom::platform::jinja::detail {
namespace {

using TokenType = JinjaToken::Type;

class Parser {
 public:
  // The tokens must end with End: peek and advance clamp to the last token, and the parsing loops
  // rely on reaching End to stop.
  explicit Parser(std::vector<JinjaToken> tokens) : m_tokens(std::move(tokens)) {}

  JinjaBody parseTemplate() {
    // No terminators are given, so this body runs to End, and stray closing tags are reported by
    // parseStatement.
    JinjaBody body = parseBody({});
    if (current().type != TokenType::End) {
      // parseBody stops only at End or at a tag it was told to stop at; none were given.
      fail("unexpected '" + tagNameAhead() + "'");
    }
    return body;
  }

 private:
  // ---- Token stream

  const JinjaToken& current() const { return m_tokens[m_index]; }
  const JinjaToken& peek(std::size_t ahead = 1) const {
    // Clamps to the last token, so looking past End returns End again.
    return m_tokens[std::min(m_index + ahead, m_tokens.size() - 1)];
  }
  const JinjaToken& advance() {
    const JinjaToken& token = m_tokens[m_index];
    // Never moves past the last token; at End, repeated calls keep returning End instead of
    // running off the vector.
    if (m_index + 1 < m_tokens.size()) ++m_index;
    return token;
  }
  bool isOperator(std::string_view op) const {
    return current().type == TokenType::Operator && current().text == op;
  }
  bool isName(std::string_view name) const {
    return current().type == TokenType::Name && current().text == name;
  }
  bool skipOperator(std::string_view op) {
    if (!isOperator(op)) return false;
    advance();
    return true;
  }
  bool skipName(std::string_view name) {
    if (!isName(name)) return false;
    advance();
    return true;
  }

  // Used only in error messages: structural tokens are named in words, and a string by its kind
  // rather than its contents.
  static std::string describe(const JinjaToken& token) {
    switch (token.type) {
      case TokenType::End:
        return "end of template";
      case TokenType::BlockEnd:
        return "end of block tag";
      case TokenType::VariableEnd:
        return "end of print statement";
      case TokenType::String:
        return "string";
      default:
        return "'" + token.text + "'";
    }
  }

  // Errors from fail point at the token about to be read.
  [[noreturn]] void fail(const std::string& message) const { failAt(current().position, message); }
  [[noreturn]] static void failAt(TemplatePosition at, const std::string& message) {
    throw ChatTemplateError::at(ChatTemplateError::Kind::Syntax, at, message);
  }

  void expectOperator(std::string_view op) {
    if (!skipOperator(op)) fail("expected '" + std::string(op) + "', got " + describe(current()));
  }
  void expectBlockEnd() {
    if (current().type != TokenType::BlockEnd) fail("expected end of block tag, got " + describe(current()));
    advance();
  }
  std::string expectName(std::string_view what) {
    if (current().type != TokenType::Name)
      fail("expected " + std::string(what) + ", got " + describe(current()));
    return advance().text;
  }
  std::string tagNameAhead() const {
    // For a block tag, reports the word after "{%", such as "endfor", rather than "{%" itself.
    return current().type == TokenType::BlockBegin ? peek().text : current().text;
  }

  // ---- Statements

  class NestingGuard {
   public:
    // Counts a level on construction and releases it on destruction, so the count unwinds when a
    // nested parse throws; copying is deleted so each increment is undone exactly once.
    NestingGuard(Parser& parser, TemplatePosition at) : m_parser(parser) {
      if (++m_parser.m_blockDepth > kMaxJinjaNesting) failAt(at, "blocks are nested too deeply");
    }
    ~NestingGuard() { --m_parser.m_blockDepth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& m_parser;
  };

  // Statements up to a block tag named in `terminators`, which is left unread, or to the
  // end of the template. Reaching the end with terminators pending means a block is unclosed.
  JinjaBody parseBody(std::initializer_list<std::string_view> terminators, std::string_view opened = {},
                      TemplatePosition openedAt = {}) {
    // Every body counts, including the top-level one, so an if inside a for is at depth 3.
    NestingGuard guard(*this, current().position);
    JinjaBody body;
    while (true) {
      const JinjaToken& token = current();
      switch (token.type) {
        case TokenType::End:
          // The error points at the opening tag: "{% if x %}a" with no endif reports "'if' block
          // is not closed" at the if.
          if (terminators.size() != 0) failAt(openedAt, "'" + std::string(opened) + "' block is not closed");
          return body;
        case TokenType::Text:
          body.push_back(std::make_unique<JinjaText>(token.position, token.text));
          advance();
          break;
        case TokenType::VariableBegin: {
          advance();
          // parseTuple(true) lets "{{ a, b, }}" end with a trailing comma and print a tuple.
          auto output = std::make_unique<JinjaOutput>(token.position, parseTuple(true));
          if (current().type != TokenType::VariableEnd)
            fail("expected end of print statement, got " + describe(current()));
          advance();
          body.push_back(std::move(output));
          break;
        }
        case TokenType::BlockBegin: {
          const JinjaToken& name = peek();
          // Only the word after "{%" is compared; the tag is left unread so the caller can see
          // which terminator ended the body.
          if (name.type == TokenType::Name &&
              std::find(terminators.begin(), terminators.end(), name.text) != terminators.end()) {
            return body;
          }
          advance();
          body.push_back(parseStatement());
          break;
        }
        default:
          fail("unexpected " + describe(token));
      }
    }
  }

  // Reads "{% name" of a terminator found by parseBody.
  std::string takeTerminator() {
    // parseBody has already checked that the current token is "{%" followed by a Name, so this
    // returns that name for the caller to branch on.
    advance();  // {%
    return advance().text;
  }

  JinjaStatementPtr parseStatement() {
    const JinjaToken& keyword = current();
    if (keyword.type != TokenType::Name) fail("expected a tag name, got " + describe(keyword));
    const std::string name = keyword.text;
    const TemplatePosition at = keyword.position;
    advance();
    if (name == "if") return parseIf(at);
    if (name == "for") return parseFor(at);
    if (name == "set") return parseSet(at);
    if (name == "macro") return parseMacro(at);
    // A closing or middle tag reaching here had no open block waiting for it, e.g. "{% endif %}"
    // inside a for body.
    if (name == "endif" || name == "endfor" || name == "endset" || name == "endmacro" || name == "else" ||
        name == "elif") {
      failAt(at, "unexpected '" + name + "' without a matching block");
    }
    failAt(at, "unknown tag '" + name + "'");
  }

  JinjaStatementPtr parseIf(TemplatePosition at) {
    auto node = std::make_unique<JinjaIf>(at);
    JinjaExpressionPtr condition = parseTuple(false);
    expectBlockEnd();
    while (true) {
      // The condition read before each body is paired with it, so branches keep source order;
      // after "else" only "endif" ends the body, so a later "elif" is reported by parseStatement.
      JinjaBody body = parseBody({"elif", "else", "endif"}, "if", at);
      node->branches.emplace_back(std::move(condition), std::move(body));
      const std::string terminator = takeTerminator();
      if (terminator == "elif") {
        condition = parseTuple(false);
        expectBlockEnd();
        continue;
      }
      if (terminator == "else") {
        expectBlockEnd();
        node->otherwise = parseBody({"endif"}, "if", at);
        takeTerminator();
      }
      expectBlockEnd();
      return node;
    }
  }

  std::vector<std::string> parseTargets() {
    std::vector<std::string> targets;
    // Accepts both "a, b" and "(a, b)"; at least one name is required.
    const bool parenthesized = skipOperator("(");
    do {
      targets.push_back(expectName("a variable name"));
    } while (skipOperator(","));
    if (parenthesized) expectOperator(")");
    return targets;
  }

  JinjaStatementPtr parseFor(TemplatePosition at) {
    auto node = std::make_unique<JinjaFor>(at);
    node->targets = parseTargets();
    if (!skipName("in")) fail("expected 'in', got " + describe(current()));
    // With conditionals off, an "if" after the iterable becomes the loop filter, as in "for m in
    // messages if m.role == 'user'"; the filter itself may contain "if ... else".
    node->iterable = parseTuple(false, /*allowConditional=*/false);
    if (skipName("if")) node->filter = parseExpression();
    expectBlockEnd();
    node->body = parseBody({"else", "endfor"}, "for", at);
    // The for's else body is read only if the first terminator was "else"; otherwise "endfor" has
    // just been consumed.
    if (takeTerminator() == "else") {
      expectBlockEnd();
      node->otherwise = parseBody({"endfor"}, "for", at);
      takeTerminator();
    }
    expectBlockEnd();
    return node;
  }

  JinjaStatementPtr parseSet(TemplatePosition at) {
    // "{% set name %}" with nothing after the name is the block form, whose rendered body becomes
    // the value.
    if (current().type == TokenType::Name && peek().type == TokenType::BlockEnd) {
      auto node = std::make_unique<JinjaBlockSet>(at, advance().text);
      advance();
      node->body = parseBody({"endset"}, "set", at);
      takeTerminator();
      expectBlockEnd();
      return node;
    }
    auto node = std::make_unique<JinjaSet>(at);
    // Only one attribute level is accepted: in "set ns.a.b = 1" the second "." fails the expected
    // "=".
    if (current().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == ".") {
      node->targets.push_back(advance().text);
      advance();
      node->attribute = expectName("an attribute name");
    } else {
      node->targets = parseTargets();
    }
    expectOperator("=");
    // The value may be a comma tuple with a trailing comma before "%}".
    node->value = parseTuple(true);
    expectBlockEnd();
    return node;
  }

  JinjaStatementPtr parseMacro(TemplatePosition at) {
    auto node = std::make_unique<JinjaMacro>(at, expectName("a macro name"));
    expectOperator("(");
    // Commas separate parameters and a trailing comma is allowed. Once a parameter has a default,
    // every later one needs one, as in Python: "m(a=1, b)" fails.
    while (!isOperator(")")) {
      if (!node->parameters.empty()) expectOperator(",");
      if (isOperator(")")) break;
      std::string parameter = expectName("a parameter name");
      JinjaExpressionPtr defaultValue;
      if (skipOperator("=")) {
        defaultValue = parseExpression();
      } else if (std::any_of(node->parameters.begin(), node->parameters.end(),
                             [](const auto& p) { return p.second != nullptr; })) {
        fail("parameter without a default follows one with a default");
      }
      node->parameters.emplace_back(std::move(parameter), std::move(defaultValue));
    }
    // Consumes the ")" that ended the parameter loop.
    advance();
    expectBlockEnd();
    node->body = parseBody({"endmacro"}, "macro", at);
    takeTerminator();
    expectBlockEnd();
    return node;
  }

  // ---- Expressions, from the loosest binding to the tightest, as Jinja2 orders them

  // Sets the node's height from its children and enforces the nesting cap.
  template <typename Node>
  JinjaExpressionPtr finish(std::unique_ptr<Node> node,
                            std::initializer_list<const JinjaExpression*> children,
                            const JinjaArguments* arguments = nullptr) {
    // Null children, such as a missing else, are skipped; children of heights 1 and 2 give the
    // node height 3.
    int height = 0;
    for (const JinjaExpression* child : children) {
      if (child) height = std::max(height, child->height);
    }
    if (arguments) {
      for (const auto& argument : arguments->positional) height = std::max(height, argument->height);
      for (const auto& [name, argument] : arguments->named) height = std::max(height, argument->height);
    }
    node->height = height + 1;
    if (node->height > kMaxJinjaNesting) failAt(node->position, "expression is nested too deeply");
    return node;
  }

  // An expression, or several separated by commas, which make a tuple.
  JinjaExpressionPtr parseTuple(bool allowEmptyEnd, bool allowConditional = true) {
    const TemplatePosition at = current().position;
    JinjaExpressionPtr first = allowConditional ? parseExpression() : parseOr();
    if (!isOperator(",")) return first;
    auto tuple = std::make_unique<JinjaListLiteral>(at);
    tuple->items.push_back(std::move(first));
    while (skipOperator(",")) {
      if (allowEmptyEnd &&
          (current().type == TokenType::VariableEnd || current().type == TokenType::BlockEnd))
        break;
      tuple->items.push_back(allowConditional ? parseExpression() : parseOr());
    }
    return finishList(std::move(tuple));
  }

  // This is separate from finish because the items live in a vector rather than a fixed list of
  // children.
  JinjaExpressionPtr finishList(std::unique_ptr<JinjaListLiteral> list) {
    int height = 0;
    for (const auto& item : list->items) height = std::max(height, item->height);
    list->height = height + 1;
    if (list->height > kMaxJinjaNesting) failAt(list->position, "expression is nested too deeply");
    return list;
  }

  JinjaExpressionPtr parseExpression() {
    const TemplatePosition at = current().position;
    // Counts recursion rather than node height, because parentheses such as "((((x))))" add no
    // nodes yet recurse before any node exists.
    if (++m_expressionDepth > kMaxJinjaNesting) fail("expression is nested too deeply");
    JinjaExpressionPtr expression = parseOr();
    // "a if c else b" parses the then-part first; without an else, otherwise stays null. An else
    // calls parseExpression, so "a if c else b if d else e" nests in otherwise.
    while (skipName("if")) {
      JinjaExpressionPtr condition = parseOr();
      auto conditional = std::make_unique<JinjaConditional>(at, std::move(condition), std::move(expression));
      if (skipName("else")) conditional->otherwise = parseExpression();
      const JinjaExpression* parts[] = {conditional->condition.get(), conditional->then.get(),
                                        conditional->otherwise.get()};
      expression = finish(std::move(conditional), {parts[0], parts[1], parts[2]});
    }
    --m_expressionDepth;
    return expression;
  }

  JinjaExpressionPtr binary(TemplatePosition at, JinjaBinary::Op op, JinjaExpressionPtr left,
                            JinjaExpressionPtr right) {
    // The raw pointers are taken before the unique_ptrs are moved into the node, after which
    // left.get() and right.get() would be null.
    const JinjaExpression* l = left.get();
    const JinjaExpression* r = right.get();
    return finish(std::make_unique<JinjaBinary>(at, op, std::move(left), std::move(right)), {l, r});
  }

  JinjaExpressionPtr parseOr() {
    JinjaExpressionPtr left = parseAnd();
    // This is left-associative: "a or b or c" becomes (a or b) or c.
    while (isName("or")) {
      const TemplatePosition at = advance().position;
      left = binary(at, JinjaBinary::Op::Or, std::move(left), parseAnd());
    }
    return left;
  }

  JinjaExpressionPtr parseAnd() {
    JinjaExpressionPtr left = parseNot();
    while (isName("and")) {
      const TemplatePosition at = advance().position;
      left = binary(at, JinjaBinary::Op::And, std::move(left), parseNot());
    }
    return left;
  }

  JinjaExpressionPtr parseNot() {
    // "not" binds looser than comparisons: "not a == b" means not (a == b). Chains like "not not
    // x" recurse and are counted in m_expressionDepth.
    if (isName("not")) {
      const TemplatePosition at = advance().position;
      if (++m_expressionDepth > kMaxJinjaNesting) failAt(at, "expression is nested too deeply");
      JinjaExpressionPtr operand = parseNot();
      --m_expressionDepth;
      const JinjaExpression* o = operand.get();
      return finish(std::make_unique<JinjaUnary>(at, JinjaUnary::Op::Not, std::move(operand)), {o});
    }
    return parseCompare();
  }

  // "a < b < c" becomes one JinjaCompare with first a and rest [(<, b), (<, c)] rather than nested
  // binaries. "not in" needs a lookahead, because a bare "not" ends the comparison.
  JinjaExpressionPtr parseCompare() {
    const TemplatePosition at = current().position;
    JinjaExpressionPtr first = parseSum();
    std::unique_ptr<JinjaCompare> chain;
    while (true) {
      std::optional<JinjaCompare::Op> op;
      if (current().type == TokenType::Operator) {
        const std::string& text = current().text;
        if (text == "==")
          op = JinjaCompare::Op::Equal;
        else if (text == "!=")
          op = JinjaCompare::Op::NotEqual;
        else if (text == "<")
          op = JinjaCompare::Op::Less;
        else if (text == "<=")
          op = JinjaCompare::Op::LessEqual;
        else if (text == ">")
          op = JinjaCompare::Op::Greater;
        else if (text == ">=")
          op = JinjaCompare::Op::GreaterEqual;
        // Only comparison operators are consumed; any other operator leaves op empty and ends the
        // chain.
        if (op) advance();
      } else if (isName("in")) {
        advance();
        op = JinjaCompare::Op::In;
      } else if (isName("not") && peek().type == TokenType::Name && peek().text == "in") {
        advance();
        advance();
        op = JinjaCompare::Op::NotIn;
      }
      if (!op) break;
      if (!chain) chain = std::make_unique<JinjaCompare>(at, std::move(first));
      chain->rest.emplace_back(*op, parseSum());
    }
    if (!chain) return first;
    // The height is computed by hand because the operands sit in pairs with their operators.
    int height = chain->first->height;
    for (const auto& [op, operand] : chain->rest) height = std::max(height, operand->height);
    chain->height = height + 1;
    if (chain->height > kMaxJinjaNesting) failAt(at, "expression is nested too deeply");
    return chain;
  }

  JinjaExpressionPtr parseSum() {
    JinjaExpressionPtr left = parseConcat();
    // Concatenation binds tighter than + and -: "a ~ b + c" is (a ~ b) + c.
    while (isOperator("+") || isOperator("-")) {
      const JinjaToken& op = advance();
      left = binary(op.position, op.text == "+" ? JinjaBinary::Op::Add : JinjaBinary::Op::Subtract,
                    std::move(left), parseConcat());
    }
    return left;
  }

  JinjaExpressionPtr parseConcat() {
    JinjaExpressionPtr left = parseProduct();
    while (isOperator("~")) {
      const TemplatePosition at = advance().position;
      left = binary(at, JinjaBinary::Op::Concat, std::move(left), parseProduct());
    }
    return left;
  }

  JinjaExpressionPtr parseProduct() {
    JinjaExpressionPtr left = parsePower();
    // This is left-associative: "8 / 4 / 2" is (8 / 4) / 2.
    while (isOperator("*") || isOperator("/") || isOperator("//") || isOperator("%")) {
      const JinjaToken& op = advance();
      const JinjaBinary::Op kind = op.text == "*"    ? JinjaBinary::Op::Multiply
                                   : op.text == "/"  ? JinjaBinary::Op::Divide
                                   : op.text == "//" ? JinjaBinary::Op::FloorDivide
                                                     : JinjaBinary::Op::Modulo;
      left = binary(op.position, kind, std::move(left), parsePower());
    }
    return left;
  }

  JinjaExpressionPtr parsePower() {
    JinjaExpressionPtr left = parseUnary(true);
    // Power is left-associative here: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64. Because unary minus
    // sits below it, "-2 ** 2" is (-2) ** 2 = 4.
    while (isOperator("**")) {
      const TemplatePosition at = advance().position;
      left = binary(at, JinjaBinary::Op::Power, std::move(left), parseUnary(true));
    }
    return left;
  }

  JinjaExpressionPtr parseUnary(bool withFilters) {
    if (++m_expressionDepth > kMaxJinjaNesting) fail("expression is nested too deeply");
    JinjaExpressionPtr node;
    // The operand of a sign is read without filters, which are then applied to the signed node:
    // "-x|abs" filters -x, while "-x.y" negates x.y.
    if (isOperator("-") || isOperator("+")) {
      const JinjaToken& op = advance();
      JinjaExpressionPtr operand = parseUnary(false);
      const JinjaExpression* o = operand.get();
      node = finish(std::make_unique<JinjaUnary>(
                        op.position, op.text == "-" ? JinjaUnary::Op::Negate : JinjaUnary::Op::Plus,
                        std::move(operand)),
                    {o});
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilters) node = parseFilters(std::move(node));
    --m_expressionDepth;
    return node;
  }

  // The digits of an Integer token, which may be more than int64 holds ("l.44444444444444444444").
  static JinjaValue integerLiteral(const JinjaToken& token) {
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
    // std::from_chars reports a value beyond int64 as an error, which becomes a Syntax error at
    // the literal.
    if (error != std::errc()) failAt(token.position, "integer literal is too large");
    return JinjaValue::integer(value);
  }

  JinjaExpressionPtr parsePrimary() {
    const JinjaToken& token = current();
    const TemplatePosition at = token.position;
    switch (token.type) {
      case TokenType::Name: {
        advance();
        const std::string& name = token.text;
        // Both spellings are accepted; any other name, including a keyword not handled elsewhere,
        // becomes a variable reference.
        if (name == "true" || name == "True")
          return std::make_unique<JinjaLiteral>(at, JinjaValue::boolean(true));
        if (name == "false" || name == "False")
          return std::make_unique<JinjaLiteral>(at, JinjaValue::boolean(false));
        if (name == "none" || name == "None") return std::make_unique<JinjaLiteral>(at, JinjaValue::none());
        return std::make_unique<JinjaName>(at, name);
      }
      case TokenType::String: {
        std::string text = advance().text;
        while (current().type == TokenType::String) text += advance().text;  // adjacent literals join
        return std::make_unique<JinjaLiteral>(at, JinjaValue::string(std::move(text)));
      }
      case TokenType::Integer:
        return std::make_unique<JinjaLiteral>(at, integerLiteral(advance()));
      case TokenType::Float: {
        advance();
        double value = 0;
        const auto [end, error] =
            std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
        // A literal like "1e999" is out of range for double and fails here.
        if (error != std::errc()) failAt(at, "float literal is out of range");
        return std::make_unique<JinjaLiteral>(at, JinjaValue::number(value));
      }
      case TokenType::Operator:
        // "()" is the empty tuple, "(x)" only groups, and "(x,)" or "(x, y,)" build tuples.
        if (token.text == "(") {
          advance();
          if (skipOperator(")")) return std::make_unique<JinjaListLiteral>(at);  // the empty tuple
          JinjaExpressionPtr first = parseExpression();
          if (skipOperator(")")) return first;
          auto tuple = std::make_unique<JinjaListLiteral>(at);
          tuple->items.push_back(std::move(first));
          while (skipOperator(",")) {
            if (isOperator(")")) break;
            tuple->items.push_back(parseExpression());
          }
          expectOperator(")");
          return finishList(std::move(tuple));
        }
        if (token.text == "[") {
          advance();
          auto list = std::make_unique<JinjaListLiteral>(at);
          // Commas are required between items and a trailing comma is allowed; at End,
          // expectOperator fails, so the loop cannot spin.
          while (!isOperator("]")) {
            if (!list->items.empty()) expectOperator(",");
            if (isOperator("]")) break;
            list->items.push_back(parseExpression());
          }
          advance();
          return finishList(std::move(list));
        }
        if (token.text == "{") {
          advance();
          auto dict = std::make_unique<JinjaDictLiteral>(at);
          // Keys may be any expression; the height covers both keys and values.
          int height = 0;
          while (!isOperator("}")) {
            if (!dict->entries.empty()) expectOperator(",");
            if (isOperator("}")) break;
            JinjaExpressionPtr key = parseExpression();
            expectOperator(":");
            JinjaExpressionPtr value = parseExpression();
            height = std::max({height, key->height, value->height});
            dict->entries.emplace_back(std::move(key), std::move(value));
          }
          advance();
          dict->height = height + 1;
          if (dict->height > kMaxJinjaNesting) failAt(at, "expression is nested too deeply");
          return dict;
        }
        break;
      default:
        break;
    }
    fail("unexpected " + describe(token));
  }

  JinjaExpressionPtr parsePostfix(JinjaExpressionPtr node) {
    while (true) {
      const TemplatePosition at = current().position;
      if (skipOperator(".")) {
        // "x.0" becomes a subscript with an integer index, which works because the lexer does not
        // read "0.1" as a float after a dot; the node's position is the dot.
        if (current().type == TokenType::Integer) {
          auto index = std::make_unique<JinjaLiteral>(current().position, integerLiteral(advance()));
          const JinjaExpression* o = node.get();
          node = finish(std::make_unique<JinjaSubscript>(at, std::move(node), std::move(index)), {o});
        } else {
          std::string name = expectName("an attribute name");
          const JinjaExpression* o = node.get();
          node = finish(std::make_unique<JinjaAttribute>(at, std::move(node), std::move(name)), {o});
        }
      } else if (skipOperator("[")) {
        node = parseSubscript(at, std::move(node));
      } else if (isOperator("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // "a[i]" gives a subscript; anything with a colon gives a slice, whose empty parts stay null. In
  // "a[::2]", start and stop are null and step is 2.
  JinjaExpressionPtr parseSubscript(TemplatePosition at, JinjaExpressionPtr object) {
    JinjaExpressionPtr start;
    if (!isOperator(":")) {
      start = parseExpression();
      if (skipOperator("]")) {
        const JinjaExpression* o = object.get();
        const JinjaExpression* i = start.get();
        return finish(std::make_unique<JinjaSubscript>(at, std::move(object), std::move(start)), {o, i});
      }
    }
    expectOperator(":");
    auto slice = std::make_unique<JinjaSlice>(at, std::move(object));
    slice->start = std::move(start);
    if (!isOperator("]") && !isOperator(":")) slice->stop = parseExpression();
    if (skipOperator(":") && !isOperator("]")) slice->step = parseExpression();
    expectOperator("]");
    const JinjaExpression* parts[] = {slice->object.get(), slice->start.get(), slice->stop.get(),
                                      slice->step.get()};
    return finish(std::move(slice), {parts[0], parts[1], parts[2], parts[3]});
  }

  void parseArguments(JinjaArguments& arguments) {
    expectOperator("(");
    while (!isOperator(")")) {
      if (!arguments.positional.empty() || !arguments.named.empty()) expectOperator(",");
      if (isOperator(")")) break;
      // A name followed by "=" is a keyword argument; "==" lexes as one token, so "f(a == b)"
      // stays positional.
      if (current().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == "=") {
        std::string name = advance().text;
        advance();
        arguments.named.emplace_back(std::move(name), parseExpression());
      } else {
        // As in Python, a positional argument after a keyword argument is rejected.
        if (!arguments.named.empty()) fail("positional argument follows keyword argument");
        arguments.positional.push_back(parseExpression());
      }
    }
    advance();
  }

  JinjaExpressionPtr parseCall(JinjaExpressionPtr callee) {
    // A call's position is its "(".
    const TemplatePosition at = current().position;
    auto call = std::make_unique<JinjaCall>(at, std::move(callee));
    parseArguments(call->arguments);
    const JinjaExpression* c = call->callee.get();
    const JinjaArguments* arguments = &call->arguments;
    return finish(std::move(call), {c}, arguments);
  }

  JinjaExpressionPtr parseFilters(JinjaExpressionPtr node) {
    // The loop chains filters, tests and calls left to right, so "x|trim|length is odd" filters
    // twice and then tests.
    while (true) {
      if (isOperator("|")) {
        advance();
        const TemplatePosition at = current().position;
        std::string name = expectName("a filter name");
        // Filter names are checked while parsing, so an unknown name fails at its position before
        // any rendering.
        if (!isJinjaFilter(name)) failAt(at, "unknown filter '" + name + "'");
        auto filter = std::make_unique<JinjaFilter>(at, std::move(node), std::move(name));
        if (isOperator("(")) parseArguments(filter->arguments);
        const JinjaExpression* i = filter->input.get();
        const JinjaArguments* arguments = &filter->arguments;
        node = finish(std::move(filter), {i}, arguments);
      } else if (isName("is")) {
        advance();
        // "is not" sets negated on the same test node.
        const bool negated = skipName("not");
        const TemplatePosition at = current().position;
        std::string name = expectName("a test name");
        if (!isJinjaTest(name)) failAt(at, "unknown test '" + name + "'");
        auto test = std::make_unique<JinjaTest>(at, std::move(node), std::move(name), negated);
        // Like Jinja2, a test takes one argument without parentheses ("is divisibleby 3"),
        // unless the next word continues the surrounding expression.
        if (isOperator("(")) {
          parseArguments(test->arguments);
        } else if ((current().type == TokenType::Name && !isName("else") && !isName("or") && !isName("and") &&
                    !isName("is")) ||
                   current().type == TokenType::String || current().type == TokenType::Integer ||
                   current().type == TokenType::Float || isOperator("[") || isOperator("{")) {
          // The argument is a primary with postfix only, with no operators or filters: in "x is
          // divisibleby n + 1" it is n, and "+ 1" then applies to the test result.
          test->arguments.positional.push_back(parsePostfix(parsePrimary()));
        }
        const JinjaExpression* i = test->input.get();
        const JinjaArguments* arguments = &test->arguments;
        node = finish(std::move(test), {i}, arguments);
      } else if (isOperator("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  const std::vector<JinjaToken> m_tokens;
  // Only grows, and is clamped by advance to the last token.
  std::size_t m_index = 0;
  int m_blockDepth = 0;
  // m_blockDepth is maintained solely by NestingGuard.
  int m_expressionDepth = 0;  // recursion through unary operators and brackets
};

}  // namespace

// Lexing runs first, so an unclosed tag or stray character fails with the lexer's Syntax error
// before any parsing starts.
JinjaBody parseJinja(std::string_view source) { return Parser(tokenizeJinja(source)).parseTemplate(); }

}  // namespace mindloom::platform::jinja::detail

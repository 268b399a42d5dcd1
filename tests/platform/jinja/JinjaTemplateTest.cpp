/*
 * Checks the Jinja template engine against expected output and expected errors, mostly through
 * tables of cases. render parses a fresh JinjaTemplate and renders it with a JSON context and
 * options. expectRenders compares each case's output and turns a thrown ChatTemplateError into a
 * test failure. failure returns the error a template must raise, so a test can check its kind and
 * message. The tests cover Python-style values, filters and tests, statement scoping, whitespace
 * control, syntax and render errors, and the step, output, list-size and nesting limits, often
 * with lowered limits so hostile templates reach them quickly.
 */
#include "platform/jinja/JinjaTemplate.h"

#include <gmock/gmock.h>

namespace mindloom::platform::jinja {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Expected texts are what Jinja2 (with trim_blocks and lstrip_blocks) renders for the same
// template and variables.
struct RenderCase {
  // Passed to SCOPED_TRACE, so a failing row of a table is named in the test output.
  const char* name;
  std::string source;
  Json context;
  std::string expected;
};

// Parses on every call, so a syntax error and a render error both come out of this one call as a
// ChatTemplateError; the defaults render against an empty object with default limits.
std::string render(std::string_view source, const Json& context = Json::object(),
                   const JinjaRenderOptions& options = {}) {
  return JinjaTemplate(source).render(context, options);
}

void expectRenders(const std::vector<RenderCase>& cases) {
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching here lets one throwing case be reported while the rest of the table still runs.
    try {
      EXPECT_EQ(render(c.source, c.context), c.expected);
    } catch (const ChatTemplateError& error) {
      ADD_FAILURE() << "threw: " << error.what();
    }
  }
}

// The error a template fails with, from parsing or rendering.
ChatTemplateError failure(std::string_view source, const Json& context = Json::object(),
                          const JinjaRenderOptions& options = {}) {
  // Both parse and render happen inside the try, so errors of either kind are caught and returned.
  try {
    render(source, context, options);
  } catch (const ChatTemplateError& error) {
    return error;
  }
  // Only the first 80 characters of the source are printed, because some cases are built from
  // hundreds of thousands of characters.
  ADD_FAILURE() << "rendered without an error: " << source.substr(0, 80);
  return ChatTemplateError::missingTemplate();
}

// Builds the list [0, 1, ..., count - 1]; numbers(3) is [0, 1, 2]. Tests use 1000 items so that
// nested loops multiply it: two loops give a million iterations, three give a billion.
Json numbers(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(i);
  return list;
}

// Floor division and modulo round toward negative infinity: -7 // 2 is -4 and -7 % 3 is 2. The /
// operator always gives a float, so 4 / 2 prints 2.0. -2 ** 2 gives 4 because the minus applies to
// 2 before the power.
TEST(JinjaTemplateTest, ValuesPrintAndCalculateAsInPython) {
  expectRenders({
      {"arithmetic",
       "{{ 1 + 2 * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }} {{ -2 "
       "** 2 }}",
       {},
       "7 3 -4 2 3.5 2.0 1024 4"},
      {"printing",
       "{{ none }} {{ true }} {{ 1.0 }} {{ 1e16 }} {{ 1e-5 }} {{ 0.1 + 0.2 }} {{ [1, 'a', none] }} {{ {'k': "
       "\"it's\"} }}",
       {},
       "None True 1.0 1e+16 1e-05 0.30000000000000004 [1, 'a', None] {'k': \"it's\"}"},
      {"json numbers keep their kind",
       "{{ i }} {{ f }} {{ i == 2.0 }}",
       {{"i", 2}, {"f", 2.0}},
       "2 2.0 True"},
      {"concatenation and membership",
       "{{ 'a' ~ 1 ~ none }} {{ 'ell' in 'hello' }} {{ 3 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 'x' not in "
       "'abc' }}",
       {},
       "a1None True False True True"},
      {"comparison chains and short circuits",
       "{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 0 or 'x' }}|{{ '' and 1 }}|{{ not 1 == 2 }}",
       {},
       "True False x||True"},
      {"conditional expressions", "{{ 'y' if x else 'n' }}|{{ 'y' if not x }}|", {{"x", true}}, "y||"},
      {"string literals",
       R"({{ 'a\tb\u00e9\x41\q' }}|{{ 'a' "b" }})",
       {},
       "a\tb\xC3\xA9"
       "A\\q|ab"},
      {"dict literal closes with braces", "{{ {'a': {'b': 1}} }}", {}, "{'a': {'b': 1}}"},
      {"slicing counts characters",
       "{{ items[1:] }} {{ items[::-1] }} {{ items[-1] }} {{ items[:-5] }} {{ 'h\xC3\xA9llo'[1:3] }} {{ "
       "'h\xC3\xA9llo'[-1] }}",
       {{"items", {1, 2, 3}}},
       "[2, 3] [3, 2, 1] 3 [] \xC3\xA9l o"},
      {"slicing and indexing walk characters either way, a stray byte being one",
       "{{ s[::-1] }}|{{ s[::-2] }}|{{ s[1::2] }}|{{ s[-2] }}|{{ s[3] }}|{{ s[-3:-1] }}|{{ items[::-2] }}|{{ "
       "items[-9223372036854775807:2:9223372036854775807] }}",
       {{"s", "a\xA9\xC3\xA9\xE2\x82"}, {"items", {1, 2, 3}}},
       "\x82\xE2\xC3\xA9\xA9"
       "a|\x82\xC3\xA9"
       "a|\xA9\xE2|\xE2|\xE2|\xC3\xA9\xE2|[3, 1]|[1]"},
      {"dicts of many keys keep Python's order, and a repeated key its place",
       [] {
         // The lambda writes 40 keys forward into one dict literal and backward into another, each
         // ending with a repeated 'k3'. The repeat replaces the value but keeps k3 at index 3, so
         // (d|list)[3] is k3 and d|length stays 40. d == e holds although the two literals list
         // their keys in opposite orders.
         std::string forward;
         std::string backward;
         for (int i = 0; i < 40; ++i) {
           forward += "'k" + std::to_string(i) + "': " + std::to_string(i) + ", ";
           backward = "'k" + std::to_string(i) + "': " + std::to_string(i) + ", " + backward;
         }
         // namespace(d) copies the dict's keys. Setting ns.k3 replaces a value and setting ns.k40
         // adds one, giving "xy" followed by the untouched k39, which is 39.
         return "{% set d = {" + forward + "'k3': 'again'} %}{% set e = {" + backward +
                "'k3': 'again'} %}{{ d|length }} {{ d.k3 }} {{ d['k39'] }} {{ 'k20' in d }} {{ 'k40' in d }} "
                "{{ (d|list)[3] }} {{ d|list|last }} {{ d == e }} {% set ns = namespace(d) %}{% set ns.k3 = "
                "'x' %}{% set ns.k40 = 'y' %}{{ ns.k3 }}{{ ns.k40 }}{{ ns.k39 }}";
       }(),
       {},
       "40 again 39 True False k3 k39 True xy39"},
      {"missing things are undefined",
       "{{ d.missing }}|{{ d.missing is defined }}|{{ none.x }}|{{ items[7] is defined }}|{{ 'ab'[-3] is "
       "defined }}{{ 'ab'[2] is defined }}",
       {{"d", Json::object()}, {"items", {1}}},
       "|False||False|FalseFalse"},
  });
}

// strip with an argument removes any of the given characters from both ends, so '--a--'.strip('-')
// is 'a'. A tuple passed to endswith matches if any one of its strings does.
TEST(JinjaTemplateTest, StringMethodsFiltersAndTestsBehaveAsInJinja2) {
  expectRenders({
      {"strip",
       "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ '--a--'.strip('-') }}|{{ "
       "'\\n\\nx\\n'.strip('\\n') }}",
       {{"s", "  hi \n"}},
       "hi|hi \n|  hi|a|x"},
      {"strip and split see whole characters",
       "{{ s.strip() }}|{{ s|trim }}|{{ s.split() }}|{{ s.rstrip('\xE3\x80\x80\xC3\xA9') }}",
       {{"s", "\xE3\x80\x80x\xC3\xA9\xE3\x80\x80y\xA9\xE3\x80\x80"}},
       "x\xC3\xA9\xE3\x80\x80y\xA9|x\xC3\xA9\xE3\x80\x80y\xA9|['x\xC3\xA9', "
       "'y\xA9']|\xE3\x80\x80x\xC3\xA9\xE3\x80\x80y\xA9"},
      {"split",
       "{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'x</think>y'.split('</think>')[-1] }}|{{ 'a b "
       "c'.split(' ', 1) }}",
       {},
       "['a', 'b', '', 'c']|['a', 'b']|y|['a', 'b c']"},
      {"prefixes, replace, case",
       "{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith(('x', 'c')) }}{{ 'abc'.startswith('b') }}|{{ "
       "'aaa'.replace('a', 'b', 2) }}|{{ 'Ab'.upper() }}{{ 'Ab'.lower() }}",
       {},
       "TrueTrueFalse|bba|ABab"},
      {"text filters",
       "{{ '  x  '|trim }}|{{ 3|string ~ 'x' }}|{{ 'Ab'|upper }}{{ 'Ab'|lower }}|{{ 'aXa'|replace('a', 'b') "
       "}}",
       {},
       "x|3x|ABab|bXb"},
      {"length counts characters",
       "{{ [1, 2, 3]|length }} {{ 'h\xC3\xA9llo'|length }} {{ missing|length }} {{ {'a': 1}|count }}",
       {},
       "3 5 0 1"},
      {"collections",
       "{{ [1, 'a']|join('-') }}|{{ [4, 5]|first }}{{ [4, 5]|last }}|{{ 'ab'|list }}|{{ missing|default('d') "
       "}}{{ ''|default('e', true) }}{{ 0|default('z') }}",
       {},
       "1-a|45|['a', 'b']|de0"},
      {"items and dict methods",
       "{% for k, v in d|items %}{{ k }}={{ v }};{% endfor %}{% for k, v in d.items() %}{{ k }}{% endfor "
       "%}|{{ d.get('b') }}{{ d.get('z', 0) }}|{{ d.keys()|list }}",
       {{"d", {{"b", 1}, {"a", 2}}}},
       "b=1;a=2;ba|10|['b', 'a']"},
      {"select, reject, map",
       "{{ people|selectattr('admin')|map(attribute='name')|join(',') }}|{{ "
       "people|rejectattr('admin')|map(attribute='name')|join(',') }}|{{ people|selectattr('name', "
       "'equalto', 'Bo')|list|length }}|{{ [1, 2, 3]|reject('equalto', 2)|list }}|{{ ['a', "
       "'b']|map('upper')|join }}",
       {{"people", {{{"name", "Al"}, {"admin", true}}, {{"name", "Bo"}, {"admin", false}}}}},
       "Al|Bo|1|[1, 3]|AB"},
      {"select and map skip a false value without looking at their arguments",
       "{{ none|selectattr('type', 'equalto', 'text')|list }}{{ none|map('nosuchfilter')|list }}{{ "
       "missing|reject|list }}{% for x in none|select %}{{ x }}{% endfor %}",
       {},
       "[][][]"},
      {"tojson as Hugging Face writes it",
       "{{ v|tojson }}|{{ v|tojson(indent=2) }}",
       {{"v",
         {{"name", "caf\xC3\xA9"},
          {"list", {1, 2.5, true, nullptr}},
          {"empty", Json::object()},
          {"q", "say \"hi\"\n"}}}},
       "{\"name\": \"caf\xC3\xA9\", \"list\": [1, 2.5, true, null], \"empty\": {}, \"q\": \"say "
       "\\\"hi\\\"\\n\"}|"
       "{\n  \"name\": \"caf\xC3\xA9\",\n  \"list\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  "
       "\"empty\": {},\n  \"q\": \"say \\\"hi\\\"\\n\"\n}"},
      {"tojson with a negative indent breaks lines, as Python's does",
       "{{ [1, [2]]|tojson(indent=-3) }}|{{ [1]|tojson(indent=0) }}",
       {},
       "[\n1,\n[\n2\n]\n]|[\n1\n]"},
      {"type tests",
       "{{ x is defined }}{{ y is undefined }}{{ none is none }}{{ x is not none }}|{{ 'a' is string }}{{ 1 "
       "is string }}|{{ {} is mapping }}{{ [] is mapping }}|{{ 1 is number }}{{ true is number }}{{ 'a' is "
       "number }}|{{ 1.5 is float }}{{ 1 is integer }}",
       {{"x", 1}},
       "TrueTrueTrueTrue|TrueFalse|TrueFalse|TrueTrueFalse|TrueTrue"},
      {"boolean and iterable tests",
       "{{ false is false }}{{ 0 is false }}{{ true is true }}|{{ [] is iterable }}{{ 'a' is iterable }}{{ "
       "missing is iterable }}{{ 1 is iterable }}|{{ 2 is in [1, 2] }}",
       {},
       "TrueFalseTrue|TrueTrueTrueFalse|True"},
  });
}

// A set inside a for loop lasts only for that iteration. So x prints 1 before each inner set, and
// the outer x is still 1 after the loop. A set inside an if stays in the enclosing scope.
TEST(JinjaTemplateTest, StatementsScopeLikeJinja2) {
  expectRenders({
      {"loop variables",
       "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length "
       "}}{{ loop.revindex }};{% endfor %}",
       {},
       "10TrueFalse33;21FalseFalse32;32FalseTrue31;"},
      {"for-else, and sets inside a loop stay inside one iteration",
       "{% set x = 1 %}{% for i in [] %}no{% else %}empty{% endfor %}{% for i in [1, 2] %}{{ x }}{% set x = "
       "i * 10 %}{{ x }}{% endfor %}{{ x }}",
       {},
       "empty1101201"},
      {"a loop's filter leaves items out before the loop counts them",
       "{% for k, v in d|items if k != 'b' %}{{ loop.index }}/{{ loop.length }}:{{ k }}{{ v }}{{ '' if "
       "loop.last else ',' }}{% endfor %}|{% for x in [1, 2] if x > 5 %}{{ x }}{% else %}none{% endfor %}",
       {{"d", {{"a", 1}, {"b", 2}, {"c", 3}}}},
       "1/2:a1,2/2:c3|none"},
      {"if, elif, else; sets inside if stay",
       "{% for n in [1, 2, 3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %},{% endfor "
       "%}{% if true %}{% set y = 'kept' %}{% endif %}{{ y }}",
       {},
       "one,two,many,kept"},
      {"namespace carries state out of loops",
       "{% set ns = namespace(found=false, n=0) %}{% for m in [1, 2, 3] %}{% if m > 1 %}{% set ns.found = "
       "true %}{% set ns.n = ns.n + m %}{% endif %}{% endfor %}{{ ns.found }} {{ ns.n }}",
       {},
       "True 5"},
      {"unpacking",
       "{% set a, b = [1, 2] %}{{ a }}{{ b }}{% for k, v in [['x', 1], ['y', 2]] %}{{ k }}{{ v }}{% endfor "
       "%}",
       {},
       "12x1y2"},
      {"block set",
       "{% set greeting %}Hello {{ name }}{% endset %}{{ greeting|upper }}",
       {{"name", "Ada"}},
       "HELLO ADA"},
      {"macros with defaults and keywords",
       "{% macro tag(name, value='none') %}<{{ name }}={{ value }}>{% endmacro %}{{ tag('a') }}{{ tag('b', "
       "1) }}{{ tag(value=2, name='c') }}",
       {},
       "<a=none><b=1><c=2>"},
      {"recursive macro",
       "{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(3) }}",
       {},
       "3210"},
      {"raise_exception only when reached",
       "{% if false %}{{ raise_exception('no') }}{% endif %}ok",
       {},
       "ok"},
  });
}

// trim_blocks drops the newline after a block tag, and lstrip_blocks drops the spaces before a
// block tag that starts a line. So "a\n  {% if 1 %}x{% endif %}\n  b" becomes "a\nx  b": the
// indentation before if and the newline after endif go, and the two spaces before b stay.
TEST(JinjaTemplateTest, WhitespaceControlMatchesHuggingFaceSettings) {
  expectRenders({
      {"block tag on its own line", "a\n  {% if 1 %}x{% endif %}\n  b", {}, "a\nx  b"},
      {"comment line disappears", "  {# c #}\nx", {}, "x"},
      {"variable tags are not stripped", "{{ 1 }}\n  {% if 1 %}y{% endif %}", {}, "1\ny"},
      {"text before a tag on the same line stays", "a  {% if 1 %}y{% endif %}", {}, "a  y"},
      {"plus keeps the indentation", "a\n\t {%+ if 1 %}y{% endif %}", {}, "a\n\t y"},
      {"minus strips all whitespace", "x {{- 1 -}} \n y", {}, "x1y"},
      {"minus strips newlines across lines", "{% if 1 -%}  \n\n  y{%- endif %}", {}, "y"},
      {"line ends normalised, one trailing newline dropped", "line\r\nnext\r\n", {}, "line\nnext"},
      {"only one trailing newline dropped", "x\n\n", {}, "x\n"},
      {"indented template style", "{%- if true %}\n    {{- \"x\" }}\n{%- endif %}\n", {}, "x"},
      {"newline after a block tag dropped", "{% if true %}\nx\n{% endif %}\n", {}, "x\n"},
  });
}

TEST(JinjaTemplateTest, StrftimeNowFormatsTheGivenTime) {
  JinjaRenderOptions options;
  // 2024-07-26T12:00:00Z: the same calendar day in every time zone from -11 to +11 hours.
  options.now = std::chrono::system_clock::time_point(std::chrono::seconds(1721995200));
  EXPECT_EQ(render("{{ strftime_now('%d %b %Y') }}", Json::object(), options), "26 Jul 2024");
}

// Each case must fail with Kind::Syntax, and its message must hold the reason. Positions are
// 1-based: in "{% if x %}open", column 4 is where 'if' starts.
TEST(JinjaTemplateTest, RejectsMalformedTemplatesWithTheirPosition) {
  struct BadTemplate {
    const char* name;
    std::string source;
    std::string reason;
  };
  // The depth cases use 1000 parentheses, a flat chain of 100000 additions (which counts as
  // nesting, since each + takes the chain so far as its left operand) and 1000 open if blocks.
  const BadTemplate cases[] = {
      {"unclosed if", "{% if x %}open", "line 1, column 4: 'if' block is not closed"},
      {"unclosed for", "{% for x in y %}{{ x }}", "'for' block is not closed"},
      {"unclosed variable tag", "text {{ x ", "line 1, column 6: missing end of variable tag"},
      {"unclosed block tag", "{% if x", "missing end of block tag"},
      {"unclosed comment", "{# comment", "missing end of comment tag"},
      {"unterminated string", "{{ 'abc }}", "unterminated string literal"},
      {"unknown filter", "Hello\n\n  {{ name | nosuch }}", "line 3, column 13: unknown filter 'nosuch'"},
      {"unknown test", "{{ x is nosuch }}", "unknown test 'nosuch'"},
      {"stray end tag", "{% endif %}", "unexpected 'endif' without a matching block"},
      {"unknown tag", "{% include 'x' %}", "unknown tag 'include'"},
      {"unbalanced brackets", "{{ (1 + 2 }}", "unexpected '}'"},
      {"missing operand", "{{ 1 + }}", "unexpected end of print statement"},
      {"stray character", "{{ a ! b }}", "unexpected character '!'"},
      {"attribute index past int64", "{%set n=l.44444444444444444444%}",
       "line 1, column 11: integer literal is too large"},
      {"deeply nested brackets", "{{ " + std::string(1000, '(') + "1" + std::string(1000, ')') + " }}",
       "nested too deeply"},
      {"long operator chain",
       "{{ 1" +
           [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += " + 1";
             return s;
           }() +
           " }}",
       "expression is nested too deeply"},
      {"deeply nested blocks",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "{% if true %}";
         return s;
       }(),
       "blocks are nested too deeply"},
  };
  // The name is traced per row so a failure in a long row is identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTemplateError error = failure(c.source);
    EXPECT_EQ(error.kind(), ChatTemplateError::Kind::Syntax);
    EXPECT_THAT(error.what(), HasSubstr(c.reason));
  }
}

// These templates parse, so each must fail while rendering with Kind::Render. Values that are not
// Python's own still report Python's type names, such as 'int', 'str' and 'NoneType'.
TEST(JinjaTemplateTest, RenderErrorsSayWhatWentWrong) {
  struct BadRender {
    const char* name;
    std::string source;
    Json context;
    std::string reason;
  };
  const BadRender cases[] = {
      {"attribute of undefined", "{{ x.y }}", {}, "line 1, column 5: 'x' is undefined"},
      {"mixed types", "{{ 1 + 'a' }}", {}, "unsupported operand types for +: 'int' and 'str'"},
      {"ordering mixed types", "{{ 1 < 'a' }}", {}, "'<' not supported between instances of 'int' and 'str'"},
      {"division by zero", "{{ 1 // 0 }}", {}, "integer division or modulo by zero"},
      {"length of none", "{{ none|length }}", {}, "object of type 'NoneType' has no len()"},
      {"calling a number", "{{ x() }}", {{"x", 1}}, "'int' object is not callable"},
      {"unpacking mismatch",
       "{% for a, b in [1] %}{% endfor %}",
       {},
       "cannot unpack int into 2 loop variables"},
      {"attribute set on a non-namespace",
       "{% set n = 5 %}{% set n.x = 1 %}",
       {},
       "'n', which is not a namespace"},
      {"undefined to JSON", "{{ missing|tojson }}", {}, "Object of type Undefined is not JSON serializable"},
      {"integer overflow", "{{ 9223372036854775807 + 1 }}", {}, "integer overflow"},
      {"namespace inside a namespace",
       "{% set ns = namespace() %}{% set ns.self = ns %}",
       {},
       "cannot be stored in a namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTemplateError error = failure(c.source, c.context);
    EXPECT_EQ(error.kind(), ChatTemplateError::Kind::Render);
    EXPECT_THAT(error.what(), HasSubstr(c.reason));
  }
}

// raise_exception gives Kind::Raised. message() is the template's own text, without any prefix,
// and the position is that of the call, on the template's second line.
TEST(JinjaTemplateTest, RaiseExceptionCarriesTheTemplatesMessage) {
  const ChatTemplateError error =
      failure("{% if true %}\n  {{ raise_exception('Conversation roles must alternate') }}{% endif %}");
  EXPECT_EQ(error.kind(), ChatTemplateError::Kind::Raised);
  EXPECT_EQ(error.message(), "Conversation roles must alternate");
  EXPECT_EQ(error.position().line, 2);
}

// Each case must stop with Kind::LimitExceeded, and the message names the limit that was hit.
TEST(JinjaTemplateTest, HostileTemplatesStopAtTheLimits) {
  // Smaller limits than the defaults keep this quick under the sanitizers; each case runs
  // into the limit it is about, as it would into the default one.
  JinjaRenderOptions options;
  // 64 * 1024 is the 65536 in the expected "text exceeds" message.
  options.limits.maxOutputBytes = 64 * 1024;
  options.limits.maxListItems = 10'000;
  options.limits.maxSteps = 20'000;
  // The same xs, with its 1000 items, is the context for every case.
  const Json xs = {{"xs", numbers(1000)}};
  struct Hostile {
    const char* name;
    std::string source;
    std::string reason;
  };
  // Doubling 'ab' gives 2^(k+1) bytes after k iterations, which passes 65536 at the 16th
  // iteration. Doubling [1] gives 2^k items, which passes 10000 at the 14th. The depth of 400 is
  // not among the lowered options.
  const Hostile cases[] = {
      {"runaway nested loops",
       "{% for a in xs %}{% for b in xs %}{% for c in xs %}{% endfor %}{% endfor %}{% endfor %}",
       "rendering exceeds the maximum of 20000 steps"},
      {"runaway recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "maximum depth of 400"},
      {"doubling string",
       "{% set ns = namespace(s='ab') %}{% for i in xs %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "text exceeds the maximum of 65536 bytes"},
      {"huge repetition", "{{ 'x' * 1000000000000 }}", "text exceeds the maximum"},
      {"doubling list",
       "{% set ns = namespace(l=[1]) %}{% for i in xs %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "list exceeds the maximum of 10000 items"},
      {"ever deeper list",
       "{% set ns = namespace(l=[]) %}{% for i in xs %}{% set ns.l = [ns.l] %}{% endfor %}",
       "lists and dicts are nested too deeply"},
      {"copying a large string over and over",
       "{% set ns = namespace(s='x' * 60000) %}{% for a in xs %}{% for b in xs %}{% set t = ns.s ~ '' %}{% "
       "endfor %}{% endfor %}",
       "steps"},
      {"output past the limit",
       "{% for a in xs %}{% for b in xs %}{{ 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' }}{% endfor %}{% "
       "endfor %}",
       "text exceeds the maximum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTemplateError error = failure(c.source, xs, options);
    EXPECT_EQ(error.kind(), ChatTemplateError::Kind::LimitExceeded);
    EXPECT_THAT(error.what(), HasSubstr(c.reason));
  }
}

// A namespace is the one value that changes, so it is the one way to a cycle; and values
// built on one statement or iteration after another could nest far beyond what the stack
// holds while they are printed or freed.
TEST(JinjaTemplateTest, ValuesCannotHoldThemselvesOrNestWithoutEnd) {
  // Iterating over 'x' * 100000 gives 100000 iterations, far more than any depth limit allows.
  const std::string aHundredThousand = "{% for i in 'x' * 100000 %}";
  std::string straightLine;
  // In each statement, map finds no attribute 'a' on the integer 1 and uses the default instead.
  // So l becomes a one-item list holding the previous l, one level deeper each time, across 200
  // statements with no loop.
  for (int i = 0; i < 200; ++i) straightLine += "{% set l = [1]|map(attribute='a', default=l)|list %}";
  struct Hostile {
    const char* name;
    std::string source;
    ChatTemplateError::Kind kind;
    std::string reason;
  };
  // Building a cycle through a namespace fails with Kind::Render. Nesting that only grows deeper
  // fails with Kind::LimitExceeded.
  const Hostile cases[] = {
      {"a namespace in a list in that namespace",
       "{% set ns = namespace(l=[]) %}{% set ns.l = [1]|map(attribute='a', default=ns)|list %}{{ ns }}",
       ChatTemplateError::Kind::Render, "a value holding a namespace cannot be stored in a namespace"},
      {"list, namespace, list, ... built in a loop",
       "{% set ns = namespace(l=[]) %}" + aHundredThousand +
           "{% set inner = namespace(l=ns.l) %}{% set ns.l = [1]|map(attribute='a', default=inner)|list "
           "%}{% endfor %}",
       ChatTemplateError::Kind::Render, "a value holding a namespace cannot be stored in a namespace"},
      {"a namespace made from a dict that holds one",
       "{% set ns = namespace() %}{% for x in [1, 2]|map(attribute='a', default=ns) %}{% set n = "
       "namespace(loop) %}{% endfor %}",
       ChatTemplateError::Kind::Render, "a namespace cannot be stored in a namespace"},
      {"a dict's method kept in a namespace",
       "{% set ns = namespace() %}{% for x in [1, 2]|map(attribute='a', default=ns) %}{% set ns.f = "
       "loop.items %}{% endfor %}",
       ChatTemplateError::Kind::Render, "a value holding a namespace cannot be stored in a namespace"},
      {"a list wrapped by a filter in a loop",
       "{% set ns = namespace(l=[]) %}" + aHundredThousand +
           "{% set ns.l = [1]|map(attribute='a', default=ns.l)|list %}{% endfor %}",
       ChatTemplateError::Kind::LimitExceeded, "lists and dicts are nested too deeply"},
      {"a list wrapped by a filter statement after statement", straightLine,
       ChatTemplateError::Kind::LimitExceeded, "lists and dicts are nested too deeply"},
      {"dicts holding their own methods",
       "{% set ns = namespace(d={}) %}" + aHundredThousand + "{% set ns.d = {'f': ns.d.items} %}{% endfor %}",
       ChatTemplateError::Kind::LimitExceeded, "lists and dicts are nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTemplateError error = failure(c.source);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_THAT(error.what(), HasSubstr(c.reason));
  }
}

// A list past the item limit is refused from its size, before its items exist: with the
// default limits, these would otherwise take gigabytes.
TEST(JinjaTemplateTest, LongListsAreRefusedBeforeTheyAreBuilt) {
  // Each case would make more than 1048576 items: 16000000 characters to iterate, or 8000001
  // pieces from splitting 8000000 separators. These cases run with the default limits.
  const std::string cases[] = {
      "{% for c in 'x' * 16000000 %}{% endfor %}",
      "{{ ('x' * 16000000)|list|length }}",
      "{{ ('x' * 16000000)|last }}",
      "{{ ('x,' * 8000000).split(',')|length }}",
      "{{ ('x ' * 8000000).split()|length }}",
  };
  for (const std::string& source : cases) {
    SCOPED_TRACE(source);
    const ChatTemplateError error = failure(source);
    EXPECT_EQ(error.kind(), ChatTemplateError::Kind::LimitExceeded);
    // 1048576 is 2^20, the default item cap these cases run into.
    EXPECT_THAT(error.what(), HasSubstr("a list exceeds the maximum of 1048576 items"));
  }
}

// A search, comparison or string method reads through its value, which may be megabytes:
// it costs steps for what it reads, so that repeating it in a loop runs out of steps.
TEST(JinjaTemplateTest, SearchesComparisonsAndStringMethodsCountWhatTheyRead) {
  // The loops run only 1000 times, well under 20000 steps, so the limit is reached only if every
  // read of the 1000-item list or the 60000-byte string is charged by its size.
  JinjaRenderOptions options;
  options.limits.maxSteps = 20'000;
  const Json context = {{"xs", numbers(1000)}, {"s", std::string(60'000, 'x')}};
  const std::string cases[] = {
      "{% for a in xs %}{% if 'q' in xs %}{% endif %}{% endfor %}",
      "{% for a in xs %}{% if xs == xs %}{% endif %}{% endfor %}",
      "{% for a in xs %}{% if xs is eq xs %}{% endif %}{% endfor %}",
      "{% set l = [s, s] %}{% for a in xs %}{% if l == l %}{% endif %}{% endfor %}",
      "{% set l = [s, s] %}{% for a in xs %}{% if s in l %}{% endif %}{% endfor %}",
      "{% set l = [s, s] %}{% for a in xs %}{% if s is in l %}{% endif %}{% endfor %}",
      "{% for a in xs %}{% if 'q' in s %}{% endif %}{% endfor %}",
      "{% for a in xs %}{% if 'q' is in s %}{% endif %}{% endfor %}",
      "{% for a in xs %}{% set t = s.strip() %}{% endfor %}",
      "{% for a in xs %}{% set t = s.startswith('q') %}{% endfor %}",
      "{% for a in xs %}{% set t = s|length %}{% endfor %}",
      "{% for a in xs %}{% set t = s|trim %}{% endfor %}",
      "{% for a in xs %}{% set t = s[50000] %}{% endfor %}",
      "{% for a in xs %}{% set t = s[-50000] %}{% endfor %}",
      "{% set d = {s: 1} %}{% for a in xs %}{% set t = d.keys() %}{% endfor %}",
      "{% set d = {s: 1} %}{% for a in xs %}{% set t = d|items %}{% endfor %}",
      "{% set d = {s: 1} %}{% for a in xs %}{% for k in d %}{% endfor %}{% endfor %}",
      "{% set d = {s: 1} %}{% for a in xs %}{% set t = namespace(d) %}{% endfor %}",
  };
  for (const std::string& source : cases) {
    SCOPED_TRACE(source);
    const ChatTemplateError error = failure(source, context, options);
    EXPECT_EQ(error.kind(), ChatTemplateError::Kind::LimitExceeded);
    EXPECT_THAT(error.what(), HasSubstr("rendering exceeds the maximum of 20000 steps"));
  }
  // A search whose every position starts a near match still takes one pass.
  EXPECT_EQ(
      render("{{ ('a' * 8000000 ~ 'b') in ('a' * 16000000) }}|{{ ('a' * 16000000).split('a' * 8000000 ~ "
             "'b')|length }}"),
      "False|1");
}

TEST(JinjaTemplateTest, LimitsAreSettable) {
  JinjaRenderOptions options;
  // The cap includes its own value: exactly 10 bytes render, and 11 exceed it.
  options.limits.maxOutputBytes = 10;
  EXPECT_EQ(render("{{ 'x' * 10 }}", Json::object(), options), "xxxxxxxxxx");
  EXPECT_EQ(failure("{{ 'x' * 11 }}", Json::object(), options).kind(),
            ChatTemplateError::Kind::LimitExceeded);
}

}  // namespace
}  // namespace mindloom::platform::jinja

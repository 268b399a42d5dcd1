/*
 * Turns chat-template source into a flat token list in one forward pass. Lexer first normalises
 * line ends and records where each line starts. run then alternates between emitting the literal
 * text before each tag, after whitespace control, and lexing that tag. skipComment and lexTag
 * return the offset just past the closing delimiter and any trimming that follows it. Positions
 * come from a cursor that only moves forward, so tokens must be emitted in source order. Open
 * brackets are tracked per tag so that a "}" inside a dict literal does not close it, and syntax
 * errors throw ChatTemplateError with the offending position.
 */
#include "platform/jinja/detail/JinjaLexer.h"

#include <algorithm>
#include <array>

#include "platform/jinja/detail/JinjaStrings.h"

namespace mindloom::platform::jinja::detail {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Turns every "\r\n" and lone "\r" into "\n" so later code only checks for '\n'; for example
// "a\r\nb\rc\n" becomes "a\nb\nc" once the trailing newline is dropped.
std::string normalizedSource(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      text += '\n';
      // Skips the '\n' of a "\r\n" pair so the pair yields one newline, not two.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      text += source[i];
    }
  }
  // Drops only one trailing newline: "x\n\n" keeps "x\n".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Picks 1 to 4 bytes by the code point's range; U+00E9 gives 0xC3 0xA9, that is 0xC0 | (0xE9 >> 6)
// and 0x80 | (0xE9 & 0x3F). The callers pass at most 0x10FFFF: hex escapes are checked, and octal
// escapes reach at most 0777.
void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : m_source(normalizedSource(source)) {
    m_lineStarts.push_back(0);
    for (std::size_t i = 0; i < m_source.size(); ++i) {
      if (m_source[i] == '\n') m_lineStarts.push_back(i + 1);
    }
  }

  std::vector<JinjaToken> run() {
    std::size_t pos = 0;
    // Whether the text before the next tag starts at the beginning of a line, for
    // lstrip_blocks: true at the start and after a tag whose trimming ended on a newline.
    bool lineStarting = true;
    while (pos < m_source.size()) {
      // findTagStart returns the source size when no tag is left, which makes the rest of the
      // source literal text.
      const std::size_t tagStart = findTagStart(pos);
      std::string_view text = std::string_view(m_source).substr(pos, tagStart - pos);
      if (tagStart == m_source.size()) {
        emit(JinjaToken::Type::Text, std::string(text), pos);
        break;
      }
      // tagStart + 1 is in range because findTagStart only matches when a second character follows
      // the '{'.
      const char kind = m_source[tagStart + 1];  // '{', '%' or '#'
      std::size_t inner = tagStart + 2;
      // A tag opener at the very end has no sign character, hence the '\0' default.
      const char sign = inner < m_source.size() ? m_source[inner] : '\0';
      if (sign == '-' || sign == '+') ++inner;
      if (sign == '-') {
        // A '-' right after the opener trims the text before the tag, whatever lstrip_blocks would
        // have kept.
        text = stripText(text, StripSide::Right);
      } else if (sign != '+' && kind != '{') {
        const std::size_t lineStart = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
        const std::string_view lineHead = text.substr(lineStart);
        if ((lineStart > 0 || lineStarting) &&
            std::all_of(lineHead.begin(), lineHead.end(), [](char c) { return c == ' ' || c == '\t'; })) {
          text = text.substr(0, lineStart);
        }
      }
      emit(JinjaToken::Type::Text, std::string(text), pos);
      // Both lexing paths return the offset after the closer and its trimming. If that offset
      // follows a newline, as after "%}\n" trimmed by trim_blocks, the next text counts as
      // starting a line.
      pos = kind == '#' ? skipComment(tagStart, inner) : lexTag(tagStart, kind, inner);
      lineStarting = pos > 0 && m_source[pos - 1] == '\n';
    }
    // The End token carries the position of the source end, so parse errors at the end of input
    // point there.
    m_tokens.push_back({JinjaToken::Type::End, "", positionAt(m_source.size())});
    return std::move(m_tokens);
  }

 private:
  std::size_t findTagStart(std::size_t from) const {
    // Stops one byte early so that a lone '{' as the last character stays literal text.
    for (std::size_t i = from; i + 1 < m_source.size(); ++i) {
      if (m_source[i] == '{' &&
          (m_source[i + 1] == '{' || m_source[i + 1] == '%' || m_source[i + 1] == '#')) {
        return i;
      }
    }
    return m_source.size();
  }

  // Tokens come in source order, so positions advance from the last one asked for; only an
  // error may look back, and it counts once from its line start. A long one-line template
  // thus costs linear time, not quadratic.
  TemplatePosition positionAt(std::size_t offset) const {
    if (offset < m_cursorOffset) {
      const auto line = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), offset) - 1;
      const std::string_view head = std::string_view(m_source).substr(*line, offset - *line);
      return {static_cast<int>(line - m_lineStarts.begin()) + 1, static_cast<int>(characterCount(head)) + 1};
    }
    // Columns count UTF-8 characters, not bytes: continuation bytes (10xxxxxx) do not advance the
    // column.
    for (; m_cursorOffset < offset && m_cursorOffset < m_source.size(); ++m_cursorOffset) {
      const auto byte = static_cast<unsigned char>(m_source[m_cursorOffset]);
      if (byte == '\n') {
        ++m_cursor.line;
        m_cursor.column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++m_cursor.column;
      }
    }
    return m_cursor;
  }

  [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
    throw ChatTemplateError::at(ChatTemplateError::Kind::Syntax, positionAt(offset), message);
  }

  void emit(JinjaToken::Type type, std::string text, std::size_t offset) {
    // Empty text is not emitted, so text removed entirely by stripping leaves no Text token.
    if (type == JinjaToken::Type::Text && text.empty()) return;
    m_tokens.push_back({type, std::move(text), positionAt(offset)});
  }

  // Whitespace control after a closing delimiter ending at `end`: "-" strips every following
  // whitespace character, "+" keeps everything, and a plain block or comment end drops one
  // newline (trim_blocks).
  std::size_t afterTagEnd(std::size_t end, char sign, bool isBlockOrComment) const {
    if (sign == '-') {
      while (end < m_source.size() && isTagSpace(m_source[end])) ++end;
    } else if (sign != '+' && isBlockOrComment && end < m_source.size() && m_source[end] == '\n') {
      // Exactly one '\n' is dropped; since line ends are normalised, a former "\r\n" is a single
      // character here.
      ++end;
    }
    return end;
  }

  std::size_t skipComment(std::size_t tagStart, std::size_t inner) {
    // The comment ends at the first "#}", so comments do not nest. close > inner stops the opening
    // '-' of "{#-#}" from also counting as the closing sign. An unclosed comment is reported at
    // its opener.
    const std::size_t close = m_source.find("#}", inner);
    if (close == std::string::npos) fail(tagStart, "missing end of comment tag");
    const char sign = close > inner && (m_source[close - 1] == '-' || m_source[close - 1] == '+')
                          ? m_source[close - 1]
                          : '\0';
    return afterTagEnd(close + 2, sign, true);
  }

  std::size_t lexTag(std::size_t tagStart, char kind, std::size_t pos) {
    const bool isBlock = kind == '%';
    const char closer = isBlock ? '%' : '}';
    emit(isBlock ? JinjaToken::Type::BlockBegin : JinjaToken::Type::VariableBegin, isBlock ? "{%" : "{{",
         tagStart);
    std::vector<char> brackets;  // open brackets: a "}}" inside a dict literal does not end the tag
    while (true) {
      while (pos < m_source.size() && isTagSpace(m_source[pos])) ++pos;
      if (pos >= m_source.size()) {
        // The error points at the opening delimiter, not at the end of the source.
        fail(tagStart, isBlock ? "missing end of block tag '%}'" : "missing end of variable tag '}}'");
      }
      const std::string_view rest = std::string_view(m_source).substr(pos);
      // Closers are recognised only outside brackets. '+' is skipped for variable tags, so in "{{
      // a +}}" the '+' lexes as an operator and "}}" closes the tag.
      if (brackets.empty()) {
        for (const char sign : {'-', '+', '\0'}) {
          if (sign == '+' && !isBlock) continue;
          const std::string closing = sign ? std::string{sign, closer, '}'} : std::string{closer, '}'};
          if (rest.starts_with(closing)) {
            emit(isBlock ? JinjaToken::Type::BlockEnd : JinjaToken::Type::VariableEnd, closing, pos);
            // trim_blocks applies only when isBlock is set, so a newline after "}}" is kept.
            return afterTagEnd(pos + closing.size(), sign, isBlock);
          }
        }
      }
      const char c = m_source[pos];
      // Keywords such as "if" or "in" come out as plain Name tokens; the parser tells them apart.
      if (isNameStart(c)) {
        std::size_t end = pos;
        while (end < m_source.size() && isNameChar(m_source[end])) ++end;
        emit(JinjaToken::Type::Name, m_source.substr(pos, end - pos), pos);
        pos = end;
      } else if (isDigit(c)) {
        pos = lexNumber(pos);
      } else if (c == '\'' || c == '"') {
        pos = lexString(pos);
      } else {
        pos = lexOperator(pos, brackets);
      }
    }
  }

  std::size_t lexNumber(std::size_t start) {
    // An underscore counts only when a digit follows it, so "1_000" reads as 1000, while "1_"
    // stops before the '_', which then starts a name.
    const auto digitsFrom = [&](std::size_t at) {
      while (at < m_source.size() &&
             (isDigit(m_source[at]) ||
              (m_source[at] == '_' && at + 1 < m_source.size() && isDigit(m_source[at + 1])))) {
        ++at;
      }
      return at;
    };
    std::size_t end = digitsFrom(start);
    // After a dot ("items.0.1") digits are an index, never a fraction.
    const bool afterDot = !m_tokens.empty() && m_tokens.back().type == JinjaToken::Type::Operator &&
                          m_tokens.back().text == ".";
    bool isFloat = false;
    if (!afterDot) {
      // A fraction needs a digit after the dot, so "1." stays an integer followed by a "."
      // operator. "1.5e-3" is one Float token.
      if (end + 1 < m_source.size() && m_source[end] == '.' && isDigit(m_source[end + 1])) {
        end = digitsFrom(end + 1);
        isFloat = true;
      }
      if (end < m_source.size() && (m_source[end] == 'e' || m_source[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < m_source.size() && (m_source[exponent] == '+' || m_source[exponent] == '-'))
          ++exponent;
        // An 'e' with no digits after it is not part of the number: "2e" gives Integer "2" and
        // then the name "e".
        if (exponent < m_source.size() && isDigit(m_source[exponent])) {
          end = digitsFrom(exponent);
          isFloat = true;
        }
      }
    }
    std::string digits = m_source.substr(start, end - start);
    // The underscores are removed so that std::from_chars in the parser sees only plain digits.
    std::erase(digits, '_');
    emit(isFloat ? JinjaToken::Type::Float : JinjaToken::Type::Integer, std::move(digits), start);
    return end;
  }

  // Python's escapes; an unknown escape keeps its backslash.
  std::size_t lexString(std::size_t start) {
    const char quote = m_source[start];
    std::string value;
    std::size_t pos = start + 1;
    // Returns -1 when too few characters remain or a character is not a hex digit, which lexString
    // reports as an invalid escape; "41" with count 2 gives 65.
    const auto hexValue = [&](std::size_t at, std::size_t count) -> long {
      if (at + count > m_source.size()) return -1;
      long result = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const char h = m_source[at + i];
        const int digit = isDigit(h)               ? h - '0'
                          : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                   : -1;
        if (digit < 0) return -1;
        result = result * 16 + digit;
      }
      return result;
    };
    while (true) {
      // Unterminated strings are reported at the opening quote.
      if (pos >= m_source.size()) fail(start, "unterminated string literal");
      const char c = m_source[pos];
      if (c == quote) break;
      if (c != '\\') {
        value += c;
        ++pos;
        continue;
      }
      if (pos + 1 >= m_source.size()) fail(start, "unterminated string literal");
      const char escaped = m_source[pos + 1];
      pos += 2;
      switch (escaped) {
        // A backslash before a newline continues the line and adds nothing to the value.
        case '\n':
          break;
        case '\\':
          value += '\\';
          break;
        case '\'':
          value += '\'';
          break;
        case '"':
          value += '"';
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'v':
          value += '\v';
          break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t count = escaped == 'x' ? 2 : escaped == 'u' ? 4 : 8;
          const long codePoint = hexValue(pos, count);
          if (codePoint < 0 || codePoint > 0x10FFFF) fail(pos - 2, "invalid escape in string literal");
          appendUtf8(value, static_cast<char32_t>(codePoint));
          pos += count;
          break;
        }
        default:
          // An octal escape takes up to three digits: "\101" gives 'A' (65), and "\1019" gives 'A'
          // followed by '9'.
          if (escaped >= '0' && escaped <= '7') {
            char32_t codePoint = static_cast<char32_t>(escaped - '0');
            for (int i = 0; i < 2 && pos < m_source.size() && m_source[pos] >= '0' && m_source[pos] <= '7';
                 ++i) {
              codePoint = codePoint * 8 + static_cast<char32_t>(m_source[pos++] - '0');
            }
            appendUtf8(value, codePoint);
          } else {
            // An unknown escape such as "\d" keeps both characters.
            value += '\\';
            value += escaped;
          }
      }
    }
    emit(JinjaToken::Type::String, std::move(value), start);
    // pos is on the closing quote, so the next token starts one past it.
    return pos + 1;
  }

  std::size_t lexOperator(std::size_t pos, std::vector<char>& brackets) {
    // Two-character operators are tried first, so "**" is not read as two "*" and "<=" is not read
    // as "<" and "=".
    static constexpr std::array<std::string_view, 6> kTwoCharacter = {"//", "**", "==", "!=", "<=", ">="};
    const std::string_view rest = std::string_view(m_source).substr(pos);
    for (const std::string_view op : kTwoCharacter) {
      if (rest.starts_with(op)) {
        emit(JinjaToken::Type::Operator, std::string(op), pos);
        return pos + 2;
      }
    }
    const char c = m_source[pos];
    // Brackets are left out of this set because they must also update the bracket stack.
    if (std::string_view("+-*/%~<>=.,:|").find(c) != std::string_view::npos) {
      emit(JinjaToken::Type::Operator, std::string(1, c), pos);
      return pos + 1;
    }
    if (c == '(' || c == '[' || c == '{') {
      // Pushes the closer that is expected, which makes the check on a closing bracket a single
      // comparison.
      brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      emit(JinjaToken::Type::Operator, std::string(1, c), pos);
      return pos + 1;
    }
    if (c == ')' || c == ']' || c == '}') {
      // A closer must match the innermost open bracket: "(]" fails here, and so does a lone "}"
      // inside a block tag.
      if (brackets.empty() || brackets.back() != c) fail(pos, std::string("unexpected '") + c + "'");
      brackets.pop_back();
      emit(JinjaToken::Type::Operator, std::string(1, c), pos);
      return pos + 1;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Control characters and non-ASCII bytes get a message that does not contain the raw byte.
    if (byte < 0x20 || byte >= 0x7F) fail(pos, "unexpected character in tag");
    fail(pos, std::string("unexpected character '") + c + "'");
  }

  const std::string m_source;
  std::vector<std::size_t> m_lineStarts;  // byte offset of each line's first character
  std::vector<JinjaToken> m_tokens;
  // These are mutable because positionAt is const (it is called from the const fail) yet caches
  // its progress here.
  mutable std::size_t m_cursorOffset = 0;
  mutable TemplatePosition m_cursor;  // the position of m_cursorOffset
};

}  // namespace

// Each call builds a fresh Lexer, so no cursor or token state carries over between templates.
std::vector<JinjaToken> tokenizeJinja(std::string_view source) { return Lexer(source).run(); }

}  // namespace mindloom::platform::jinja::detail

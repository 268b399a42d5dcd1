#include "platform/tokenizers/detail/DecodeStream.h"

#include <utility>

#include "platform/tokenizers/detail/Decoder.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The characters the clean-up rules are made of: no rule can match across any other.
bool inCleanUpRules(char c) {
  switch (c) {
    case ' ':
    case '.':
    case '?':
    case '!':
    case ',':
    case '\'':
    case 'n':
    case 't':
    case 'm':
    case 's':
    case 'v':
    case 'e':
    case 'r':
      return true;
    default:
      return false;
  }
}

// Two neighbouring non-space characters that some rule holds side by side.
bool inCleanUpRules(char left, char right) {
  switch (left) {
    case 'n':
      return right == '\'';
    case '\'':
      return right == 't' || right == 'm' || right == 's' || right == 'v' || right == 'r';
    case 'v':
    case 'r':
      return right == 'e';
    default:
      return false;
  }
}

// The last place at or before `limit` where `text` can be cut so that cleaning up the two
// parts apart gives what cleaning up the whole gives, whatever follows. The rules only drop
// spaces, so characters that are not spaces stay and keep their neighbours: a rule can match
// across a cut only where the characters on both sides could be neighbours inside one match.
std::size_t lastCleanUpCut(std::string_view text, std::size_t limit) {
  for (std::size_t cut = limit; cut > 0; --cut) {
    if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
    const char before = text[cut - 1];
    if (static_cast<unsigned char>(before) >= 0x80 || !inCleanUpRules(before)) return cut;
    if (cut == text.size()) continue;
    const char after = text[cut];
    if (static_cast<unsigned char>(after) >= 0x80 || !inCleanUpRules(after)) return cut;
    if (before != ' ' && after != ' ' && !inCleanUpRules(before, after)) return cut;
  }
  return 0;
}

// The offset `count` characters before the end of `text` (0 when it has fewer).
std::size_t charactersBeforeEnd(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  for (; count > 0 && at > 0; --count) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  }
  return at;
}

}  // namespace

DecodeStream::DecodeStream(const Decoder& decoder, bool cleanUpSpaces)
    : m_decoder(decoder), m_cleanUpSpaces(cleanUpSpaces), m_holdCharacters(0) {
  for (const Decoder::TextStrip& strip : m_decoder.textStrips()) m_holdCharacters += strip.stop;
  restart();
}

void DecodeStream::restart() {
  m_index = 0;
  m_bytes.clear();
  m_held.clear();
  const auto& strips = m_decoder.textStrips();
  m_strip = 0;
  m_stripLeft = strips.empty() ? 0 : strips[0].start;
}

void DecodeStream::push(std::string_view token, bool added, std::string& text) {
  m_decoder.appendToken(token, added, m_index++, m_bytes);
  takeCharacters(/*end=*/false);
  release(text, /*end=*/false);
}

void DecodeStream::finish(std::string& text) {
  takeCharacters(/*end=*/true);
  release(text, /*end=*/true);
  restart();
}

void DecodeStream::takeCharacters(bool end) {
  std::string characters;
  std::size_t done = 0;
  if (isAscii(m_bytes)) {
    characters.swap(m_bytes);
  } else {
    while (done < m_bytes.size()) {
      std::size_t next = done;
      if (nextCodePoint(m_bytes, next) >= 0) {
        characters.append(m_bytes, done, next - done);
      } else {
        // The reader stops at the first byte that cannot continue the character, so reaching
        // the end after a lead byte means the bytes so far are a valid start: wait for more.
        const auto lead = static_cast<unsigned char>(m_bytes[done]);
        if (!end && next == m_bytes.size() && lead >= 0xC2 && lead <= 0xF4) break;
        characters += kReplacement;
      }
      done = next;
    }
    m_bytes.erase(0, done);
  }

  // A Strip after a Fuse takes its characters off the start of the text, each in turn.
  const auto& strips = m_decoder.textStrips();
  std::size_t start = 0;
  while (m_strip < strips.size() && start < characters.size()) {
    const Decoder::TextStrip& strip = strips[m_strip];
    if (m_stripLeft > 0 && characters.compare(start, strip.content.size(), strip.content) == 0) {
      start += strip.content.size();
      --m_stripLeft;
    } else if (++m_strip < strips.size()) {
      m_stripLeft = strips[m_strip].start;
    }
  }
  m_held.append(characters, start, std::string::npos);
}

void DecodeStream::release(std::string& text, bool end) {
  std::size_t ready = m_held.size();
  if (end) {
    for (const Decoder::TextStrip& strip : m_decoder.textStrips())
      for (std::size_t n = 0; n < strip.stop && m_held.ends_with(strip.content); ++n)
        m_held.resize(m_held.size() - strip.content.size());
    ready = m_held.size();
  } else {
    if (m_holdCharacters > 0) ready = charactersBeforeEnd(m_held, m_holdCharacters);
    if (m_cleanUpSpaces) ready = lastCleanUpCut(m_held, ready);
  }
  if (ready == 0) return;
  if (ready == m_held.size() && !m_cleanUpSpaces) {
    text += m_held;
    m_held.clear();
    return;
  }
  std::string part = m_held.substr(0, ready);
  if (m_cleanUpSpaces) cleanUpTokenizationSpaces(part);
  text += part;
  m_held.erase(0, ready);
}

}  // namespace mindloom::platform::tokenizers::detail

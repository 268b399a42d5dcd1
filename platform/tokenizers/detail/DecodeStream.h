#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mindloom::platform::tokenizers::detail {

class Decoder;

// The text of a sequence of tokens, given out as the tokens arrive. Bytes are held until
// they form whole UTF-8 characters, and so is whatever a later token could still change: the
// end of the text that a Strip after a Fuse may take off, and spaces that the clean-up of
// tokenization spaces may drop (" ." becomes "." only once the "." has come). So the pieces
// are whole characters, and together they are the text of the whole sequence however it was
// cut. Tokenizer::decode and StreamingDecoder both decode through it.
//
// One sequence at a time; not thread-safe. The decoder must outlive it.
class DecodeStream {
 public:
  DecodeStream(const Decoder& decoder, bool cleanUpSpaces);

  // Takes the next token (see Decoder::appendToken) and appends to `text` what has become
  // final. Bytes that can no longer become a character come out as U+FFFD.
  void push(std::string_view token, bool added, std::string& text);
  // Ends the sequence: appends the rest to `text`, an unfinished character as U+FFFD. The
  // stream may then start a new sequence.
  void finish(std::string& text);

 private:
  // Moves the whole characters of m_bytes to m_held.
  void takeCharacters(bool end);
  // Appends to `text` the part of m_held that later tokens cannot change, or all of it at the end.
  void release(std::string& text, bool end);
  void restart();

  const Decoder& m_decoder;
  const bool m_cleanUpSpaces;
  std::size_t m_holdCharacters;  // the most characters a Strip after a Fuse may take off the end
  std::size_t m_index = 0;       // tokens pushed in this sequence
  std::string m_bytes;           // the start of an unfinished character: at most 3 bytes between pushes
  std::size_t m_strip = 0;       // the Strip after a Fuse taking characters off the start, if any is left
  std::size_t m_stripLeft = 0;   // how many more it may take
  std::string m_held;            // whole characters that may still change
};

}  // namespace mindloom::platform::tokenizers::detail

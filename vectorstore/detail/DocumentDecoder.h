#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "vectorstore/SemblantDocument.h"

namespace semblant::detail {

// Decodes the bytes of one document file into a document, as from_json over a parsed JSON
// value would, with the same results and the same errors.
//
// A file laid out as the store writes it (one object holding exactly the four keys, an
// embedding of plain numbers) is decoded in one pass that copies the text once, straight into
// the document; a file the pass does not take (other keys, another layout of valid JSON, or
// any error) is handed to the general JSON parser, whose description of a fault is the one
// reported. Throws nlohmann::json::exception.
//
SemblantDocument decodeDocument(std::string_view bytes);

// The one-pass decoding alone: none for a file it does not take. `consumed` is told from time
// to time how many leading bytes it will not read again, so that a caller can give that memory
// back while a long text is being copied; such a caller reads the file again for
// decodeDocument when this gives none.
std::optional<SemblantDocument> decodeStoreLayout(std::string_view bytes,
                                                  const std::function<void(std::size_t consumed)>& consumed);

}  // namespace semblant::detail

#pragma once

#include <cstddef>
#include <functional>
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
// `consumed`, when set, is told from time to time how many leading bytes the decoder will not
// read again, so that a caller reading from a mapping can give those pages back while a long
// text is being copied.
SemblantDocument decodeDocument(std::string_view bytes,
                                const std::function<void(std::size_t consumed)>& consumed = {});

}  // namespace semblant::detail

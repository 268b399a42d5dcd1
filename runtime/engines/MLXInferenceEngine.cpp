/*
 * Defines the placeholder inference engine's constructor, which only creates its logger, and a
 * defaulted destructor.
 */
#include "runtime/engines/MLXInferenceEngine.h"

#include "platform/base/Logging.h"

namespace mindloom {

MLXInferenceEngine::MLXInferenceEngine(QObject* parent)
    : QObject(parent), m_logger(platform::makeLogger("ziz.mindloom.mlxengine", "inference")) {}

MLXInferenceEngine::~MLXInferenceEngine() = default;

}  // namespace mindloom

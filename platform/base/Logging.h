#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace mindloom::platform {

// The logger of one service, named "<subsystem>/<category>" (for example
// "ziz.mindloom.storage/graph"). Every call with the same names returns the same logger.
// All loggers write to one shared set of sinks (standard error by default); the level
// follows SPDLOG_LEVEL (for example SPDLOG_LEVEL=debug), info when it is unset.
// Thread-safe.
std::shared_ptr<spdlog::logger> makeLogger(std::string_view subsystem, std::string_view category);

// Adds a sink that receives every logger's messages from now on, and removes it again.
// Tests use this to read what a service logged.
void addLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace mindloom::platform

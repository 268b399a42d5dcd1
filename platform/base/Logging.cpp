#include "platform/base/Logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace mindloom::platform {
namespace {

struct LogSetup {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogSetup() {
    sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  }
};

LogSetup& logSetup() {
  static LogSetup setup;
  return setup;
}

}  // namespace

std::shared_ptr<spdlog::logger> makeLogger(std::string_view subsystem, std::string_view category) {
  static std::mutex mutex;
  auto& setup = logSetup();
  const std::string name = std::string(subsystem) + "/" + std::string(category);
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, setup.sinks);
  // initialize_logger applies the level SPDLOG_LEVEL gave for this name, or the default.
  spdlog::initialize_logger(logger);
  return logger;
}

void addLogSink(std::shared_ptr<spdlog::sinks::sink> sink) { logSetup().sinks->add_sink(std::move(sink)); }

void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { logSetup().sinks->remove_sink(sink); }

}  // namespace mindloom::platform

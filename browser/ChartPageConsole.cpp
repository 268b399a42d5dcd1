#include "browser/ChartPageConsole.h"

namespace mindloom {

std::optional<QString> ChartPageConsole::acceptedLine(const QJsonValue& body) {
  if (!body.isString()) return std::nullopt;
  QString line = body.toString();
  line.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
  return line;
}

void ChartPageConsole::postMessage(const QJsonValue& body) {
  if (const auto line = acceptedLine(body)) emit lineReceived(*line);
}

}  // namespace mindloom

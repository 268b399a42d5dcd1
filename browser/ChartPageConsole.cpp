/*
 * Takes page messages that are text, strips their control characters and emits each resulting line
 * through lineReceived.
 */
#include "browser/ChartPageConsole.h"

namespace mindloom {

std::optional<QString> ChartPageConsole::acceptedLine(const QJsonValue& body) {
  if (!body.isString()) return std::nullopt;
  return printableLine(body.toString());
}

QString ChartPageConsole::printableLine(QString text) {
  // Removes characters of category Cc, such as newline, tab and escape.
  text.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
  return text;
}

void ChartPageConsole::postMessage(const QJsonValue& body) {
  if (const auto line = acceptedLine(body)) emit lineReceived(*line);
}

}  // namespace mindloom

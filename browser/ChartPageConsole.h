#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <optional>

namespace mindloom {

// The one object the chart page reaches over the web channel, as "consoleLog": the page posts
// its log lines here. A line is taken only when it is text, and loses its control characters
// (line breaks, escape sequences) so that it prints as one plain line. Nothing else of the
// host is visible to the page.
//
// Main thread only (the web channel calls it there).
class ChartPageConsole : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The line as printed, control characters removed; none for a body that is not text.
  static std::optional<QString> acceptedLine(const QJsonValue& body);
  // The text without its control characters (line breaks, escape sequences), as every line the
  // application prints from outside text is written: one plain line a terminal cannot act on.
  static QString printableLine(QString text);

  Q_INVOKABLE void postMessage(const QJsonValue& body);

 signals:
  void lineReceived(const QString& line);
};

}  // namespace mindloom

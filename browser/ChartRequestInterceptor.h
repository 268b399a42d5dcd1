#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace mindloom {

// Keeps the chart's web view local: the page itself (the text the host hands to the view, which
// arrives as a data: address for the main frame) and the application's own resources (qrc:)
// load; every other request is blocked before it leaves, whatever the page or a hostile label
// asks for. Installed on the chart's own profile, which owns it.
class ChartRequestInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

  static bool allows(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type);

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace mindloom

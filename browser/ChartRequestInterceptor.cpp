/*
 * Blocks every chart-view request except application resources (qrc:) and a data: main frame.
 */
#include "browser/ChartRequestInterceptor.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;

bool ChartRequestInterceptor::allows(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type) {
  if (url.scheme() == u"qrc"_s) return true;
  // A data: image or subframe is blocked; only the top-level page may be data:.
  return url.scheme() == u"data"_s && type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
}

void ChartRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (!allows(info.requestUrl(), info.resourceType())) info.block(true);
}

}  // namespace mindloom

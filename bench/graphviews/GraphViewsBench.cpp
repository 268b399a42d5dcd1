// graphviews_bench: the graph views of the knowledge-base screen under load. The 3D graph's
// frame rate while orbiting 2,000 nodes and 6,000 edges, against an empty scene in the same
// window; then the web chart from data to a settled chart for 500 and 2,000 nodes, against an
// empty graph. Needs a display:
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/graphviews_bench [chart runs]
#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQuickStyle>
#include <algorithm>
#include <cstdlib>

#include "bench/graphviews/ChartSettleBench.h"
#include "bench/graphviews/Orbit3DBench.h"
#include "browser/WebEngineSetup.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

int main(int argc, char** argv) {
  // No GPU on a virtual display: Chromium composites in software.
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  mindloom::prepareWebEngine();
  QGuiApplication application(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  const int orbit = mindloom::bench::runOrbit3DBench();
  if (orbit != 0) return orbit;
  const int chartRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return mindloom::bench::runChartSettleBench(chartRuns) ? 0 : 1;
}

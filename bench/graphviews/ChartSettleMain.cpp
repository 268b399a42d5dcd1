// graphviews_chart_bench: the web chart's half of graphviews_bench on its own.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/graphviews_chart_bench [runs]
#include <QGuiApplication>
#include <cstdlib>

#include "bench/graphviews/ChartSettleBench.h"
#include "browser/WebEngineSetup.h"

int main(int argc, char** argv) {
  // No GPU on a virtual display: Chromium composites in software.
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  mindloom::prepareWebEngine();
  QGuiApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return mindloom::bench::runChartSettleBench(runs) ? 0 : 1;
}

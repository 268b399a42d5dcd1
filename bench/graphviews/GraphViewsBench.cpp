// graphviews_bench: the graph views of the knowledge-base screen under load. The 3D graph's
// frame rate while orbiting 2,000 nodes and 6,000 edges, against an empty scene in the same
// window. Needs a display:
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/graphviews_bench | tail -8
#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQuickStyle>

#include "bench/graphviews/Orbit3DBench.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  return mindloom::bench::runOrbit3DBench();
}

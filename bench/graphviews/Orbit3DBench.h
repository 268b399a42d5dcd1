#pragma once

// The 3D graph's frame rate while its camera orbits: a graph of 2,000 nodes and 6,000 edges
// against an empty scene (camera, lights, black background, no graph) in the same window of
// 900 by 600, in the same run. Needs a display (xvfb-run counts; it then renders in software).

#include <QString>

namespace mindloom::bench {

struct Orbit3DFigures {
  QString renderer;                   // the graphics API and, for OpenGL, its GL_RENDERER
  double sceneBuildMilliseconds = 0;  // the graph to the scene's instance tables and labels
  double firstFrameMilliseconds = 0;  // the graph handed over to its first frame shown
  double graphFramesPerSecond = 0;
  double emptyFramesPerSecond = 0;
};

// Checks that the graph's scene is built and drawn, then orbits each scene for `seconds` twice,
// alternately, and gives the mean frame rates. Needs a QGuiApplication with the Mindloom.Browser
// module imported. Prints nothing.
Orbit3DFigures measureOrbit3D(int nodeCount, int edgeCount, double seconds);

// Measures 2,000 nodes and 6,000 edges and prints the figures and their ratio.
int runOrbit3DBench();

}  // namespace mindloom::bench

#pragma once

namespace mindloom::bench {

// The web chart's half of graphviews_bench: the time from handing a graph to the chart's host
// to a settled chart (the page has applied the data and the force layout has stopped), for
// 500 and 2,000 nodes, against the same round trip for an empty graph measured in the same
// run. Each size runs `runs` times in a fresh view; medians are printed. Each run first checks
// that the chart holds every node at a finite position.
//
// Needs a QGuiApplication made after mindloom::prepareWebEngine(), on a display (xvfb-run).
// Returns false when a run fails its check or does not settle within two minutes.
bool runChartSettleBench(int runs);

}  // namespace mindloom::bench

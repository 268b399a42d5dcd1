#pragma once

// The 3D graph's shapes as triangle meshes of few triangles: Qt Quick 3D's built-in sphere and
// cylinder have thousands, which a scene of thousands of nodes and relations cannot afford
// (software rendering drew 2,000 spheres at about one frame a second), and it has no box with
// chamfered edges. Std only; any thread.

#include <cstdint>
#include <vector>

namespace mindloom {

struct Mesh {
  std::vector<float> vertices;         // (vertex, 6): position x, y, z, then the unit normal
  std::vector<std::uint32_t> indices;  // (triangle, 3), counter-clockwise seen from outside
};

// A cube of side 1 centred on the origin whose edges are cut flat at 45 degrees, `chamfer`
// back from each edge along both faces (0 < chamfer < 0.5): six faces, twelve bevels and eight
// corner triangles, each flat-shaded.
Mesh chamferedBoxMesh(double chamfer);
// A sphere of radius 1 centred on the origin: `segments` round its vertical axis by `rings`
// from pole to pole, smooth-shaded.
Mesh sphereMesh(int segments, int rings);
// The side of a cylinder of radius 1 along +Y from y = -0.5 to 0.5, open at both ends (a
// rod too thin for its ends to be seen), with `sides` faces, smooth-shaded.
Mesh rodMesh(int sides);

}  // namespace mindloom

/*
 * Builds the three unit meshes through addVertex, which appends six floats per vertex and returns
 * the new vertex's number. The box is the hull of 24 points, found face by face as the points
 * furthest along each of 26 directions. Each face has vertices of its own, so its normal stays
 * flat. The sphere and the rod share vertices between neighbouring triangles, with a repeated seam
 * column so the wrap-around needs no modular indexing.
 */
#include "browser/GraphMeshes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "browser/GraphGeometry.h"

namespace mindloom {

namespace {

std::uint32_t addVertex(Mesh& mesh, Vector3 position, Vector3 normal) {
  // Taken before appending, so it numbers the vertex being added.
  const auto index = static_cast<std::uint32_t>(mesh.vertices.size() / 6);
  for (const double value : {position.x, position.y, position.z, normal.x, normal.y, normal.z})
    mesh.vertices.push_back(static_cast<float>(value));
  return index;
}

}  // namespace

Mesh chamferedBoxMesh(double chamfer) {
  // The 24 points where the bevels meet the faces: three near each corner.
  const double half = 0.5;
  const double inner = half - chamfer;
  std::vector<Vector3> points;
  for (const double sx : {-1.0, 1.0})
    for (const double sy : {-1.0, 1.0})
      for (const double sz : {-1.0, 1.0}) {
        points.push_back({sx * half, sy * inner, sz * inner});
        points.push_back({sx * inner, sy * half, sz * inner});
        points.push_back({sx * inner, sy * inner, sz * half});
      }
  // Each face is the set of points furthest along its normal: the six axes, the twelve
  // directions between two axes (bevels) and the eight between three (corners).
  std::vector<Vector3> normals;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z)
        if (x || y || z) normals.push_back(normalized({double(x), double(y), double(z)}));

  Mesh mesh;
  for (const Vector3& normal : normals) {
    double furthest = -1;
    for (const Vector3& p : points) furthest = std::max(furthest, dot(p, normal));
    std::vector<Vector3> face;
    for (const Vector3& p : points)
      if (dot(p, normal) > furthest - 1e-9) face.push_back(p);
    // Round the face's centre counter-clockwise about its normal, then a fan.
    Vector3 centre;
    for (const Vector3& p : face) centre = centre + p * (1.0 / static_cast<double>(face.size()));
    const Vector3 across = normalized(face.front() - centre);
    const Vector3 up = cross(normal, across);
    // Sorting by angle in the face's plane, with `up` = normal × across, orders the points
    // counter-clockwise seen from outside.
    std::sort(face.begin(), face.end(), [&](Vector3 a, Vector3 b) {
      return std::atan2(dot(a - centre, up), dot(a - centre, across)) <
             std::atan2(dot(b - centre, up), dot(b - centre, across));
    });
    const std::uint32_t first = addVertex(mesh, face[0], normal);
    for (std::size_t corner = 1; corner < face.size(); ++corner) addVertex(mesh, face[corner], normal);
    // A fan of n points gives n - 2 triangles: 2 per square and 1 per corner, 44 for the box.
    for (std::uint32_t corner = 1; corner + 1 < face.size(); ++corner)
      mesh.indices.insert(mesh.indices.end(), {first, first + corner, first + corner + 1});
  }
  return mesh;
}

Mesh sphereMesh(int segments, int rings) {
  Mesh mesh;
  // A grid of (rings + 1) × (segments + 1) vertices. The last column repeats the first at 2π, and
  // a unit sphere's normal is its position.
  for (int ring = 0; ring <= rings; ++ring) {
    const double theta = std::numbers::pi * ring / rings;  // from the north pole
    for (int segment = 0; segment <= segments; ++segment) {
      const double phi = 2 * std::numbers::pi * segment / segments;
      const Vector3 p{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      addVertex(mesh, p, p);
    }
  }
  const auto row = static_cast<std::uint32_t>(segments + 1);
  for (int ring = 0; ring < rings; ++ring)
    for (int segment = 0; segment < segments; ++segment) {
      const std::uint32_t a = static_cast<std::uint32_t>(ring) * row + static_cast<std::uint32_t>(segment);
      const std::uint32_t b = a + row;  // the same segment one ring further south
      // Ring 0's top edge lies entirely on the north pole and the last ring's bottom edge on the
      // south pole, so the triangle that would collapse there is skipped. Example: 8 segments by 4
      // rings give 8 * (2 * 4 - 2) = 48 triangles.
      if (ring > 0) mesh.indices.insert(mesh.indices.end(), {a, a + 1, b});
      if (ring < rings - 1) mesh.indices.insert(mesh.indices.end(), {a + 1, b + 1, b});
    }
  return mesh;
}

Mesh rodMesh(int sides) {
  Mesh mesh;
  // A bottom and top vertex per step, with an extra pair at 2π repeating the first, so the last
  // side can use index side + 1.
  for (int side = 0; side <= sides; ++side) {
    const double phi = 2 * std::numbers::pi * side / sides;
    const Vector3 normal{std::cos(phi), 0, std::sin(phi)};
    addVertex(mesh, {normal.x, -0.5, normal.z}, normal);
    addVertex(mesh, {normal.x, 0.5, normal.z}, normal);
  }
  for (std::uint32_t side = 0; side < static_cast<std::uint32_t>(sides); ++side) {
    const std::uint32_t bottom = 2 * side, top = bottom + 1, nextBottom = bottom + 2, nextTop = bottom + 3;
    // Two triangles per side: 6 sides give 12 triangles over 14 vertices.
    mesh.indices.insert(mesh.indices.end(), {bottom, top, nextTop, bottom, nextTop, nextBottom});
  }
  return mesh;
}

}  // namespace mindloom

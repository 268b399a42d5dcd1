#include "browser/GraphMeshes.h"

#include <gmock/gmock.h>

#include <cmath>

#include "browser/GraphGeometry.h"

namespace mindloom {
namespace {

Vector3 vertex(const Mesh& mesh, std::uint32_t index) {
  const float* v = &mesh.vertices[index * 6];
  return {v[0], v[1], v[2]};
}

Vector3 normal(const Mesh& mesh, std::uint32_t index) {
  const float* v = &mesh.vertices[index * 6 + 3];
  return {v[0], v[1], v[2]};
}

// Every triangle is whole, faces away from the centre (so back-face culling keeps the outside)
// and lies on the side its vertices' normals point to; normals have length 1.
void expectClosedOutwardMesh(const Mesh& mesh, std::size_t minimumTriangles) {
  ASSERT_EQ(mesh.vertices.size() % 6, 0u);
  ASSERT_EQ(mesh.indices.size() % 3, 0u);
  EXPECT_GE(mesh.indices.size() / 3, minimumTriangles);
  const auto vertexCount = static_cast<std::uint32_t>(mesh.vertices.size() / 6);
  for (std::size_t triangle = 0; triangle < mesh.indices.size(); triangle += 3) {
    SCOPED_TRACE(triangle / 3);
    const std::uint32_t a = mesh.indices[triangle], b = mesh.indices[triangle + 1],
                        c = mesh.indices[triangle + 2];
    ASSERT_LT(std::max({a, b, c}), vertexCount);
    const Vector3 facing = cross(vertex(mesh, b) - vertex(mesh, a), vertex(mesh, c) - vertex(mesh, a));
    ASSERT_GT(length(facing), 1e-6) << "a triangle of no area";
    const Vector3 centroid = (vertex(mesh, a) + vertex(mesh, b) + vertex(mesh, c)) * (1.0 / 3);
    const Vector3 outward{centroid.x, 0, centroid.z};  // a rod's axis is +Y
    EXPECT_GT(dot(facing, length(outward) > 0.99 ? outward : centroid), 0);
    for (const std::uint32_t corner : {a, b, c}) {
      EXPECT_NEAR(length(normal(mesh, corner)), 1, 1e-6);
      EXPECT_GT(dot(normal(mesh, corner), facing), 0);
    }
  }
}

TEST(GraphMeshesTest, EveryShapeFacesOutwards) {
  {
    SCOPED_TRACE("chamfered box");
    expectClosedOutwardMesh(chamferedBoxMesh(0.12), 6 * 2 + 12 * 2 + 8);
  }
  {
    SCOPED_TRACE("sphere");
    expectClosedOutwardMesh(sphereMesh(12, 8), 12 * 2 * (8 - 1));
  }
  {
    SCOPED_TRACE("rod");
    expectClosedOutwardMesh(rodMesh(6), 12);
  }
}

TEST(GraphMeshesTest, ShapesHaveTheirDesignedSizes) {
  const Mesh box = chamferedBoxMesh(0.12);
  for (std::uint32_t index = 0; index < box.vertices.size() / 6; ++index) {
    const Vector3 p = vertex(box, index);
    // Within the cube of side 1, on its faces, and no vertex left at a corner or along an edge.
    EXPECT_NEAR(std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)}), 0.5, 1e-6);
    EXPECT_NEAR(std::abs(p.x) + std::abs(p.y) + std::abs(p.z), 0.5 + 2 * 0.38, 1e-6);
  }
  const Mesh sphere = sphereMesh(12, 8);
  for (std::uint32_t index = 0; index < sphere.vertices.size() / 6; ++index)
    EXPECT_NEAR(length(vertex(sphere, index)), 1, 1e-6);
  const Mesh rod = rodMesh(6);
  for (std::uint32_t index = 0; index < rod.vertices.size() / 6; ++index) {
    const Vector3 p = vertex(rod, index);
    EXPECT_NEAR(std::hypot(p.x, p.z), 1, 1e-6);
    EXPECT_NEAR(std::abs(p.y), 0.5, 1e-6);
  }
}

}  // namespace
}  // namespace mindloom

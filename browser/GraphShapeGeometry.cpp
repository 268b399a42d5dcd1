/*
 * Wraps a box, sphere or rod mesh as a Qt Quick 3D geometry. The constructor builds the default
 * sphere, and setShape rebuilds only on a real change before signalling it.
 */
#include "browser/GraphShapeGeometry.h"

#include <QByteArray>
#include <QVector3D>

#include "browser/GraphMeshes.h"

namespace mindloom {

GraphShapeGeometry::GraphShapeGeometry(QQuick3DObject* parent) : QQuick3DGeometry(parent) { rebuild(); }

void GraphShapeGeometry::setShape(Shape shape) {
  if (m_shape == shape) return;
  m_shape = shape;
  rebuild();
  emit shapeChanged();
}

void GraphShapeGeometry::rebuild() {
  // Few faces: a node is small on screen, and thousands are drawn.
  const Mesh mesh = m_shape == Shape::ChamferedBox ? chamferedBoxMesh(kBoxChamfer)
                    : m_shape == Shape::Sphere     ? sphereMesh(12, 8)
                                                   : rodMesh(6);
  clear();
  setPrimitiveType(PrimitiveType::Triangles);
  // Each vertex holds six floats, a position and then a normal, which is why the normal attribute
  // starts at offset 3 floats.
  setStride(6 * sizeof(float));
  setVertexData(QByteArray(reinterpret_cast<const char*>(mesh.vertices.data()),
                           static_cast<qsizetype>(mesh.vertices.size() * sizeof(float))));
  setIndexData(QByteArray(reinterpret_cast<const char*>(mesh.indices.data()),
                          static_cast<qsizetype>(mesh.indices.size() * sizeof(std::uint32_t))));
  addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
  addAttribute(Attribute::NormalSemantic, 3 * sizeof(float), Attribute::F32Type);
  addAttribute(Attribute::IndexSemantic, 0, Attribute::U32Type);
  // The box has side 1, so it reaches 0.5 from its centre. The sphere and the rod (radius 1,
  // length 1 along +Y) both fit inside ±1.
  const float reach = m_shape == Shape::ChamferedBox ? 0.5f : 1.0f;
  setBounds(QVector3D(-reach, -reach, -reach), QVector3D(reach, reach, reach));
  update();
}

}  // namespace mindloom

#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtQuick3D/qquick3dgeometry.h>

namespace mindloom {

// One of the 3D graph's meshes (GraphMeshes.h) as a Qt Quick 3D geometry, for a model to draw
// once per instance: a box of side 1 with chamfered edges, a sphere of radius 1, or a rod of
// radius 1 and length 1 along +Y.
//
// Main thread only; made in QML.
class GraphShapeGeometry : public QQuick3DGeometry {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Shape shape READ shape WRITE setShape NOTIFY shapeChanged)

 public:
  enum class Shape { ChamferedBox, Sphere, Rod };
  Q_ENUM(Shape)

  // The chamfer of a document's box of side 2.5 with edges rounded by 0.3, at side 1.
  static constexpr double kBoxChamfer = 0.3 / 2.5;

  explicit GraphShapeGeometry(QQuick3DObject* parent = nullptr);

  Shape shape() const { return m_shape; }
  void setShape(Shape shape);

 signals:
  void shapeChanged();

 private:
  void rebuild();

  Shape m_shape = Shape::Sphere;
};

}  // namespace mindloom

#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtQuick3D/qquick3dinstancing.h>

#include <QByteArray>
#include <QColor>
#include <QQuaternion>
#include <QVector3D>
#include <vector>

namespace mindloom {

// One shape drawn many times in one call: the 3D graph's boxes, spheres and rods. A scene of
// thousands of nodes and relations would otherwise need a scene node each.
//
// Main thread only. Made by KnowledgeGraph3DViewModel.
class GraphInstancing : public QQuick3DInstancing {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the 3D graph")

 public:
  struct Instance {
    QVector3D position;
    QVector3D scale;
    QQuaternion rotation;
    QColor color;  // multiplies the material's base colour
  };

  explicit GraphInstancing(QQuick3DObject* parent = nullptr);

  // Replaces every instance.
  void setInstances(const std::vector<Instance>& instances);
  int count() const { return m_count; }

 protected:
  QByteArray getInstanceBuffer(int* instanceCount) override;

 private:
  QByteArray m_table;  // InstanceTableEntry, m_count of them
  int m_count = 0;
};

}  // namespace mindloom

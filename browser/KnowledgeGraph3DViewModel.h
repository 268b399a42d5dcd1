#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuaternion>
#include <QString>
#include <QVector3D>
#include <optional>

#include "browser/GraphGeometry.h"
#include "browser/GraphScene.h"
#include "model/KnowledgeGraph.h"

namespace mindloom {

class GraphInstancing;
class GraphLabelModel;
class KnowledgeBaseDetailViewModel;

// The type badge of the 3D graph's node card: "Source Document" green, "Entity" purple,
// "Knowledge Chunk" gray.
struct NodeCardBadge {
  QString text;
  QString colorName;
};
NodeCardBadge nodeCardBadge(NodeType type);
// The card's description: the node's summary, or "No detailed description available" (shown in
// italics) when it has none or an empty one.
struct NodeCardDescription {
  QString text;
  bool isPlaceholder = false;
};
NodeCardDescription nodeCardDescription(const GraphNode& node);

// The 3D graph of a knowledge base: the scene built from the screen's graph (chunks and the
// edges touching them left out) as instance tables and labels for the QML scene, the camera
// (fitted to the graph after every build, then orbited and zoomed by the mouse), and the
// selection a click makes, shown as a card over the scene.
//
// The scene is built whenever the screen's graph changes; a build writes its lines to
// standard output. A click casts a ray into the scene: a node's body or label selects that
// node, anything else clears the selection. The selection changes on a later pass of the
// event loop, as a click's does.
//
// Main thread only. Made from QML with the screen, or in C++ and given a graph.
class KnowledgeGraph3DViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("browser/GraphInstancing.h")
  Q_MOC_INCLUDE("browser/GraphLabelModel.h")
  Q_MOC_INCLUDE("browser/KnowledgeBaseDetailViewModel.h")
  Q_PROPERTY(mindloom::KnowledgeBaseDetailViewModel* screen READ screen WRITE setScreen NOTIFY screenChanged)
  Q_PROPERTY(mindloom::GraphInstancing* documents READ documents CONSTANT)
  Q_PROPERTY(mindloom::GraphInstancing* entities READ entities CONSTANT)
  Q_PROPERTY(mindloom::GraphInstancing* chunks READ chunks CONSTANT)
  Q_PROPERTY(mindloom::GraphInstancing* rods READ rods CONSTANT)
  Q_PROPERTY(mindloom::GraphLabelModel* labels READ labels CONSTANT)
  Q_PROPERTY(int shownNodeCount READ shownNodeCount NOTIFY sceneChanged)
  Q_PROPERTY(int shownRodCount READ shownRodCount NOTIFY sceneChanged)
  Q_PROPERTY(QVector3D cameraPosition READ cameraPosition NOTIFY cameraChanged)
  Q_PROPERTY(QQuaternion cameraRotation READ cameraRotation NOTIFY cameraChanged)
  Q_PROPERTY(qreal fieldOfView READ fieldOfView CONSTANT)
  // The labels' font size; a label's node scales it to its letters' height in scene units.
  Q_PROPERTY(int labelPixelSize READ labelPixelSize CONSTANT)
  // The directional light at (10, 10, 10) turned to the origin.
  Q_PROPERTY(QQuaternion directionalLightRotation READ directionalLightRotation CONSTANT)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
  // The card shows the last selected node, also while it leaves.
  Q_PROPERTY(QString cardBadgeText READ cardBadgeText NOTIFY cardChanged)
  Q_PROPERTY(QString cardColorName READ cardColorName NOTIFY cardChanged)
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY cardChanged)
  Q_PROPERTY(QString cardDescription READ cardDescription NOTIFY cardChanged)
  Q_PROPERTY(bool cardDescriptionIsPlaceholder READ cardDescriptionIsPlaceholder NOTIFY cardChanged)

 public:
  static constexpr double kFieldOfViewDegrees = 60;
  static constexpr double kOrbitRadiansPerPixel = 0.008;
  static constexpr double kZoomPerWheelStep = 0.9;  // one notch of the wheel, away from the user
  static constexpr int kLabelPixelSize = 32;

  // Writes the scene's setup lines; the camera starts at (0, 0, 30) looking at the origin.
  explicit KnowledgeGraph3DViewModel(QObject* parent = nullptr);
  ~KnowledgeGraph3DViewModel() override;

  KnowledgeBaseDetailViewModel* screen() const;
  // Shows the screen's graph, now and whenever it changes.
  void setScreen(KnowledgeBaseDetailViewModel* screen);
  // Builds the scene of `graph` (filtered) and fits the camera to it; an empty one clears the
  // scene and leaves the camera. Labels are measured in the application's font, so that clicks
  // find them where they are drawn. The selection stays.
  void setGraph(const KnowledgeGraph& graph);

  const GraphScene& scene() const { return m_scene; }
  GraphInstancing* documents() const { return m_documents; }
  GraphInstancing* entities() const { return m_entities; }
  GraphInstancing* chunks() const { return m_chunks; }
  GraphInstancing* rods() const { return m_rods; }
  GraphLabelModel* labels() const { return m_labels; }
  int shownNodeCount() const { return static_cast<int>(m_scene.sceneNodes.size()); }
  int shownRodCount() const { return static_cast<int>(m_scene.rods.size()); }
  CameraPose cameraPose() const { return m_camera.pose(); }
  QVector3D cameraPosition() const;
  QQuaternion cameraRotation() const;
  qreal fieldOfView() const { return kFieldOfViewDegrees; }
  int labelPixelSize() const { return kLabelPixelSize; }
  QQuaternion directionalLightRotation() const;

  const std::optional<GraphNode>& selectedNode() const { return m_selected; }
  bool hasSelection() const { return m_selected.has_value(); }
  QString cardBadgeText() const;
  QString cardColorName() const;
  QString cardTitle() const;
  QString cardDescription() const;
  bool cardDescriptionIsPlaceholder() const;

  // A click at (x, y) of a viewport of that size, in pixels from its top-left corner.
  Q_INVOKABLE void click(qreal x, qreal y, qreal width, qreal height);
  // A drag by (dx, dy) pixels turns the camera round the graph's centre.
  Q_INVOKABLE void orbit(qreal dx, qreal dy);
  // Wheel notches (angle / 120), positive away from the user: nearer.
  Q_INVOKABLE void zoom(qreal steps);
  // A drag by (dx, dy) pixels with the other buttons, or with Shift, in a viewport that many
  // pixels high: the graph moves with the pointer.
  Q_INVOKABLE void pan(qreal dx, qreal dy, qreal viewportHeight);
  // The card's close button.
  Q_INVOKABLE void closeCard();

 signals:
  void screenChanged();
  void sceneChanged();
  void cameraChanged();
  void selectionChanged();
  void cardChanged();

 private:
  void showScreenGraph();
  void setSelection(std::optional<GraphNode> node);

  QPointer<KnowledgeBaseDetailViewModel> m_screen;  // QML may destroy it first
  GraphScene m_scene;
  OrbitCamera m_camera;
  std::optional<GraphNode> m_selected;
  std::optional<GraphNode> m_card;     // the last selected node
  GraphInstancing* const m_documents;  // child
  GraphInstancing* const m_entities;   // child
  GraphInstancing* const m_chunks;     // child
  GraphInstancing* const m_rods;       // child
  GraphLabelModel* const m_labels;     // child
};

}  // namespace mindloom

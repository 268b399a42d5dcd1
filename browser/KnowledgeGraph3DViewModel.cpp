/*
 * Turns a knowledge graph into what the QML 3D scene draws and answers clicks and camera drags on
 * it. setGraph filters the graph, builds a GraphScene, measures each node's label in the
 * application font, then splits the scene's nodes into three instance tables by type, its rods
 * into a fourth and its labels into a label model, and refits the camera when the build supplies
 * one. setScreen ties that rebuild to the screen's graphChanged signal. click casts a ray through
 * the current camera pose and picks against the same m_scene, changing the selection on a later
 * main-thread pass. The card keeps the last selected node after the selection clears.
 */
#include "browser/KnowledgeGraph3DViewModel.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPointer>
#include <cmath>
#include <cstdio>
#include <string>

#include "browser/GraphInstancing.h"
#include "browser/GraphLabelModel.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "model/NodeTypeLook.h"
#include "platform/async/MainThreadResult.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;

NodeCardBadge nodeCardBadge(NodeType type) {
  const NodeTypeLook look = nodeTypeLook(type);
  return {look.cardBadge, look.sceneColor};
}

NodeCardDescription nodeCardDescription(const GraphNode& node) {
  // The summary is used only when present and non-empty; otherwise the fixed text comes back with
  // isPlaceholder set, so the view can style it apart.
  if (node.summary && !node.summary->empty()) return {platform::qtcore::toQString(*node.summary), false};
  return {u"No detailed description available"_s, true};
}

namespace {

// The scene's diagnostics go to standard output, the whole build at once.
void writeLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  // The flush makes a build's lines appear at once even when standard output is a buffered pipe.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

QVector3D toQVector3D(Vector3 v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

QQuaternion toQQuaternion(const Quaternion& q) {
  // QQuaternion takes the scalar part first, so w leads here.
  return {static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)};
}

// Used by the constructor; afterwards only a build that supplies a camera or the orbit, zoom and
// pan calls move it.
const CameraPose kInitialCamera{{0, 0, 30}, {0, 0, 0}};

}  // namespace

KnowledgeGraph3DViewModel::KnowledgeGraph3DViewModel(QObject* parent)
    : QObject(parent),
      m_camera(kInitialCamera),
      m_documents(new GraphInstancing),
      m_entities(new GraphInstancing),
      m_chunks(new GraphInstancing),
      m_rods(new GraphInstancing),
      m_labels(new GraphLabelModel(this)) {
  // The four tables are made without a parent in the initialiser list and reparented here, so Qt
  // deletes them with this object; the defaulted destructor relies on that.
  for (GraphInstancing* instancing : {m_documents, m_entities, m_chunks, m_rods})
    static_cast<QObject*>(instancing)->setParent(this);
  writeLines(sceneSetupDiagnostics());
}

KnowledgeGraph3DViewModel::~KnowledgeGraph3DViewModel() = default;

KnowledgeBaseDetailViewModel* KnowledgeGraph3DViewModel::screen() const { return m_screen; }

void KnowledgeGraph3DViewModel::setScreen(KnowledgeBaseDetailViewModel* screen) {
  // Setting the same screen again does nothing: no signal and no rebuild.
  if (m_screen == screen) return;
  // Drops every connection from the old screen to this object, so its later graph changes no
  // longer rebuild this scene.
  if (m_screen) disconnect(m_screen, nullptr, this, nullptr);
  m_screen = screen;
  if (m_screen)
    connect(m_screen, &KnowledgeBaseDetailViewModel::graphChanged, this,
            &KnowledgeGraph3DViewModel::showScreenGraph);
  emit screenChanged();
  // Rebuilds at once, so a null screen shows an empty graph straight away.
  showScreenGraph();
}

void KnowledgeGraph3DViewModel::showScreenGraph() {
  // m_screen is a QPointer, so a destroyed screen reads as null here and yields an empty graph
  // rather than a dangling call.
  setGraph(m_screen ? m_screen->graph() : KnowledgeGraph());
}

void KnowledgeGraph3DViewModel::setGraph(const KnowledgeGraph& graph) {
  KnowledgeGraph shown = filteredGraph(graph);
  m_scene = buildGraphScene(std::move(shown.nodes), shown.edges);
  writeLines(m_scene.diagnostics);
  QFont font = QGuiApplication::font();
  font.setPixelSize(kLabelPixelSize);
  const QFontMetricsF metrics(font);
  for (SceneNode& node : m_scene.sceneNodes) {
    // For example, with kLabelPixelSize 32 and a labelScale of 0.5, unit is 0.5 / 32 = 0.015625,
    // so a label 160 pixels wide gets a half-width of 160 * 0.015625 / 2 = 1.25 scene units.
    const double unit = nodeLook(node.type).labelScale / kLabelPixelSize;  // scene units per pixel
    // These extents are stored in m_scene, which click later hands to pickScene, so they must be
    // set before the scene can be clicked.
    node.labelHalfWidth = metrics.horizontalAdvance(node.label) * unit / 2;
    node.labelHalfHeight = metrics.height() * unit / 2;
  }

  std::vector<GraphInstancing::Instance> documents, entities, chunks, rods;
  std::vector<GraphLabelModel::Label> labels;
  labels.reserve(m_scene.sceneNodes.size());
  for (const SceneNode& node : m_scene.sceneNodes) {
    const NodeLook& look = nodeLook(node.type);
    // The meshes are a box of side 1 and a sphere of radius 1.
    const auto scale = static_cast<float>(look.size);
    // Position, uniform scale, the default (identity) rotation and white; every node of a type
    // shares that type's size.
    const GraphInstancing::Instance instance{
        toQVector3D(node.position), QVector3D(scale, scale, scale), {}, Qt::white};
    (node.type == NodeType::Document ? documents
     : node.type == NodeType::Entity ? entities
                                     : chunks)
        .push_back(instance);
    // Each label sits labelHeight above its node's centre on the y axis, in the same order as the
    // scene's nodes.
    labels.push_back({node.label, toQVector3D(node.position + Vector3{0, look.labelHeight, 0}),
                      static_cast<float>(look.labelScale)});
  }
  rods.reserve(m_scene.rods.size());
  for (const SceneRod& rod : m_scene.rods) {
    // The mesh is a rod of radius 1 and length 1.
    const auto across = static_cast<float>(kRodRadius);
    // The rod's radius scales x and z and its length scales y, then the rod's rotation turns that
    // y axis onto the edge.
    rods.push_back({toQVector3D(rod.midpoint), QVector3D(across, static_cast<float>(rod.length), across),
                    toQQuaternion(rod.rotation), Qt::white});
  }
  // The tables are replaced only after both loops finish, and one sceneChanged covers all of them.
  m_documents->setInstances(documents);
  m_entities->setInstances(entities);
  m_chunks->setInstances(chunks);
  m_rods->setInstances(rods);
  m_labels->reset(std::move(labels));
  emit sceneChanged();

  // Without a camera from the build, the user's current orbit and zoom stay as they are.
  if (m_scene.camera) {
    m_camera = OrbitCamera({m_scene.camera->position, m_scene.camera->centre});
    emit cameraChanged();
  }
}

QVector3D KnowledgeGraph3DViewModel::cameraPosition() const { return toQVector3D(m_camera.pose().position); }

QQuaternion KnowledgeGraph3DViewModel::cameraRotation() const {
  return toQQuaternion(mindloom::cameraRotation(m_camera.pose()));
}

QQuaternion KnowledgeGraph3DViewModel::directionalLightRotation() const {
  return toQQuaternion(lookAtRotation({10, 10, 10}, {0, 0, 0}));
}

// ---- Selection and its card

QString KnowledgeGraph3DViewModel::cardBadgeText() const {
  // Every card getter reads m_card, not m_selected, so the card keeps its text after the selection
  // clears.
  return m_card ? nodeCardBadge(m_card->type).text : QString();
}

QString KnowledgeGraph3DViewModel::cardColorName() const {
  return m_card ? nodeCardBadge(m_card->type).colorName : QString();
}

QString KnowledgeGraph3DViewModel::cardTitle() const {
  return m_card ? platform::qtcore::toQString(m_card->label) : QString();
}

QString KnowledgeGraph3DViewModel::cardDescription() const {
  return m_card ? nodeCardDescription(*m_card).text : QString();
}

bool KnowledgeGraph3DViewModel::cardDescriptionIsPlaceholder() const {
  return m_card && nodeCardDescription(*m_card).isPlaceholder;
}

void KnowledgeGraph3DViewModel::click(qreal x, qreal y, qreal width, qreal height) {
  // The negated comparisons also reject NaN sizes.
  if (!(width > 0) || !(height > 0)) return;
  const CameraPose pose = m_camera.pose();
  const Ray ray = viewportRay(pose, kFieldOfViewDegrees, width, height, x, y);
  const ClickOutcome outcome = clickOutcome(m_scene, pickScene(m_scene, ray, mindloom::cameraRotation(pose)));
  // An Unchanged outcome queues nothing, so no signals follow.
  if (outcome.kind == ClickOutcome::Kind::Unchanged) return;
  // The selection changes after the click has been handled, as the scene's clicks do.
  platform::async::onMainThread(QPointer(this), [this, node = outcome.node] { setSelection(node); });
}

void KnowledgeGraph3DViewModel::closeCard() { setSelection(std::nullopt); }

void KnowledgeGraph3DViewModel::setSelection(std::optional<GraphNode> node) {
  // Nodes compare by id only, so selecting a node with the same id but changed fields does
  // nothing, and two empty selections count as the same.
  const bool same = node.has_value() == m_selected.has_value() && (!node || node->id == m_selected->id);
  if (same) return;
  m_selected = std::move(node);
  // Clearing the selection leaves m_card as it was and emits no cardChanged; only selectionChanged
  // fires.
  if (m_selected) {
    m_card = m_selected;
    emit cardChanged();
  }
  emit selectionChanged();
}

// ---- Camera control

void KnowledgeGraph3DViewModel::orbit(qreal dx, qreal dy) {
  // A 100-pixel drag turns by 0.8 radians; the horizontal part is negated before it reaches the
  // camera.
  m_camera.orbit(-dx * kOrbitRadiansPerPixel, dy * kOrbitRadiansPerPixel);
  emit cameraChanged();
}

void KnowledgeGraph3DViewModel::zoom(qreal steps) {
  // Two notches give 0.9 squared = 0.81 and one notch back gives about 1.111, so fractional and
  // negative steps work too.
  m_camera.zoom(std::pow(kZoomPerWheelStep, steps));
  emit cameraChanged();
}

void KnowledgeGraph3DViewModel::pan(qreal dx, qreal dy, qreal viewportHeight) {
  // The field of view and viewport height let the camera turn pixels into scene distance.
  m_camera.pan(dx, dy, fieldOfView(), viewportHeight);
  emit cameraChanged();
}

}  // namespace mindloom

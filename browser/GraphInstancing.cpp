/*
 * Packs instances into Qt Quick 3D's instance table: each is converted to an InstanceTableEntry in
 * a byte array of exactly one entry per instance. getInstanceBuffer then hands that table and its
 * count back when asked.
 */
#include "browser/GraphInstancing.h"

namespace mindloom {

GraphInstancing::GraphInstancing(QQuick3DObject* parent) : QQuick3DInstancing(parent) {}

void GraphInstancing::setInstances(const std::vector<Instance>& instances) {
  QByteArray table;
  table.resize(static_cast<qsizetype>(instances.size() * sizeof(InstanceTableEntry)));
  auto* entries = reinterpret_cast<InstanceTableEntry*>(table.data());
  for (std::size_t index = 0; index < instances.size(); ++index) {
    const Instance& instance = instances[index];
    entries[index] = calculateTableEntryFromQuaternion(instance.position, instance.scale, instance.rotation,
                                                       instance.color);
  }
  m_table = std::move(table);
  m_count = static_cast<int>(instances.size());
  // markDirty comes after both the table and the count are set, so the next getInstanceBuffer sees
  // them matching. An empty vector gives an empty table and a count of 0.
  markDirty();
}

QByteArray GraphInstancing::getInstanceBuffer(int* instanceCount) {
  if (instanceCount) *instanceCount = m_count;
  return m_table;
}

}  // namespace mindloom

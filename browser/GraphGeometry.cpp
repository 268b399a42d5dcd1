/*
 * Vector helpers, quaternion rotations, the sphere layout, the camera fit, an orbiting camera and
 * the picking rays and hit tests of the 3D graph. No camera rotation is ever stored:
 * cameraRotation rebuilds it from a pose's position and target through lookAtRotation. viewportRay
 * and projectToViewport both go through it, so a ray cast through a pixel and a point projected to
 * a pixel agree for the same pose. OrbitCamera's state is its target, distance, yaw and pitch.
 * Every change to it goes through place(), which rewrites only the pose's position from them. Each
 * intersect function returns the distance along a unit-length ray to its first hit.
 */
#include "browser/GraphGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace mindloom {

double dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vector3 cross(Vector3 a, Vector3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double length(Vector3 v) { return std::sqrt(dot(v, v)); }

Vector3 normalized(Vector3 v) {
  const double size = length(v);
  return size > 0 ? v * (1 / size) : v;
}

// ---- Rotations

namespace {

// Divides by the four-component length. rotate's formula only holds for unit quaternions, so
// fromAxes and rotationBetween end here to keep rounding from leaving a quaternion that would
// stretch vectors.
Quaternion normalizedQuaternion(Quaternion q) {
  const double size = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return {q.w / size, q.x / size, q.y / size, q.z / size};
}

// For a unit quaternion this is the inverse rotation; projectToViewport uses it to take world
// offsets into camera space.
Quaternion conjugate(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

// The rotation whose matrix has the columns `xAxis`, `yAxis` and `zAxis` (orthonormal).
Quaternion fromAxes(Vector3 xAxis, Vector3 yAxis, Vector3 zAxis) {
  const double m00 = xAxis.x, m01 = yAxis.x, m02 = zAxis.x;
  const double m10 = xAxis.y, m11 = yAxis.y, m12 = zAxis.y;
  const double m20 = xAxis.z, m21 = yAxis.z, m22 = zAxis.z;
  const double trace = m00 + m11 + m22;
  Quaternion q;
  // With a positive trace, w is large and is found directly. Otherwise the branch built on the
  // largest diagonal entry is taken, so that s stays well away from zero.
  if (trace > 0) {
    // s is 1 / (4w), since w = sqrt(trace + 1) / 2. For the identity axes the trace is 3, so s =
    // 0.25 and w = 0.25 / 0.25 = 1.
    const double s = 0.5 / std::sqrt(trace + 1);
    q = {0.25 / s, (m21 - m12) * s, (m02 - m20) * s, (m10 - m01) * s};
  } else if (m00 > m11 && m00 > m22) {
    const double s = 2 * std::sqrt(1 + m00 - m11 - m22);
    q = {(m21 - m12) / s, 0.25 * s, (m01 + m10) / s, (m02 + m20) / s};
  } else if (m11 > m22) {
    const double s = 2 * std::sqrt(1 + m11 - m00 - m22);
    q = {(m02 - m20) / s, (m01 + m10) / s, 0.25 * s, (m12 + m21) / s};
  } else {
    const double s = 2 * std::sqrt(1 + m22 - m00 - m11);
    q = {(m10 - m01) / s, (m02 + m20) / s, (m12 + m21) / s, 0.25 * s};
  }
  return normalizedQuaternion(q);
}

}  // namespace

// v' = v + w t + u × t with t = 2 (u × v). Example, a quarter turn about Y (w = u.y = 0.7071) on
// (1, 0, 0): t = (0, 0, -1.414), w t = (0, 0, -1), u × t = (-1, 0, 0), giving (0, 0, -1).
Vector3 rotate(const Quaternion& rotation, Vector3 v) {
  const Vector3 u{rotation.x, rotation.y, rotation.z};
  const Vector3 t = cross(u, v) * 2;
  return v + t * rotation.w + cross(u, t);
}

// Z points from the target back to the eye, so local -Z looks at the target; X is world up × Z and
// Y = Z × X completes a right-handed frame. Example: eye (0, 0, 10) and target at the origin give
// X (1, 0, 0), Y (0, 1, 0): the identity.
Quaternion lookAtRotation(Vector3 eye, Vector3 target) {
  const Vector3 zAxis = normalized(eye - target);  // the camera looks along its -Z
  Vector3 xAxis = cross({0, 1, 0}, zAxis);
  // When the view is vertical, up × Z vanishes, so X falls back to world +X.
  xAxis = length(xAxis) < 1e-12 ? Vector3{1, 0, 0} : normalized(xAxis);
  const Vector3 yAxis = cross(zAxis, xAxis);
  return fromAxes(xAxis, yAxis, zAxis);
}

// (1 + cos θ, a × b) is (cos θ/2, sin θ/2 n) up to scale, so normalising gives the half-angle
// quaternion. Equal directions give (2, 0, 0, 0), which normalises to the identity.
Quaternion rotationBetween(Vector3 from, Vector3 to) {
  const Vector3 a = normalized(from);
  const Vector3 b = normalized(to);
  const double cosine = dot(a, b);
  // Near opposite, a × b and 1 + cos both vanish and fix no axis. Any axis across a is taken:
  // cross with X, or with Y when a lies along X. A zero w makes a half turn.
  if (cosine < -1 + 1e-12) {
    Vector3 axis = cross(a, {1, 0, 0});
    if (length(axis) < 1e-6) axis = cross(a, {0, 1, 0});
    axis = normalized(axis);
    return {0, axis.x, axis.y, axis.z};
  }
  const Vector3 axis = cross(a, b);
  return normalizedQuaternion({1 + cosine, axis.x, axis.y, axis.z});
}

// ---- Layout

Vector3 fibonacciSpherePosition(std::size_t index, std::size_t count) {
  // Zero or one node sits at the origin, which also avoids dividing by count - 1 = 0. Example,
  // count 3: index 1 gets y = 1 - 0.5 * 2 = 0 and radius 1, at angle 2.399963 radians round Y,
  // scaled to 10.
  if (count <= 1) return {};
  const float y = 1.0f - (static_cast<float>(index) / static_cast<float>(count - 1)) * 2.0f;
  // Rounding can take y * y past 1 at the poles.
  const float radius = std::sqrt(std::max(0.0f, 1.0f - y * y));
  const float theta = static_cast<float>(index) * kGoldenAngle;
  const float scale = static_cast<float>(kLayoutRadius);
  return {std::cos(theta) * radius * scale, y * scale, std::sin(theta) * radius * scale};
}

// ---- Camera

std::optional<CameraFit> fitCamera(std::span<const Vector3> positions) {
  // An empty span has no box.
  if (positions.empty()) return std::nullopt;
  CameraFit fit;
  // Seeding with the first point keeps the zero default from pulling the box towards the origin.
  fit.minimum = fit.maximum = positions.front();
  for (const Vector3& p : positions) {
    fit.minimum = {std::min(fit.minimum.x, p.x), std::min(fit.minimum.y, p.y), std::min(fit.minimum.z, p.z)};
    fit.maximum = {std::max(fit.maximum.x, p.x), std::max(fit.maximum.y, p.y), std::max(fit.maximum.z, p.z)};
  }
  fit.centre = (fit.minimum + fit.maximum) * 0.5;
  const Vector3 extent = fit.maximum - fit.minimum;
  fit.size = std::max({extent.x, extent.y, extent.z});
  // Example: a box 4 wide and 2 high gives 1.5 * 4 = 6, raised to the floor of 15. A largest side
  // of 20 gives 30; a single point gives 20.
  fit.distance = std::max(fit.size > 0 ? fit.size * 1.5 : 20.0, 15.0);
  fit.position = {fit.centre.x, fit.centre.y + 0.3 * fit.distance, fit.centre.z + fit.distance};
  return fit;
}

Quaternion cameraRotation(const CameraPose& pose) { return lookAtRotation(pose.position, pose.target); }

// Turns the offset from the target into spherical form: yaw is atan2(x, z), so 0 looks from +Z,
// and pitch is asin(y / distance). The clamp keeps rounding from pushing asin past ±1, and zero
// distance gives pitch 0. The given pose is kept unchanged until the first move, and the distance
// and pitch limits apply only from then. Example: the fit's offset (0, 0.3d, d) gives yaw 0,
// distance 1.044d and pitch of about 0.29.
OrbitCamera::OrbitCamera(CameraPose pose) : m_target(pose.target), m_pose(pose) {
  const Vector3 offset = pose.position - pose.target;
  m_distance = length(offset);
  m_yaw = std::atan2(offset.x, offset.z);
  m_pitch = m_distance > 0 ? std::asin(std::clamp(offset.y / m_distance, -1.0, 1.0)) : 0;
}

void OrbitCamera::orbit(double yawRadians, double pitchRadians) {
  // remainder keeps yaw within [-π, π]. The pitch clamp keeps the camera off the vertical, where
  // lookAtRotation would fall back to a fixed axis.
  m_yaw = std::remainder(m_yaw + yawRadians, 2 * std::numbers::pi);
  m_pitch = std::clamp(m_pitch + pitchRadians, -kMaxPitchRadians, kMaxPitchRadians);
  place();
}

void OrbitCamera::zoom(double factor) {
  // The negated test also turns away NaN. Example: distance 30 with factor 0.5 gives 15; factor
  // 100 gives 3000, held at 900.
  if (!(factor > 0)) return;
  m_distance = std::clamp(m_distance * factor, kMinDistance, kMaxDistance);
  place();
}

void OrbitCamera::pan(double dxPixels, double dyPixels, double fieldOfViewDegrees, double viewportHeight) {
  // Example: distance 20 and 60 degrees give 2 * 20 * 0.577 = 23.1 scene units over 600 pixels,
  // about 0.0385 per pixel.
  if (!(viewportHeight > 0)) return;
  // The height of the view at the target's depth, spread over the viewport's pixels.
  const double worldPerPixel =
      2 * m_distance * std::tan(fieldOfViewDegrees * std::numbers::pi / 360) / viewportHeight;
  // The camera's own right and up in world space, from the pose before the shift.
  const Quaternion rotation = cameraRotation(m_pose);
  // The scene follows the pointer, so the camera moves the other way.
  const Vector3 shift = rotate(rotation, Vector3{1, 0, 0}) * (-dxPixels * worldPerPixel) +
                        rotate(rotation, Vector3{0, 1, 0}) * (dyPixels * worldPerPixel);
  m_target = m_target + shift;
  // place() never touches the pose's target, so it is kept equal to m_target here. Position and
  // target then move together and the view's direction is unchanged.
  m_pose.target = m_target;
  place();
}

// The inverse of the constructor's atan2 and asin. Yaw 0 and pitch 0 give (0, 0, 1): the camera on
// the target's +Z side.
void OrbitCamera::place() {
  const Vector3 direction{std::cos(m_pitch) * std::sin(m_yaw), std::sin(m_pitch),
                          std::cos(m_pitch) * std::cos(m_yaw)};
  m_pose.position = m_target + direction * m_distance;
}

// ---- Picking

Ray viewportRay(const CameraPose& pose, double fieldOfViewDegrees, double width, double height, double x,
                double y) {
  const double tanHalf = std::tan(fieldOfViewDegrees * std::numbers::pi / 360);
  const double aspect = width / height;
  // A pixel maps to -1 to 1 across the viewport, with y flipped because pixels grow downwards. It
  // is then scaled onto the camera-space plane z = -1. The centre pixel gives (0, 0, -1), the view
  // direction.
  const Vector3 local{(2 * x / width - 1) * tanHalf * aspect, (1 - 2 * y / height) * tanHalf, -1};
  return {pose.position, normalized(rotate(cameraRotation(pose), local))};
}

std::optional<ViewportPoint> projectToViewport(const CameraPose& pose, double fieldOfViewDegrees,
                                               double width, double height, Vector3 point) {
  const Vector3 local = rotate(conjugate(cameraRotation(pose)), point - pose.position);
  // A point on or behind the camera's plane has no pixel. Points outside the view are not clamped
  // and give pixels beyond the viewport.
  if (local.z >= 0) return std::nullopt;
  const double tanHalf = std::tan(fieldOfViewDegrees * std::numbers::pi / 360);
  const double aspect = width / height;
  // Example: local (1, 0, -2) with tanHalf 0.5 and aspect 1 gives nx = 1, so x = width.
  const double nx = local.x / (-local.z * tanHalf * aspect);
  const double ny = local.y / (-local.z * tanHalf);
  return ViewportPoint{(nx + 1) / 2 * width, (1 - ny) / 2 * height};
}

std::optional<double> intersectSphere(const Ray& ray, Vector3 centre, double radius) {
  const Vector3 offset = ray.origin - centre;
  const double b = dot(offset, ray.direction);
  const double c = dot(offset, offset) - radius * radius;
  // With a unit direction, |offset + t d|² = r² becomes t² + 2bt + c = 0, so t = -b ± sqrt(b² -
  // c). Example: origin (0, 0, 10) looking along -Z at a unit sphere at the origin gives b = -10
  // and c = 99, so the hit is at 9.
  const double discriminant = b * b - c;
  if (discriminant < 0) return std::nullopt;
  const double root = std::sqrt(discriminant);
  if (-b + root < 0) return std::nullopt;  // behind the ray
  // A negative near root means the origin is inside the sphere, so the hit is at 0.
  return std::max(-b - root, 0.0);
}

std::optional<double> intersectCube(const Ray& ray, Vector3 centre, double halfSide) {
  const double origin[] = {ray.origin.x - centre.x, ray.origin.y - centre.y, ray.origin.z - centre.z};
  const double direction[] = {ray.direction.x, ray.direction.y, ray.direction.z};
  // Starting near at 0 drops crossings behind the origin and gives 0 from inside. Example: origin
  // (0, 0, 5) looking along -Z with halfSide 1 enters the Z slab at 4 and leaves at 6, so the hit
  // is at 4.
  double near = 0;
  double far = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(direction[axis]) < 1e-15) {
      // A ray parallel to a slab misses unless it starts between its faces.
      if (std::abs(origin[axis]) > halfSide) return std::nullopt;
      continue;
    }
    double enter = (-halfSide - origin[axis]) / direction[axis];
    double leave = (halfSide - origin[axis]) / direction[axis];
    if (enter > leave) std::swap(enter, leave);
    near = std::max(near, enter);
    far = std::min(far, leave);
    if (near > far) return std::nullopt;
  }
  return near;
}

std::optional<double> intersectRod(const Ray& ray, Vector3 start, Vector3 end, double radius) {
  const Vector3 axis = end - start;
  const double axisLengthSquared = dot(axis, axis);
  if (axisLengthSquared == 0) return std::nullopt;
  // The closest approach of the ray's line and the rod's axis, then kept to the ray's half and
  // the rod's length.
  const Vector3 w = ray.origin - start;
  const double b = dot(ray.direction, axis);
  const double d = dot(ray.direction, w);
  const double e = dot(axis, w);
  const double denominator = axisLengthSquared - b * b;
  // The ray has unit length, so this is the standard closest-points parameter along the rod: (e -
  // b d) / (|axis|² - b²). Near parallel, the denominator vanishes and the projection of the ray's
  // origin is used instead.
  double along = denominator > 1e-12 ? std::clamp((e - b * d) / denominator, 0.0, 1.0)
                                     : std::clamp(e / axisLengthSquared, 0.0, 1.0);
  // The ray point nearest that rod point, kept to the ray's half; the rod point is then found
  // again from it.
  const double t = std::max(0.0, dot(ray.direction, start + axis * along - ray.origin));
  along = std::clamp(dot(ray.origin + ray.direction * t - start, axis) / axisLengthSquared, 0.0, 1.0);
  const Vector3 gap = ray.origin + ray.direction * t - (start + axis * along);
  if (length(gap) > radius) return std::nullopt;
  // The distance returned is that of the closest approach to the axis, not of where the ray enters
  // the rod's surface.
  return t;
}

std::optional<double> intersectRectangle(const Ray& ray, Vector3 centre, Vector3 right, Vector3 up,
                                         double halfWidth, double halfHeight) {
  const Vector3 normal = cross(right, up);
  const double facing = dot(ray.direction, normal);
  // A ray along the plane never crosses it.
  if (std::abs(facing) < 1e-12) return std::nullopt;
  // Either side of the rectangle is hit: the signs of facing and of the numerator cancel.
  const double t = dot(centre - ray.origin, normal) / facing;
  if (t < 0) return std::nullopt;
  const Vector3 offset = ray.origin + ray.direction * t - centre;
  if (std::abs(dot(offset, right)) > halfWidth || std::abs(dot(offset, up)) > halfHeight) return std::nullopt;
  return t;
}

}  // namespace mindloom

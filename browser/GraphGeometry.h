#pragma once

// The maths of the 3D graph: vectors and rotations, the sphere layout, the camera fit, the
// orbiting camera and the rays that clicks cast into the scene. Scene units throughout; the
// camera looks along its local -Z with +Y up, as in Qt Quick 3D. Std only; any thread.

#include <cstddef>
#include <optional>
#include <span>

namespace mindloom {

struct Vector3 {
  double x = 0;
  double y = 0;
  double z = 0;

  friend Vector3 operator+(Vector3 a, Vector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vector3 operator-(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend Vector3 operator*(Vector3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
  friend bool operator==(const Vector3&, const Vector3&) = default;
};

double dot(Vector3 a, Vector3 b);
Vector3 cross(Vector3 a, Vector3 b);
double length(Vector3 v);
// `v` scaled to length 1; the zero vector stays zero.
Vector3 normalized(Vector3 v);

// A rotation as a unit quaternion.
struct Quaternion {
  double w = 1;
  double x = 0;
  double y = 0;
  double z = 0;
};

Vector3 rotate(const Quaternion& rotation, Vector3 v);
// The rotation that points a camera's view direction (local -Z) from `eye` at `target`, its
// local +Y kept as close to world +Y as it goes. Looking straight down or up, local +Y goes to
// world -Z or +Z.
Quaternion lookAtRotation(Vector3 eye, Vector3 target);
// The shortest rotation that turns the direction `from` onto the direction `to` (neither zero);
// opposite directions turn half a circle about an axis across them.
Quaternion rotationBetween(Vector3 from, Vector3 to);

// ---- Layout

inline constexpr double kLayoutRadius = 10;
// The golden angle rounded to six decimals, as a float.
inline constexpr float kGoldenAngle = 2.399963f;

// Where node `index` of `count` sits on the Fibonacci sphere of radius 10: the only node at the
// origin; otherwise from the north pole (index 0) to the south pole (index count - 1), each
// turned by the golden angle from the one before. Computed in single precision, as drawn.
Vector3 fibonacciSpherePosition(std::size_t index, std::size_t count);

// ---- Camera

// Where the camera goes to see a set of positions whole: in front of their box along +Z at
// 1.5 times its largest side (20 for a single point, at least 15), raised by 0.3 of that,
// looking at the box's centre.
struct CameraFit {
  Vector3 minimum;
  Vector3 maximum;
  Vector3 centre;
  double size = 0;      // the box's largest side
  double distance = 0;  // along +Z from the centre
  Vector3 position;
};
// None for no positions.
std::optional<CameraFit> fitCamera(std::span<const Vector3> positions);

// Where the camera stands and where it looks. Its rotation follows from the two.
struct CameraPose {
  Vector3 position;
  Vector3 target;
};
Quaternion cameraRotation(const CameraPose& pose);

// A camera that circles its target: a drag turns it about the target (round the vertical axis
// and over the top, stopping short of the poles), the wheel moves it nearer or further, and a
// pan moves the target itself across the view.
// The pose of a camera fit is its starting point.
class OrbitCamera {
 public:
  static constexpr double kMaxPitchRadians = 1.5;  // about 86 degrees above or below the target
  static constexpr double kMinDistance = 1;
  static constexpr double kMaxDistance = 900;  // inside the far clipping plane of 1000

  explicit OrbitCamera(CameraPose pose);
  const CameraPose& pose() const { return m_pose; }
  // Turns by `yawRadians` round the target's vertical and by `pitchRadians` upwards.
  void orbit(double yawRadians, double pitchRadians);
  // Multiplies the distance to the target by `factor` (below 1 is nearer).
  void zoom(double factor);
  // Moves the camera and its target together across the view, so that what lies at the
  // target's depth follows a drag of (dxPixels, dyPixels) in a viewport `viewportHeight` pixels
  // high seen through a vertical field of view of `fieldOfViewDegrees`.
  void pan(double dxPixels, double dyPixels, double fieldOfViewDegrees, double viewportHeight);
  double distance() const { return m_distance; }

 private:
  void place();

  Vector3 m_target;
  CameraPose m_pose;
  double m_distance = 0;
  double m_yaw = 0;    // round +Y, 0 looking from +Z
  double m_pitch = 0;  // above the target's horizontal plane
};

// ---- Picking

// A half-line from `origin`; `direction` has length 1.
struct Ray {
  Vector3 origin;
  Vector3 direction;
};

// The ray through a point of the viewport (in pixels from its top-left corner) of a
// perspective camera with a vertical field of view of `fieldOfViewDegrees`.
Ray viewportRay(const CameraPose& pose, double fieldOfViewDegrees, double width, double height, double x,
                double y);
// Where `point` shows in that viewport, in pixels from its top-left corner; none when it is
// behind the camera.
struct ViewportPoint {
  double x = 0;
  double y = 0;
};
std::optional<ViewportPoint> projectToViewport(const CameraPose& pose, double fieldOfViewDegrees,
                                               double width, double height, Vector3 point);

// Each gives the distance along the ray to where it first meets the shape, or none; a ray that
// starts inside a shape meets it at 0.
std::optional<double> intersectSphere(const Ray& ray, Vector3 centre, double radius);
// An axis-aligned cube.
std::optional<double> intersectCube(const Ray& ray, Vector3 centre, double halfSide);
// A rod of `radius` round the segment from `start` to `end`.
std::optional<double> intersectRod(const Ray& ray, Vector3 start, Vector3 end, double radius);
// A flat rectangle centred at `centre` spanned by the unit vectors `right` and `up`.
std::optional<double> intersectRectangle(const Ray& ray, Vector3 centre, Vector3 right, Vector3 up,
                                         double halfWidth, double halfHeight);

}  // namespace mindloom

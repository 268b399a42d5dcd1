#include "platform/async/NextEmission.h"

#include <gmock/gmock.h>
#include <qcoro/qcorotask.h>

#include <QTest>
#include <QTimer>
#include <memory>

namespace mindloom::platform::async {
namespace {

class Flag : public QObject {
  Q_OBJECT
 public:
  void set(bool value) {
    m_value = value;
    emit changed();
  }
  bool value() const { return m_value; }

 signals:
  void changed();

 private:
  bool m_value = false;
};

QCoro::Task<int> countWakesUntilSet(Flag& flag) {
  int wakes = 0;
  while (!flag.value()) {
    co_await nextEmission(&flag, &Flag::changed);
    ++wakes;
  }
  co_return wakes;
}

// Two changes in one turn: the wait resumes once, in a later turn, and sees the last state;
// the second emission must not reach the frame the first one ended.
TEST(NextEmissionTest, ResumesOnceInALaterTurnAfterSeveralEmissions) {
  for (int round = 0; round < 20; ++round) {
    Flag flag;
    auto wait = std::make_unique<QCoro::Task<int>>(countWakesUntilSet(flag));
    flag.set(false);
    flag.set(true);
    EXPECT_FALSE(wait->isReady()) << "resumed inside the emitting call";
    EXPECT_EQ(QCoro::waitFor(std::move(*wait)), 1);
    QTest::qWait(0);  // any stray delivery lands here
  }
}

TEST(NextEmissionTest, ASenderDestroyedFirstEndsTheWait) {
  auto flag = std::make_unique<Flag>();
  QCoro::Task<> wait = nextEmission(flag.get(), &Flag::changed);
  QTimer::singleShot(0, [&] { flag.reset(); });
  QCoro::waitFor(std::move(wait));
  EXPECT_EQ(flag, nullptr);
}

}  // namespace
}  // namespace mindloom::platform::async

#include "NextEmissionTest.moc"

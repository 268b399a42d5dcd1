#include "platform/async/MainThreadResult.h"

#include <gmock/gmock.h>

#include <QPromise>
#include <QTest>
#include <QThread>
#include <QtConcurrent>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

namespace mindloom::platform::async {
namespace {

bool finishesSoon(const QFuture<void>& future) {
  return QTest::qWaitFor([&] { return future.isFinished(); }, 10'000);
}

TEST(MainThreadResultTest, TheResultReachesTheReceiverOnTheMainThread) {
  QObject receiver;
  QThread* appliedOn = nullptr;
  std::unique_ptr<std::string> applied;
  const QFuture<void> done =
      onMainThread(QtConcurrent::run([] { return std::make_unique<std::string>("moved, not copied"); }),
                   &receiver, [&](std::unique_ptr<std::string> result) {
                     appliedOn = QThread::currentThread();
                     applied = std::move(result);
                   });
  ASSERT_TRUE(finishesSoon(done));
  EXPECT_EQ(appliedOn, QCoreApplication::instance()->thread());
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(*applied, "moved, not copied");
}

// The receiver goes while the work runs, as a screen closed during its read: nothing is applied,
// nothing touches the deleted object, and the returned future still finishes.
TEST(MainThreadResultTest, AReceiverDeletedWhileTheWorkRunsIsLeftAlone) {
  for (int round = 0; round < 50; ++round) {
    auto receiver = std::make_unique<QObject>();
    std::latch started(1);
    QPromise<int> release;
    QFuture<int> gate = release.future();
    bool applied = false;
    const QFuture<void> done = onMainThread(QtConcurrent::run([&started, gate]() mutable {
                                              started.count_down();
                                              gate.waitForFinished();
                                              return 7;
                                            }),
                                            receiver.get(), [&](int) { applied = true; });
    started.wait();
    release.start();
    release.addResult(1);
    release.finish();  // the worker finishes while the main thread deletes the receiver
    receiver.reset();
    ASSERT_TRUE(finishesSoon(done));
    EXPECT_FALSE(applied);
  }
}

// The producer's promise outlives the hand-over: taking the result must leave the future
// finished, or the promise's destructor runs the continuation a second time.
TEST(MainThreadResultTest, AProducerStillAliveAfterTheHandOverIsNotRunAgain) {
  QObject receiver;
  int applied = 0;
  QFuture<void> done;
  {
    QPromise<std::string> producer;
    producer.start();
    done = onMainThread(producer.future(), &receiver, [&](std::string text) {
      EXPECT_EQ(text, "once");
      ++applied;
    });
    producer.addResult(std::string("once"));
    producer.finish();
    ASSERT_TRUE(finishesSoon(done));
  }
  QTest::qWait(0);
  EXPECT_EQ(applied, 1);
}

TEST(MainThreadResultTest, VoidWorkAndFailuresArePassedOn) {
  QObject receiver;
  int applied = 0;
  ASSERT_TRUE(finishesSoon(onMainThread(QtConcurrent::run([] {}), &receiver, [&] { ++applied; })));
  EXPECT_EQ(applied, 1);

  const QFuture<void> failed =
      onMainThread(QtConcurrent::run([]() -> int { throw std::runtime_error("the read failed"); }), &receiver,
                   [&](int) { ++applied; });
  ASSERT_TRUE(finishesSoon(failed));
  EXPECT_EQ(applied, 1);
  EXPECT_THROW(QFuture<void>(failed).waitForFinished(), QUnhandledException);
}

}  // namespace
}  // namespace mindloom::platform::async

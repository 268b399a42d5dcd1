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
#include <vector>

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
  // With its own type, not wrapped in QUnhandledException as QtConcurrent::run stores it.
  EXPECT_THAT([&] { QFuture<void>(failed).waitForFinished(); },
              testing::ThrowsMessage<std::runtime_error>("the read failed"));
}

// What apply returns is the returned future's value, so a service can hand a record it made on
// the main thread to its caller; a failure handler turns a failure into such a value.
TEST(MainThreadResultTest, TheReturnedFutureHoldsWhatApplyOrTheFailureHandlerReturned) {
  QObject receiver;
  QFuture<std::string> made = onMainThread(QtConcurrent::run([] { return 20; }), &receiver,
                                           [](int width) { return std::to_string(width * 2); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return made.isFinished(); }, 10'000));
  ASSERT_EQ(made.resultCount(), 1);
  EXPECT_EQ(made.result(), "40");

  QThread* handledOn = nullptr;
  QFuture<std::string> recovered = onMainThread(
      QtConcurrent::run([]() -> int { throw std::out_of_range("no such width"); }), &receiver,
      [](int) { return std::string("applied"); },
      [&](std::exception_ptr failure) {
        handledOn = QThread::currentThread();
        try {
          std::rethrow_exception(failure);
        } catch (const std::out_of_range& error) {  // the exception's own type
          return std::string("recovered from ") + error.what();
        }
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return recovered.isFinished(); }, 10'000));
  EXPECT_EQ(handledOn, QCoreApplication::instance()->thread());
  ASSERT_EQ(recovered.resultCount(), 1);
  EXPECT_EQ(recovered.result(), "recovered from no such width");
}

// A failure handler belongs to its receiver: once the receiver is gone, neither it nor apply runs,
// and the returned future finishes without a value.
TEST(MainThreadResultTest, AFailureHandlerOfADeletedReceiverIsNotRun) {
  auto receiver = std::make_unique<QObject>();
  QPromise<int> producer;
  producer.start();
  int handled = 0;
  const QFuture<int> done = onMainThread(
      producer.future(), receiver.get(), [&](int value) { return ++handled + value; },
      [&](std::exception_ptr) { return ++handled; });
  receiver.reset();
  producer.setException(std::make_exception_ptr(std::runtime_error("the read failed")));
  producer.finish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.isFinished(); }, 10'000));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(done.resultCount(), 0);
}

// A worker reports as it goes: its calls run on the main thread in the order it made them, after
// the worker's call has returned, and not at all once the receiver is gone.
TEST(MainThreadResultTest, PlainCallsFromAWorkerRunInOrderWhileTheReceiverLives) {
  auto receiver = std::make_unique<QObject>();
  std::vector<int> seen;
  bool offMainThread = false;
  const QPointer<QObject> target(receiver.get());
  QtConcurrent::run([&, target] {
    for (int step = 0; step < 100; ++step)
      onMainThread(target, [&, step] {
        offMainThread = offMainThread || QThread::currentThread() != QCoreApplication::instance()->thread();
        seen.push_back(step);
      });
  }).waitForFinished();
  EXPECT_TRUE(seen.empty());  // nothing runs inside the worker's call
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 100; }, 10'000));
  EXPECT_FALSE(offMainThread);
  for (int step = 0; step < 100; ++step) EXPECT_EQ(seen[step], step);

  bool ranAfterDeletion = false;
  onMainThread(target, [&] { ranAfterDeletion = true; });
  receiver.reset();
  QTest::qWait(0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranAfterDeletion);
}

}  // namespace
}  // namespace mindloom::platform::async

#include "extract/detail/ReaderProcess.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "extract/ExtractionStopped.h"
#include "extract/detail/PdfReaderProtocol.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::extract::detail {
namespace {

using namespace std::chrono_literals;
using Failure = ReaderProcess::Failure;

class ReaderProcessTest : public ::testing::Test {
 protected:
  // A reader program of a shell script's few lines; its socket is its standard input.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const std::filesystem::path file = m_folder / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0700);
    return file;
  }

  // How asking the program for something ends: none when it answers.
  static std::optional<Failure> failureOf(const std::filesystem::path& program) {
    ReaderProcess reader(program);
    try {
      reader.ask(MessageWriter().byte(1).take(), 200ms, {});
    } catch (const ReaderProcess::Failed& failed) {
      return failed.failure();
    }
    return std::nullopt;
  }

  testing::TemporaryFolder m_folder;
};

TEST_F(ReaderProcessTest, AReaderThatCannotAnswerFailsAndTheCallerGoesOn) {
  const struct {
    const char* name;
    const char* body;
    Failure failure;
  } cases[] = {
      {"crashes", "kill -SEGV $$", Failure::Ended},
      {"ends without a word", "exit 0", Failure::Ended},
      {"says it ran out of memory", "exit 71", Failure::OutOfMemory},
      {"keeps the processor busy", "while :; do :; done", Failure::OverBudget},
      {"waits for nothing", "exec sleep 600", Failure::OverBudget},
      {"answers with a length past any message", "printf '\\377\\377\\377\\377' >&0; sleep 60",
       Failure::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(script("reader", c.body)), c.failure);
  }
}

TEST_F(ReaderProcessTest, GivesTheAnswerAndFailsEveryRequestAfterAFailure) {
  // Answers the first request with "ok" in a message of its own, then ends.
  ReaderProcess reader(script("reader", "head -c 5 >/dev/null; printf '\\002\\000\\000\\000ok' >&0"));
  EXPECT_EQ(reader.ask(MessageWriter().byte(1).take(), 1s, {}), "ok");
  EXPECT_THROW(reader.ask(MessageWriter().byte(1).take(), 1s, {}), ReaderProcess::Failed);
  EXPECT_THROW(reader.ask(MessageWriter().byte(1).take(), 1s, {}), ReaderProcess::Failed);
}

TEST_F(ReaderProcessTest, AStopFromAnotherThreadEndsTheWaitWhileTheReaderSleeps) {
  // A reader that waits without using the processor is never over its budget: only the stop ends it.
  ReaderProcess reader(script("reader", "exec sleep 600"));
  std::stop_source stop;
  std::thread asking([&] {
    EXPECT_THROW(reader.ask(MessageWriter().byte(1).take(), 1s, stop.get_token()), ExtractionStopped);
  });
  stop.request_stop();
  asking.join();
  // The reader is gone: a later request, even under a stop not asked, asks no one.
  EXPECT_THROW(reader.ask(MessageWriter().byte(1).take(), 1s, {}), ExtractionStopped);
}

TEST_F(ReaderProcessTest, AProgramThatDoesNotExistCannotBeStarted) {
  EXPECT_THROW(ReaderProcess(m_folder / "missing"), std::system_error);
}

}  // namespace
}  // namespace mindloom::extract::detail

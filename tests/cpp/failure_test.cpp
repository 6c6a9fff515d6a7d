// Internal failures: the diagnostic written to fd 2, the index message, the
// thread name, and the allocation-failure rule (checked in a child process).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc.hpp"
#include "support/failure.hpp"

namespace {

using norvane::InternalFailure;

// Redirects file descriptor 2 into a temporary file for its lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), 2) < 0) std::abort();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }

  // Everything written to fd 2 since the capture began; ends the capture.
  std::string text() {
    restore();
    std::string out;
    char chunk[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t got; (got = ::read(::fileno(file_), chunk, sizeof chunk)) > 0;) out.append(chunk, got);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Sets or clears one environment variable and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `body`, which must fail, and returns the failure's message.
template <class Body>
std::string failure_message(Body body) {
  try {
    body();
  } catch (const InternalFailure& failure) {
    return std::string(failure.message().data(), failure.message().size());
  }
  ADD_FAILURE() << "no internal failure was raised";
  return {};
}

std::string position(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

const std::string kHint = "note: set NORVANE_BACKTRACE=1 to print a backtrace\n";

// --- the index message --------------------------------------------------------

struct IndexCase {
  std::size_t len;
  std::size_t index;
  const char* message;
};

class IndexCheck : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexCheck, OutOfRangeIndexFailsWithLenAndIndex) {
  const IndexCase& c = GetParam();
  norvane::Vec<int> array(c.len, 7);
  StderrCapture capture;
  EXPECT_EQ(failure_message([&] { norvane::at(array, c.index); }), c.message);
  EXPECT_NE(capture.text().find(c.message), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, IndexCheck,
    testing::Values(
        IndexCase{0, 0, "index out of bounds: the len is 0 but the index is 0"},
        IndexCase{3, 3, "index out of bounds: the len is 3 but the index is 3"},
        IndexCase{3, 17, "index out of bounds: the len is 3 but the index is 17"},
        IndexCase{1000000, 4294967296, "index out of bounds: the len is 1000000 but the index is 4294967296"},
        IndexCase{2, SIZE_MAX, "index out of bounds: the len is 2 but the index is 18446744073709551615"}));

TEST(IndexCheckInRange, ReturnsTheElementItselfAndWritesNothing) {
  norvane::Vec<int> array{10, 20, 30};
  StderrCapture capture;
  EXPECT_EQ(norvane::at(array, 0), 10);
  norvane::at(array, 2) = 99;  // a reference into the array, not a copy
  EXPECT_EQ(array[2], 99);
  EXPECT_EQ(capture.text(), "");
}

TEST(IndexCheckInRange, NamesTheCallerOfAtInTheDiagnostic) {
  norvane::Vec<int> array(4);
  StderrCapture capture;
  const unsigned line = __LINE__ + 2;
  try {
    norvane::at(array, 4);
  } catch (const InternalFailure&) {
  }
  const std::string text = capture.text();
  const std::string file = std::source_location::current().file_name();
  EXPECT_NE(text.find(" failed at " + file + ":" + std::to_string(line) + ":"), std::string::npos) << text;
  EXPECT_EQ(text.find("failure.hpp"), std::string::npos) << text;
}

// --- the diagnostic of fail ---------------------------------------------------

TEST(FailDiagnostic, WritesThreadPositionMessageAndHintToFd2) {
  ScopedEnv no_backtrace("NORVANE_BACKTRACE", nullptr);
  const auto where = std::source_location::current();
  StderrCapture capture;
  EXPECT_EQ(failure_message([&] { norvane::fail("Taxon not found", where); }), "Taxon not found");
  EXPECT_EQ(capture.text(),
            "norvane: thread 'main' failed at " + position(where) + ": Taxon not found\n" + kHint);
}

TEST(FailDiagnostic, DefaultPositionIsTheCallSite) {
  ScopedEnv no_backtrace("NORVANE_BACKTRACE", nullptr);
  StderrCapture capture;
  const unsigned line = __LINE__ + 2;
  try {
    norvane::fail("boom");
  } catch (const InternalFailure&) {
  }
  const std::string text = capture.text();
  const std::string file = std::source_location::current().file_name();
  EXPECT_NE(text.find(" failed at " + file + ":" + std::to_string(line) + ":"), std::string::npos) << text;
}

TEST(FailDiagnostic, MessageIsKeptByteForByte) {
  ScopedEnv no_backtrace("NORVANE_BACKTRACE", nullptr);
  const std::string message("Failed to load tree collection: \"Error reading file\" \xC3\xA9\t!");
  StderrCapture capture;
  EXPECT_EQ(failure_message([&] { norvane::fail(message); }), message);
  EXPECT_NE(capture.text().find(": " + message + "\n"), std::string::npos);
}

// The environment setting decides between the hint and a backtrace.
struct BacktraceCase {
  const char* value;  // nullptr: the variable is not set
  bool backtrace;
};

class BacktraceSetting : public testing::TestWithParam<BacktraceCase> {};

TEST_P(BacktraceSetting, ChoosesBetweenHintAndBacktrace) {
  const BacktraceCase& c = GetParam();
  ScopedEnv setting("NORVANE_BACKTRACE", c.value);
  const auto where = std::source_location::current();
  StderrCapture capture;
  failure_message([&] { norvane::fail("invariant broken", where); });
  const std::string text = capture.text();
  const std::string first_line =
      "norvane: thread 'main' failed at " + position(where) + ": invariant broken\n";
  ASSERT_EQ(text.substr(0, first_line.size()), first_line);
  const std::string rest = text.substr(first_line.size());
  if (!c.backtrace) {
    EXPECT_EQ(rest, kHint);
    return;
  }
  EXPECT_EQ(rest.find("note:"), std::string::npos) << rest;
  ASSERT_EQ(rest.rfind("stack backtrace:\n", 0), 0u) << rest;
  // One line per frame; the frames of this test program name its executable.
  const std::string frames = rest.substr(std::string("stack backtrace:\n").size());
  EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << frames;
  EXPECT_NE(frames.find("failure_test("), std::string::npos) << frames;
}

INSTANTIATE_TEST_SUITE_P(Values, BacktraceSetting,
                         testing::Values(BacktraceCase{nullptr, false}, BacktraceCase{"0", false},
                                         BacktraceCase{"", false}, BacktraceCase{"1", true},
                                         BacktraceCase{"full", true}));

// Threads other than the main one are named by their own name, or a placeholder.
TEST(FailDiagnostic, ThreadWithoutNameGetsPlaceholder) {
  ScopedEnv no_backtrace("NORVANE_BACKTRACE", nullptr);
  StderrCapture capture;
  std::string message;
  std::thread([&] { message = failure_message([] { norvane::fail("from a worker"); }); }).join();
  const std::string text = capture.text();
  EXPECT_EQ(message, "from a worker");
  EXPECT_EQ(text.rfind("norvane: thread '<unnamed>' failed at ", 0), 0u) << text;
  EXPECT_NE(text.find(": from a worker\n" + kHint), std::string::npos) << text;
}

TEST(FailDiagnostic, NamedThreadIsNamed) {
  ScopedEnv no_backtrace("NORVANE_BACKTRACE", nullptr);
  StderrCapture capture;
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "tally-worker");
    failure_message([] { norvane::fail("from a worker"); });
  }).join();
  const std::string text = capture.text();
  EXPECT_EQ(text.rfind("norvane: thread 'tally-worker' failed at ", 0), 0u) << text;
}

TEST(FailAgain, ThrowsTheMessageWithoutWritingAnything) {
  StderrCapture capture;
  EXPECT_EQ(failure_message([] { norvane::fail_again("resumed failure"); }), "resumed failure");
  EXPECT_EQ(capture.text(), "");
}

// --- allocation failure -------------------------------------------------------

// Runs in the death-test child: caps the address space, then asks for more.
template <class Allocate>
void allocate_under_limit(Allocate allocate) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  rlimit limit{512ull << 20, 512ull << 20};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  allocate();
  std::_Exit(4);  // reached only if the allocation did not fail
}

using ExactStderr = testing::Matcher<const std::string&>;

TEST(AllocationFailureDeathTest, VecReportsRequestedBytesAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^29 elements of 8 bytes: 4 GiB.
  EXPECT_EXIT(allocate_under_limit([] {
                norvane::Vec<std::uint64_t> big(std::size_t{1} << 29);
                big[0] = 1;
              }),
              testing::KilledBySignal(SIGABRT),
              ExactStderr(std::string("memory allocation of 4294967296 bytes failed\n")));
}

TEST(AllocationFailureDeathTest, StringReportsRequestedBytesAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A string of n characters asks for n + 1 bytes: the terminator.
  EXPECT_EXIT(allocate_under_limit([] {
                norvane::String big(std::size_t{3} << 30, 'x');
                big[0] = 'y';
              }),
              testing::KilledBySignal(SIGABRT),
              ExactStderr(std::string("memory allocation of 3221225473 bytes failed\n")));
}

}  // namespace

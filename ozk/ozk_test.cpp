/*
 * Exercises the assertion library through its single header: Assert and Ensure raising, Sys with
 * errno, the forms Catch accepts and returns, log levels tied to the writer, Errorf keeping a
 * cause, FirstError, and stack frame capture. Each test runs in OzkTest, which puts the
 * standard-error writer back afterwards so that a test's writer or level never carries over to the
 * next.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "ozk/ozk.h"

namespace {
using namespace ozk;

// Takes a lock because Writer requires Write to be callable from several threads, and counts the
// calls so that a test can check that one report arrives as a single write.
class Capture final : public Writer {
 public:
  void Write(std::string_view t) override {
    std::lock_guard lock(mu);
    text += t;
    ++writes;
  }
  std::mutex mu;
  std::string text;
  int writes = 0;
};

// Restores the process-wide writer after each test.
class OzkTest : public ::testing::Test {
 protected:
  // Going through SetLogWriter also resets the trace level to 1.
  void TearDown() override { SetLogWriter(Stderr()); }
  Capture out;
};

// Returns what() of any std::exception the call throws, or "<not raised>" when it returns
// normally; other thrown types pass through.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<not raised>";
}

TEST_F(OzkTest, AssertRules) {
  // With no writer the level is 0, so any failure reports write nothing during the test.
  SetLogWriter(nullptr);
  EXPECT_NO_THROW(Assert(true));
  EXPECT_NO_THROW(Assert(Err()));
  EXPECT_EQ(RaisedText([] { Assert(false); }), "assertion failed");
  EXPECT_EQ(RaisedText([] { Assert(false, "bad %d", 7); }), "bad 7");
  // A message without arguments is used as it stands, so "100%" stays as written instead of
  // gaining a NOVERB mark.
  EXPECT_EQ(RaisedText([] { Assert(false, "100%"); }), "100%");
  EXPECT_EQ(RaisedText([] { Assert(false, ""); }), "");

  const Err given(Error("given"));
  try {
    // The error is rethrown as the very object held by given, which is why the test compares
    // addresses rather than texts.
    Assert(given, "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(&e, given.Get()) << "an empty text raises the given error itself";
  }
  EXPECT_EQ(RaisedText([&] { Assert(given, "context"); }), "context");
  // An error code together with a text raises "text: message".
  EXPECT_EQ(RaisedText([] { Assert(std::make_error_code(std::errc::permission_denied), "open x"); }),
            "open x: permission denied");
}

TEST_F(OzkTest, EnsureRules) {
  EXPECT_EQ(Ensure(std::pair<int, Err>(5, Err())), 5);
  EXPECT_EQ(RaisedText([] { Ensure(std::pair<int, bool>(5, false)); }), "ensure not ok");
  EXPECT_EQ(RaisedText([] { Ensure(std::optional<int>()); }), "ensure not ok");
  EXPECT_EQ(RaisedText([] { Ensure(std::pair<int, Err>(5, Err(Error("e")))); }), "e");
  // Sys(-1, ...) takes its cause from errno, so errno has to be set just before the call.
  errno = ENOENT;
  EXPECT_EQ(RaisedText([] { Sys(-1, "open /x"); }), "open /x: no such file or directory");
  EXPECT_EQ(SysError(ENOENT, "x").code(), std::errc::no_such_file_or_directory);
}

TEST_F(OzkTest, CatchForms) {
  SetLogWriter(nullptr);
  // Catch is false when nothing is raised, and thrown strings, literals and ints still come back
  // as text.
  EXPECT_FALSE(Catch([] {}));
  EXPECT_EQ(Catch([] { throw std::string("boom"); }).Text(), "boom");
  EXPECT_EQ(Catch([] { throw "lit"; }).Text(), "lit");
  EXPECT_EQ(Catch([] { throw 42; }).Text(), "42");
  // A body's own returned error comes back unchanged.
  EXPECT_EQ(Catch([] { return Err(Error("own")); }).Text(), "own");

  int calls = 0;
  Err seen = Error("unset");
  auto handler = [&](Err e) {
    ++calls;
    seen = e;
    return e;
  };
  // The handler runs with an empty Err even when the body succeeds, so calls counts both runs.
  EXPECT_FALSE(Catch(handler, [] {}));
  EXPECT_EQ(calls, 1) << "the handler runs also without a failure";
  EXPECT_FALSE(seen);
  EXPECT_EQ(Catch(handler, [] { Raise("x"); }).Text(), "x");
  EXPECT_EQ(calls, 2);
  // A handler may swallow the error.
  EXPECT_FALSE(Catch([](Err) { return Err(); }, [] { Raise("y"); }));
}

// noinline keeps RaiseDeep as its own stack frame, so its name can be found among the frames.
[[gnu::noinline]] void RaiseDeep() { Raise("deep 100% failure"); }

TEST_F(OzkTest, CatchLogsTextAndFramesAtLevelTwo) {
  SetLogWriter(&out);
  // Any writer other than the two standard ones gives level 2, where the report adds stack frames.
  ASSERT_EQ(TraceLevel(), 2);
  CatchLog([] { RaiseDeep(); });
  ASSERT_EQ(out.writes, 1) << "one write per report";
  // Everything before the first newline is the error text and everything after it is the frames,
  // each frame marked "- (", with no ozk:: or std:: frames left in.
  const auto nl = out.text.find('\n');
  EXPECT_EQ(out.text.substr(0, nl), "deep 100% failure");
  const std::string frames = out.text.substr(nl + 1);
  EXPECT_NE(frames.find("- ("), std::string::npos);
  EXPECT_NE(frames.find("ozk_test.cpp:"), std::string::npos) << frames;
  EXPECT_NE(frames.find("RaiseDeep"), std::string::npos) << frames;
  EXPECT_EQ(frames.find(") ozk::"), std::string::npos) << frames;
  EXPECT_EQ(frames.find(") std::"), std::string::npos) << frames;
}

TEST_F(OzkTest, LevelsFollowTheWriter) {
  SetLogWriter(Stderr());
  EXPECT_EQ(TraceLevel(), 1);
  SetLogWriter(Stdout());
  EXPECT_EQ(TraceLevel(), 1);
  SetLogWriter(nullptr);
  EXPECT_EQ(TraceLevel(), 0);
  Log("silent %d", 1);  // no writer: nothing happens
  SetLogWriter(&out);
  Log("a %d%%", 5);
  // Without arguments Log writes "%d" unformatted, and an empty text becomes a bare newline.
  Log("raw %d");
  Log("");
  EXPECT_EQ(out.text, "a 5%\nraw %d\n\n");
}

TEST_F(OzkTest, ErrorfKeepsCause) {
  const Err inner(Error("inner"));
  const Error outer = Errorf("create cert store: %w", inner);
  EXPECT_STREQ(outer.what(), "create cert store: inner");
  EXPECT_EQ(outer.Cause().Get(), inner.Get());
  // Only the %w verb keeps the argument as the cause; the same error passed with %v leaves no
  // cause.
  EXPECT_FALSE(Errorf("certmgr init: %v", inner).Cause());
}

TEST_F(OzkTest, FirstError) {
  const Err e1(Error("e1")), e2(Error("e2"));
  EXPECT_EQ(FirstError(Err(), e1, e2).Get(), e1.Get());
  EXPECT_FALSE(FirstError());
  EXPECT_FALSE(FirstError(Err()));
}

// noipa keeps these as two distinct frames with their own names, so each capture names the
// function it was taken in.
[[gnu::noipa]] Frames CaptureHere() { return Frames::Capture(); }
[[gnu::noipa]] Frames CaptureThere() { return Frames::Capture(); }

// Released debug information is read again for frames not yet resolved.
TEST_F(OzkTest, FramesResolveAfterTheDebugInfoIsReleased) {
  const auto joined = [](const Frames& f) {
    std::string all;
    for (const auto& l : f.Lines()) all += l + "\n";
    return all;
  };
  EXPECT_NE(joined(CaptureHere()).find("CaptureHere"), std::string::npos);
  // Debug information is released only after one capture has been resolved, so the second capture,
  // taken in another function, must read it again to find its name and file.
  ReleaseDebugInfo();
  const std::string there = joined(CaptureThere());
  EXPECT_NE(there.find("CaptureThere"), std::string::npos) << there;
  EXPECT_NE(there.find("ozk_test.cpp:"), std::string::npos) << there;
}

TEST_F(OzkTest, TraceSkipsLibraryFrames) {
  // Trace runs inside a lambda; every line must still have the "(file:line) function" form and
  // none may be Trace's own frame.
  const auto lines = [] { return Trace(); }();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.front(), '(');
    EXPECT_EQ(l.find(") ozk::Trace"), std::string::npos);
  }
}

}  // namespace

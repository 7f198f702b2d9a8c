/*
 * Checks which log lines are let through and how they look, by capturing them under a chosen debug
 * level and sink. The library sink drops a line whose level is above the configured one, while the
 * program sink lets errors and routine lines through even at -1.
 */
#include <syslog.h>

#include <gtest/gtest.h>

#include "log_capture.h"

using orvane::test::LogCapture;
namespace ovlog = orvane::log;

TEST(Log, LinesStartWithSourceLocationAndFunction)
{
    LogCapture capture(0);
    // The expected number is that of the next line, so the two statements must stay together.
    const int line = __LINE__ + 1;
    OV_ERROR("value %d", 42);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "log_test.cc:" + std::to_string(line) + "(TestBody) value 42");
    EXPECT_EQ(capture.lines[0].priority, LOG_INFO);
}

TEST(Log, LibraryGateFollowsTheDebugLevel)
{
    // Equal levels pass, as 2 and 2 do; -1 silences even level 0.
    struct Case {
        int configured;
        int line_level;
        bool emitted;
    } cases[] = {
        {0, 0, true},   {0, 2, false},  {2, 2, true},   {9, 10, false},
        {10, 10, true}, {-1, 0, false}, {-1, 10, false},
    };
    for (const Case& c : cases) {
        LogCapture capture(c.configured);
        OV_LOG(c.line_level, "line");
        EXPECT_EQ(capture.lines.size(), c.emitted ? 1u : 0u)
            << "configured " << c.configured << " line level " << c.line_level;
    }
}

TEST(Log, ProgramSinkAlwaysEmitsErrorsAtErrorPriority)
{
    LogCapture capture(-1, ovlog::Sink::program);
    OV_ERROR("failed");
    OV_TRACE("trace");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].priority, LOG_ERR);

    // The same trace line that was dropped at -1 now comes through, with LOG_INFO.
    ovlog::set_debug_level(10);
    OV_TRACE("trace");
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[1].priority, LOG_INFO);

    // A routine line is never gated in a program, and never an error.
    ovlog::set_debug_level(-1);
    OV_INFO("started");
    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_EQ(capture.lines[2].priority, LOG_INFO);
    EXPECT_NE(capture.lines[2].text.find("(TestBody) started"), std::string::npos);
}

TEST(Log, ArgumentsAreNotEvaluatedWhenTheGateIsClosed)
{
    LogCapture capture(0);
    int evaluated = 0;
    // A closed gate skips the arguments too, so they must have no side effects.
    OV_TRACE("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
}

TEST(Log, LongLinesAreCutNotOverrun)
{
    LogCapture capture(0);
    std::string long_text(10000, 'x');
    OV_ERROR("%s", long_text.c_str());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_LT(capture.lines[0].text.size(), 2048u);
}

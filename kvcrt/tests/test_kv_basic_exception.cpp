/*
 * Exercises the try, catch and throw macros, which keep a stack of frames in each thread's error
 * context and leave a block by a jump. Opening a block raises the depth, a throw stores its code
 * in the current frame and jumps there, and ending a block passes an unmatched code to the
 * enclosing frame. The tests append to a global trace and compare it with the expected path, so
 * skipped code shows as missing text. The process must be initialized first, since a thread
 * without a context has no frames to throw into.
 */
#include "kv_basic_context.h"
#include "kv_basic_exception.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the try blocks below did, in order. A global, so nothing that a jump crosses lives in
// a register.
std::string g_trace;

class ExceptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_trace.clear();
        KV_Process_Initialize();
        m_pContext = KV_GetErrorContext();
        ASSERT_NE(m_pContext, nullptr);
    }
    void TearDown() override
    {
        // Checked before Finalize, because the context is released there and the pointer must not
        // be read afterwards.
        EXPECT_EQ(m_pContext->depth, -1) << "every try block closed its frame";
        KV_Process_Finalize();
    }
    CKV_ExceptionErrorContext* m_pContext = nullptr;
};

// Throws from a called function, so the jump has to leave this call too. The "after-throw" text
// appears just when KV_Throw returns, which happens when no frame is open.
void Thrower(KV_INT32 code)
{
    g_trace += "throw;";
    KV_Throw(code);
    g_trace += "after-throw;";
}

TEST_F(ExceptionTest, FramesStartClosedAndEmpty)
{
    EXPECT_EQ(m_pContext->depth, -1);
    // Code 0 in a frame means that nothing is pending there.
    for (int i = 0; i < kKV_ExceptionFrames; i++)
        ASSERT_EQ(m_pContext->pFrames[i].code, 0) << i;
}

TEST_F(ExceptionTest, ThrowWithoutATryBlockReturns)
{
    Thrower(5);
    EXPECT_EQ(g_trace, "throw;after-throw;");
    // With no block open, continuing a throw returns as well, and adds nothing to the trace.
    KV_ContinueThrow();
    std::thread([] {
        // No context on this thread: the throw returns and the try block runs plainly.
        KV_Throw(5);
        KV_TRY
        {
            g_trace += "plain;";
        }
        KV_CATCH_ALL
        {
            g_trace += "caught;";
        }
        KV_END_TRY;
    }).join();
    EXPECT_EQ(g_trace, "throw;after-throw;plain;");
}

TEST_F(ExceptionTest, CatchByCodeFromACalledFunction)
{
    KV_TRY
    {
        g_trace += "body;";
        Thrower(5);
    }
    KV_CATCH(4)
    {
        g_trace += "four;";
    }
    KV_CATCH(5)
    {
        // The catch has already closed its frame, so the code is read from the frame just above
        // the current depth.
        g_trace += "five:" + std::to_string(KV_GetCatchCode()) + ";";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "body;throw;five:5;");
}

TEST_F(ExceptionTest, NormalPassRunsOnlyTheBody)
{
    KV_TRY
    {
        g_trace += "body;";
    }
    KV_CATCH_ALL
    {
        g_trace += "caught;";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "body;");
}

TEST_F(ExceptionTest, CatchAllTakesAnyPendingCode)
{
    // 0x1203 is 4096 + 512 + 3 = 4611. The catch code is the whole number, not just its low byte.
    KV_TRY
    {
        Thrower(0x1203);
    }
    KV_CATCH(1)
    {
        g_trace += "one;";
    }
    KV_CATCH_ALL
    {
        g_trace += "all:" + std::to_string(KV_GetCatchCode()) + ";";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "throw;all:4611;");
}

TEST_F(ExceptionTest, UncaughtAtTheOutermostBlockEndsTheBlock)
{
    KV_TRY
    {
        Thrower(9);
    }
    KV_CATCH(1)
    {
        g_trace += "one;";
    }
    // There is no outer frame to receive code 9, so the block simply ends and execution goes on
    // after it.
    KV_END_TRY;
    g_trace += "after;";
    EXPECT_EQ(g_trace, "throw;after;");
}

TEST_F(ExceptionTest, EndTryPassesAnUncaughtCodeOutward)
{
    KV_TRY
    {
        KV_TRY
        {
            Thrower(5);
        }
        KV_CATCH(6)
        {
            g_trace += "inner-six;";
        }
        KV_END_TRY;
        g_trace += "not-reached;";
    }
    // Ending the inner block with 5 still unmatched jumps straight here, which is why
    // "not-reached" is missing from the trace.
    KV_CATCH(5)
    {
        g_trace += "outer-five;";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "throw;outer-five;");
}

TEST_F(ExceptionTest, ContinueThrowRethrowsTheCaughtCode)
{
    KV_TRY
    {
        KV_TRY
        {
            Thrower(7);
        }
        KV_CATCH(7)
        {
            g_trace += "inner:" + std::to_string(KV_GetCatchCode()) + ";";
            // The inner frame is closed by now, so 7 goes to the outer block and the rest of this
            // catch is skipped.
            KV_ContinueThrow();
            g_trace += "not-reached;";
        }
        KV_END_TRY;
    }
    KV_CATCH_ALL
    {
        g_trace += "outer:" + std::to_string(KV_GetCatchCode()) + ";";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "throw;inner:7;outer:7;");
}

// In a catch of the outermost block there is no enclosing frame to rethrow into: the caught
// code is still in frame 0, but continuing the throw must return rather than jump below it.
TEST_F(ExceptionTest, ContinueThrowWithoutAnEnclosingBlockReturns)
{
    KV_TRY
    {
        Thrower(9);
    }
    KV_CATCH(9)
    {
        g_trace += "caught:" + std::to_string(KV_GetCatchCode()) + ";";
        KV_ContinueThrow();
        g_trace += "returned;";
    }
    KV_END_TRY;
    // Closing a block does not wipe its code. A leftover code in a closed frame must therefore not
    // be taken for a pending exception.
    EXPECT_EQ(m_pContext->pFrames[0].code, 9);
    KV_ContinueThrow();
    g_trace += "after;";
    EXPECT_EQ(g_trace, "throw;caught:9;returned;after;");
}

TEST_F(ExceptionTest, ThrowInsideACatchGoesToTheEnclosingBlock)
{
    KV_TRY
    {
        KV_TRY
        {
            Thrower(1);
        }
        KV_CATCH(1)
        {
            // A new throw inside a catch replaces the code being handled: the outer block sees 2,
            // not 1, and the inner catches are not tried again.
            Thrower(2);
        }
        KV_END_TRY;
    }
    KV_CATCH(2)
    {
        g_trace += "outer-two;";
    }
    KV_END_TRY;
    EXPECT_EQ(g_trace, "throw;throw;outer-two;");
}

TEST_F(ExceptionTest, ThreeLevelsAndASecondExceptionAfterwards)
{
    // The counter is volatile so that it stays in memory and a jump that restores registers cannot
    // bring back an old value. Three rounds reopen the same frames after they have held a code.
    for (volatile int round = 0; round < 3; round++) {
        KV_TRY
        {
            KV_TRY
            {
                KV_TRY
                {
                    Thrower(3);
                }
                KV_END_TRY;
            }
            KV_CATCH(4)
            {
                g_trace += "middle;";
            }
            KV_END_TRY;
        }
        // Code 3 passes two block ends to get here: the innermost block has no catch, and the
        // middle one takes just 4.
        KV_CATCH(3)
        {
            g_trace += "outer;";
        }
        KV_END_TRY;
    }
    EXPECT_EQ(g_trace, "throw;outer;throw;outer;throw;outer;");
}

TEST_F(ExceptionTest, PushTryStopsBelowTheLastFrameWithCode257)
{
    std::vector<std::unique_ptr<CKV_Exception>> guards;
    for (int i = 0; i < kKV_ExceptionFrames; i++) {
        // KV_Push_Try checks for room and the guard's constructor raises the depth, so 512 guards
        // starting from -1 end at depth 511.
        ASSERT_TRUE(KV_Push_Try(m_pContext)) << "try block " << i + 1;
        guards.emplace_back(new CKV_Exception);
    }
    EXPECT_EQ(m_pContext->depth, 511);
    EXPECT_FALSE(KV_Push_Try(m_pContext));
    EXPECT_EQ(m_pContext->pFrames[511].code, KV_EXCEPTION_TOO_DEEP);
    // Nothing above the last frame is read.
    EXPECT_EQ(KV_GetCatchCode(), 0);
    // These frames were opened without a jump point, so no code may stay pending while the guards
    // close.
    m_pContext->pFrames[511].code = 0;
    // Popping from the back closes the newest guard first, in the reverse of the order in which
    // they were opened.
    while (!guards.empty())
        guards.pop_back();
    EXPECT_FALSE(KV_Push_Try(nullptr));
}

volatile int g_caughtAtLevel = 0;

// Level n holds frame n - 1, so the recursion runs to level 513, one more than the 512 frames.
// That level's throw lands in the catch of level 512, and the outer levels then end normally.
void Nest(int level)
{
    KV_TRY
    {
        if (level < kKV_ExceptionFrames + 1)
            Nest(level + 1);
    }
    KV_CATCH(KV_EXCEPTION_TOO_DEEP)
    {
        g_caughtAtLevel = level;
    }
    KV_END_TRY;
}

TEST_F(ExceptionTest, TryBeyondTheLastFrameThrows257ToTheEnclosingBlock)
{
    g_caughtAtLevel = 0;
    Nest(1);
    // Blocks 1 to 512 hold a frame each; the 513th cannot open and throws into the 512th.
    EXPECT_EQ(g_caughtAtLevel, kKV_ExceptionFrames);
}

TEST_F(ExceptionTest, CatchWithoutAPendingCodeIsFalse)
{
    CKV_Exception guard; // depth 0 without a jump point: only the code word is read
    EXPECT_FALSE(guard.Catch(5));
    EXPECT_FALSE(guard.CatchAll());
    // With nothing pending, EndTry neither jumps nor closes the frame. The depth stays 0 until the
    // guard is destroyed, which brings it back to -1 for TearDown.
    guard.EndTry();
    EXPECT_EQ(m_pContext->depth, 0);
}

TEST_F(ExceptionTest, EachThreadThrowsOnItsOwnFrames)
{
    static std::atomic<int> s_caught{0};
    s_caught = 0;
    std::vector<KV_HTHREAD> threads;
    for (int t = 0; t < 6; t++) {
        KV_HTHREAD h = KV_Thread_Create(
            0, 0,
            [](void*) {
                // Each code is thrown in the inner block, whose catch of -1 matches none of 1 to
                // 300, so it must cross to the outer frame of the same thread. The counter is
                // volatile because it is read after the jump.
                for (volatile int i = 1; i <= 300; i++) {
                    KV_TRY
                    {
                        KV_TRY
                        {
                            KV_Throw(i);
                        }
                        KV_CATCH(-1) {}
                        KV_END_TRY;
                    }
                    KV_CATCH_ALL
                    {
                        if (KV_GetCatchCode() == i)
                            s_caught++;
                    }
                    KV_END_TRY;
                }
            },
            nullptr);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
    }
    EXPECT_EQ(KV_Thread_WaitForMultipleThreads(threads.data(), (KV_INT32)threads.size()), 0);
    // Codes with a zero low byte (256) are not exceptions: 299 of 300 per thread.
    EXPECT_EQ(s_caught.load(), 6 * 299);
}

} // namespace

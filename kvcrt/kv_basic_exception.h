#pragma once
// Exception frames over the platform's non-local jumps: each thread with a context has a stack
// of 512 frames; a try block takes one, a throw jumps back to the innermost open one with a
// code. Codes are 32-bit; a nonzero low byte marks a pending exception.
#include "kv_basic.h"

#include <csetjmp>

// A try block opened when every frame is already in use fails with this code.
#define KV_EXCEPTION_TOO_DEEP 257

enum
{
    kKV_ExceptionFrames = 512
};

struct KV_EXCEPTION_FRAME
{
    KV_INT32 code; // 0 when no exception is pending
    KV_INT32 reserved;
    jmp_buf jumpBuffer;
};
static_assert(sizeof(KV_EXCEPTION_FRAME) == 208, "a frame is the code word and the jump buffer");

struct CKV_ExceptionErrorContext
{
    KV_INT32 depth; // -1 when no try block is open
    KV_EXCEPTION_FRAME* pFrames;
};

class CKV_ExceptionContext
{
public:
    // Depth -1, all frames with code 0. False when the frames cannot be allocated.
    bool Initialize();
    void Finalize();
    CKV_ExceptionErrorContext* GetErrorContext() const { return m_pErrorContext; }

    CKV_ExceptionErrorContext* m_pErrorContext = nullptr;
};

// The calling thread's error context; null for a thread without a context.
CKV_ExceptionErrorContext* KV_GetErrorContext();

// True when a further frame can be opened; otherwise the current frame's code becomes 257.
bool KV_Push_Try(CKV_ExceptionErrorContext* pContext);

// Guard of one try block on the calling thread's frames.
class CKV_Exception
{
public:
    CKV_Exception();
    ~CKV_Exception();
    CKV_Exception(const CKV_Exception&) = delete;
    CKV_Exception& operator=(const CKV_Exception&) = delete;

    // True (and the block's frame is closed) when the pending code equals code.
    bool Catch(KV_INT32 code);
    // True (and the frame is closed) for any pending exception.
    bool CatchAll();
    // An exception nobody caught goes on to the enclosing try block, if there is one.
    void EndTry();

private:
    KV_INT32 m_bCaught;
};

// Jumps to the innermost open try block with code; returns when none is open. Code 0 means
// "no exception" and is not thrown.
void KV_Throw(KV_INT32 code);
// Inside a catch: throws the caught code on to the enclosing try block.
void KV_ContinueThrow();
// Inside a catch: the caught code.
KV_INT32 KV_GetCatchCode();
[[noreturn]] void KV_IMP_Throw(jmp_buf jumpBuffer, KV_INT32 code);

// The frame of the innermost open try block (the macros' helper).
inline KV_EXCEPTION_FRAME* KV_CurrentFrame(CKV_ExceptionErrorContext* pContext)
{
    return &pContext->pFrames[pContext->depth];
}

// Try and catch over the frames:
//
//   KV_TRY {
//       ... KV_Throw(5) anywhere below ...
//   } KV_CATCH(5) {
//       ... KV_GetCatchCode(), KV_ContinueThrow() ...
//   } KV_CATCH_ALL {
//   } KV_END_TRY;
//
// A throw is a longjmp: it skips the destructors of every object made since the try block
// began (inside the block and in the functions it called), so objects that own memory or
// locks must not live across a throw. Locals changed inside the block and read after a throw
// must be volatile. Every thrower stores its code in the target frame before jumping, so the
// jump's own return value is not needed. A thread without a context runs the block plainly and
// never catches. A try block opened beyond the last frame throws 257 to the enclosing one.
#define KV_TRY                                                                                               \
    {                                                                                                        \
        CKV_ExceptionErrorContext* const kvTryContext = KV_GetErrorContext();                                \
        if (kvTryContext && !KV_Push_Try(kvTryContext))                                                      \
            KV_Throw(KV_EXCEPTION_TOO_DEEP);                                                                 \
        CKV_Exception kvTryGuard;                                                                            \
        if (kvTryContext) {                                                                                  \
            if (setjmp(KV_CurrentFrame(kvTryContext)->jumpBuffer) == 0)                                      \
                KV_CurrentFrame(kvTryContext)->code = 0;                                                     \
        }                                                                                                    \
        if (!kvTryContext || KV_CurrentFrame(kvTryContext)->code == 0)

#define KV_CATCH(code) else if (kvTryGuard.Catch(code))
#define KV_CATCH_ALL else if (kvTryGuard.CatchAll())
#define KV_END_TRY                                                                                           \
    kvTryGuard.EndTry();                                                                                     \
    }

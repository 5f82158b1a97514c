/*
 * Keeps each thread's open try blocks as a depth index over an array of jump targets and moves
 * control with longjmp. A guard's constructor raises the depth and a successful catch or the
 * destructor lowers it, so the depth names the innermost open frame. A throw writes its code into
 * that frame and jumps there, and the catch tests read it back. A closed frame keeps its code
 * until its slot is reused, so a running catch block can still ask what it caught.
 */
#include "kv_basic_exception.h"

#include "kv_basic_context.h"
#include "kv_basic_memmgr.h"

#include <cstring>

namespace {

// Only the low byte counts: 257 leaves 1 and is pending, 256 leaves 0 and is not.
bool IsPending(KV_INT32 code)
{
    return (code & 0xFF) != 0;
}

// Stores the code in the frame and jumps to it.
[[noreturn]] void JumpTo(KV_EXCEPTION_FRAME* pFrame, KV_INT32 code)
{
    pFrame->code = code;
    KV_IMP_Throw(pFrame->jumpBuffer, code);
}

} // namespace

bool CKV_ExceptionContext::Initialize()
{
    // Frees the frames of an earlier call, so a repeated Initialize leaks nothing.
    Finalize();
    CKV_ExceptionErrorContext* pContext =
        (CKV_ExceptionErrorContext*)KVMEM_DefaultAlloc(sizeof(CKV_ExceptionErrorContext), KVMEM_NONLEAVE);
    if (!pContext)
        return false;
    size_t framesSize = sizeof(KV_EXCEPTION_FRAME) * kKV_ExceptionFrames;
    pContext->pFrames = (KV_EXCEPTION_FRAME*)KVMEM_DefaultAlloc(framesSize, KVMEM_NONLEAVE);
    if (!pContext->pFrames) {
        KVMEM_DefaultFree(pContext, 0);
        return false;
    }
    memset(pContext->pFrames, 0, framesSize);
    pContext->depth = -1;
    m_pErrorContext = pContext;
    return true;
}

void CKV_ExceptionContext::Finalize()
{
    if (!m_pErrorContext)
        return;
    KVMEM_DefaultFree(m_pErrorContext->pFrames, 0);
    KVMEM_DefaultFree(m_pErrorContext, 0);
    m_pErrorContext = nullptr;
}

CKV_ExceptionErrorContext* KV_GetErrorContext()
{
    CKV_ExceptionContext* pContext = KV_Thread_GetExceptionContext();
    return pContext ? pContext->m_pErrorContext : nullptr;
}

bool KV_Push_Try(CKV_ExceptionErrorContext* pContext)
{
    if (!pContext)
        return false;
    if (pContext->depth < kKV_ExceptionFrames - 1)
        return true;
    // The depth is 511 here, the last index; opening one more block would step past the array.
    pContext->pFrames[pContext->depth].code = KV_EXCEPTION_TOO_DEEP;
    return false;
}

CKV_Exception::CKV_Exception() : m_bCaught(0)
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (pContext)
        pContext->depth++;
}

CKV_Exception::~CKV_Exception()
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    // A catch has already closed this frame; lowering the depth again would close the enclosing
    // block too.
    if (pContext && !m_bCaught)
        pContext->depth--;
}

bool CKV_Exception::Catch(KV_INT32 code)
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (!pContext || pContext->depth < 0 || KV_CurrentFrame(pContext)->code != code)
        return false;
    pContext->depth--;
    m_bCaught = 1;
    return true;
}

bool CKV_Exception::CatchAll()
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (!pContext || pContext->depth < 0 || !IsPending(KV_CurrentFrame(pContext)->code))
        return false;
    pContext->depth--;
    m_bCaught = 1;
    return true;
}

void CKV_Exception::EndTry()
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    // At depth 0 there is no enclosing frame: the exception ends here and the destructor closes
    // the block.
    if (!pContext || m_bCaught || pContext->depth < 1)
        return;
    KV_INT32 code = KV_CurrentFrame(pContext)->code;
    if (!IsPending(code))
        return;
    // This block's frame closes here (the jump skips this guard's destructor).
    pContext->depth--;
    JumpTo(KV_CurrentFrame(pContext), code);
}

void KV_Throw(KV_INT32 code)
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (!pContext || pContext->depth < 0 || code == 0)
        return;
    JumpTo(KV_CurrentFrame(pContext), code);
}

void KV_ContinueThrow()
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (!pContext || pContext->depth < 0 || pContext->depth + 1 >= kKV_ExceptionFrames)
        return;
    // Catch lowered the depth, so the caught code sits one above it: a block in frame 3 reads
    // frame 3 and jumps to frame 2.
    KV_INT32 code = pContext->pFrames[pContext->depth + 1].code;
    if (IsPending(code))
        JumpTo(KV_CurrentFrame(pContext), code);
}

KV_INT32 KV_GetCatchCode()
{
    CKV_ExceptionErrorContext* pContext = KV_GetErrorContext();
    if (!pContext || pContext->depth + 1 >= kKV_ExceptionFrames)
        return 0;
    return pContext->pFrames[pContext->depth + 1].code;
}

void KV_IMP_Throw(jmp_buf jumpBuffer, KV_INT32 code)
{
    longjmp(jumpBuffer, code);
}

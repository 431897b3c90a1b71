// The call frame's error messages: what LumoFxLastError reports for a frame's status.

#include "callframe.h"

// RecordFrameStatus: nStatus as the calling thread's last error (see callframe.h).
void
RecordFrameStatus(const FRAMEPLAN &plan, FRAMESTATUS nStatus, const DIBVIEW *pView)
{
    if (nStatus == FRAME_OK)
    {
        RecordSuccess();
        return;
    }
    // Where the refusal was found, its reason was recorded with more detail than the plan has.
    if (LastErrorCode() == (int32_t)nStatus)
        return;
    switch (nStatus)
    {
    case FRAME_HANDLE:
        RecordError(LUMO_ERR_HANDLE, "the handle is 0");
        break;
    case FRAME_IMAGE:
        if (plan.pszImage)
            RecordErrorF(LUMO_ERR_IMAGE, "the operation takes %s", plan.pszImage);
        else
            RecordError(LUMO_ERR_IMAGE, nullptr);
        break;
    case FRAME_DEPTH:
        if (plan.pszDepths && pView)
            RecordErrorF(LUMO_ERR_DEPTH, "the operation takes %s images, not %d-bit ones",
                         plan.pszDepths, pView->nBitCount);
        else if (plan.pszDepths)
            RecordErrorF(LUMO_ERR_DEPTH, "the operation takes %s images", plan.pszDepths);
        else
            RecordError(LUMO_ERR_DEPTH, nullptr);
        break;
    case FRAME_ARGUMENT:
        RecordError(LUMO_ERR_ARGUMENT, plan.pszArgument);
        break;
    case FRAME_CANCELLED:
        // A work loop stops the same way when one of its blocks cannot be had: that failure was
        // recorded as LUMO_ERR_MEMORY (above, kept only for a status of FRAME_MEMORY).
        if (LastErrorCode() != LUMO_ERR_MEMORY)
            RecordError(LUMO_ERR_CANCELLED, "cancelled through the progress dialog");
        break;
    default:
        // Memory, lock, dialog and device: the code's own message.
        RecordError((int32_t)nStatus, nullptr);
        break;
    }
}

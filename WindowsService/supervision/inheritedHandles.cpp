#include "inheritedHandles.h"

#include <stdlib.h>

#include "platform/handles.h"
#include "platform/win32Calls.h"

static void addHandle(inherited_handles* inherited, HANDLE handle)
{
    if (!isOpenHandle(handle)) {
        return;
    }
    // Only handles made to be inherited can be listed; the list takes each
    // once (the standard output and error are often one handle).
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) {
        return;
    }
    for (DWORD i = 0; i < inherited->count; i++) {
        if (inherited->handles[i] == handle) {
            return;
        }
    }
    inherited->handles[inherited->count++] = handle;
}

bool listInheritedHandles(STARTUPINFOEXA* startupInfo, const char* startEventName, inherited_handles* inherited,
                          const char** failedCall)
{
    ZeroMemory(inherited, sizeof(*inherited));
    inherited->startEvent = INVALID_HANDLE_VALUE;
    *failedCall = NULL;
    STARTUPINFOA* startup = &startupInfo->StartupInfo;
    if ((startup->dwFlags & STARTF_USESTDHANDLES) != 0) {
        addHandle(inherited, startup->hStdInput);
        addHandle(inherited, startup->hStdOutput);
        addHandle(inherited, startup->hStdError);
    } else {
        addHandle(inherited, GetStdHandle(STD_INPUT_HANDLE));
        addHandle(inherited, GetStdHandle(STD_OUTPUT_HANDLE));
        addHandle(inherited, GetStdHandle(STD_ERROR_HANDLE));
    }
    // A handle of our own for this launch, made to be handed on: the loop's
    // is not, so no other launch (a stop command) ever gets it.
    if (startEventName != NULL) {
        inherited->startEvent = heldHandle(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, TRUE, startEventName));
        addHandle(inherited, inherited->startEvent);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    inherited->attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);
    if (inherited->attributes == NULL) {
        *failedCall = "malloc";
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        goto failed;
    }
    if (!InitializeProcThreadAttributeList(inherited->attributes, 1, 0, &size)) {
        *failedCall = "InitializeProcThreadAttributeList";
        free(inherited->attributes);
        inherited->attributes = NULL;
        goto failed;
    }
    // An empty list would not be taken: with nothing to hand on, the launch
    // inherits nothing at all (see launchServer).
    if (inherited->count > 0 &&
        !win32.UpdateProcThreadAttribute(inherited->attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         inherited->handles, inherited->count * sizeof(HANDLE), NULL, NULL)) {
        *failedCall = "UpdateProcThreadAttribute";
        goto failed;
    }
    startupInfo->lpAttributeList = inherited->attributes;
    return true;

failed:
    {
        DWORD error = GetLastError();
        releaseInheritedHandles(inherited);
        SetLastError(error);
    }
    return false;
}

void releaseInheritedHandles(inherited_handles* inherited)
{
    if (inherited->attributes != NULL) {
        DeleteProcThreadAttributeList(inherited->attributes);
        free(inherited->attributes);
        inherited->attributes = NULL;
    }
    closeHandle(&inherited->startEvent);
    inherited->count = 0;
}

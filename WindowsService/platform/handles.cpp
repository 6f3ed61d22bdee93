#include "handles.h"

bool isOpenHandle(HANDLE handle)
{
    return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

void closeHandle(HANDLE* field)
{
    if (isOpenHandle(*field)) {
        CloseHandle(*field);
    }
    *field = INVALID_HANDLE_VALUE;
}

HANDLE heldHandle(HANDLE created)
{
    return created != NULL ? created : INVALID_HANDLE_VALUE;
}

HANDLE inheritableCopy(HANDLE handle)
{
    HANDLE self = GetCurrentProcess();
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (isOpenHandle(handle) && DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return heldHandle(copy);
    }
    return INVALID_HANDLE_VALUE;
}

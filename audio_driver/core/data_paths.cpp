// Data paths between the clients and the transfers.
#include "adapter.h"

NTSTATUS CUSBAudioAdapter::SetUpAsioRenderPath(ULONG) { return STATUS_SUCCESS; }

VOID CUSBAudioAdapter::TearDownAsioRenderPath() {}

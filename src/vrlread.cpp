// Read path of the printer family: data the printer sends back on its bulk IN
// pipe.
#include "cfk.h"

// The read path's place. Until reading is in place every read is refused.
NTSTATUS VRLRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // A handle of an earlier start is told so, that its owner reopens.
    if (CfkPipeIsStale(DeviceObject, Irp)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    return CfkCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The framework's interface and class identifiers, defined once for the image.
#define INITGUID
#include <wdm.h>
#include <portcls.h>

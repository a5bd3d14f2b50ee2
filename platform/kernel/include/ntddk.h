// Stand-in for ntddk.h: on Windows a superset of wdm.h; here the same header.
#pragma once
#include "wdm.h"

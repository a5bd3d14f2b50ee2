// The Windows headers declare the MIDI port, miniport and stream interfaces
// and the music formats themselves; the Linux stand-in has them in a header
// of this name.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

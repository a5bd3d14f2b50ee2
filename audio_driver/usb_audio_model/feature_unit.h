// Feature-unit control indexes, access bits, request codes and the volume
// unit conversions shared by the controls and the volume cache.
#pragma once

#include <wdm.h>

// Control indexes (control selector = index + 1).
#define USBAUDIO_FU_MUTE 0
#define USBAUDIO_FU_VOLUME 1
#define USBAUDIO_FU_BASS 2
#define USBAUDIO_FU_MID 3
#define USBAUDIO_FU_TREBLE 4
#define USBAUDIO_FU_GRAPHIC_EQUALIZER 5
#define USBAUDIO_FU_AUTOMATIC_GAIN 6
#define USBAUDIO_FU_DELAY 7
#define USBAUDIO_FU_BASS_BOOST 8
#define USBAUDIO_FU_LOUDNESS 9
#define USBAUDIO_FU_INPUT_GAIN 10
#define USBAUDIO_FU_INPUT_GAIN_PAD 11
#define USBAUDIO_FU_PHASE_INVERTER 12
#define USBAUDIO_FU_UNDERFLOW 13
#define USBAUDIO_FU_OVERFLOW 14

// Access asked of IsControlPresent.
#define USBAUDIO_ACCESS_READ 1
#define USBAUDIO_ACCESS_WRITE 2
#define USBAUDIO_ACCESS_READ_WRITE 3

// Request codes of FeatureRequest: USB Audio 2.0 CUR and RANGE, USB Audio 1.0
// CUR, MIN, MAX and RES.
#define USBAUDIO_REQUEST_CUR 1
#define USBAUDIO_REQUEST_RANGE 2
#define USBAUDIO_REQUEST_MIN 2
#define USBAUDIO_REQUEST_MAX 3
#define USBAUDIO_REQUEST_RES 4

// Silence in both units.
#define USBAUDIO_DEVICE_SILENCE ((SHORT)0x8000)
#define USBAUDIO_LEVEL_SILENCE ((LONG)0x80000000)

// Device volume (1/256 dB) to a level (1/65536 dB).
inline LONG UsbAudioDeviceToLevel(SHORT Value) {
  return Value == USBAUDIO_DEVICE_SILENCE ? USBAUDIO_LEVEL_SILENCE : (LONG)Value * 256;
}
// Device resolution (unsigned 1/256 dB) to a step (1/65536 dB).
inline LONG UsbAudioDeviceToStep(USHORT Value) { return (LONG)Value * 256; }
// Level to device volume, truncating toward zero. Levels beyond what the
// device can express saturate rather than wrap; silence stays silence.
inline SHORT UsbAudioLevelToDevice(LONG Level) {
  if (Level == USBAUDIO_LEVEL_SILENCE) return USBAUDIO_DEVICE_SILENCE;
  LONG value = Level / 256;
  if (value > 0x7FFF) value = 0x7FFF;
  if (value < -0x7FFF) value = -0x7FFF;
  return (SHORT)value;
}

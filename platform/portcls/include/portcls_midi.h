// Stand-in for the MIDI part of the port-class and kernel-streaming headers:
// the MIDI port, miniport and stream interfaces, the music data range and
// the MIDI format identifiers. Names, values and 64-bit layouts as on
// Windows (whose own portcls.h and ksmedia.h carry all of this; the Windows
// build's portcls_midi.h only includes them).
#pragma once

#include <portcls.h>

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
#define STATIC_KSDATAFORMAT_TYPE_MUSIC \
  0xE725D360, 0x62CC, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("E725D360-62CC-11CF-A5D6-28DB04C10000", KSDATAFORMAT_TYPE_MUSIC);
#define KSDATAFORMAT_TYPE_MUSIC DEFINE_GUIDNAMED(KSDATAFORMAT_TYPE_MUSIC)

#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI \
  0x1D262760, 0xE957, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("1D262760-E957-11CF-A5D6-28DB04C10000", KSDATAFORMAT_SUBTYPE_MIDI);
#define KSDATAFORMAT_SUBTYPE_MIDI DEFINE_GUIDNAMED(KSDATAFORMAT_SUBTYPE_MIDI)

#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI_BUS \
  0x2CA15FA0, 0x6CFE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("2CA15FA0-6CFE-11CF-A5D6-28DB04C10000", KSDATAFORMAT_SUBTYPE_MIDI_BUS);
#define KSDATAFORMAT_SUBTYPE_MIDI_BUS DEFINE_GUIDNAMED(KSDATAFORMAT_SUBTYPE_MIDI_BUS)

#define STATIC_KSMUSIC_TECHNOLOGY_PORT \
  0x86C92E60, 0x62E8, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("86C92E60-62E8-11CF-A5D6-28DB04C10000", KSMUSIC_TECHNOLOGY_PORT);
#define KSMUSIC_TECHNOLOGY_PORT DEFINE_GUIDNAMED(KSMUSIC_TECHNOLOGY_PORT)

typedef struct {
  KSDATARANGE DataRange;
  GUID Technology;
  ULONG Channels;
  ULONG Notes;
  ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "KSDATARANGE_MUSIC is 96 bytes");

// ---------------------------------------------------------------------------
// MIDI port, miniport and stream
// ---------------------------------------------------------------------------
DECLARE_INTERFACE_(IPortMidi, IPort) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_PORT()
  // Services the given group, or every stream of the port when there is none.
  STDMETHOD_(VOID, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
  STDMETHOD_(NTSTATUS, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
 protected:
  ~IPortMidi() = default;
};
typedef IPortMidi *PPORTMIDI;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
  DEFINE_ABSTRACT_UNKNOWN()
  STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, Read)(THIS_ PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
  STDMETHOD_(NTSTATUS, Write)(THIS_ PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
 protected:
  ~IMiniportMidiStream() = default;
};
typedef IMiniportMidiStream *PMINIPORTMIDISTREAM;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
  DEFINE_ABSTRACT_UNKNOWN()
  DEFINE_ABSTRACT_MINIPORT()
  STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                             PSERVICEGROUP * ServiceGroup) PURE;
  STDMETHOD_(void, Service)(THIS) PURE;
  STDMETHOD_(NTSTATUS, NewStream)(THIS_ PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                  ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                  PSERVICEGROUP * ServiceGroup) PURE;
 protected:
  ~IMiniportMidi() = default;
};
typedef IMiniportMidi *PMINIPORTMIDI;

// The byte ring between the private channel's requests and the USB data
// path, one per direction. Sizes and offsets are bytes. The debt keeps the
// two sides in step when one of them could not keep up: a positive debt is
// bytes the writer lost that the reader replaces with fill bytes; a negative
// debt is bytes the reader could not deliver that the writer drops.
//
// Strict sides (the read-request service, the write thread) never change the
// debt for a short transfer; lenient sides (the direct write path and the
// capture and render data paths) do.
//
// Every operation takes the ring's spin lock and may run at DISPATCH_LEVEL
// (Allocate and Free too: the buffer is non-paged).
#pragma once

#include <wdm.h>

#define AUDIO_RING_POOL_TAG 'ABSU'  // "USBA"
#define AUDIO_RING_PCM_FILL 0x00
#define AUDIO_RING_DSD_FILL 0x96

class CAudioRing {
 public:
  CAudioRing();
  ~CAudioRing();  // frees the buffer

  // A buffer of Size bytes (the allocation rounded up to 4 bytes), every
  // byte FillByte, empty, not started. STATUS_UNSUCCESSFUL if the ring
  // already has a buffer, STATUS_INVALID_PARAMETER for a size or frame size
  // of 0, STATUS_INSUFFICIENT_RESOURCES when the pool has none.
  NTSTATUS Allocate(POOL_TYPE PoolType, ULONG Size, ULONG FrameBytes, UCHAR FillByte, BOOLEAN IsInput);
  // Back to no buffer: size, offsets, debt and started 0.
  VOID Free();

  // Starts over with InitialFill bytes of fill (at most the size) stored:
  // write offset and fill = initial fill, read offset 0, debt 0, not
  // started, every byte the fill byte. Reset() keeps the last initial fill.
  VOID Reset(ULONG InitialFill);
  VOID Reset();

  VOID Start();
  BOOLEAN IsStarted();

  // Stores up to Length bytes; returns the bytes consumed (stored, plus
  // those dropped against a negative debt). A capture ring takes nothing
  // before it is started.
  ULONG Write(const VOID *Data, ULONG Length, BOOLEAN Lenient);
  // Fills up to Length bytes of Data (owed fill bytes first, then stored
  // bytes); returns the bytes filled. A render ring gives nothing before it
  // is started.
  ULONG Read(VOID *Data, ULONG Length, BOOLEAN Lenient);

  // When the debts have opposite signs and either exceeds its ring's size,
  // the smaller one in whole frames moves into the other, converted to the
  // other's frames. Takes the capture ring's lock first.
  static VOID BalanceDebts(CAudioRing *Capture, CAudioRing *Render);

  ULONG Size();
  ULONG Fill();
  LONG Debt();
  ULONG FrameBytes();
  UCHAR FillByte();
  BOOLEAN IsInput();
  BOOLEAN IsAllocated() { return Size() != 0; }
  // Times a lenient side could not store or deliver all it was given or
  // asked for (each left a debt), since the ring was made.
  ULONG DebtEvents() { return ULONG(InterlockedCompareExchange(&m_DebtEvents, 0, 0)); }

 private:
  CAudioRing(const CAudioRing &) = delete;
  CAudioRing &operator=(const CAudioRing &) = delete;

  VOID ResetLocked(ULONG InitialFill);
  VOID AddDebtLocked(LONGLONG Delta);

  KSPIN_LOCK m_Lock;
  ULONG m_Size;
  ULONG m_Fill;
  ULONG m_FrameBytes;
  LONG m_Debt;
  ULONG m_WriteOffset;
  ULONG m_ReadOffset;
  PUCHAR m_Buffer;
  ULONG m_AllocatedBytes;
  ULONG m_InitialFill;
  ULONG m_Started;
  UCHAR m_FillByte;
  ULONG m_IsInput;
  LONG volatile m_DebtEvents;
};

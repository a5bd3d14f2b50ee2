// GUID initializers from the flat lists the Windows headers write GUIDs as
// (the STATIC_ forms, DEFINE_USB_TERMINAL_GUID, ...), braced as the record
// nests them: the eight trailing bytes are an array of their own, and a flat
// list leaves their braces to elision, which Clang warns about.
//   const GUID kPcm = TVQ7_GUID(STATIC_KSDATAFORMAT_SUBTYPE_PCM);
//   GUID TVQ7_GUID(DEFINE_USB_TERMINAL_GUID(0x0301))
#pragma once

#define TVQ7_GUID_FIELDS_(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  { l, w1, w2, { b1, b2, b3, b4, b5, b6, b7, b8 } }
// The argument is expanded to its list first, then split into the fields.
#define TVQ7_GUID(...) TVQ7_GUID_FIELDS_(__VA_ARGS__)

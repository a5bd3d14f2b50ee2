// The records and GUIDs of the stand-in headers match the 64-bit Windows
// layouts (checked at compile time by the included header); here the named
// GUID objects that driver code takes the address of are checked to carry
// the same values, whichever translation unit defines them.
#include <portcls.h>

#include <gtest/gtest.h>

#include "ks_layout_check.h"

namespace {

struct NamedGuid {
  const char *name;
  const GUID *object;
  GUID expected;
};

const NamedGuid kNamedGuids[] = {
    {"KSNODETYPE_VOLUME", &KSNODETYPE_VOLUME, TVQ7_STATIC_GUID(KSNODETYPE_VOLUME)},
    {"KSNODETYPE_MUTE", &KSNODETYPE_MUTE, TVQ7_STATIC_GUID(KSNODETYPE_MUTE)},
    {"KSNODETYPE_DAC", &KSNODETYPE_DAC, TVQ7_STATIC_GUID(KSNODETYPE_DAC)},
    {"KSNODETYPE_ADC", &KSNODETYPE_ADC, TVQ7_STATIC_GUID(KSNODETYPE_ADC)},
    {"KSNODETYPE_SPEAKER", &KSNODETYPE_SPEAKER, TVQ7_STATIC_GUID(KSNODETYPE_SPEAKER)},
    {"KSCATEGORY_AUDIO", &KSCATEGORY_AUDIO, TVQ7_STATIC_GUID(KSCATEGORY_AUDIO)},
    {"KSDATAFORMAT_SUBTYPE_PCM", &KSDATAFORMAT_SUBTYPE_PCM, TVQ7_STATIC_GUID(KSDATAFORMAT_SUBTYPE_PCM)},
    {"KSPROPSETID_Audio", &KSPROPSETID_Audio, TVQ7_STATIC_GUID(KSPROPSETID_Audio)},
    {"KSPROPSETID_General", &KSPROPSETID_General, TVQ7_STATIC_GUID(KSPROPSETID_General)},
    {"KSDATAFORMAT_SUBTYPE_WILDCARD", &KSDATAFORMAT_SUBTYPE_WILDCARD, TVQ7_STATIC_GUID(GUID_NULL)},
};

TEST(PortclsLayout, NamedGuidObjectsCarryTheirValues) {
  for (const NamedGuid &g : kNamedGuids) {
    EXPECT_TRUE(IsEqualGUID(*g.object, g.expected)) << g.name;
  }
  EXPECT_TRUE(IsEqualGUID(IID_IUnknown,
                          GUID{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
}

// A property table declared the way miniports declare theirs.
NTSTATUS NTAPI Handler(PPCPROPERTY_REQUEST) { return STATUS_SUCCESS; }
const PCPROPERTY_ITEM kItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     Handler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, PCPROPERTY_ITEM_FLAG_GET, Handler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kTable, kItems);

TEST(PortclsLayout, AutomationTableMacroCountsItems) {
  EXPECT_EQ(kTable.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
  EXPECT_EQ(kTable.PropertyCount, 2u);
  EXPECT_EQ(kTable.Properties, kItems);
  EXPECT_EQ(kTable.MethodCount, 0u);
  EXPECT_EQ(kTable.EventCount, 0u);
}

}  // namespace

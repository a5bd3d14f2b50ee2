// The two helpers property handlers answer requests with, as one table.
#include <portcls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "property_helpers.h"
#include "tvq7sim/gtest_machine.h"

namespace {

enum class Helper { BasicSupport, ValidateSize };

// For ValidateSize, arg1 is the value size the property needs and arg2 the instance size. One row
// type serves both helpers, so the meaning of these two fields always depends on the helper field.
struct Case {
  const char *name;
  Helper helper;
  ULONG valueSize;     // buffer the request brings (0: none)
  ULONG instanceSize;  // instance bytes the request brings
  // BasicSupport: access flags and VT type; ValidateSize: required sizes.
  ULONG arg1;
  ULONG arg2;
  NTSTATUS status;
  ULONG reported;  // bytes reported back in the request's value size
  ULONG written;   // bytes of the value buffer changed
};

constexpr ULONG kGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// Basic support has two forms: from 40 bytes, the size of KSPROPERTY_DESCRIPTION, the full
// description is written; from 4 to 39 bytes only the ULONG of access flags; below 4 nothing.
// ValidateSize wants the exact value size but accepts a larger instance. A zero value size is a
// query: the needed size is reported with STATUS_BUFFER_OVERFLOW. On the other failures the
// reported size is 0.
const Case kCases[] = {
    // name                         helper                 value inst arg1       arg2    status                   rep  written
    {"basic 40 bytes, VT_I4",       Helper::BasicSupport,  40,   0,   kGetBasic, VT_I4,  STATUS_SUCCESS,          40,  40},
    {"basic 72 bytes writes 40",    Helper::BasicSupport,  72,   0,   kGetBasic, VT_BOOL, STATUS_SUCCESS,         40,  40},
    {"basic without a VT",          Helper::BasicSupport,  40,   0,   kGetBasic, 0xFFFF, STATUS_SUCCESS,          40,  40},
    {"basic 39 bytes: flags only",  Helper::BasicSupport,  39,   0,   kGetBasic, VT_I4,  STATUS_SUCCESS,          4,   4},
    {"basic 16 bytes: flags only",  Helper::BasicSupport,  16,   0,   kGetBasic, VT_I4,  STATUS_SUCCESS,          4,   4},
    {"basic 4 bytes: flags only",   Helper::BasicSupport,  4,    0,   kGetBasic, VT_I4,  STATUS_SUCCESS,          4,   4},
    {"basic 3 bytes",               Helper::BasicSupport,  3,    0,   kGetBasic, VT_I4,  STATUS_BUFFER_TOO_SMALL, 0,   0},
    {"basic no buffer",             Helper::BasicSupport,  0,    0,   kGetBasic, VT_I4,  STATUS_BUFFER_TOO_SMALL, 0,   0},
    {"size query (zero buffer)",    Helper::ValidateSize,  0,    4,   4,         4,      STATUS_BUFFER_OVERFLOW,  4,   0},
    {"exact value and instance",    Helper::ValidateSize,  4,    4,   4,         4,      STATUS_SUCCESS,          4,   0},
    {"larger instance is fine",     Helper::ValidateSize,  4,    8,   4,         4,      STATUS_SUCCESS,          4,   0},
    {"component id, no instance",   Helper::ValidateSize,  72,   0,   72,        0,      STATUS_SUCCESS,          72,  0},
    {"larger value buffer",         Helper::ValidateSize,  8,    4,   4,         4,      STATUS_UNSUCCESSFUL,     0,   0},
    {"smaller value buffer",        Helper::ValidateSize,  2,    4,   4,         4,      STATUS_BUFFER_TOO_SMALL, 0,   0},
    {"smaller instance",            Helper::ValidateSize,  4,    2,   4,         4,      STATUS_BUFFER_TOO_SMALL, 0,   0},
};

class PropertyHelpersTest : public tvq7sim::MachineTest {};

TEST_F(PropertyHelpersTest, Table) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Larger than the biggest value size in the table, 72, so a write past the description still
    // lands in the buffer and is seen.
    unsigned char value[80];
    unsigned char instance[16] = {};
    std::memset(value, 0xCC, sizeof(value));
    PCPROPERTY_REQUEST request = {};
    request.Verb = c.helper == Helper::BasicSupport ? KSPROPERTY_TYPE_BASICSUPPORT : KSPROPERTY_TYPE_GET;
    request.ValueSize = c.valueSize;
    // A request without a buffer carries a null pointer as well as size 0, so a helper that writes
    // before checking the size would fault here.
    request.Value = c.valueSize ? value : nullptr;
    request.InstanceSize = c.instanceSize;
    request.Instance = instance;

    NTSTATUS status = c.helper == Helper::BasicSupport
                          ? FillBasicSupport(&request, c.arg1, (USHORT)c.arg2)
                          : ValidatePropertyValueSize(&request, c.arg1, c.arg2);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(request.ValueSize, c.reported);
    // Ends as the index of the last changed byte plus one. A helper byte that happens to equal the
    // 0xCC fill cannot be told from an untouched one, so the result is compared as an upper bound
    // and not for equality.
    ULONG written = 0;
    for (ULONG i = 0; i < sizeof(value); ++i)
      if (value[i] != 0xCC) written = i + 1;
    EXPECT_LE(written, c.written);

    // The access flags come first in the full description too, so the same check fits the 4-byte
    // and the 40-byte answer.
    if (c.helper == Helper::BasicSupport && c.written >= 4) {
      ULONG flags;
      std::memcpy(&flags, value, 4);
      EXPECT_EQ(flags, c.arg1);
    }
    if (c.helper == Helper::BasicSupport && c.written == 40) {
      KSPROPERTY_DESCRIPTION d;
      // Copied out instead of cast, because the byte array has no alignment guarantee for the
      // structure.
      std::memcpy(&d, value, sizeof(d));
      EXPECT_EQ(d.DescriptionSize, 40u);
      EXPECT_EQ(d.MembersListCount, 0u);
      EXPECT_EQ(d.Reserved, 0u);
      EXPECT_EQ(d.PropTypeSet.Flags, 0u);
      // 0xFFFF stands for "no value type": the type set must then be the null GUID with id 0,
      // while a real VT goes into Id under the general type set.
      if (c.arg2 == 0xFFFF) {
        EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, GUID_NULL));
        EXPECT_EQ(d.PropTypeSet.Id, 0u);
      } else {
        EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, KSPROPTYPESETID_General));
        EXPECT_EQ(d.PropTypeSet.Id, c.arg2);
      }
    }
  }
}

}  // namespace

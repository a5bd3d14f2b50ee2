/*
 * Turns lsusb's verbose text back into descriptor bytes and compares them with bytes known from
 * elsewhere. Two sources supply these: the device models, whose generated files are checked in,
 * and one handwritten dump whose bytes are listed here. Most tests take the handwritten dump, edit
 * its text, and expect either the same bytes plus a known change, or an error that points at the
 * right line. The editing works by searching for exact text, so changing the spacing in the dump
 * file breaks the rows that look for it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tvq7hw/models.h"

namespace tvq7hw {
namespace {

// Opened as binary, so that descriptor bytes and line ends arrive unchanged on every platform. A
// file that cannot be opened gives an empty string, which then fails the comparison or the parse
// in the calling test.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first directory holds files generated from the models, the second the dump written by hand.
// Both paths are set by the build.
const std::string kFixtures = TVQ7HW_FIXTURES;
const std::string kData = TVQ7HW_TEST_DATA;

// What tests/data/handwritten.lsusb.txt shows, byte by byte.
const Bytes kHandwritten = {
    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x34, 0x12, 0xcd, 0xab, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x70, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,              // configuration
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,              // audio control
    0x09, 0x24, 0x01, 0x00, 0x01, 0x1e, 0x00, 0x01, 0x01,              // header 1.00
    0x0c, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,  // input terminal
    0x09, 0x24, 0x03, 0x02, 0x01, 0x03, 0x00, 0x01, 0x00,              // output terminal
    0x04, 0x41, 0x01, 0x02,                                            // shown as a dump
    0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,              // streaming, alternate 0
    0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,              // alternate 1
    0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,                          // general
    0x0b, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00,  // format type I, 48 kHz
    0x06, 0x24, 0x05, 0xaa, 0xbb, 0xcc,                                // unknown subtype
    0x0b, 0x05, 0x01, 0x09, 0xc4, 0x00, 0x01, 0x00, 0x00, 0xde, 0xad,  // endpoint with junk
    0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,                          // endpoint general
};

// Guards the checked-in files against drifting from the models. The text is compared as a whole,
// so even a change of spacing in the formatter means generating the files again.
TEST(LsusbText, CheckedInFilesMatchTheModels) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()}) {
    for (const DeviceModel &m : *list) {
      SCOPED_TRACE(m.name + " (regenerate with tvq7hw_fixtures hardware/fixtures)");
      const std::string bin = ReadFile(kFixtures + "/" + m.name + ".bin");
      EXPECT_EQ(Bytes(bin.begin(), bin.end()), m.descriptors.RawBytes());
      EXPECT_EQ(ReadFile(kFixtures + "/" + m.name + ".lsusb.txt"), FormatLsusbText(m.descriptors));
    }
  }
}

// Loads both files of a model and compares them with each other and with the model itself. The
// strings are checked on the text side only, since the raw dump is just the device descriptor and
// the configuration.
TEST(LsusbText, EveryModelReadsBackToTheSameBytes) {
  for (const auto *list : {&BuiltInModels(), &FixtureModels()}) {
    for (const DeviceModel &m : *list) {
      SCOPED_TRACE(m.name);
      LoadResult text = LoadDescriptorFile(kFixtures + "/" + m.name + ".lsusb.txt");
      LoadResult raw = LoadDescriptorFile(kFixtures + "/" + m.name + ".bin");
      ASSERT_TRUE(text.ok) << text.error.ToString();
      ASSERT_TRUE(raw.ok) << raw.error.ToString();
      EXPECT_EQ(text.descriptors.RawBytes(), raw.descriptors.RawBytes());
      EXPECT_EQ(text.descriptors.RawBytes(), m.descriptors.RawBytes());
      EXPECT_EQ(text.descriptors.strings, m.descriptors.strings);
    }
  }
}

TEST(LsusbText, HandwrittenDumpWithDumpsJunkAndExplanations) {
  LoadResult r = ParseLsusbText(ReadFile(kData + "/handwritten.lsusb.txt"));
  ASSERT_TRUE(r.ok) << r.error.ToString();
  EXPECT_EQ(r.descriptors.RawBytes(), kHandwritten);
  // The dump names its strings beside the index fields, and the parser files them under that
  // index, as UTF-16.
  EXPECT_EQ(r.descriptors.strings.at(1), u"Example");
  EXPECT_EQ(r.descriptors.strings.at(2), u"Audio Thing");
}

// One edit that must make the dump unreadable. Only the first occurrence of the old text is
// replaced, and it must be there, or the row fails before anything is parsed.
struct BadText {
  const char *name;
  std::string from, to;
  // Looked up in the edited text, where the first match counts. Left empty, the row checks only
  // that the error names some line.
  std::string lineOf;  // the error names the line holding this text
  const char *message;
};

TEST(LsusbText, MalformedTextNamesTheLine) {
  const std::string good = ReadFile(kData + "/handwritten.lsusb.txt");
  // The lengths in the dump are checked against what the fields add up to. With bLength raised
  // from 12 to 13 the fields still rebuild to 12 bytes, and a wTotalLength of 0x0071 is 113 where
  // the descriptors have 112. The row with binary data builds its string with an explicit length,
  // because a plain literal would end at the zero byte inside it.
  const BadText cases[] = {
      {"bLength differs", "bLength                12", "bLength                13", "", "rebuilds to 12 bytes but its bLength is 13"},
      {"total length differs", "wTotalLength       0x0070", "wTotalLength       0x0071", "wTotalLength       0x0071",
       "wTotalLength is 113 but the descriptors shown add up to 112"},
      {"value not a number", "bSourceID               1", "bSourceID             one", "bSourceID             one",
       "cannot be read back"},
      {"field without a size", "bRefresh                0", "Mult                    0", "Mult                    0",
       "cannot be mapped back"},
      {"value too large", "bTerminalID             1", "bTerminalID           300", "bTerminalID           300",
       "does not fit in 1 byte"},
      {"bad version", "bcdADC               1.00", "bcdADC                  1", "bcdADC                  1",
       "not a version number"},
      {"lsusb gave up", "Warning: Junk at end of descriptor (2 bytes):\n          de ad \n",
       "Warning: Descriptor too short\n", "Warning: Descriptor too short", "could not show"},
      {"dump length", "** UNRECOGNIZED:  04 41 01 02", "** UNRECOGNIZED:  05 41 01 02", "** UNRECOGNIZED:  05",
       "bLength is 5"},
      {"unknown descriptor", "    Interface Descriptor:\n      bLength                 9\n      bDescriptorType         4\n      bInterfaceNumber        1\n      bAlternateSetting       0",
       "    Frobnicator Descriptor:\n      bWhat                   1\n    Interface Descriptor:\n      bLength                 9\n      bDescriptorType         4\n      bInterfaceNumber        1\n      bAlternateSetting       0",
       "Frobnicator Descriptor:", "cannot rebuild the bytes of 'Frobnicator Descriptor:'"},
      {"no device", "Device Descriptor:", "Gadget Descriptor:", "", "no 'Device Descriptor:'"},
      {"binary", "iSerial                 0", std::string("iSerial \0               0", 25), "iSerial ", "binary data"},
      {"missing junk bytes", "          de ad \n", "", "Warning: Junk", "junk at the end of the descriptor are missing"},
  };
  for (const BadText &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    LoadResult r = ParseLsusbText(text);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.where, LoadError::Where::Line);
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << r.error.ToString();
    if (!c.lineOf.empty()) {
      const size_t pos = text.find(c.lineOf);
      ASSERT_NE(pos, std::string::npos);
      // Lines count from 1, so the expected number is one more than the line breaks before the
      // match.
      const size_t line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
      EXPECT_EQ(r.error.position, line) << r.error.ToString();
    }
  }
}

// Puts a second configuration just before the device status, which is where the first one ends in
// the formatted text. The load succeeds although the inserted block stops after two fields.
TEST(LsusbText, OnlyTheFirstConfigurationIsUsed) {
  const DeviceModel *m = FindModel("uac2_render_only");
  ASSERT_NE(m, nullptr);
  std::string text = FormatLsusbText(m->descriptors);
  // Must be found: inserting at npos would throw.
  const size_t status = text.find("Device Status:");
  // A second configuration after the first one is ignored.
  text.insert(status, "  Configuration Descriptor:\n    bLength                 9\n    bDescriptorType         2\n");
  LoadResult r = ParseLsusbText(text);
  ASSERT_TRUE(r.ok) << r.error.ToString();
  EXPECT_EQ(r.descriptors.RawBytes(), m->descriptors.RawBytes());
}

}  // namespace
}  // namespace tvq7hw

namespace tvq7hw {
namespace {

// ---------------------------------------------------------------------------
// What users paste: lsusb's other sections, its notes, functions the drivers do
// not use, and text mangled on its way. Each row edits the handwritten dump
// (and may add interfaces at the end of its configuration); the result must
// load to the bytes the clean dump gives plus what the row adds.
// ---------------------------------------------------------------------------

const char kQualifierAndStatus[] = R"(Device Qualifier (for other device speed):
  bLength                10
  bDescriptorType         6
  bcdUSB               2.00
  bDeviceClass            0 
  bDeviceSubClass         0 
  bDeviceProtocol         0 
  bMaxPacketSize0        64
  bNumConfigurations      1
Device Status:     0x0000
  (Bus Powered)
)";

// The store comes after the configuration in lsusb's output and is not part of it. Its own total
// is 5 + 7 = 12 bytes, none of which may reach the result.
const char kBos[] = R"(Binary Object Store Descriptor:
  bLength                 5
  bDescriptorType        15
  wTotalLength       0x000c
  bNumDeviceCaps          1
  USB 2.0 Extension Device Capability:
    bLength                 7
    bDescriptorType        16
    bDevCapabilityType      2
    bmAttributes   0x00000006
      BESL Link Power Management (LPM) Supported
)";

// Has an interface of its own, with the same heading and fields as a real one. If the parser did
// not leave this section out, 9 + 9 = 18 bytes too many would turn up.
const char kOtherSpeed[] = R"(Other Speed Configuration Descriptor:
  bLength                 9
  bDescriptorType         7
  wTotalLength       0x0012
  bNumInterfaces          1
  bConfigurationValue     1
  iConfiguration          0 
  bmAttributes         0x80
    (Bus Powered)
  MaxPower              100mA
  Interface Descriptor:
    bLength                 9
    bDescriptorType         4
    bInterfaceNumber        0
    bAlternateSetting       0
    bNumEndpoints           0
    bInterfaceClass         1 Audio
    bInterfaceSubClass      1 Control Device
    bInterfaceProtocol      0 
    iInterface              0 
)";

// Starts with the bus line that lsusb prints before a device and breaks off inside the
// configuration. Nothing after that bus line may be used or reported as an error.
const char kSecondDevice[] = R"(
Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub
Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               2.00
  bDeviceClass            9 Hub
  bDeviceSubClass         0 
  bDeviceProtocol         1 Single TT
  bMaxPacketSize0        64
  idVendor           0x1d6b Linux Foundation
  idProduct          0x0002 2.0 root hub
  bcdDevice            6.01
  iManufacturer           3 Linux 6.1.0 xhci-hcd
  iProduct                2 xHCI Host Controller
  iSerial                 1 0000:00:14.0
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
)";

const char kDfu[] = R"(    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        2
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass       254 Application Specific Interface
      bInterfaceSubClass      1 Device Firmware Update
      bInterfaceProtocol      1 
      iInterface              0 
      Device Firmware Upgrade Interface Descriptor:
        bLength                             9
        bDescriptorType                    33
        bmAttributes                       11
          Will Detach
          Manifestation Intolerant
          Upload Supported
          Download Supported
        wDetachTimeout                   1000 milliseconds
        wTransferSize                    2048 bytes
        bcdDFUVersion                   1.1a
)";
// The interface and its 9-byte functional descriptor. Multi-byte values go low byte first: 1000 is
// e8 03, 2048 is 00 08, and version 1.1a is 1a 01.
const Bytes kDfuBytes = {0x09, 0x04, 0x02, 0x00, 0x00, 0xfe, 0x01, 0x01, 0x00,
                         0x09, 0x21, 0x0b, 0xe8, 0x03, 0x00, 0x08, 0x1a, 0x01};

// Kept apart from its endpoint because lsusb prints the report between the two, and the rows put
// different report texts there. The HID descriptor shows bDescriptorType twice, first its own type
// 33 and then type 34 of the report it announces, so the fields cannot be told apart by name
// alone.
const char kHidInterface[] = R"(    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        2
      bAlternateSetting       0
      bNumEndpoints           1
      bInterfaceClass         3 Human Interface Device
      bInterfaceSubClass      0 
      bInterfaceProtocol      0 
      iInterface              0 
        HID Device Descriptor:
          bLength                 9
          bDescriptorType        33
          bcdHID               1.11
          bCountryCode            0 Not supported
          bNumDescriptors         1
          bDescriptorType        34 Report
          wDescriptorLength      33
)";
const char kHidEndpoint[] = R"(      Endpoint Descriptor:
        bLength                 7
        bDescriptorType         5
        bEndpointAddress     0x83  EP 3 IN
        bmAttributes            3
          Transfer Type            Interrupt
          Synch Type               None
          Usage Type               Data
        wMaxPacketSize     0x0040  1x 64 bytes
        bInterval               8
)";
// One of the forms in which lsusb says that it could not read the report. Like the full listing
// below, it adds no bytes, because the report is not part of the configuration.
const char kHidUnavailable[] = "          Report Descriptors: \n            ** UNAVAILABLE **\n";
const char kHidItems[] = R"(          Report Descriptor: (length is 33)
            Item(Global): Usage Page, data= [ 0x0c ] 12
                            Consumer
            Item(Local ): Usage, data= [ 0x01 ] 1
                            Consumer Control
            Item(Main  ): Collection, data= [ 0x01 ] 1
                            Application
            Item(Main  ): End Collection, data=none
)";
// The same 25 bytes are expected with each form of the report text: 9 for the interface, 9 for the
// HID descriptor and 7 for the endpoint.
const Bytes kHidBytes = {0x09, 0x04, 0x02, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,  //
                         0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x21, 0x00,  //
                         0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x08};

// The second dump is broken over two lines, as a narrow terminal would do. Its first byte, 0x0c,
// promises 12 bytes; seven are on the first line and the other five follow on the next.
const char kVendor[] = R"(    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        2
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass       255 Vendor Specific Class
      bInterfaceSubClass      0 
      bInterfaceProtocol      0 
      iInterface              0 
      ** UNRECOGNIZED:  06 24 f1 04 1a 00
      ** UNRECOGNIZED:  0c 24 f2 01 02 03 04
 05 06 07 08 09
)";
// The wrapped dump comes out as one 12-byte descriptor after the 9 bytes of the interface and the
// 6 of the first dump.
const Bytes kVendorBytes = {0x09, 0x04, 0x02, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x06, 0x24, 0xf1, 0x04, 0x1a, 0x00,
                            0x0c, 0x24, 0xf2, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// A video function: lsusb shows the clock as "48.000000MHz", so the header's
// last bytes cannot be told.
const char kVideo[] = R"(    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        2
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass        14 Video
      bInterfaceSubClass      1 Video Control
      bInterfaceProtocol      0 
      iInterface              0 
      VideoControl Interface Descriptor:
        bLength                13
        bDescriptorType        36
        bDescriptorSubtype      1 (HEADER)
        bcdUVC               1.00
        wTotalLength       0x000d
        dwClockFrequency       48.000000MHz
        bInCollection           1
        baInterfaceNr( 0)       1
)";
// The first 7 bytes of the header can be rebuilt, up to its total length. The clock value cannot,
// so the 4 bytes of the clock and the 2 after it are zero, although the text does show values for
// those last two. The descriptor keeps its stated 13 bytes, so what follows stays in place.
const Bytes kVideoBytes = {0x09, 0x04, 0x02, 0x00, 0x00, 0x0e, 0x01, 0x00, 0x00,  //
                           0x0d, 0x24, 0x01, 0x00, 0x01, 0x0d, 0x00, 0, 0, 0, 0, 0, 0};

// A serial port beside the audio function: lsusb shows neither the length nor
// the type of communications class descriptors.
const char kCdc[] = R"(    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        2
      bAlternateSetting       0
      bNumEndpoints           1
      bInterfaceClass         2 Communications
      bInterfaceSubClass      2 Abstract (modem)
      bInterfaceProtocol      1 AT-commands (v.25ter)
      iInterface              0 
      CDC Header:
        bcdCDC               1.10
      CDC Call Management:
        bmCapabilities       0x00
        bDataInterface          3
      CDC ACM:
        bmCapabilities       0x02
          line coding and serial state
      CDC Union:
        bMasterInterface        2
        bSlaveInterface         3 4 
      Endpoint Descriptor:
        bLength                 7
        bDescriptorType         5
        bEndpointAddress     0x84  EP 4 IN
        bmAttributes            3
          Transfer Type            Interrupt
          Synch Type               None
          Usage Type               Data
        wMaxPacketSize     0x0008  1x 8 bytes
        bInterval              16
)";
// Lengths and types have to be worked out from the headings and the fields. The union has 3 bytes
// of header, 1 for the master and 2 for the slaves 3 and 4, which makes 6. With the interface and
// the endpoint the function takes 36 bytes.
const Bytes kCdcBytes = {0x09, 0x04, 0x02, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00, 0x05, 0x24, 0x00, 0x10, 0x01,
                         0x05, 0x24, 0x01, 0x00, 0x03, 0x04, 0x24, 0x02, 0x02, 0x06, 0x24, 0x06, 0x02, 0x03,
                         0x04, 0x07, 0x05, 0x84, 0x03, 0x08, 0x00, 0x10};

struct Edit {
  std::string from, to;  // every occurrence of `from`
};

// One thing a user might paste, and what must come of it. The added interface goes in first and
// the edits run afterwards, so an edit can also change the text of the added interface.
struct Quirk {
  const char *name;
  std::vector<Edit> edits;
  std::string addedInterface;  // text of one more interface, at the end of the configuration
  Bytes addedBytes;            // its descriptors
  // Only a part of the note has to match. An empty string is a check too: the load must then give
  // no notes at all.
  const char *note;            // a note the load must give; "" for none
};

// Lets a row of the table put expected bytes together in one expression. The left side is taken by
// value and extended, so the shared constants stay as they are.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Goes on searching behind the text just inserted, so a replacement may contain what it replaces:
// turning "\n" into "\r\n" does not find its own line breaks again. The text to replace must not
// be empty, since an empty search matches everywhere and the loop would not end.
std::string ReplaceAll(std::string s, const Edit &e) {
  for (size_t at = s.find(e.from); at != std::string::npos; at = s.find(e.from, at + e.to.size()))
    s.replace(at, e.from.size(), e.to);
  return s;
}

// Every n-th line gets `prefix` in front of it (or loses one blank, when
// prefix is empty).
std::string ShiftLines(const std::string &text, size_t every, const std::string &prefix) {
  std::string out;
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Keeps the line break with its line and copes with a last line that has none.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    // Counts from 1, so with 2 the second, fourth and sixth lines change. The step must not be 0.
    if (++n % every == 0) {
      // When blanks are to be removed, a line that starts with something else stays as it is.
      if (prefix.empty() && !line.empty() && line[0] == ' ') line.erase(0, 1);
      else if (!prefix.empty()) line = prefix + line;
    }
    out += line;
    at = end;
  }
  return out;
}

// For each row, the text must load to the same bytes in three ways: parsed directly, loaded as a
// file of unknown kind, and after being formatted afresh from the expected bytes.
TEST(LsusbText, WhatUsersPasteLoadsToTheCleanBytes) {
  const std::string dump = ReadFile(kData + "/handwritten.lsusb.txt");
  const size_t qualifier = dump.find("Device Qualifier");
  ASSERT_NE(qualifier, std::string::npos);
  // The cut lies directly after the last descriptor of the configuration, so an interface added
  // here becomes part of it. The sections after the configuration stay behind it.
  const std::string config = dump.substr(0, qualifier);  // up to the end of the configuration
  const std::string after = dump.substr(qualifier);

  const Quirk quirks[] = {
      {"only the configuration", {{after, ""}}, "", {}, ""},
      {"status without a qualifier", {{kQualifierAndStatus, "Device Status:     0x0001\n  Self Powered\n"}}, "", {}, ""},
      {"binary object store", {{kQualifierAndStatus, std::string(kBos) + "Device Status:     0x0000\n  (Bus Powered)\n"}},
       "", {}, ""},
      {"debug descriptor",
       {{kQualifierAndStatus, "Debug descriptor:\n  bLength                 4\n  bDescriptorType        10\n"
                              "  bDebugInEndpoint     0x82\n  bDebugOutEndpoint    0x02\n"}},
       "", {}, ""},
      {"other speed configuration", {{"Device Qualifier", std::string(kOtherSpeed) + "Device Qualifier"}}, "", {}, ""},
      {"a second device", {{"0x0000\n  (Bus Powered)\n", "0x0000\n  (Bus Powered)\n" + std::string(kSecondDevice)}}, "", {},
       "a second device starts here; only the first one (ID 1234:abcd) is used"},
      {"a second configuration",
       {{"Device Qualifier", "  Configuration Descriptor:\n    bLength                 9\nDevice Qualifier"}}, "", {},
       "a second configuration"},
      {"lsusb's notes",
       {{kQualifierAndStatus, "can't get device qualifier: Resource temporarily unavailable\n"
                              "can't get debug descriptor: Resource temporarily unavailable\n"
                              "cannot read device status, Resource temporarily unavailable (11)\n"}},
       "", {}, ""},
      {"a shell session around it",
       {{"Bus 002", "$ sudo lsusb -v -d 1234:abcd\n\nBus 002"}, {"0x0000\n  (Bus Powered)\n", "0x0000\n  (Bus Powered)\n$ exit\n"}},
       "", {}, ""},
      {"non-breaking spaces everywhere", {{" ", "\xc2\xa0"}}, "", {}, ""},
      {"non-breaking spaces in every other blank", {{"  ", " \xc2\xa0"}}, "", {}, ""},
      {"carriage returns", {{"\n", "\r\n"}}, "", {}, ""},
      {"new junk line", {{"Warning: Junk at end of descriptor (2 bytes):\n          de ad \n", "junk at descriptor end: de ad\n"}},
       "", {}, ""},
      {"class endpoint labelled AudioControl",
       {{"AudioStreaming Endpoint Descriptor:", "AudioControl Endpoint Descriptor:"}}, "", {}, ""},
      {"DFU function", {}, kDfu, kDfuBytes, ""},
      {"HID without its report", {}, std::string(kHidInterface) + kHidUnavailable + kHidEndpoint, kHidBytes, ""},
      {"HID report on one line", {}, std::string(kHidInterface) + "          Report Descriptors: ** UNAVAILABLE **\n" + kHidEndpoint,
       kHidBytes, ""},
      {"HID with its report", {}, std::string(kHidInterface) + kHidItems + kHidEndpoint, kHidBytes, ""},
      {"vendor dumps, one wrapped", {}, kVendor, kVendorBytes, ""},
      {"communications function", {}, kCdc, kCdcBytes, ""},
      {"vendor dump cut short", {{" 05 06 07 08 09\n", " 05 06 07\n"}}, kVendor,
       Bytes(kVendorBytes.begin(), kVendorBytes.end() - 2) + Bytes{0, 0}, "the dump shows 10 of its 12 bytes"},
      {"fields lsusb hides, zero-filled", {}, kVideo, kVideoBytes, "the other 6 are set to zero"},
  };
  // The low byte of wTotalLength, 0x70 or 112. The high byte is zero in this dump.
  const size_t total = kHandwritten[18 + 2];
  for (const Quirk &q : quirks) {
    SCOPED_TRACE(q.name);
    std::string text = config + q.addedInterface + after;
    Bytes expected = kHandwritten;
    if (!q.addedInterface.empty()) {
      // An added interface makes the totals in the dump wrong, so the text and the expected bytes
      // are both corrected. With the communications function it is 112 + 36 = 148, written as
      // 0x0094.
      const size_t newTotal = total + q.addedBytes.size();
      char hex[8];
      snprintf(hex, sizeof hex, "0x%04zx", newTotal);
      text = ReplaceAll(text, {"wTotalLength       0x0070", std::string("wTotalLength       ") + hex});
      text = ReplaceAll(text, {"bNumInterfaces          2", "bNumInterfaces          3"});
      expected.insert(expected.end(), q.addedBytes.begin(), q.addedBytes.end());
      // Only the low byte is written, so the new total has to stay below 256.
      expected[18 + 2] = uint8_t(newTotal);
      // Byte 4 of the configuration is the number of interfaces. Two come from the dump, and an
      // added text brings exactly one more.
      expected[18 + 4] = 3;
    }
    // Runs after the totals were corrected, in the order of the row, and each edit sees the result
    // of the one before.
    for (const Edit &e : q.edits) text = ReplaceAll(text, e);
    // An edit whose text does not occur changes nothing and raises no error. Without this check, a
    // row with no added interface would then pass by testing the clean dump.
    ASSERT_NE(text, dump) << "the row changes nothing";
    LoadResult r = ParseLsusbText(text);
    ASSERT_TRUE(r.ok) << r.error.ToString();
    EXPECT_EQ(r.descriptors.RawBytes(), expected);
    EXPECT_EQ(r.descriptors.strings.at(2), u"Audio Thing");
    std::string notes;
    for (const std::string &n : r.notes) notes += n + "\n";
    if (*q.note) {
      EXPECT_NE(notes.find(q.note), std::string::npos) << notes;
    } else {
      EXPECT_EQ(notes, "");
    }
    // Told from a raw file by its content, whatever became of its blanks.
    const LoadResult file = LoadDescriptorBytes(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(file.ok) << file.error.ToString();
    EXPECT_EQ(file.descriptors.RawBytes(), expected);
    // The clean form of the same bytes reads back the same.
    DeviceDescriptors clean;
    // Built from the expected bytes alone, without strings. The formatter must therefore write
    // descriptors of foreign classes, and the zero-filled ones, in a form that the parser can read
    // back.
    clean.device.assign(expected.begin(), expected.begin() + 18);
    clean.configuration.assign(expected.begin() + 18, expected.end());
    LoadResult back = ParseLsusbText(FormatLsusbText(clean));
    ASSERT_TRUE(back.ok) << back.error.ToString();
    EXPECT_EQ(back.descriptors.RawBytes(), expected);
  }
}

// Moves lines to the left or right by blanks and tabs, all of them or only every few, so that
// neighbouring lines no longer line up. The bytes must stay the same and no note may appear, which
// means the structure cannot be taken from exact columns.
TEST(LsusbText, ShiftedIndentationLoadsToTheCleanBytes) {
  const std::string dump = ReadFile(kData + "/handwritten.lsusb.txt");
  struct Shift {
    size_t every;
    const char *prefix;
  };
  // An empty prefix takes one blank away instead of adding something. Steps such as 3, 5 and 7 hit
  // headings and fields in changing combinations.
  const Shift shifts[] = {{1, " "}, {2, " "}, {3, "\t"}, {1, "\t"}, {2, ""}, {5, "  \t "}, {7, ""}};
  for (const Shift &s : shifts) {
    SCOPED_TRACE(std::to_string(s.every) + " '" + s.prefix + "'");
    const std::string text = ShiftLines(dump, s.every, s.prefix);
    ASSERT_NE(text, dump);
    LoadResult r = ParseLsusbText(text);
    ASSERT_TRUE(r.ok) << r.error.ToString();
    EXPECT_EQ(r.descriptors.RawBytes(), kHandwritten);
    EXPECT_TRUE(r.notes.empty());
  }
  // Tabs between a field and its value, as some editors turn blanks into.
  LoadResult tabs = ParseLsusbText(ReplaceAll(dump, {"        ", "\t"}));
  ASSERT_TRUE(tabs.ok) << tabs.error.ToString();
  EXPECT_EQ(tabs.descriptors.RawBytes(), kHandwritten);
}

// Shortens the last descriptor from 7 to 5 bytes but leaves all its fields in the text. The stated
// length wins: the fields beyond it are dropped with a note, and the load succeeds.
TEST(LsusbText, ShortDescriptorKeepsItsOwnBytes) {
  // lsusb warns and prints the fields of a too-short descriptor past its end.
  std::string text = ReadFile(kData + "/handwritten.lsusb.txt");
  // Two bytes fewer in the last descriptor take the total from 112 to 110, which is 0x6e. Without
  // this the total would no longer match the descriptors.
  text = ReplaceAll(text, {"wTotalLength       0x0070", "wTotalLength       0x006e"});
  text = ReplaceAll(text, {"        AudioStreaming Endpoint Descriptor:\n          bLength                 7",
                           "        Warning: Descriptor too short\n        AudioStreaming Endpoint Descriptor:\n"
                           "          bLength                 5"});
  LoadResult r = ParseLsusbText(text);
  ASSERT_TRUE(r.ok) << r.error.ToString();
  Bytes expected(kHandwritten.begin(), kHandwritten.end() - 2);
  expected[18 + 2] = 0x6e;
  // The shortened descriptor is the last one, so its bLength is five bytes from the end.
  expected[expected.size() - 5] = 5;
  EXPECT_EQ(r.descriptors.RawBytes(), expected);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("the 2 shown past its end are not used"), std::string::npos) << r.notes[0];
}

// Unlike the video header above, whose unreadable bytes are set to zero with a note, an audio
// descriptor that cannot be rebuilt makes the whole load fail.
TEST(LsusbText, BrokenAudioDescriptorIsRefusedWithItsLine) {
  const std::string dump = ReadFile(kData + "/handwritten.lsusb.txt");
  struct Case {
    const char *name;
    Edit edit;
    // Some rows need several lines here because the heading occurs more than once in the dump. The
    // match begins at the heading, so that is the line the error must name, and the fields below
    // it pick out the right descriptor.
    const char *lineOf;
    const char *message;
  };
  // In the first row the descriptor loses the one byte of bSourceID, so its fields rebuild to 8
  // bytes where bLength says 9. In the last row only the heading is left, with no field to rebuild
  // from.
  const Case cases[] = {
      {"a field left out", {"        bSourceID               1\n", ""},
       "AudioControl Interface Descriptor:\n        bLength                 9\n        bDescriptorType        36\n"
       "        bDescriptorSubtype      3",
       "rebuilds to 8 bytes but its bLength is 9"},
      {"a value in its own form", {"tSamFreq[ 0]        48000", "tSamFreq[ 0]        48.0kHz"}, "tSamFreq[ 0]",
       "cannot be read back"},
      {"an interface whose class is not shown",
       {"      bInterfaceNumber        0\n", "      bInterfaceNumber        zero\n"}, "bInterfaceNumber        zero",
       "cannot be read back"},
      {"no bLength", {"        bLength                 6\n", ""},
       "AudioStreaming Interface Descriptor:\n        bDescriptorType        36\n        bDescriptorSubtype      5",
       "cannot rebuild the bytes"},
      {"an audio descriptor shown without fields",
       {"      AudioStreaming Interface Descriptor:\n        bLength                 6\n        bDescriptorType        36\n"
        "        bDescriptorSubtype      5 (unknown)\n        Invalid desc subtype: aa bb cc \n",
        "      AudioStreaming Interface Descriptor:\n"},
       "AudioStreaming Interface Descriptor:\n      Endpoint", "cannot rebuild the bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ReplaceAll(dump, c.edit);
    // Makes sure that the edit found its text, so that a later change to the dump file cannot
    // quietly leave a row without effect.
    ASSERT_NE(text, dump);
    LoadResult r = ParseLsusbText(text);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << r.error.ToString();
    const size_t pos = text.find(c.lineOf);
    ASSERT_NE(pos, std::string::npos);
    const size_t line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
    EXPECT_EQ(r.error.position, line) << r.error.ToString();
  }
}

}  // namespace
}  // namespace tvq7hw

/*
 * Holds the binary side of descriptor handling: joining, splitting, checking and loading
 * descriptor sets. LoadDescriptorFile reads a bounded amount from a path and passes it to
 * LoadDescriptorBytes, which picks ParseRawDescriptors for binary data or ParseLsusbText for text.
 * The raw parser accepts a set only if its lengths agree down to the last byte, and reports the
 * offset of the first problem otherwise. SplitDescriptors is the lenient counterpart, which
 * returns what it can walk.
 */
#include "tvq7hw/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tvq7hw {

// Device descriptor first, configuration right behind it, the layout ParseRawDescriptors reads
// back.
Bytes DeviceDescriptors::RawBytes() const {
  Bytes out = device;
  out.insert(out.end(), configuration.begin(), configuration.end());
  return out;
}

// Reads a little-endian field, and gives 0 when the descriptor is too short, so an empty device
// yields zero IDs.
static uint16_t DeviceField16(const Bytes &d, size_t at) {
  return d.size() >= at + 2 ? uint16_t(d[at] | (d[at + 1] << 8)) : 0;
}

uint16_t DeviceDescriptors::VendorId() const { return DeviceField16(device, 8); }
uint16_t DeviceDescriptors::ProductId() const { return DeviceField16(device, 10); }
uint16_t DeviceDescriptors::BcdUsb() const { return DeviceField16(device, 2); }

// Parts that are not set are left out, giving for example "dump.bin: offset 18: message" or just
// the message.
std::string LoadError::ToString() const {
  std::string out = source.empty() ? "" : source + ": ";
  switch (where) {
    case Where::Offset: out += "offset " + std::to_string(position) + ": "; break;
    case Where::Line: out += "line " + std::to_string(position) + ": "; break;
    case Where::None: break;
  }
  return out + message;
}

// The views point into the argument's storage, so the vector must outlive them and must not be
// resized meanwhile.
std::vector<DescriptorView> SplitDescriptors(const Bytes &configuration) {
  std::vector<DescriptorView> out;
  size_t at = 0;
  while (at + 2 <= configuration.size()) {
    uint8_t length = configuration[at];
    // A length below 2 can't cover its own header and 0 would never advance. The walk ends at the
    // first bad descriptor and keeps the views found before it.
    if (length < 2 || at + length > configuration.size()) break;
    out.push_back({at, configuration.data() + at, length, configuration[at + 1]});
    at += length;
  }
  return out;
}

namespace {

LoadResult Fail(size_t offset, std::string message) {
  LoadResult r;
  // The source stays empty because the parser knows no path; LoadDescriptorFile fills it in.
  r.error = {LoadError::Where::Offset, offset, std::move(message), {}};
  return r;
}

std::string Hex(unsigned value, int digits = 2) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int i = digits - 1; i >= 0; i--) s += kDigits[(value >> (4 * i)) & 0xF];
  return s;
}

}  // namespace

// Expects exactly one device descriptor and one configuration. Each size check comes before the
// reads it covers, so the order of the tests matters.
LoadResult ParseRawDescriptors(const uint8_t *data, size_t size) {
  if (size < 18) return Fail(size, "device descriptor truncated: " + std::to_string(size) + " of 18 bytes");
  if (data[0] != 18) return Fail(0, "device descriptor bLength is " + std::to_string(data[0]) + ", expected 18");
  if (data[1] != desc::kDevice)
    return Fail(1, "device descriptor bDescriptorType is " + Hex(data[1]) + ", expected 0x01");

  const size_t c = 18;  // configuration starts here
  if (size < c + 9)
    return Fail(size, "configuration descriptor truncated: " + std::to_string(size - c) + " of 9 bytes");
  if (data[c] < 9)
    return Fail(c, "configuration descriptor bLength is " + std::to_string(data[c]) + ", expected at least 9");
  if (data[c + 1] != desc::kConfiguration)
    return Fail(c + 1, "configuration descriptor bDescriptorType is " + Hex(data[c + 1]) + ", expected 0x02");
  // The total counts from the start of the configuration, so with a value of 100 the input must be
  // 18 + 100 = 118 bytes; both fewer and more are refused below.
  const size_t total = data[c + 2] | (data[c + 3] << 8);
  if (total < data[c]) return Fail(c + 2, "wTotalLength " + std::to_string(total) + " is shorter than the configuration descriptor");
  if (size < c + total)
    return Fail(size, "configuration truncated: wTotalLength is " + std::to_string(total) + " but only " +
                          std::to_string(size - c) + " bytes follow the device descriptor");
  if (size > c + total)
    return Fail(c + total, std::to_string(size - c - total) + " bytes after the end of the configuration (wTotalLength " +
                               std::to_string(total) + ")");

  // Starts behind the configuration descriptor by its own length, which may be more than 9.
  for (size_t at = c + data[c]; at < c + total;) {
    if (at + 2 > c + total) return Fail(at, "descriptor header truncated at the end of the configuration");
    const uint8_t length = data[at], type = data[at + 1];
    // Also guarantees progress, since the loop advances by this length.
    if (length < 2) return Fail(at, "descriptor bLength " + std::to_string(length) + " is below 2");
    if (at + length > c + total)
      return Fail(at, "descriptor (type " + Hex(type) + ", bLength " + std::to_string(length) +
                          ") runs past the end of the configuration");
    // The minimum sizes here and for endpoints cover the standard fields that are read at fixed
    // offsets later.
    if (type == desc::kInterface && length < 9)
      return Fail(at, "interface descriptor bLength " + std::to_string(length) + " is below 9");
    if (type == desc::kEndpoint && length < 7)
      return Fail(at, "endpoint descriptor bLength " + std::to_string(length) + " is below 7");
    if (type == desc::kConfiguration || type == desc::kDevice)
      return Fail(at + 1, "unexpected " + std::string(type == desc::kDevice ? "device" : "configuration") +
                              " descriptor inside the configuration");
    at += length;
  }

  LoadResult r;
  r.ok = true;
  r.descriptors.device.assign(data, data + 18);
  r.descriptors.configuration.assign(data + c, data + c + total);
  return r;
}

LoadResult LoadDescriptorBytes(const Bytes &contents) {
  // Raw sets start with a device descriptor (bLength 18, type 1); text never does.
  if (contents.size() >= 2 && contents[0] == 18 && contents[1] == desc::kDevice) {
    // Applied to the raw form only; text takes more room for the same descriptors.
    if (contents.size() > kMaxRawDescriptorBytes)
      return Fail(kMaxRawDescriptorBytes, std::to_string(contents.size()) + " bytes, more than a device descriptor and the largest configuration (" +
                                              std::to_string(kMaxRawDescriptorBytes) + ")");
    return ParseRawDescriptors(contents.data(), contents.size());
  }
  std::string_view text(reinterpret_cast<const char *>(contents.data()), contents.size());
  // Pasted text may have lost its plain blanks ("Device\u00a0Descriptor:").
  if (text.find("Descriptor:") != std::string_view::npos) return ParseLsusbText(text);
  if (contents.empty()) return Fail(0, "empty descriptor file");
  // Anything else goes through the raw parser too, so that the caller gets an error naming the
  // first wrong byte.
  return ParseRawDescriptors(contents.data(), contents.size());
}

LoadResult LoadDescriptorFile(const std::string &path) {
  LoadResult r;
  r.error.source = path;
  // Returns a copy of r that already carries the path.
  auto fail = [&r](std::string message) {
    r.error.message = std::move(message);
    return r;
  };
  // Non-blocking open: a FIFO nobody writes to must not hang the open; reads
  // block again so a pipe that is being written is read to its end.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  // Closes the descriptor on every return below. The error text is built before that, so close()
  // can't change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(strerror(EISDIR));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(strerror(errno));
  // Spares reading a huge regular file. Pipes and devices have no meaningful size here and are
  // bounded by the loop.
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxDescriptorFileBytes)
    return fail("the file is " + std::to_string(uint64_t(st.st_size)) + " bytes, more than the " +
                std::to_string(kMaxDescriptorFileBytes) + " a descriptor dump can take");

  // Read one byte past the bound to tell a file that is too large.
  Bytes contents;
  for (;;) {
    const size_t room = kMaxDescriptorFileBytes + 1 - contents.size();
    if (room == 0) break;
    const size_t at = contents.size();
    // Grows by up to 64 KiB for the read and is cut back to what arrived; without that, the unused
    // zero bytes would count as contents.
    contents.resize(at + std::min<size_t>(room, 64 * 1024));
    const ssize_t n = read(fd, contents.data() + at, contents.size() - at);
    // A signal interrupted the read before any data came, so the buffer is restored and the read
    // repeated.
    if (n < 0 && errno == EINTR) {
      contents.resize(at);
      continue;
    }
    if (n < 0) return fail(strerror(errno));
    contents.resize(at + size_t(n));
    if (n == 0) break;
  }
  if (contents.size() > kMaxDescriptorFileBytes)
    return fail("more than " + std::to_string(kMaxDescriptorFileBytes) + " bytes; not a descriptor dump");
  if (contents.empty()) return fail(S_ISFIFO(st.st_mode) ? "nothing to read (a pipe nobody writes to)" : "the file is empty");
  r = LoadDescriptorBytes(contents);
  // The assignment above replaced the whole result, including the path stored at the start.
  r.error.source = path;
  return r;
}

}  // namespace tvq7hw

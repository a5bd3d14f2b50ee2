// INF reading: sections, directives, strings and the parts of an install
// section the PnP manager applies (AddReg, HW, Interfaces, Services).
#include "inf.h"

#include <cctype>
#include <cstring>

#include "state.h"
#include "tvq7sim/registry.h"

namespace tvq7sim {
namespace io {

namespace {

// Folds only ASCII A to Z; it forms the keys under which sections, strings and installs are stored
// and looked up.
std::u16string Lower(const std::u16string &s) {
  std::u16string out = s;
  for (auto &c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// Also drops '\r', so files with CRLF line ends parse like those with LF alone. Text made only of
// blanks becomes empty.
std::u16string Trim(const std::u16string &s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == u' ' || s[a] == u'\t' || s[a] == u'\r')) ++a;
  while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t' || s[b - 1] == u'\r')) --b;
  return s.substr(a, b - a);
}

struct Line {
  // Counted from 1; for a line continued with backslashes it is the first of them, and error
  // messages quote it.
  int number;
  std::u16string key;  // empty when the line has no '='
  std::vector<std::u16string> fields;
};

struct Section {
  // Spelling from the first header of that name, also used to build names such as
  // "<name>.Services".
  std::u16string name;
  std::vector<Line> lines;
};

// Splits at commas outside quotes; quotes go, "" inside quotes is one quote.
bool SplitFields(const std::u16string &text, std::vector<std::u16string> *out) {
  std::u16string cur;
  bool quoted = false;
  // For example a, "b,c" gives the two fields a and b,c, while "x""y" gives x"y.
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
        cur.push_back(u'"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == u',' && !quoted) {
      out->push_back(Trim(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return false;
  // The last field is added even when empty, so empty text yields one empty field, not none.
  out->push_back(Trim(cur));
  return true;
}

std::string Narrow(const std::u16string &s) { return ToUtf8(s); }

// Reads an INF in two stages: Run first collects all lines into sections, then interprets them
// through Find. Nothing resets the tables between runs, so one Parser serves one text, as ParseInf
// uses it.
class Parser {
 public:
  bool Run(const std::string &text, InfFile *inf, std::string *error);

 private:
  // Returns false so that callers can report and leave in one statement.
  bool Fail(int line, const std::string &what) {
    if (error_) *error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }
  // The pointer leads into sections_, so it stays good only while no section is added; Run calls
  // this after collection has ended.
  const Section *Find(const std::u16string &name) const {
    auto it = index_.find(Lower(name));
    return it == index_.end() ? nullptr : &sections_[it->second];
  }
  bool Substitute(const std::u16string &in, int line, std::u16string *out);
  bool ReadAddReg(const std::u16string &names, int line, std::vector<InfAddReg> *out);
  bool ReadInstall(const std::u16string &name, int line, InfInstall *install);

  std::vector<Section> sections_;
  // Maps the lowered name to a position, not a pointer, because sections_ may move its elements as
  // it grows.
  std::map<std::u16string, size_t> index_;
  std::map<std::u16string, std::u16string> strings_;
  std::string *error_ = nullptr;
};

// Expands %name% references: %12%\x.sys becomes \SystemRoot\System32\drivers\x.sys, and %% becomes
// a single %. Other names come from [Strings] regardless of ASCII case, and an unknown one is an
// error. Inserted text is not expanded again.
bool Parser::Substitute(const std::u16string &in, int line, std::u16string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != u'%') {
      out->push_back(in[i]);
      continue;
    }
    size_t end = in.find(u'%', i + 1);
    if (end == std::u16string::npos) return Fail(line, "unmatched '%'");
    std::u16string key = in.substr(i + 1, end - i - 1);
    if (key.empty()) {
      out->push_back(u'%');
    } else if (key == u"12") {
      *out += u"\\SystemRoot\\System32\\drivers";
    } else if (key == u"10") {
      *out += u"\\SystemRoot";
    } else {
      auto it = strings_.find(Lower(key));
      if (it == strings_.end()) return Fail(line, "no string named %" + Narrow(key) + "%");
      *out += it->second;
    }
    // Jumps to the closing '%', which the loop's own increment then steps over.
    i = end;
  }
  return true;
}

// Appends the entries of each section in a comma-separated list. A line such as
// HKR,,Start,0x00010001,3 gives root HKR, an empty subkey, name Start, those flags and the data
// "3".
bool Parser::ReadAddReg(const std::u16string &names, int line, std::vector<InfAddReg> *out) {
  std::vector<std::u16string> list;
  SplitFields(names, &list);
  for (const auto &name : list) {
    if (name.empty()) continue;
    const Section *s = Find(name);
    if (!s) return Fail(line, "no section [" + Narrow(name) + "]");
    for (const Line &l : s->lines) {
      // reg-root, subkey, value name, flags, value...
      std::vector<std::u16string> f = l.fields;
      if (!l.key.empty()) f.insert(f.begin(), l.key);  // a line never has '=' here
      if (f.empty() || f[0].empty()) return Fail(l.number, "AddReg line without a root");
      InfAddReg r;
      r.root = f[0];
      if (r.root != u"HKR" && r.root != u"HKLM") return Fail(l.number, "unsupported root " + Narrow(r.root));
      if (f.size() > 1 && !Substitute(f[1], l.number, &r.subkey)) return false;
      if (f.size() > 2 && !Substitute(f[2], l.number, &r.name)) return false;
      if (f.size() > 3 && !f[3].empty()) {
        std::string flags = Narrow(f[3]);
        char *end = nullptr;
        // Base 0 accepts decimal as well as 0x notation, and the check on end refuses trailing
        // characters.
        unsigned long v = std::strtoul(flags.c_str(), &end, 0);
        if (!end || *end) return Fail(l.number, "bad AddReg flags '" + flags + "'");
        r.flags = ULONG(v);
      }
      // Everything from the fifth field on is data. hasData is set even for an empty field, which
      // lets ApplyAddReg tell an empty value from a line that only names a key.
      for (size_t i = 4; i < f.size(); ++i) {
        std::u16string v;
        if (!Substitute(f[i], l.number, &v)) return false;
        r.data.push_back(v);
        r.hasData = true;
      }
      out->push_back(r);
    }
  }
  return true;
}

// Gathers all that hangs off one install section. The .HW and .Interfaces sections are optional; a
// .Services section with an AddService line is required.
bool Parser::ReadInstall(const std::u16string &name, int line, InfInstall *install) {
  const Section *s = Find(name);
  if (!s) return Fail(line, "no install section [" + Narrow(name) + "]");
  install->section = s->name;
  for (const Line &l : s->lines) {
    std::u16string value = l.fields.empty() ? std::u16string() : l.fields[0];
    std::u16string joined;
    // The line was already split at commas, so the list of section names is joined again for
    // ReadAddReg, which does its own splitting.
    for (size_t i = 0; i < l.fields.size(); ++i) joined += (i ? u"," : u"") + l.fields[i];
    if (NameEquals(l.key, u"AddReg") && !ReadAddReg(joined, l.number, &install->addReg)) return false;
  }
  if (const Section *hw = Find(s->name + u".HW")) {
    for (const Line &l : hw->lines) {
      std::u16string joined;
      for (size_t i = 0; i < l.fields.size(); ++i) joined += (i ? u"," : u"") + l.fields[i];
      if (NameEquals(l.key, u"AddReg") && !ReadAddReg(joined, l.number, &install->hwAddReg)) return false;
    }
  }
  if (const Section *ifs = Find(s->name + u".Interfaces")) {
    for (const Line &l : ifs->lines) {
      if (!NameEquals(l.key, u"AddInterface")) continue;
      // The fields are the class GUID, a reference string and the section holding the interface's
      // AddReg lines; all three must be present, though the reference may be empty.
      if (l.fields.size() < 3) return Fail(l.number, "AddInterface needs a class, a reference and a section");
      InfInterface i;
      std::u16string guid, ref;
      if (!Substitute(l.fields[0], l.number, &guid) || !Substitute(l.fields[1], l.number, &ref)) return false;
      if (!ParseGuid(guid, &i.category)) return Fail(l.number, "bad interface class " + Narrow(guid));
      i.reference = ref;
      const Section *is = Find(l.fields[2]);
      if (!is) return Fail(l.number, "no section [" + Narrow(l.fields[2]) + "]");
      for (const Line &il : is->lines) {
        std::u16string joined;
        for (size_t k = 0; k < il.fields.size(); ++k) joined += (k ? u"," : u"") + il.fields[k];
        if (NameEquals(il.key, u"AddReg") && !ReadAddReg(joined, il.number, &i.addReg)) return false;
      }
      install->interfaces.push_back(i);
    }
  }
  const Section *svc = Find(s->name + u".Services");
  if (!svc) return Fail(line, "no [" + Narrow(s->name) + ".Services] section");
  for (const Line &l : svc->lines) {
    if (!NameEquals(l.key, u"AddService")) continue;
    if (l.fields.size() < 3) return Fail(l.number, "AddService needs a name, flags and a section");
    install->service = l.fields[0];
    const Section *ss = Find(l.fields[2]);
    if (!ss) return Fail(l.number, "no section [" + Narrow(l.fields[2]) + "]");
    for (const Line &sl : ss->lines) {
      std::u16string v;
      if (sl.fields.empty() || !Substitute(sl.fields[0], sl.number, &v)) continue;
      std::string n = Narrow(v);
      if (NameEquals(sl.key, u"ServiceType")) install->serviceType = ULONG(std::strtoul(n.c_str(), nullptr, 0));
      if (NameEquals(sl.key, u"StartType")) install->startType = ULONG(std::strtoul(n.c_str(), nullptr, 0));
      if (NameEquals(sl.key, u"ErrorControl")) install->errorControl = ULONG(std::strtoul(n.c_str(), nullptr, 0));
      if (NameEquals(sl.key, u"ServiceBinary")) install->serviceBinary = v;
    }
    // A later step could not load a driver without its image path, so the INF is refused here.
    if (install->serviceBinary.empty()) return Fail(l.number, "service without a ServiceBinary");
  }
  if (install->service.empty()) return Fail(line, "install section without an AddService");
  return true;
}

// Splits the text into lines, sorts them into sections, loads the strings, checks [Version], then
// walks from [Manufacturer] through the models to their install sections. It stops at the first
// error, with inf possibly filled in part.
bool Parser::Run(const std::string &text, InfFile *inf, std::string *error) {
  error_ = error;
  // Lines, sections and comments.
  std::u16string all = ToU16(text.c_str());
  // A byte order mark would otherwise stand before the first '[' and make the first header look
  // like a stray line.
  if (all.size() >= 1 && all[0] == 0xFEFF) all.erase(0, 1);
  std::vector<std::u16string> raw;
  size_t start = 0;
  // The bound includes the end itself, so text that ends in a newline yields one last empty line,
  // which is skipped later.
  while (start <= all.size()) {
    size_t nl = all.find(u'\n', start);
    raw.push_back(all.substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start));
    if (nl == std::u16string::npos) break;
    start = nl + 1;
  }
  Section *current = nullptr;
  for (size_t i = 0; i < raw.size(); ++i) {
    int number = int(i + 1);
    std::u16string s;
    bool quoted = false;
    for (char16_t c : raw[i]) {
      if (c == u'"') quoted = !quoted;
      // A semicolon starts a comment only outside quotes, so quoted values may contain one.
      if (c == u';' && !quoted) break;
      s.push_back(c);
    }
    s = Trim(s);
    // A trailing backslash continues the line.
    while (!s.empty() && s.back() == u'\\' && i + 1 < raw.size()) {
      s.pop_back();
      // Advancing i here consumes the continuation, so the outer loop does not read it again as a
      // line of its own.
      s += Trim(raw[++i]);
    }
    if (s.empty()) continue;
    if (s[0] == u'[') {
      size_t close = s.find(u']');
      if (close == std::u16string::npos) return Fail(number, "section name without ']'");
      Section sec;
      sec.name = Trim(s.substr(1, close - 1));
      if (sec.name.empty()) return Fail(number, "empty section name");
      auto it = index_.find(Lower(sec.name));
      if (it == index_.end()) {
        index_[Lower(sec.name)] = sections_.size();
        sections_.push_back(sec);
        // Taken anew after push_back, which may have moved the vector; the pointer then holds
        // until the next header.
        current = &sections_.back();
      } else {
        current = &sections_[it->second];  // sections of one name join
      }
      continue;
    }
    if (!current) return Fail(number, "a line before the first section");
    Line line;
    line.number = number;
    size_t eq = std::u16string::npos;
    bool q = false;
    // Only the first '=' outside quotes separates key and value: %Dev% = Inst, ID gives the key
    // %Dev% and the fields Inst and ID.
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == u'"') q = !q;
      if (s[k] == u'=' && !q) {
        eq = k;
        break;
      }
    }
    std::u16string rest = s;
    if (eq != std::u16string::npos) {
      line.key = Trim(s.substr(0, eq));
      rest = s.substr(eq + 1);
    }
    if (!SplitFields(rest, &line.fields)) return Fail(number, "unterminated quote");
    current->lines.push_back(line);
  }

  // Loaded after all lines are collected and before the first Substitute, so [Strings] may stand
  // anywhere in the file.
  if (const Section *strings = Find(u"Strings")) {
    for (const Line &l : strings->lines)
      if (!l.key.empty()) strings_[Lower(l.key)] = l.fields.empty() ? std::u16string() : l.fields[0];
  }
  const Section *version = Find(u"Version");
  if (!version) return Fail(1, "no [Version] section");
  bool signature = false;
  for (const Line &l : version->lines) {
    std::u16string v;
    if (!l.fields.empty() && !Substitute(l.fields[0], l.number, &v)) return false;
    if (NameEquals(l.key, u"Signature"))
      signature = NameEquals(v, u"$Windows NT$") || NameEquals(v, u"$Chicago$");
    if (NameEquals(l.key, u"Class")) inf->className = v;
    if (NameEquals(l.key, u"Provider")) inf->provider = v;
    if (NameEquals(l.key, u"ClassGuid") && !ParseGuid(v, &inf->classGuid))
      return Fail(l.number, "bad ClassGuid " + Narrow(v));
  }
  if (!signature) return Fail(1, "[Version] has no Signature of an NT INF");
  const Section *manufacturer = Find(u"Manufacturer");
  if (!manufacturer) return Fail(1, "no [Manufacturer] section");
  for (const Line &m : manufacturer->lines) {
    if (m.fields.empty() || m.fields[0].empty()) return Fail(m.number, "manufacturer without a models section");
    std::u16string models = m.fields[0];
    // The decoration for 64-bit Windows wins where it is listed.
    const Section *ms = nullptr;
    for (size_t k = 1; k < m.fields.size() && !ms; ++k)
      if (NameEquals(m.fields[k], u"NTamd64")) ms = Find(models + u".NTamd64");
    if (!ms) ms = Find(models);
    if (!ms) return Fail(m.number, "no models section [" + Narrow(models) + "]");
    for (const Line &l : ms->lines) {
      if (l.fields.size() < 2) return Fail(l.number, "a model needs an install section and a hardware id");
      InfModel model;
      if (!Substitute(l.key, l.number, &model.description)) return false;
      std::u16string install = l.fields[0];
      // A decorated install section is preferred over the plain one, and its own name then leads
      // to the .HW, .Interfaces and .Services sections.
      if (Find(install + u".NTamd64")) install += u".NTamd64";
      if (!Find(install)) return Fail(l.number, "no install section [" + Narrow(l.fields[0]) + "]");
      // Several models may share an install section; it is read once and found again by its
      // lowered name.
      if (!inf->installs.count(Lower(install))) {
        InfInstall in;
        if (!ReadInstall(install, l.number, &in)) return false;
        inf->installs[Lower(install)] = in;
      }
      // Each id after the install section gets a model entry of its own, so Inst, A, B adds two
      // entries with the same description and install.
      for (size_t k = 1; k < l.fields.size(); ++k) {
        if (l.fields[k].empty()) continue;
        model.hardwareId = l.fields[k];
        model.install = Lower(install);
        inf->models.push_back(model);
      }
    }
  }
  if (inf->models.empty()) return Fail(1, "the INF names no device");
  return true;
}

// Gives -1 for anything but a hex digit, which ParseGuid takes as malformed text.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Accepts only the braced form and writes guid after the whole text has been checked, so a failure
// leaves it unchanged.
bool ParseGuid(const std::u16string &text, GUID *guid) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') return false;
  // Positions in the text, counting the brace as 0. The 36 characters between the braces less
  // these 4 leave 32 digits.
  static const int dashes[] = {9, 14, 19, 24};
  std::vector<int> digits;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = false;
    for (int d : dashes) dash = dash || int(i) == d;
    if (dash) {
      if (text[i] != u'-') return false;
      continue;
    }
    int v = HexDigit(text[i]);
    if (v < 0) return false;
    digits.push_back(v);
  }
  auto take = [&digits](size_t at, size_t n) {
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 16 + unsigned(digits[at + i]);
    return v;
  };
  guid->Data1 = ULONG(take(0, 8));
  guid->Data2 = USHORT(take(8, 4));
  guid->Data3 = USHORT(take(12, 4));
  // The last 16 digits make 8 bytes, two digits each: byte 0 from digits 16 and 17, byte 7 from
  // digits 30 and 31.
  for (int i = 0; i < 8; ++i) guid->Data4[i] = UCHAR(take(16 + 2 * i, 2));
  return true;
}

bool ParseInf(const std::string &text, InfFile *inf, std::string *error) {
  Parser parser;
  return parser.Run(text, inf, error);
}

// Writes parsed AddReg lines to the registry. The caller's root stands in for HKR, so the same
// lines can be applied under different keys. It stops at the first failure, and lines already
// written stay.
NTSTATUS ApplyAddReg(const std::vector<InfAddReg> &lines, const std::u16string &root) {
  Registry &r = State().registry;
  for (const InfAddReg &line : lines) {
    std::u16string path = line.root == u"HKR" ? root : u"\\Registry\\Machine";
    if (!line.subkey.empty()) path += u"\\" + line.subkey;
    Registry::Key key;
    NTSTATUS status = r.CreateKey(path, &key);
    if (!NT_SUCCESS(status)) return status;
    // A line with a name but no data goes on and stores an empty string, list or binary value, or
    // the number 0, depending on its type.
    if (!line.hasData && line.name.empty()) continue;  // creates the key only
    // The mask keeps the bits that select the type and drops the rest: 0x00010003 becomes
    // 0x00010001, a REG_DWORD, while its 0x2 bit keeps an existing value from being overwritten.
    const ULONG kNoClobber = 0x2, kTypeMask = 0xFFFF0001;
    if (line.flags & kNoClobber) {
      Registry::Value existing;
      if (NT_SUCCESS(r.QueryValue(key, line.name, &existing))) continue;
    }
    std::vector<uint8_t> bytes;
    ULONG type = REG_SZ;
    auto text = [&bytes](const std::u16string &s) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(s.c_str());
      // The terminator is stored too, so "ab" takes 6 bytes.
      bytes.insert(bytes.end(), b, b + (s.size() + 1) * sizeof(char16_t));
    };
    switch (line.flags & kTypeMask) {
      case 0x00000000:  // REG_SZ
        text(line.data.empty() ? std::u16string() : line.data[0]);
        break;
      case 0x00020000:  // REG_EXPAND_SZ
        type = REG_EXPAND_SZ;
        text(line.data.empty() ? std::u16string() : line.data[0]);
        break;
      case 0x00010000:  // REG_MULTI_SZ
        type = REG_MULTI_SZ;
        for (const auto &s : line.data) text(s);
        // These two bytes are the empty string that ends the list: "a" and "b" take 4 bytes each,
        // 10 in all.
        bytes.push_back(0);
        bytes.push_back(0);
        break;
      case 0x00010001: {  // REG_DWORD
        type = REG_DWORD;
        std::string n = ToUtf8(line.data.empty() ? std::u16string() : line.data[0]);
        // Base 0 reads 0x10 as 16 and 10 as ten.
        ULONG v = ULONG(std::strtoul(n.c_str(), nullptr, 0));
        bytes.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
        break;
      }
      case 0x00000001:  // REG_BINARY, one byte per field
        type = REG_BINARY;
        for (const auto &s : line.data)
          bytes.push_back(uint8_t(std::strtoul(ToUtf8(s).c_str(), nullptr, 16)));
        break;
      default:
        // The key itself has already been created by this point; only the value is left out.
        return STATUS_NOT_SUPPORTED;
    }
    status = r.SetValue(key, line.name, type, bytes.data(), bytes.size());
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace io
}  // namespace tvq7sim

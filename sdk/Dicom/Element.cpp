/*
 * Turns one tag of a DICOM item into text, bytes and single values, then into a typed value. The
 * ElementBase constructor registers the element and fills m_raw through readRawValue; the
 * Element<T> constructor then calls the parse() specialised for T, which reads nothing but m_raw.
 * Reloading repeats both steps in that order. Numbers pass through text even when the file stores
 * them in binary, so one strict text parser serves every numeric type.
 */
#include "Dicom/Element.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Tessarin::Dicom {

namespace {

std::string trimmed(std::string s) {
  auto const isPad = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isPad(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isPad(s[i])) ++i;
  return s.substr(i);
}

// Empty fields between separators are kept so that positions stay meaningful: "4\\6" gives "4", ""
// and "6". Only a wholly empty text gives no values.
std::vector<std::string> splitValues(std::string const& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t const end = text.find('\\', start);
    out.push_back(trimmed(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool isByteVr(DcmEVR vr) {
  return vr == EVR_OB || vr == EVR_OW || vr == EVR_UN || vr == EVR_OF || vr == EVR_OD || vr == EVR_OL ||
         vr == EVR_OV || vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B;
}

bool isBinaryNumberVr(DcmEVR vr) {
  return vr == EVR_SL || vr == EVR_SS || vr == EVR_UL || vr == EVR_US || vr == EVR_FL || vr == EVR_FD ||
         vr == EVR_SV || vr == EVR_UV;
}

/// Texts that may hold a backslash as an ordinary character.
bool isSingleTextVr(DcmEVR vr) { return vr == EVR_ST || vr == EVR_LT || vr == EVR_UT; }

// A trailing remainder shorter than T is dropped: 7 bytes read as uint16_t give 3 values. An FL
// value of 0.1 becomes the text "0.1", so it later parses as the double 0.1 and not as the widened
// float.
template <typename T>
void decodeLittleEndian(Bytes const& bytes, std::vector<std::string>& values) {
  size_t const n = bytes.size() / sizeof(T);
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));  // this host is little-endian, as the values
    values.push_back(fmt::format("{}", v));
  }
}

void decodeNumbers(DcmEVR vr, Bytes const& bytes, std::vector<std::string>& values) {
  switch (vr) {
    case EVR_SL: decodeLittleEndian<int32_t>(bytes, values); break;
    case EVR_SS: decodeLittleEndian<int16_t>(bytes, values); break;
    case EVR_UL: decodeLittleEndian<uint32_t>(bytes, values); break;
    case EVR_US: decodeLittleEndian<uint16_t>(bytes, values); break;
    case EVR_FL: decodeLittleEndian<float>(bytes, values); break;
    case EVR_FD: decodeLittleEndian<double>(bytes, values); break;
    case EVR_SV: decodeLittleEndian<int64_t>(bytes, values); break;
    case EVR_UV: decodeLittleEndian<uint64_t>(bytes, values); break;
    default: break;
  }
}

/// The value bytes as held in memory (DCMTK keeps binary values in the host's byte order).
Bytes valueBytes(DcmElement& e) {
  Bytes out;
  Uint32 const length = e.getLength();
  if (length == 0) return out;
  void* p = nullptr;
  OFCondition ok = EC_IllegalCall;
  // DCMTK's typed getters answer only for matching VRs, so the getter is chosen by the element's
  // own VR. The array stays owned by the element, hence the copy.
  switch (e.ident()) {
    case EVR_OW: case EVR_US: case EVR_SS: { Uint16* q = nullptr; ok = e.getUint16Array(q); p = q; break; }
    case EVR_SL: { Sint32* q = nullptr; ok = e.getSint32Array(q); p = q; break; }
    case EVR_UL: case EVR_OL: { Uint32* q = nullptr; ok = e.getUint32Array(q); p = q; break; }
    case EVR_FL: case EVR_OF: { Float32* q = nullptr; ok = e.getFloat32Array(q); p = q; break; }
    case EVR_FD: case EVR_OD: { Float64* q = nullptr; ok = e.getFloat64Array(q); p = q; break; }
    default: { Uint8* q = nullptr; ok = e.getUint8Array(q); p = q; break; }
  }
  if (ok.good() && p) {
    auto const* b = static_cast<unsigned char const*>(p);
    out.assign(b, b + length);
    return out;
  }
  OFString s;  // a string VR: its characters
  if (e.getOFStringArray(s, OFFalse).good()) out.assign(s.begin(), s.end());
  return out;
}

// The whole text must be one finite number: "1.5mm", "inf" and "1e999" are refused. On failure v
// is left untouched.
bool parseDouble(std::string const& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double const d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) return false;
  v = d;
  return true;
}

// All or nothing: one bad value fails the list, and so does an empty list. After a failure `out`
// may hold the values before the bad one, so use it only on true.
bool parseDoubles(std::vector<std::string> const& values, std::vector<double>& out) {
  out.clear();
  for (auto const& s : values) {
    double d;
    if (!parseDouble(s, d)) return false;
    out.push_back(d);
  }
  return !out.empty();
}

}  // namespace

RawValue readRawValue(DcmItem& item, DcmTagKey const& tag, DcmEVR declared) {
  RawValue r;
  DcmElement* e = nullptr;
  if (item.findAndGetElement(tag, e, OFFalse).bad() || !e) return r;
  r.present = true;
  DcmEVR const actual = e->ident();
  // Also true when the file says OB or OW but the declaration names a number or text VR. For
  // example, a tag declared DS but stored as UN with the bytes "1.5 " gets vr DS and the single
  // value "1.5".
  bool const untyped = actual == EVR_UN || actual == EVR_UNKNOWN || actual == EVR_UNKNOWN2B ||
                       ((actual == EVR_OB || actual == EVR_OW) && !isByteVr(declared) && declared != EVR_UNKNOWN);
  r.vr = untyped && declared != EVR_UNKNOWN ? declared : actual;
  // A sequence counts as present but carries no text, bytes or values, so no typed element gets a
  // value from it.
  if (actual == EVR_SQ) return r;
  if (untyped || isByteVr(actual)) {
    r.bytes = valueBytes(*e);
    std::string chars(r.bytes.begin(), r.bytes.end());
    r.text = trimmed(chars);
    if (isBinaryNumberVr(r.vr)) decodeNumbers(r.vr, r.bytes, r.values);
    else if (!isByteVr(r.vr)) r.values = isSingleTextVr(r.vr) ? std::vector<std::string>{r.text} : splitValues(r.text);
    return r;
  }
  r.bytes = valueBytes(*e);
  if (isBinaryNumberVr(actual)) {
    decodeNumbers(actual, r.bytes, r.values);
    // Rebuilds the text from the decoded numbers, so US values 2 and 3 read as "2\3".
    for (size_t i = 0; i < r.values.size(); ++i) r.text += (i ? "\\" : "") + r.values[i];
    return r;
  }
  OFString s;
  if (e->getOFStringArray(s, OFTrue).good()) r.text = trimmed(std::string(s.c_str(), s.length()));
  r.values = isSingleTextVr(actual) ? std::vector<std::string>{r.text} : splitValues(r.text);
  return r;
}

// The list keeps a bare pointer to this element and has no way to drop it, so the element must
// live as long as the list is used.
ElementBase::ElementBase(ElementList& list, DcmTag const& tag, int type, bool allowEmpty)
    : m_list(list), m_tag(tag), m_type(type), m_allowEmpty(allowEmpty) {
  list.addElement(this);
  m_raw = readRawValue(list.item(), m_tag, m_tag.getEVR());
}

std::string ElementBase::tagString() const {
  return fmt::format("({:04X},{:04X})", m_tag.getGroup(), m_tag.getElement());
}

// Looks the name up by group and element alone, without any private creator that m_tag carries.
std::string ElementBase::tagName() const {
  DcmTag named(m_tag.getGroup(), m_tag.getElement());
  char const* n = named.getTagName();
  return n ? n : "";
}

// The condition is asked on every call, so the answer follows the current state of whatever it
// reads.
bool ElementBase::isMandatory() const { return m_type == 1 && (!m_condition || m_condition()); }

void ElementBase::reload() { m_raw = readRawValue(m_list.item(), m_tag, m_tag.getEVR()); }

template <>
void Element<double>::parse() {
  double v;
  m_value.reset();
  // Only the first value counts; further ones are ignored. The reset above keeps a reload from
  // leaving a stale value.
  if (m_raw.present && !m_raw.values.empty() && parseDouble(m_raw.values[0], v)) m_value = v;
}

template <>
void Element<int>::parse() {
  double v;
  m_value.reset();
  // Going through double accepts "3.0" and "1e2" but refuses "3.5" and "2147483648". The range
  // test must precede the cast, which is undefined for values an int cannot hold.
  if (m_raw.present && !m_raw.values.empty() && parseDouble(m_raw.values[0], v) && std::trunc(v) == v &&
      v >= -2147483648.0 && v <= 2147483647.0)
    m_value = static_cast<int>(v);
}

template <>
void Element<std::string>::parse() {
  m_value.reset();
  if (m_raw.present && !m_raw.text.empty()) m_value = m_raw.text;
}

template <>
void Element<std::vector<double>>::parse() {
  std::vector<double> v;
  m_value.reset();
  if (m_raw.present && parseDoubles(m_raw.values, v)) m_value = std::move(v);
}

template <>
void Element<Eigen::Vector2d>::parse() {
  std::vector<double> v;
  m_value.reset();
  if (m_raw.present && parseDoubles(m_raw.values, v) && v.size() == 2) m_value = Eigen::Vector2d(v[0], v[1]);
}

template <>
void Element<Bytes>::parse() {
  m_value.reset();
  if (m_raw.present && !m_raw.bytes.empty()) m_value = m_raw.bytes;
}

// These match the extern declarations in the header and must follow the parse() specialisations. A
// new value type needs all three.
template class Element<double>;
template class Element<int>;
template class Element<std::string>;
template class Element<std::vector<double>>;
template class Element<Eigen::Vector2d>;
template class Element<Bytes>;

}  // namespace Tessarin::Dicom

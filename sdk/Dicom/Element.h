#pragma once
// Typed attributes of a DICOM dataset or sequence item.
//
// An element names one tag of the item its list reads (the top level only, never inside nested sequences)
// and parses the value into its value type when it is read: `double`, `int`, `std::string` (the whole
// value, multiple values joined by "\"), `std::vector<double>`, `Eigen::Vector2d` (exactly two values, in
// the order the file holds them) or `Bytes` (the raw value bytes, little-endian). A private attribute is
// declared with its value representation; where the file gives none (implicit VR: UN) the declared one
// decides how the bytes are read: DS/IS as text, SL/SS/UL/US/FL/FD as little-endian binary numbers, OB/OW
// as bytes (and as text for a text element).
//
// exists(): the tag is present. isValid(): present, the value parses (an empty value does not) and the
// validator, when set, accepts it. isMandatory(): element type 1 and, when a condition is attached, the
// condition holds. Tests: tests/sdk/Dicom/DicomElementTest.cpp.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class DcmItem;

namespace Tessarin::Dicom {

using Bytes = std::vector<unsigned char>;

/// What a tag holds, before parsing.
struct RawValue {
  bool present = false;
  /// The value representation the value was read with (the declared one where the file has UN).
  DcmEVR vr = EVR_UNKNOWN;
  /// Single values as text (numbers of binary VRs in shortest round-trip form), trimmed.
  std::vector<std::string> values;
  /// The whole value as text (string VRs: as stored, trimmed; byte VRs: the bytes, trailing NULs dropped).
  std::string text;
  Bytes bytes;
};

/// Reads `tag` from the top level of `item`; `declared` is used where the file gives no VR.
RawValue readRawValue(DcmItem& item, DcmTagKey const& tag, DcmEVR declared);

class ElementBase;

/// The elements read from one item (a dataset or a sequence item), in registration order.
class ElementList {
public:
  explicit ElementList(DcmItem& item) : m_item(&item) {}
  ElementList(ElementList const&) = delete;
  ElementList& operator=(ElementList const&) = delete;
  virtual ~ElementList() = default;

  DcmItem& item() const { return *m_item; }
  void addElement(ElementBase* element) { m_elements.push_back(element); }
  std::vector<ElementBase*> const& elements() const { return m_elements; }

private:
  DcmItem* m_item;
  std::vector<ElementBase*> m_elements;
};

class ElementBase {
public:
  /// Type 0: optional; type 1: mandatory (under the condition, when one is attached).
  /// `allowEmpty`: a present element without a value is not reported as invalid by checks.
  ElementBase(ElementList& list, DcmTag const& tag, int type, bool allowEmpty);
  ElementBase(ElementBase const&) = delete;
  ElementBase& operator=(ElementBase const&) = delete;
  virtual ~ElementBase() = default;

  DcmTag const& tag() const { return m_tag; }
  DcmTagKey tagKey() const { return m_tag; }
  int type() const { return m_type; }
  bool allowEmpty() const { return m_allowEmpty; }
  /// "(gggg,eeee)".
  std::string tagString() const;
  /// The dictionary name of the tag ("Unknown Tag & Data" for private tags).
  std::string tagName() const;

  virtual bool exists() const { return m_raw.present; }
  virtual bool isValid() const = 0;
  virtual bool isMandatory() const;
  /// The value as text, for messages.
  virtual std::string valueString() const { return m_raw.text; }
  /// Reads the value again from the list's item.
  virtual void reload();

  void setCondition(std::function<bool()> condition) { m_condition = std::move(condition); }
  RawValue const& raw() const { return m_raw; }

protected:
  ElementList& m_list;
  DcmTag m_tag;
  int m_type;
  bool m_allowEmpty;
  RawValue m_raw;
  std::function<bool()> m_condition;
};

template <typename T>
class Element : public ElementBase {
public:
  using Validator = std::function<bool(T const&)>;

  Element(ElementList& list, DcmTag const& tag, int type, bool allowEmpty = false)
      : ElementBase(list, tag, type, allowEmpty) {
    parse();
  }

  void setValidator(Validator v) { m_validator = std::move(v); }
  bool isValid() const override { return m_value && (!m_validator || m_validator(*m_value)); }
  /// The parsed value (also when the validator refuses it); a default value when it does not parse.
  T value() const {
    if (m_value) return *m_value;
    if constexpr (std::is_same_v<T, Eigen::Vector2d>) return Eigen::Vector2d::Zero();
    else return T{};
  }
  std::optional<T> const& parsed() const { return m_value; }
  /// The value when valid.
  std::optional<T> validValue() const { return isValid() ? m_value : std::nullopt; }
  void reload() override {
    ElementBase::reload();
    parse();
  }

private:
  void parse();
  std::optional<T> m_value;
  Validator m_validator;
};

template <> void Element<double>::parse();
template <> void Element<int>::parse();
template <> void Element<std::string>::parse();
template <> void Element<std::vector<double>>::parse();
template <> void Element<Eigen::Vector2d>::parse();
template <> void Element<Bytes>::parse();

extern template class Element<double>;
extern template class Element<int>;
extern template class Element<std::string>;
extern template class Element<std::vector<double>>;
extern template class Element<Eigen::Vector2d>;
extern template class Element<Bytes>;

}  // namespace Tessarin::Dicom

// JSON reading and writing for records described with Boost.Describe, with the decoding and
// encoding rules every JSON text of the service follows (configuration, schema, request bodies,
// printed records). Used by vkcore::jsons, the state file and the request records.
//
// Decoding (`Decode`) fills a value from a parsed Boost.JSON value:
//   - an object fills a described record: a key meets the member whose JSON key it equals, else
//     the first member (declaration order, members of bases first) whose key it equals without
//     regard to letter case; unknown keys are ignored; of two keys meeting one member the later
//     wins. Members the object does not mention keep their values.
//   - null leaves a text, number, boolean or record as it was; it empties a list or map, makes a
//     Slice or Map nil and resets an optional or smart pointer.
//   - a value of the wrong JSON type leaves its member as it was; decoding goes on, and the first
//     such error is returned at the end. Its text names the key path and the expected type.
//     Integer members take only numbers written without fraction or exponent that fit the member;
//     texts only strings; booleans only true/false; floating members any number.
//   - supported member types: std::string, bool, integers, float, double, described records,
//     std::vector / std::map<std::string, V> / Slice / Map of these, std::optional,
//     std::unique_ptr / std::shared_ptr, and boost::json::value (any JSON; numbers become double).
//
// Encoding (`Encode`) writes compact JSON: record members in declaration order (bases first),
// map keys ascending, nil Slice/Map and empty optionals/pointers as null, floats in their
// shortest round-trip form, texts escaped with <, >, & written as \u003c, \u003e, \u0026.
// A value with no JSON form (a callable, a class that is not described) fails the encoding
// when it has to be written: "json: unsupported type: ...".
//
// Hooks, found by argument-dependent lookup in the namespace of the type:
//   std::string_view JsonKey(const T*, std::string_view member)
//       The JSON key of a member of record T: "" keeps the member name, kSkip ("-") makes the
//       member never read from nor written to JSON. KeyFrom helps write it as a table.
//   bool JsonNotRead(const T*, std::string_view member)
//       True for a member of record T that is written to JSON but never read from it: its key
//       (in any letter case) is passed over when decoding, and the member keeps its value.
//   platform::Error JsonDecode(const boost::json::value& v, T& out)
//       Replaces decoding for T. It is called for null too (leave `out` alone to keep the usual
//       meaning of null). A returned error stops the decoding and is returned as it is.
//   platform::Error JsonEncode(std::string& out, const T& v)
//       Replaces encoding for T: append exactly one compact JSON value (AppendString helps).
//
// Everything here is reentrant; values are not guarded against concurrent modification.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11.hpp>

#include "platform/error/error.h"
#include "platform/text/print.h"

namespace platform::json {

namespace detail {

// The nil mark that Slice and Map add to their container: set at construction, cleared by
// any way of giving the container content through the subclass.
template <class Container>
class Nilable : public Container {
 public:
  using Container::Container;
  Nilable() = default;
  Nilable(const Container& c) : Container(c), nil_(false) {}
  Nilable(Container&& c) : Container(std::move(c)), nil_(false) {}
  Nilable& operator=(const Container& c) {
    Container::operator=(c);
    nil_ = false;
    return *this;
  }
  Nilable& operator=(Container&& c) {
    Container::operator=(std::move(c));
    nil_ = false;
    return *this;
  }

  // A container that holds elements is never nil.
  bool is_nil() const noexcept { return nil_ && this->empty(); }
  // Empties the container and makes it nil.
  void set_nil() noexcept {
    this->clear();
    nil_ = true;
  }
  // Empties the container and makes it empty but not nil.
  void set_empty() noexcept {
    this->clear();
    nil_ = false;
  }

 protected:
  void touch() noexcept { nil_ = false; }

 private:
  bool nil_ = true;
};

}  // namespace detail

// A list that knows whether it is nil, as a list that was never set is in the JSON it came
// from and goes to: default-constructed it is nil and encodes as null; decoded from [] or given
// elements (push_back, emplace_back, assignment from a vector) it is not nil and encodes as []
// even when empty again. JSON null makes it nil and empty.
template <class T>
class Slice : public detail::Nilable<std::vector<T>> {
  using Base = detail::Nilable<std::vector<T>>;

 public:
  using Base::Base;
  using Base::operator=;

  void push_back(const T& v) {
    std::vector<T>::push_back(v);
    this->touch();
  }
  void push_back(T&& v) {
    std::vector<T>::push_back(std::move(v));
    this->touch();
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    this->touch();
    return std::vector<T>::emplace_back(std::forward<A>(a)...);
  }
};

// A map from texts that knows whether it is nil; see Slice. Adding through operator[],
// emplace, try_emplace, insert_or_assign or insert makes it non-nil.
template <class V>
class Map : public detail::Nilable<std::map<std::string, V>> {
  using Base = detail::Nilable<std::map<std::string, V>>;
  using Std = std::map<std::string, V>;

 public:
  using Base::Base;
  using Base::operator=;

  V& operator[](const std::string& k) {
    this->touch();
    return Std::operator[](k);
  }
  V& operator[](std::string&& k) {
    this->touch();
    return Std::operator[](std::move(k));
  }
  template <class... A>
  auto emplace(A&&... a) {
    this->touch();
    return Std::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(A&&... a) {
    this->touch();
    return Std::try_emplace(std::forward<A>(a)...);
  }
  template <class K, class M>
  auto insert_or_assign(K&& k, M&& m) {
    this->touch();
    return Std::insert_or_assign(std::forward<K>(k), std::forward<M>(m));
  }
  template <class... A>
  auto insert(A&&... a) {
    this->touch();
    return Std::insert(std::forward<A>(a)...);
  }
};

// The key a JsonKey hook returns for a member that JSON never sees.
inline constexpr std::string_view kSkip = "-";

// For JsonKey hooks: the key paired with `member` in `table`, else "" (the member name).
constexpr std::string_view KeyFrom(
    std::string_view member,
    std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [m, k] : table) {
    if (m == member) return k;
  }
  return {};
}

// The double nearest to the text of a JSON number (correctly rounded, which Boost.JSON's own
// conversion does not promise): what ParseFirst and ParseWhole store, for readers that parse with
// their own handler. Beyond the double range it is an infinity of the number's sign (a zero for
// a magnitude too small); `approx`, the parser's own reading of the text, tells the two apart.
double ExactDouble(std::string_view text, double approx);

// Reads the first JSON value of `text`; whatever follows it is not looked at. Empty text (or
// white space only) is the error "unexpected end of JSON input".
Result<boost::json::value> ParseFirst(std::string_view text);
// Reads `text` as exactly one JSON value; only white space may follow it.
Result<boost::json::value> ParseWhole(std::string_view text);
// Both parsers keep int64, uint64 and double numbers apart, read doubles exactly, store
// numbers beyond the double range as infinities (which no member accepts), and replace each
// byte of invalid UTF-8 in strings and keys by U+FFFD, as well as each \uXXXX escape of a UTF-16
// surrogate that is not half of a pair. Of a key given twice in one object the last value is
// kept, at the place of its last occurrence.

// Appends `src` to `dst` indented: every element of an object or array on its own line that
// starts with `prefix` and `indent` once per nesting level, ": " after keys, {} and [] kept
// empty, closing brackets on their own line; no prefix before the first line; white space at
// the start of `src` dropped, at its end kept. For text that is not valid JSON the error is
// returned and `dst` keeps what was produced before the fault.
Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent);
// Indent for text known to be valid JSON, such as Encode's: the same output, without the check.
void IndentValid(std::string& dst, std::string_view src, std::string_view prefix,
                 std::string_view indent);

// Appends `s` as a JSON string with the escapes described at the top of this file; each byte
// of invalid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view s);
// Appends `s` as the inside of a JSON string (no quotes) with only the escapes JSON requires:
// quote, backslash, and bytes below 0x20 (\n, \r, \t by name, the others as \u00xx); every other
// byte, invalid UTF-8 included, stays as it is. Why two: the service's table and search answers
// have always been written this way and clients compare them byte for byte.
void AppendEscapedText(std::string& out, std::string_view s);
// Appends a finite number in its shortest round-trip form (exponent only below 1e-6 or from
// 1e21 on); NaN and infinities give "json: unsupported value: NaN" (+Inf, -Inf).
Error AppendFloat(std::string& out, double v);
Error AppendFloat(std::string& out, float v);

namespace detail {

template <class T>
struct IsSlice : std::false_type {};
template <class T>
struct IsSlice<Slice<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};
using platform::text::detail::IsOptional;
using platform::text::detail::IsSmartPtr;

template <class T>
concept VectorLike = std::derived_from<T, std::vector<typename T::value_type>>;
template <class T>
concept TextMapLike = requires { typename T::mapped_type; } &&
                      std::derived_from<T, std::map<std::string, typename T::mapped_type>>;
template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
concept HasJsonDecode = requires(const boost::json::value& v, T& out) {
  { JsonDecode(v, out) } -> std::same_as<Error>;
};
template <class T>
concept HasJsonEncode = requires(std::string& out, const T& v) {
  { JsonEncode(out, v) } -> std::same_as<Error>;
};
template <class C>
concept HasJsonKey = requires(const C* p, std::string_view m) {
  { JsonKey(p, m) } -> std::convertible_to<std::string_view>;
};

template <class C>
concept HasJsonNotRead = requires(const C* p, std::string_view m) {
  { JsonNotRead(p, m) } -> std::convertible_to<bool>;
};

template <class M, class C>
C ClassOf(M C::*);

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class V>
struct IsStdMap<std::map<std::string, V>> : std::true_type {};

// The Go-like name of a class or other type from its mangled name: the last namespace, a dot
// and the name ("vkcore.Connector"); BareTypeName leaves the namespace out ("Connector").
std::string CppTypeName(const char* mangled);
std::string BareTypeName(const char* mangled);

}  // namespace detail

// The Go-like name of T used in error texts: "int", "string", "[]model.Target",
// "map[string]vkcore.ServerConfiger", "*string" for pointers and optionals, and for a class
// the last namespace, a dot and the class name ("model.QueryRequest").
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsSlice<U>::value || detail::IsStdVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (detail::IsMap<U>::value || detail::IsStdMap<U>::value) {
    return "map[string]" + TypeName<typename U::mapped_type>();
  } else if constexpr (detail::IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (detail::IsSmartPtr<U>::value) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (std::is_pointer_v<U> && std::is_object_v<std::remove_pointer_t<U>>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return "interface {}";
  } else {
    return detail::CppTypeName(typeid(U).name());
  }
}

// Encoding into `out`, for JsonEncode hooks that write nested values; on error `out` holds a
// partial text.
template <class T>
Error EncodeTo(std::string& out, const T& v);

namespace detail {

// Where the decoder is, for the texts of wrong-type errors, and the first such error.
struct DecodeState {
  std::vector<std::string_view> path;      // keys from the top-level value down
  const std::string* record = nullptr;     // bare name of the record that holds the member
  Error first;

  // Records a wrong-type error unless an earlier one is already kept. `withNumber` adds the
  // number to its kind ("number 8080.5"), for numbers that do not fit their member.
  template <class T>
  void Mismatch(const boost::json::value& v, bool withNumber = false) {
    if (!first) first = TypeError(v, withNumber, TypeName<T>());
  }
  Error TypeError(const boost::json::value& v, bool withNumber, const std::string& type) const;
};

// Any-JSON members: numbers become double; infinities are wrong-type errors.
Error DecodeAny(DecodeState& st, const boost::json::value& v, boost::json::value& out);
Error EncodeAny(std::string& out, const boost::json::value& v);

// Whether `key` equals `name` without regard to letter case, as the key matching of records
// understands it (ASCII letters, and the Kelvin sign and long s that fold to k and s).
bool EqualFold(std::string_view key, std::string_view name);

template <class T>
const std::string& BareName() {
  static const std::string name = BareTypeName(typeid(T).name());
  return name;
}

template <class T>
Error DecodeValue(DecodeState& st, const boost::json::value& v, T& out);
template <class T>
Error EncodeValue(std::string& out, const T& v);

// One JSON-visible member of record T.
template <class T>
struct Field {
  std::string key;
  std::string encodedKey;  // the key as a JSON string followed by ':'
  Error (*decode)(DecodeState&, const boost::json::value&, T&);
  Error (*encode)(std::string&, const T&);
};

// The JSON-visible members of T in declaration order, members of bases first; built once.
template <class T>
const std::vector<Field<T>>& Fields() {
  static const std::vector<Field<T>> fields = [] {
    std::vector<Field<T>> out;
    using Members = boost::describe::describe_members<
        T, boost::describe::mod_public | boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      using D = decltype(member);
      // The hook of the class that declares the member decides, as tags of an embedded
      // record travel with it.
      using C = decltype(ClassOf(D::pointer));
      std::string_view key = D::name;
      if constexpr (HasJsonKey<C>) {
        std::string_view k = JsonKey(static_cast<const C*>(nullptr), std::string_view(D::name));
        if (k == kSkip) return;
        if (!k.empty()) key = k;
      }
      Field<T> f;
      f.key = std::string(key);
      AppendString(f.encodedKey, key);
      f.encodedKey += ':';
      f.decode = [](DecodeState& st, const boost::json::value& v, T& obj) {
        return DecodeValue(st, v, obj.*D::pointer);
      };
      if constexpr (HasJsonNotRead<C>) {
        if (JsonNotRead(static_cast<const C*>(nullptr), std::string_view(D::name))) f.decode = nullptr;
      }
      f.encode = [](std::string& o, const T& obj) { return EncodeValue(o, obj.*D::pointer); };
      out.push_back(std::move(f));
    });
    return out;
  }();
  return fields;
}

template <class T>
Error DecodeRecord(DecodeState& st, const boost::json::object& obj, T& out) {
  const auto& fields = Fields<T>();
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    const Field<T>* f = nullptr;
    for (const auto& c : fields) {
      if (c.key == key) {
        f = &c;
        break;
      }
    }
    if (f == nullptr) {
      for (const auto& c : fields) {
        if (EqualFold(key, c.key)) {
          f = &c;
          break;
        }
      }
    }
    if (f == nullptr || f->decode == nullptr) continue;
    const std::string* outer = st.record;
    st.record = &BareName<T>();
    st.path.push_back(f->key);
    Error err = f->decode(st, kv.value(), out);
    st.path.pop_back();
    st.record = outer;
    if (err) return err;
  }
  return {};
}

template <class T>
Error DecodeValue(DecodeState& st, const boost::json::value& v, T& out) {
  if constexpr (HasJsonDecode<T>) {
    return JsonDecode(v, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return DecodeAny(st, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out.assign(v.get_string().data(), v.get_string().size());
    } else if (!v.is_null()) {
      st.Mismatch<T>(v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      out = v.get_bool();
    } else if (!v.is_null()) {
      st.Mismatch<T>(v);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64() && std::in_range<T>(v.get_int64())) {
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
      out = static_cast<T>(v.get_uint64());
    } else if (v.is_number()) {
      st.Mismatch<T>(v, true);
    } else if (!v.is_null()) {
      st.Mismatch<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      double d = v.is_double() ? v.get_double()
                 : v.is_int64() ? static_cast<double>(v.get_int64())
                                : static_cast<double>(v.get_uint64());
      // 0x1.ffffffp127 is the first double that no longer rounds to a finite float.
      bool fits = std::isfinite(d) &&
                  (sizeof(T) == sizeof(double) || std::fabs(d) < 0x1.ffffffp127);
      if (fits) {
        out = static_cast<T>(d);
      } else {
        st.Mismatch<T>(v, true);
      }
    } else if (!v.is_null()) {
      st.Mismatch<T>(v);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeValue(st, v, *out);
  } else if constexpr (IsSmartPtr<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.reset(new typename T::element_type());
    return DecodeValue(st, v, *out);
  } else if constexpr (VectorLike<T>) {
    if (v.is_array()) {
      if constexpr (IsSlice<T>::value) {
        out.set_empty();
      } else {
        out.clear();
      }
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        typename T::value_type x{};
        if (Error err = DecodeValue(st, e, x)) return err;
        out.push_back(std::move(x));
      }
    } else if (v.is_null()) {
      if constexpr (IsSlice<T>::value) {
        out.set_nil();
      } else {
        out.clear();
      }
    } else {
      st.Mismatch<T>(v);
    }
  } else if constexpr (TextMapLike<T>) {
    if (v.is_object()) {
      if constexpr (IsMap<T>::value) {
        if (out.is_nil()) out.set_empty();
      }
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type x{};
        st.path.push_back(kv.key());
        Error err = DecodeValue(st, kv.value(), x);
        st.path.pop_back();
        if (err) return err;
        out.insert_or_assign(std::string(kv.key()), std::move(x));
      }
    } else if (v.is_null()) {
      if constexpr (IsMap<T>::value) {
        out.set_nil();
      } else {
        out.clear();
      }
    } else {
      st.Mismatch<T>(v);
    }
  } else if constexpr (Described<T>) {
    if (v.is_object()) return DecodeRecord(st, v.get_object(), out);
    if (!v.is_null()) st.Mismatch<T>(v);
  } else {
    // No JSON form: as a member of a foreign type, only null fits.
    if (!v.is_null()) st.Mismatch<T>(v);
  }
  return {};
}

template <class T>
Error EncodeValue(std::string& out, const T& v) {
  if constexpr (HasJsonEncode<T>) {
    return JsonEncode(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return EncodeAny(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    platform::text::AppendInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    platform::text::AppendUint(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendFloat(out, v);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value ||
                       (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>)) {
    if (!v) {
      out += "null";
      return {};
    }
    return EncodeValue(out, *v);
  } else if constexpr (TextMapLike<T>) {
    if constexpr (IsMap<T>::value) {
      if (v.is_nil()) {
        out += "null";
        return {};
      }
    }
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {  // a std::map walks its keys in ascending order
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      if (Error err = EncodeValue(out, x)) return err;
    }
    out += '}';
  } else if constexpr (VectorLike<T>) {
    if constexpr (IsSlice<T>::value) {
      if (v.is_nil()) {
        out += "null";
        return {};
      }
    }
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ',';
      first = false;
      const typename T::value_type& e = x;
      if (Error err = EncodeValue(out, e)) return err;
    }
    out += ']';
  } else if constexpr (Described<T>) {
    out += '{';
    bool first = true;
    for (const auto& f : Fields<T>()) {
      if (!first) out += ',';
      first = false;
      out += f.encodedKey;
      if (Error err = f.encode(out, v)) return err;
    }
    out += '}';
  } else {
    return Error("json: unsupported type: " + TypeName<T>());
  }
  return {};
}

}  // namespace detail

// Fills `out` from `v` with the decoding rules at the top of this file. Returns the error of a
// JsonDecode hook at once, else the first wrong-type error after decoding everything else.
template <class T>
Error Decode(const boost::json::value& v, T& out) {
  detail::DecodeState st;
  if (Error err = detail::DecodeValue(st, v, out)) return err;
  return st.first;
}

template <class T>
Error EncodeTo(std::string& out, const T& v) {
  return detail::EncodeValue(out, v);
}

// The compact JSON text of `v`, or the error of a value that JSON cannot represent.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (Error err = detail::EncodeValue(out, v)) return err;
  return out;
}

}  // namespace platform::json

// Default text forms of values (%v and %+v) and a formatter that fills those placeholders.
//
// %v prints a text unchanged, an integer in decimal, a boolean as true/false, an Error as its
// message (<nil> when empty), a duration in the printed-duration form, a list as its elements in
// square brackets separated by blanks, a map as map[k:v ...] with sorted keys, a described record
// (Boost.Describe, bases first) as its fields in braces separated by blanks; %+v prints a record
// with its field names (Name:value). A pointer prints as its address in hexadecimal. Every
// function here is pure and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "platform/error/error.h"
#include "platform/text/duration.h"

namespace platform::text {

void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);
// `v` in decimal with leading zeros to at least `width` digits (a minus sign comes before them).
void AppendPadded(std::string& out, long long v, int width);
// Shortest decimal that reads back as the same double; exponent form when the decimal exponent
// is below -4 or at least `expAt` (21 for %v, 6 for values read as text).
void AppendFloat(std::string& out, double v, int expAt = 21);
void AppendPointer(std::string& out, const void* p);

namespace detail {
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
};
template <class T>
concept RangeLike = std::ranges::input_range<const T> && !StringLike<T> && !MapLike<T>;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
concept HasFormatV = requires(std::string& out, const T& v, bool plus) { FormatV(out, v, plus); };
}  // namespace detail

// Appends the %v (plus=false) or %+v (plus=true) form of v to out. A type may give its own form
// through a function FormatV(std::string&, const T&, bool plus) found by argument lookup.
template <class T>
void Print(std::string& out, const T& v, bool plus = false) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormatV<U>) {
    FormatV(out, v, plus);
  } else if constexpr (std::is_same_v<U, Error>) {
    out += v ? v.message() : std::string("<nil>");
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    AppendInt(out, static_cast<unsigned char>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, v);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, v);
  } else if constexpr (std::is_enum_v<U>) {
    AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (detail::StringLike<U>) {
    out += std::string_view(v);
  } else if constexpr (detail::IsDuration<U>::value) {
    out += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v) {
      Print(out, *v, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<U> || detail::IsSmartPtr<U>::value) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      AppendPointer(out, static_cast<const void*>(&*v));
    }
  } else if constexpr (detail::MapLike<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {  // ordered maps iterate in key order
      if (!first) out += ' ';
      first = false;
      Print(out, k, plus);
      out += ':';
      Print(out, val, plus);
    }
    out += ']';
  } else if constexpr (detail::RangeLike<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Print(out, e, plus);
    }
    out += ']';
  } else if constexpr (boost::describe::has_describe_members<U>::value) {
    out += '{';
    bool first = true;
    auto field = [&](const char* name, const auto& value) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += name;
        out += ':';
      }
      Print(out, value, plus);
    };
    // Members of bases come first, like the fields of an embedded record.
    using Members = boost::describe::describe_members<
        U, boost::describe::mod_public | boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto D) { field(D.name, v.*D.pointer); });
    out += '}';
  } else if constexpr (std::is_invocable_v<U> || std::is_class_v<U>) {
    // Callables and other opaque objects print as their address, as a function value would.
    AppendPointer(out, static_cast<const void*>(&v));
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type");
  }
}

template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string s;
  Print(s, v, plus);
  return s;
}

// One argument of Sprintf, erased to a pointer and its printer.
struct FormatArg {
  const void* value;
  void (*print)(std::string&, const void*, bool);
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  return {static_cast<const void*>(&v),
          [](std::string& out, const void* p, bool plus) { Print(out, *static_cast<const T*>(p), plus); }};
}

// Fills %v and %+v in fmt with the arguments in order; %% is a percent sign. A placeholder
// without argument prints %!v(MISSING); unused arguments are appended as %!(EXTRA ...).
std::string SprintfArgs(std::string_view fmt, const FormatArg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::array<FormatArg, sizeof...(A)> a{MakeFormatArg(args)...};
  return SprintfArgs(fmt, a.data(), a.size());
}

// The list form used by bracketed log lines: "[" each argument's text form separated by blanks "]".
std::string SprintlnArgs(const FormatArg* args, size_t n);

template <class... A>
std::string Sprintln(const A&... args) {
  std::array<FormatArg, sizeof...(A)> a{MakeFormatArg(args)...};
  return SprintlnArgs(a.data(), a.size());
}

}  // namespace platform::text

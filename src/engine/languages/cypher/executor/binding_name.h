// The name of a binding in a row: one pointer to the name's one shared copy.
//
// Steps that keep rows (a full sort, DISTINCT, grouping) hold millions of rows, and every
// binding of every row carries its name. A std::string spends 32 bytes on each, as much as the
// value it names; a BindingName spends one pointer: every name is kept once, for the life of
// the process, and every binding of that name points at it. The names come from statements
// (their variables and columns), so the set stays as small as the statements' vocabulary.
//
// A BindingName reads as the name it stands for: it converts to `const std::string&` and to
// `std::string_view`, and compares equal to a string of the same bytes. Two BindingNames are
// equal when they point at the same copy, which is when their bytes are equal.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovlex::cypher {

class BindingName {
 public:
  BindingName() noexcept : text_(&empty_text()) {}
  BindingName(std::string_view name) : text_(&shared_text(name)) {}
  BindingName(const std::string& name) : text_(&shared_text(name)) {}
  BindingName(const char* name) : text_(&shared_text(name)) {}

  const std::string& str() const noexcept { return *text_; }
  operator const std::string&() const noexcept { return *text_; }
  operator std::string_view() const noexcept { return *text_; }

  std::size_t size() const noexcept { return text_->size(); }
  bool empty() const noexcept { return text_->empty(); }
  const char* data() const noexcept { return text_->data(); }
  const char* c_str() const noexcept { return text_->c_str(); }
  std::string::const_iterator begin() const noexcept { return text_->begin(); }
  std::string::const_iterator end() const noexcept { return text_->end(); }
  char operator[](std::size_t i) const noexcept { return (*text_)[i]; }
  bool starts_with(std::string_view prefix) const noexcept { return text_->starts_with(prefix); }

  friend bool operator==(const BindingName& a, const BindingName& b) noexcept {
    return a.text_ == b.text_;
  }
  friend bool operator==(const BindingName& a, std::string_view b) noexcept { return *a.text_ == b; }
  friend bool operator==(const BindingName& a, const std::string& b) noexcept { return *a.text_ == b; }
  friend bool operator==(const BindingName& a, const char* b) noexcept {
    return *a.text_ == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const BindingName& a, const BindingName& b) noexcept {
    return std::string_view(*a.text_) <=> std::string_view(*b.text_);
  }
  friend std::strong_ordering operator<=>(const BindingName& a, std::string_view b) noexcept {
    return std::string_view(*a.text_) <=> b;
  }

 private:
  // The one copy of `name`, made on its first use.
  static const std::string& shared_text(std::string_view name);
  static const std::string& empty_text() noexcept;

  const std::string* text_;
};

inline std::string operator+(const BindingName& a, std::string_view b) {
  std::string out(a.str());
  out.append(b);
  return out;
}
inline std::string operator+(std::string_view a, const BindingName& b) {
  std::string out(a);
  out.append(b.str());
  return out;
}

}  // namespace tovlex::cypher

template <>
struct std::hash<tovlex::cypher::BindingName> {
  std::size_t operator()(const tovlex::cypher::BindingName& n) const noexcept {
    return std::hash<std::string_view>{}(n.str());
  }
};

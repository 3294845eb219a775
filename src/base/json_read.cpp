#include "base/json_read.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace ovra {
namespace {

using json = nlohmann::json;

// Counts depth in front of the library's own iterative DOM builder.
class BoundedSax {
 public:
  BoundedSax(json& root, std::size_t max_depth, std::size_t max_values, DuplicateNames duplicates)
      : dom_(root, false), max_depth_(max_depth), max_values_(max_values), duplicates_(duplicates) {}

  bool null() { return count() && dom_.null(); }
  bool boolean(bool v) { return count() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return count() && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return count() && dom_.string(v); }
  bool binary(json::binary_t& v) { return count() && dom_.binary(v); }
  bool key(json::string_t& v) { return unique(v) && dom_.key(v); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (duplicates_ == DuplicateNames::refused) names_.emplace_back();
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    if (duplicates_ == DuplicateNames::refused) names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The second argument is only the last token read; the exception says what went wrong and where.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      std::string_view text = e.what();
      if (text.starts_with("[json.exception.") && text.find("] ") != std::string_view::npos) {
        text.remove_prefix(text.find("] ") + 2);
      }
      error_ = text;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool count() {
    if (++values_ > max_values_) {
      error_ = "more than " + std::to_string(max_values_) + " values";
      return false;
    }
    return true;
  }

  // The DOM builder would let a second value replace the first unseen.
  bool unique(const json::string_t& name) {
    if (duplicates_ == DuplicateNames::last_wins || names_.back().insert(name).second) return true;
    error_ = "duplicate member name \"" + name + "\"";
    return false;
  }

  bool enter() {
    if (!count()) return false;
    if (++depth_ > max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t max_values_;
  std::size_t values_ = 0;
  DuplicateNames duplicates_;
  std::vector<std::unordered_set<std::string>> names_;  // of each open object, when refusing
  std::string error_;
};

}  // namespace

Result<json> read_json(std::string_view text, std::size_t max_depth, std::size_t max_values,
                       DuplicateNames duplicates) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("a byte-order mark is not allowed");
  }
  // The library's lexer takes a NUL byte for the end of the input, so text
  // after one would be ignored; JSON has no place for a raw NUL anyway.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte is not allowed");
  json root;
  BoundedSax sax(root, max_depth, max_values, duplicates);
  try {
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return root;
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace ovra

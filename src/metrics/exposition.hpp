// The Prometheus text exposition format, version 0.0.4: what a scrape of
// the bridge's metrics listener reads.
//
// A `Family` is declared once, as a constant: its name, its help text and
// its type. Metric and label names are ours and are checked as they are
// compiled (a name the format does not allow is a compile error); label
// values may come from outside and are escaped as they are written.
//
// `Writer` appends families to one text: `family` writes the HELP and TYPE
// lines, and the samples written after it, up to the next family, are that
// family's, so each family's samples stand together under one HELP and one
// TYPE. Counters are written exactly as unsigned integers, gauges as signed
// integers or doubles, doubles in the shortest form that reads back to the
// same value ("+Inf", "-Inf", "NaN" for those). A histogram is written from
// its per-bucket counts: cumulative `_bucket` samples with `le` last among
// the labels, the "+Inf" bucket equal to `_count`, then `_sum` and `_count`.
//
//   inline constexpr Family REFUSED{"velmora_wsbridge_hellos_refused_total",
//                                   "Hellos refused, by code.", Type::counter};
//   Writer out;
//   out.family(REFUSED);
//   out.sample(std::uint64_t{3}, {{"code", "forbidden"}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora_wsbridge::metrics {

// What a scrape is answered with.
inline constexpr std::string_view CONTENT_TYPE =
    "text/plain; version=0.0.4; charset=utf-8";

// [a-zA-Z_:][a-zA-Z0-9_:]*
[[nodiscard]] constexpr bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// [a-zA-Z_][a-zA-Z0-9_]*, without the names the format reserves ("__" at
// the start) and without "le", which the writer adds to histogram buckets.
[[nodiscard]] constexpr bool valid_label_name(std::string_view name) {
  return valid_metric_name(name) && name.find(':') == std::string_view::npos &&
         !name.starts_with("__") && name != "le";
}

// A metric name, checked when it is compiled.
class Name {
 public:
  // Implicit, so that a literal stands for a name.
  consteval Name(const char* name) : text_(name) {
    if (!valid_metric_name(text_)) throw "not a valid metric name";
  }
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A label name, checked when it is compiled.
class LabelName {
 public:
  consteval LabelName(const char* name) : text_(name) {
    if (!valid_label_name(text_)) throw "not a valid label name";
  }
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

enum class Type { counter, gauge, histogram };

struct Family {
  Name name;
  // One line of plain text (a backslash or a line break is escaped).
  std::string_view help;
  Type type;
};

// A label of one sample: our name, a value from anywhere.
struct Label {
  LabelName name;
  std::string_view value;
};

// A histogram's state for the writer: `counts` holds one count per bucket,
// not cumulative: bucket i counts the values of at most `bounds[i]` and
// over any lower bound, the last one (bounds.size()) those over every
// bound. `bounds` are finite and strictly increasing.
struct HistogramView {
  std::span<const double> bounds;
  std::span<const std::uint64_t> counts;
  double sum = 0;
};

// What a sample's value may be: any integer or floating-point number.
template <class T>
concept SampleValue = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

class Writer {
 public:
  // Starts `family` with its HELP and TYPE lines. Each family once.
  void family(const Family& family);

  // One sample of the current family, a counter or a gauge: unsigned
  // integers (a counter's), signed integers or doubles (a gauge's).
  template <SampleValue Value>
  void sample(Value value, std::initializer_list<Label> labels = {}) {
    if constexpr (std::is_floating_point_v<Value>) {
      sample_double(static_cast<double>(value), labels);
    } else if constexpr (std::is_signed_v<Value>) {
      sample_signed(static_cast<std::int64_t>(value), labels);
    } else {
      sample_unsigned(static_cast<std::uint64_t>(value), labels);
    }
  }

  // One histogram of the current family, which is a histogram.
  void histogram(const HistogramView& histogram,
                 std::initializer_list<Label> labels = {});

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void sample_unsigned(std::uint64_t value,
                       std::initializer_list<Label> labels);
  void sample_signed(std::int64_t value, std::initializer_list<Label> labels);
  void sample_double(double value, std::initializer_list<Label> labels);
  // A sample line up to its value: name, suffix, labels, then `le` when
  // given, and the space before the value.
  void begin_line(std::string_view suffix, std::initializer_list<Label> labels,
                  std::string_view le = {});

  std::string out_;
  std::string_view name_;  // the current family's; empty before the first
  Type type_ = Type::counter;
  std::vector<std::string_view> written_;  // families so far (asserted once)
};

// The value text of the format for `value`: the shortest form that reads
// back the same, "+Inf", "-Inf" or "NaN".
void append_double(std::string& out, double value);

}  // namespace velmora_wsbridge::metrics

/*
 * Builds the text of a metrics scrape by appending to one string. `family` records the current
 * name and type and writes the two header lines; the sample and histogram calls after it take both
 * from that state, so it has to come first. Each sample line goes through `begin_line` for name
 * and labels, then a number appender, then a line break. Misuse, such as a repeated family or a
 * value that does not fit the type, is caught by assertions alone, which vanish when NDEBUG is
 * defined.
 */
#include "metrics/exposition.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

namespace velmora_wsbridge::metrics {

namespace {

// U+FFFD, for a byte of a label value that is not part of valid UTF-8: the
// format's text is UTF-8 whatever a peer sent.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Double quotes stay as they are, since help text is not quoted; a raw line break would end the
// HELP line early.
void append_help(std::string& out, std::string_view help) {
  for (const char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void append_label_value(std::string& out, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    if (lead < 0x80) {
      if (lead == '\\' || lead == '"') {
        out.push_back('\\');
        out.push_back(value[i]);
      } else if (lead == '\n') {
        out.append("\\n");
      } else {
        out.push_back(value[i]);
      }
      ++i;
      continue;
    }
    // A length of 0 skips the loop and reaches the replacement branch, as does a sequence cut
    // short by the end of the value.
    std::size_t length = utf8::sequence_length(lead);
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= value.size() ||
          !utf8::follows(lead, k, static_cast<unsigned char>(value[i + k]))) {
        length = 0;
        break;
      }
    }
    if (length == 0) {
      out.append(REPLACEMENT);
      // Steps over one byte only, so the bytes after a bad lead are examined afresh and a quote or
      // line break among them is still escaped.
      ++i;
    } else {
      out.append(value.substr(i, length));
      i += length;
    }
  }
}

std::string_view type_text(Type type) {
  switch (type) {
    case Type::counter:
      return "counter";
    case Type::gauge:
      return "gauge";
    case Type::histogram:
      return "histogram";
  }
  return "untyped";
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    // Shortest round trip: "0.25", "1e-05", "1.7976931348623157e+308".
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
  }
}

void Writer::family(const Family& family) {
  assert(std::find(written_.begin(), written_.end(), family.name.text()) ==
         written_.end());
  // Storing views is enough: a `Name` is built at compile time, so its text has static storage and
  // outlives the `Family`.
  written_.push_back(family.name.text());
  name_ = family.name.text();
  type_ = family.type;
  out_.append("# HELP ").append(name_).push_back(' ');
  append_help(out_, family.help);
  out_.append("\n# TYPE ").append(name_).push_back(' ');
  out_.append(type_text(type_)).push_back('\n');
}

void Writer::begin_line(std::string_view suffix,
                        std::initializer_list<Label> labels,
                        std::string_view le) {
  assert(!name_.empty());
  out_.append(name_).append(suffix);
  if (labels.size() != 0 || !le.empty()) {
    char separator = '{';
    for (const Label& label : labels) {
      out_.push_back(separator);
      out_.append(label.name.text()).append("=\"");
      append_label_value(out_, label.value);
      out_.push_back('"');
      separator = ',';
    }
    if (!le.empty()) {
      out_.push_back(separator);
      // `le` goes out unescaped because it is either a formatted number or "+Inf".
      out_.append("le=\"").append(le).push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void Writer::sample_unsigned(std::uint64_t value,
                             std::initializer_list<Label> labels) {
  assert(type_ != Type::histogram);
  begin_line({}, labels);
  append_integer(out_, value);
  out_.push_back('\n');
}

void Writer::sample_signed(std::int64_t value,
                           std::initializer_list<Label> labels) {
  // A counter never goes below zero.
  assert(type_ == Type::gauge || (type_ == Type::counter && value >= 0));
  begin_line({}, labels);
  append_integer(out_, value);
  out_.push_back('\n');
}

void Writer::sample_double(double value, std::initializer_list<Label> labels) {
  // Written as a negation so that a NaN passes for a counter.
  assert(type_ == Type::gauge || (type_ == Type::counter && !(value < 0)));
  begin_line({}, labels);
  append_double(out_, value);
  out_.push_back('\n');
}

// Turns per-bucket counts into running totals: bounds 0.1 and 1 with counts 2, 3, 1 give buckets
// 2, 5 and, for "+Inf", 6, and `_count` is 6 too.
void Writer::histogram(const HistogramView& histogram,
                       std::initializer_list<Label> labels) {
  assert(type_ == Type::histogram);
  assert(histogram.counts.size() == histogram.bounds.size() + 1);
  std::uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i < histogram.bounds.size(); ++i) {
    assert(std::isfinite(histogram.bounds[i]));
    assert(i == 0 || histogram.bounds[i - 1] < histogram.bounds[i]);
    cumulative += histogram.counts[i];
    // `append_double` appends, so the previous bound must be cleared first.
    le.clear();
    append_double(le, histogram.bounds[i]);
    begin_line("_bucket", labels, le);
    append_integer(out_, cumulative);
    out_.push_back('\n');
  }
  cumulative += histogram.counts.back();
  begin_line("_bucket", labels, "+Inf");
  append_integer(out_, cumulative);
  out_.push_back('\n');
  begin_line("_sum", labels);
  append_double(out_, histogram.sum);
  out_.push_back('\n');
  begin_line("_count", labels);
  append_integer(out_, cumulative);
  out_.push_back('\n');
}

}  // namespace velmora_wsbridge::metrics

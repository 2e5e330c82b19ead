// The metrics text and the counters behind it: names, escaping and values
// as the exposition format has them, histograms, a bridge-like family set
// read back line by line, and per-loop counters written from several
// threads at once.
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velmora_wsbridge::metrics;

// The family the single-gauge tests write under. Its name and help text are spelled out again in
// the `head` string and the sample lines those tests compare with, so they have to change
// together.
constexpr Family GAUGE{"g", "A gauge.", Type::gauge};

// ---------------------------------------------------------------------------
// A reader of the format, as strict as a scraper: every line a HELP, a TYPE
// or a sample; names as the format allows; label values and help text with
// only the escapes it knows; values it parses; each family's HELP then TYPE
// once, before its samples, which stand together; histogram buckets in
// rising order of `le`, cumulative, the "+Inf" one equal to `_count`.
// Gives what it found wrong, one line each.

bool is_number(std::string_view text) {
  // `from_chars` accepts no leading plus sign, so "+Inf" has to be recognised before it is called.
  if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Both halves are needed: `from_chars` stops at the first character that does not fit and still
  // reports success. For "1.5.1" it reads 1.5 and leaves `end` at the second dot, so only the end
  // check refuses it. Empty text fails through `ec`.
  return ec == std::errc() && end == text.data() + text.size();
}

// Expects text that `is_number` has accepted, since errors are not reported here: text that cannot
// be read leaves the result at 0. "-Inf" and "NaN" need no case of their own, because `from_chars`
// reads them whatever their letter case.
double number(std::string_view text) {
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Reads `{name="value",...}` from the front of `line`; nullopt when it is
// malformed. The values come back unescaped.
std::optional<std::map<std::string, std::string>> read_labels(
    std::string_view& line) {
  std::map<std::string, std::string> labels;
  // A sample without labels is well formed: it gives an empty map, distinct from nullopt, and
  // leaves `line` untouched for the caller to go on with the value.
  if (line.empty() || line.front() != '{') return labels;
  line.remove_prefix(1);
  while (!line.empty() && line.front() != '}') {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, eq);
    // `valid_label_name` would not do here, because it refuses `le`, which bucket lines carry. The
    // metric rule is used instead, with the colon it allows ruled out separately.
    if (!valid_metric_name(name) || name.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    line.remove_prefix(eq + 1);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);
    std::string value;
    // Runs to the first quote that is not escaped, so a comma, an equals sign or a closing brace
    // inside a value is plain data. With `a\"}b"` at the front, the value is `a"}b` and reading
    // goes on after the last quote.
    for (;;) {
      if (line.empty()) return std::nullopt;
      const char c = line.front();
      line.remove_prefix(1);
      if (c == '"') break;
      if (c == '\\') {
        if (line.empty()) return std::nullopt;
        const char e = line.front();
        line.remove_prefix(1);
        if (e == 'n') {
          value.push_back('\n');
        } else if (e == '\\' || e == '"') {
          value.push_back(e);
        } else {
          return std::nullopt;
        }
      } else {
        value.push_back(c);
      }
    }
    if (!labels.emplace(std::string(name), std::move(value)).second) {
      return std::nullopt;  // a label twice
    }
    // A comma right before the closing brace is accepted too, so `{a="1",}` reads as one label.
    if (!line.empty() && line.front() == ',') line.remove_prefix(1);
  }
  // The loop above also ends when the text runs out, so this is what tells a missing closing brace
  // from a proper end.
  if (line.empty()) return std::nullopt;
  line.remove_prefix(1);
  return labels;
}

// One pass over the lines, with the current family, its type and its bucket state carried from
// line to line. A fault is noted and reading goes on, so the result lists faults in the order they
// were met; an empty result means the text passed. Tests compare with an empty vector, or look at
// the first entry only.
std::vector<std::string> check_exposition(std::string_view text) {
  std::vector<std::string> wrong;
  const auto fail = [&](std::string_view line, std::string_view what) {
    wrong.push_back(std::string(what) + ": " + std::string(line));
  };
  // The loop below reads an unterminated last line like any other, so the missing line break has
  // to be noticed here. Empty text passes.
  if (!text.empty() && text.back() != '\n') fail(text, "no final line break");

  std::map<std::string, std::string> types;  // family -> type
  std::string family, type;
  bool help_seen = false;
  // Per histogram label set (without le): last le, last bucket, +Inf.
  struct Buckets {
    // Starting below every finite bound lets the first bucket have any bound, a negative one
    // included.
    double le = -std::numeric_limits<double>::infinity();
    double count = 0;
    std::optional<double> inf;
  };
  std::map<std::string, Buckets> buckets;

  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the case for `npos`, adding 1 would wrap to 0, nothing would be removed and the loop
    // would not end on a last line without a break.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      const std::string name(rest.substr(0, rest.find(' ')));
      if (!valid_metric_name(name)) fail(line, "bad family name");
      if (types.contains(name)) fail(line, "family again");
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' && (i + 1 == rest.size() ||
                                (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
          fail(line, "bad escape in help");
        }
        // Steps over the second character of an escape. Otherwise, in `\\x`, the second backslash
        // would be taken for the start of a bad escape `\x`, although it belongs to the escaped
        // backslash before it.
        if (rest[i] == '\\') ++i;
      }
      family = name;
      // Until the TYPE line sets it again, an empty type makes a sample that directly follows HELP
      // fail as outside a family. The bucket state is cleared as well, since the next histogram
      // may use the same label sets.
      type.clear();
      help_seen = true;
      buckets.clear();
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::string name(rest.substr(0, rest.find(' ')));
      const std::string_view kind = rest.substr(rest.find(' ') + 1);
      // A TYPE line uses up `help_seen`, so it must come after a HELP of the same name, and a
      // second TYPE for that HELP fails here as well as in the check for repeats.
      if (name != family || !help_seen) fail(line, "TYPE without its HELP");
      if (kind != "counter" && kind != "gauge" && kind != "histogram") {
        fail(line, "bad type");
      }
      if (!types.emplace(name, std::string(kind)).second) {
        fail(line, "TYPE again");
      }
      type = kind;
      help_seen = false;
      continue;
    }
    if (line.starts_with("#")) {
      fail(line, "other comment");
      continue;
    }

    // name{labels} value
    std::size_t name_end = 0;
    // A blank line ends up here too: its name is empty, which is not valid, so it is reported as a
    // malformed sample.
    while (name_end < line.size() && line[name_end] != '{' &&
           line[name_end] != ' ') {
      ++name_end;
    }
    const std::string name(line.substr(0, name_end));
    std::string_view rest = line.substr(name_end);
    auto labels = read_labels(rest);
    // `read_labels` has moved `rest` past the labels, so exactly one space and the value may
    // remain. Anything after the value, such as a timestamp, makes `is_number` fail.
    if (!valid_metric_name(name) || !labels || !rest.starts_with(' ') ||
        !is_number(rest.substr(1))) {
      fail(line, "malformed sample");
      continue;
    }
    const std::string_view value = rest.substr(1);
    if (type.empty()) {
      fail(line, "sample outside a family");
      continue;
    }
    if (type != "histogram") {
      // Comparing with the current family alone is what forces a family's samples to stand
      // together: one that turns up after the next HELP no longer matches.
      if (name != family) fail(line, "sample of another family");
      if (labels->contains("le")) fail(line, "le outside a histogram");
      continue;
    }
    // "?" equals none of the suffixes tested below, so a name that does not begin with the
    // family's falls through to the last branch. So does a longer name: for family `x`,
    // `xy_bucket` leaves `y_bucket`.
    const std::string suffix =
        name.starts_with(family) ? name.substr(family.size()) : "?";
    const auto le = labels->find("le");
    std::optional<std::string> le_text;
    if (le != labels->end()) {
      le_text = le->second;
      // With `le` gone, the buckets of one series and its `_sum` and `_count` share one key:
      // `{how="client",le="0.25"}` and `{how="client"}` both give "how=client,". The text is
      // copied first, because erasing ends the life of what `le` points to.
      labels->erase(le);
    }
    std::string set;
    for (const auto& [k, v] : *labels) set += k + "=" + v + ",";
    Buckets& b = buckets[set];
    if (suffix == "_bucket") {
      if (!le_text || !is_number(*le_text)) {
        fail(line, "bucket without le");
        continue;
      }
      const double bound = number(*le_text);
      // Written as a negated "greater than" so that a NaN bound fails too, as does a repeated one.
      // Once "+Inf" has been seen, a further bucket of the same series is out of order whatever
      // its bound.
      if (b.inf || !(bound > b.le)) fail(line, "le out of order");
      // An equal count is fine: it is a bucket that received nothing of its own.
      if (number(value) < b.count) fail(line, "buckets not cumulative");
      b.le = bound;
      b.count = number(value);
      if (*le_text == "+Inf") b.inf = b.count;
    } else if (suffix == "_count") {
      // `inf` is still empty when `_count` comes before the "+Inf" bucket or without one, so that
      // order is refused as well.
      if (!b.inf || *b.inf != number(value)) fail(line, "+Inf is not _count");
    } else if (suffix != "_sum") {
      fail(line, "sample of another family");
    }
  }
  return wrong;
}

// ---------------------------------------------------------------------------

TEST(MetricsNames, FollowTheFormatsCharacterRules) {
  struct Case {
    std::string_view name;
    bool metric;
    bool label;
  };
  const Case cases[] = {
      {"velmora_sessions_total", true, true},
      {"_x", true, true},
      {"x9_Z", true, true},
      {"a:b", true, false},  // colons: metric names only
      {":x", true, false},
      {"9x", false, false},
      {"", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"a.b", false, false},
      {"\xC3\xA9", false, false},
      {"__name__", true, false},  // reserved
      {"le", true, false},        // the buckets' own
      {"level", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_metric_name(c.name), c.metric) << c.name;
    EXPECT_EQ(valid_label_name(c.name), c.label) << c.name;
  }
}

TEST(MetricsWriter, EscapesHelpTextAndLabelValues) {
  // The two columns differ only in the row with quotes: a label value stands between quotes and
  // must escape them, while help text runs to the end of its line and keeps them bare.
  struct Case {
    std::string_view raw;
    std::string_view help;   // as HELP text
    std::string_view label;  // as a label value
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {R"(a "quote")", R"(a "quote")", R"(a \"quote\")"},
      {R"(\n as text)", R"(\\n as text)", R"(\\n as text)"},
      {"tab\tand\rreturn", "tab\tand\rreturn", "tab\tand\rreturn"},
      {"\xC3\xBC\xE2\x82\xAC", "\xC3\xBC\xE2\x82\xAC", "\xC3\xBC\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    Writer out;
    out.family({"g", c.raw, Type::gauge});
    out.sample(1, {{"v", c.raw}});
    EXPECT_EQ(out.text(), "# HELP g " + std::string(c.help) +
                              "\n# TYPE g gauge\ng{v=\"" +
                              std::string(c.label) + "\"} 1\n")
        << c.raw;
    EXPECT_EQ(check_exposition(out.text()), std::vector<std::string>{});
  }

  // A label value from outside that is not UTF-8 still makes UTF-8 text.
  const std::pair<std::string_view, std::string_view> invalid[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xC0\xAF!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},                // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  // The replacement is U+FFFD, three bytes in UTF-8. The rows pin how many are written: the
  // overlong pair gives two and the surrogate's three bytes give three, one for each byte, while
  // valid characters around them stay.
  for (const auto& [raw, written] : invalid) {
    Writer out;
    out.family(GAUGE);
    out.sample(1, {{"v", raw}});
    EXPECT_TRUE(
        out.text().ends_with("g{v=\"" + std::string(written) + "\"} 1\n"))
        << out.text();
  }
}

TEST(MetricsWriter, WritesIntegersExactlyAndDoublesInTheirShortestForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // 0.1 + 0.2 is not the double nearest to 0.3, so its shortest text that reads back unchanged
  // needs 17 digits, whereas 0.1 needs one. The largest and the smallest positive double pin both
  // ends of the range.
  const Case doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e-05, "1e-05"},
      {123456789.0, "123456789"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  const std::string head = "# HELP g A gauge.\n# TYPE g gauge\n";
  for (const Case& c : doubles) {
    Writer out;
    out.family(GAUGE);
    out.sample(c.value);
    EXPECT_EQ(out.text(), head + "g " + std::string(c.text) + "\n");
    // The text reads back as the very same double.
    if (std::isfinite(c.value)) {
      // The sign is compared separately because -0.0 == 0.0 holds, so the comparison below would
      // miss a lost minus sign.
      EXPECT_EQ(std::signbit(number(c.text)), std::signbit(c.value));
      EXPECT_EQ(number(c.text), c.value) << c.text;
    }
  }

  Writer out;
  out.family({"c_total", "A counter.", Type::counter});
  // The largest 64-bit value is one below 2^64 and has no exact double; the nearest is 2^64
  // itself. The exact digits therefore show that integers are not written by way of a double.
  out.sample(std::numeric_limits<std::uint64_t>::max());
  out.sample(std::uint64_t{0}, {{"x", "y"}});
  out.family(GAUGE);
  out.sample(std::numeric_limits<std::int64_t>::min());
  out.sample(std::int64_t{-1}, {{"x", "y"}});
  EXPECT_EQ(out.text(),
            "# HELP c_total A counter.\n# TYPE c_total counter\n"
            "c_total 18446744073709551615\nc_total{x=\"y\"} 0\n" +
                head + "g -9223372036854775808\ng{x=\"y\"} -1\n");
}

inline constexpr std::array<double, 3> SECONDS{0.005, 0.25, 1};

TEST(MetricsWriter, HistogramBucketsAreCumulativeWithInfEqualToCount) {
  Histogram<SECONDS> h;
  // The bounds themselves count in their own bucket (le: at most).
  for (const double v : {0.00390625, 0.125, 0.25, 1.0, 6.0, 0.0}) h.observe(v);
  // A duration is counted in seconds: 500 ms becomes 0.5, above the bound 0.25 and at most 1.
  h.observe(std::chrono::milliseconds(500));
  HistogramTotals<SECONDS> totals;
  h.add_to(totals);
  EXPECT_EQ(totals.count(), 7u);

  Writer out;
  out.family({"close_seconds", "Closing handshakes.", Type::histogram});
  out.histogram(totals.view(), {{"how", "client"}});
  // Totals that observed nothing still write the whole series, with zeros.
  out.histogram(HistogramTotals<SECONDS>{}.view(), {{"how", "server"}});
  // At most 0.005 are 0.00390625 and 0.0, giving 2; 0.125 and 0.25 make 4; 0.5 and 1.0 make 6; 6.0
  // is over the last bound and appears only in "+Inf", 7. The observed values are exact binary
  // fractions, so their sum 7.87890625 can be compared as text.
  EXPECT_EQ(out.text(),
            "# HELP close_seconds Closing handshakes.\n"
            "# TYPE close_seconds histogram\n"
            "close_seconds_bucket{how=\"client\",le=\"0.005\"} 2\n"
            "close_seconds_bucket{how=\"client\",le=\"0.25\"} 4\n"
            "close_seconds_bucket{how=\"client\",le=\"1\"} 6\n"
            "close_seconds_bucket{how=\"client\",le=\"+Inf\"} 7\n"
            "close_seconds_sum{how=\"client\"} 7.87890625\n"
            "close_seconds_count{how=\"client\"} 7\n"
            "close_seconds_bucket{how=\"server\",le=\"0.005\"} 0\n"
            "close_seconds_bucket{how=\"server\",le=\"0.25\"} 0\n"
            "close_seconds_bucket{how=\"server\",le=\"1\"} 0\n"
            "close_seconds_bucket{how=\"server\",le=\"+Inf\"} 0\n"
            "close_seconds_sum{how=\"server\"} 0\n"
            "close_seconds_count{how=\"server\"} 0\n");
  EXPECT_EQ(check_exposition(out.text()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A family set like the bridge's, on per-loop counters.

inline constexpr std::array<double, 4> HELLO_SECONDS{0.01, 0.1, 1, 10};
// The position in this list ties a code to its counter: `refused` takes its size from here and
// `render` pairs the two by index, so `refused[1]` counts "bad_hello". A change of order also
// changes the order of the written samples.
inline constexpr std::array<std::string_view, 3> CODES{"forbidden", "bad_hello",
                                                       "lookup_failed"};

// One such block exists per loop, and a reading adds up the same member over the blocks. A single
// block's `sessions_open` may be negative, when a session is counted in on one loop and out on
// another; only the total has a meaning.
struct LoopCounters {
  Gauge sessions_open;
  Counter ended_by_client;
  Counter ended_by_server;
  std::array<Counter, CODES.size()> refused;
  Counter datagrams_in;
  Counter bytes_in;
  Histogram<HELLO_SECONDS> hello_seconds;
};

constexpr Family SESSIONS_OPEN{"velmora_wsbridge_sessions_open",
                               "Sessions open now.", Type::gauge};
constexpr Family SESSIONS_ENDED{"velmora_wsbridge_sessions_ended_total",
                                "Sessions ended, by who ended them.",
                                Type::counter};
constexpr Family HELLOS_REFUSED{"velmora_wsbridge_hellos_refused_total",
                                "Hellos refused, by code.", Type::counter};
constexpr Family DATAGRAMS{"velmora_wsbridge_datagrams_total",
                           "Datagrams relayed, by direction.", Type::counter};
constexpr Family HELLO_DURATION{
    "velmora_wsbridge_hello_duration_seconds",
    "Time from a connection's acceptance to its hello's answer.",
    Type::histogram};
constexpr Family BUILD_INFO{"velmora_wsbridge_build_info",
                            "The bridge's version.", Type::gauge};

// A sample belongs to the family announced last, so each `family` call must directly precede its
// own samples. The label sets are written even while their counters are 0.
std::string render(const PerLoop<LoopCounters>& loops) {
  Writer out;
  out.family(SESSIONS_OPEN);
  out.sample(loops.total(&LoopCounters::sessions_open));
  out.family(SESSIONS_ENDED);
  out.sample(loops.total(&LoopCounters::ended_by_client), {{"by", "client"}});
  out.sample(loops.total(&LoopCounters::ended_by_server), {{"by", "server"}});
  out.family(HELLOS_REFUSED);
  for (std::size_t i = 0; i < CODES.size(); ++i) {
    // A pointer to member cannot name one element of an array, so a callable picks it. The `auto&`
    // return type hands back the counter itself; plain `auto` would ask for a copy.
    out.sample(loops.total([i](const LoopCounters& c) -> auto& {
      return c.refused[i];
    }),
               {{"code", CODES[i]}});
  }
  out.family(DATAGRAMS);
  out.sample(loops.total(&LoopCounters::datagrams_in), {{"direction", "in"}});
  out.family(HELLO_DURATION);
  out.histogram(loops.total(&LoopCounters::hello_seconds).view());
  out.family(BUILD_INFO);
  out.sample(1, {{"version", "0.1.0"}});
  return out.take();
}

TEST(MetricsWriter, ABridgeFamilySetReadsBackAsTheFormatWantsIt) {
  PerLoop<LoopCounters> loops(3);
  // A session counted in on one loop and out on another.
  loops[0].sessions_open.add(2);
  // This block now stands at -1 and the first one at 2, which is why the text below shows 1 open
  // session.
  loops[2].sessions_open.sub();
  loops[1].ended_by_client.add();
  loops[2].refused[1].add(4);
  loops[0].refused[1].add();
  loops[0].datagrams_in.add(10);
  loops[1].hello_seconds.observe(0.5);
  loops[2].hello_seconds.observe(0.25);
  // Over the last bound of 10, so it raises only "+Inf" and the count: 0.25 and 0.5 give 2 from
  // `le` 1 onwards, and this one makes 3. The sum is 60.75.
  loops[2].hello_seconds.observe(60.0);

  const std::string text = render(loops);
  EXPECT_EQ(text,
            "# HELP velmora_wsbridge_sessions_open Sessions open now.\n"
            "# TYPE velmora_wsbridge_sessions_open gauge\n"
            "velmora_wsbridge_sessions_open 1\n"
            "# HELP velmora_wsbridge_sessions_ended_total Sessions ended, by "
            "who ended them.\n"
            "# TYPE velmora_wsbridge_sessions_ended_total counter\n"
            "velmora_wsbridge_sessions_ended_total{by=\"client\"} 1\n"
            "velmora_wsbridge_sessions_ended_total{by=\"server\"} 0\n"
            "# HELP velmora_wsbridge_hellos_refused_total Hellos refused, by "
            "code.\n"
            "# TYPE velmora_wsbridge_hellos_refused_total counter\n"
            "velmora_wsbridge_hellos_refused_total{code=\"forbidden\"} 0\n"
            "velmora_wsbridge_hellos_refused_total{code=\"bad_hello\"} 5\n"
            "velmora_wsbridge_hellos_refused_total{code=\"lookup_failed\"} 0\n"
            "# HELP velmora_wsbridge_datagrams_total Datagrams relayed, by "
            "direction.\n"
            "# TYPE velmora_wsbridge_datagrams_total counter\n"
            "velmora_wsbridge_datagrams_total{direction=\"in\"} 10\n"
            "# HELP velmora_wsbridge_hello_duration_seconds Time from a "
            "connection's acceptance to its hello's answer.\n"
            "# TYPE velmora_wsbridge_hello_duration_seconds histogram\n"
            "velmora_wsbridge_hello_duration_seconds_bucket{le=\"0.01\"} 0\n"
            "velmora_wsbridge_hello_duration_seconds_bucket{le=\"0.1\"} 0\n"
            "velmora_wsbridge_hello_duration_seconds_bucket{le=\"1\"} 2\n"
            "velmora_wsbridge_hello_duration_seconds_bucket{le=\"10\"} 2\n"
            "velmora_wsbridge_hello_duration_seconds_bucket{le=\"+Inf\"} 3\n"
            "velmora_wsbridge_hello_duration_seconds_sum 60.75\n"
            "velmora_wsbridge_hello_duration_seconds_count 3\n"
            "# HELP velmora_wsbridge_build_info The bridge's version.\n"
            "# TYPE velmora_wsbridge_build_info gauge\n"
            "velmora_wsbridge_build_info{version=\"0.1.0\"} 1\n");
  EXPECT_EQ(check_exposition(text), std::vector<std::string>{});

  // The reader above finds what it is there to find.
  const std::pair<std::string_view, std::string_view> broken[] = {
      {"x 1\n", "sample outside a family"},
      {"# HELP x a\n# TYPE x gauge\n# HELP x a\n# TYPE x gauge\n",
       "family again"},
      {"# HELP x a\n# TYPE x gauge\nx{a=\"\\t\"} 1\n", "malformed sample"},
      {"# HELP x a\n# TYPE x gauge\nx 1.5.1\n", "malformed sample"},
      {"# HELP x a\n# TYPE x gauge\ny 1\n", "sample of another family"},
      {"# HELP x a\n# TYPE x histogram\nx_bucket{le=\"1\"} 2\n"
       "x_bucket{le=\"+Inf\"} 1\nx_count 1\n",
       "buckets not cumulative"},
      {"# HELP x a\n# TYPE x histogram\nx_bucket{le=\"+Inf\"} 2\nx_count 3\n",
       "+Inf is not _count"},
  };
  // Only the first fault is compared, as one defect can cause several: the repeated family is
  // reported at its second HELP and again at its second TYPE.
  for (const auto& [bad, what] : broken) {
    const auto found = check_exposition(bad);
    ASSERT_FALSE(found.empty()) << bad;
    EXPECT_TRUE(found.front().starts_with(what)) << found.front();
  }
}

TEST(MetricsCounters, LoopsWritingAtOnceSumToExactTotals) {
  constexpr std::size_t LOOPS = 4;
  // Must be even: the writers alternate between adding and subtracting a session and between two
  // observed values, so only an even number brings the gauge back to 0 and splits the histogram
  // into equal halves.
  constexpr std::uint64_t EVENTS = 200'000;
  PerLoop<LoopCounters> loops(LOOPS);
  // Each loop on cache lines of its own.
  for (std::size_t i = 0; i < LOOPS; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(&loops[i]);
    EXPECT_EQ(at % 128, 0u);
    if (i > 0) {
      EXPECT_GE(at - reinterpret_cast<std::uintptr_t>(&loops[i - 1]), 128u);
    }
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (std::size_t loop = 0; loop < LOOPS; ++loop) {
    // `loop` is captured by value because the outer loop goes on changing it while the threads
    // start. Each thread writes only to the block of its own index.
    writers.emplace_back([&loops, loop] {
      LoopCounters& mine = loops[loop];
      for (std::uint64_t i = 0; i < EVENTS; ++i) {
        mine.datagrams_in.add();
        mine.bytes_in.add(i % 7);
        if (i % 2 == 0) {
          mine.sessions_open.add();
        } else {
          mine.sessions_open.sub();
        }
        mine.hello_seconds.observe(i % 2 == 0 ? 0.5 : 20.0);
      }
    });
  }
  // A reader meanwhile sees counters only grow, within their totals.
  std::uint64_t seen = 0;
  std::size_t reads = 0;
  // `seen` and `reads` need no lock: while this thread runs nobody else touches them, and the test
  // looks at `reads` only after joining it. The gauge is not watched, since it moves both ways.
  std::thread reader([&] {
    while (!done.load()) {
      const std::uint64_t now = loops.total(&LoopCounters::datagrams_in);
      EXPECT_GE(now, seen);
      EXPECT_LE(now, LOOPS * EVENTS);
      const auto h = loops.total(&LoopCounters::hello_seconds);
      EXPECT_LE(h.count(), LOOPS * EVENTS);
      seen = now;
      ++reads;
    }
  });
  // The writers are joined before `done` is set, so the reader keeps reading until the last write
  // is over.
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0u);

  EXPECT_EQ(loops.total(&LoopCounters::datagrams_in), LOOPS * EVENTS);
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < EVENTS; ++i) bytes += i % 7;
  EXPECT_EQ(loops.total(&LoopCounters::bytes_in), LOOPS * bytes);
  EXPECT_EQ(loops.total(&LoopCounters::sessions_open), 0);
  const auto h = loops.total(&LoopCounters::hello_seconds);
  // Unlike the written buckets, `counts` is not cumulative: slot 2 holds only values above 0.1 and
  // at most 1, and slot 4 is the extra one past the four bounds. Each gets half of the 800,000
  // observations.
  EXPECT_EQ(h.counts[2], LOOPS * EVENTS / 2);  // 0.5: at most 1
  EXPECT_EQ(h.counts[4], LOOPS * EVENTS / 2);  // 20: over every bound
  EXPECT_EQ(h.count(), LOOPS * EVENTS);
  // Halves and twenties add up exactly in a double.
  EXPECT_EQ(h.sum, static_cast<double>(LOOPS * EVENTS / 2) * 20.5);
}

}  // namespace

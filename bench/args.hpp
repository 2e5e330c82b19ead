// A small command-line reader shared by the benchmark tools.
//
// Options are long options, "--name value" or "--name=value", and flags
// ("--json"). A tool walks them with `next()` and asks for values with
// `value()`, `number()` or `port()`; any mistake ends the process with
// status 2 and the tool's usage text on standard error.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

class Args {
 public:
  Args(int argc, char** argv, std::string_view usage)
      : argc_(argc), argv_(argv), usage_(usage) {}

  // The next option's name ("--window"), or nothing at the end.
  std::optional<std::string_view> next() {
    if (index_ + 1 >= argc_) return std::nullopt;
    ++index_;
    std::string_view arg = argv_[index_];
    if (arg == "-h" || arg == "--help") {
      std::fprintf(stdout, "%.*s", static_cast<int>(usage_.size()),
                   usage_.data());
      std::exit(0);
    }
    if (!arg.starts_with("--")) fail("unexpected argument", arg);
    inline_value_.reset();
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value_ = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    name_ = arg;
    return arg;
  }

  // The current option's value.
  std::string_view value() {
    if (inline_value_) {
      std::string_view v = *inline_value_;
      inline_value_.reset();
      return v;
    }
    if (index_ + 1 >= argc_) fail("a value is required for", name_);
    ++index_;
    return argv_[index_];
  }

  // The current option's value as an unsigned integer in [lo, hi].
  std::uint64_t number(
      std::uint64_t lo = 0,
      std::uint64_t hi = std::numeric_limits<std::uint64_t>::max()) {
    const std::string_view v = value();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
      fail("invalid number for", name_);
    }
    return n;
  }

  std::uint16_t port() { return static_cast<std::uint16_t>(number(0, 65535)); }

  // A fixed-point duration in seconds ("2", "0.5") as microseconds.
  std::uint64_t seconds_as_us() {
    const std::string_view v = value();
    std::uint64_t whole = 0;
    std::uint64_t frac = 0;
    std::uint64_t scale = 1'000'000;
    const char* p = v.data();
    const char* end = v.data() + v.size();
    auto [mid, ec] = std::from_chars(p, end, whole);
    bool ok = ec == std::errc() && whole < 1'000'000;
    if (ok && mid != end) {
      ok = *mid == '.' && mid + 1 != end;
      for (const char* q = mid + 1; ok && q != end; ++q) {
        ok = *q >= '0' && *q <= '9' && scale > 1;
        scale /= 10;
        frac += static_cast<std::uint64_t>(*q - '0') * scale;
      }
    }
    if (!ok) fail("invalid duration for", name_);
    return whole * 1'000'000 + frac;
  }

  [[noreturn]] void unknown() { fail("unknown option", name_); }

  [[noreturn]] void fail(std::string_view what, std::string_view arg) const {
    std::fprintf(stderr, "error: %.*s '%.*s'\n\n%.*s",
                 static_cast<int>(what.size()), what.data(),
                 static_cast<int>(arg.size()), arg.data(),
                 static_cast<int>(usage_.size()), usage_.data());
    std::exit(2);
  }

 private:
  int argc_;
  char** argv_;
  std::string_view usage_;
  int index_ = 0;
  std::string_view name_;
  std::optional<std::string_view> inline_value_;
};

}  // namespace bench

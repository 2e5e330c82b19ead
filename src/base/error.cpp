/*
 * Builds error chains and turns them into text. A chain is one vector with the outermost message
 * first, and each constructor puts in at least one entry, so the formatters read its front
 * unchecked. The full report, the debug form and the thrown exception's text all come from render,
 * while one_line walks the chain itself.
 */
#include "base/error.hpp"

#include <stdexcept>
#include <utility>

namespace velmora_wsbridge {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  // The vector moves out with the result, so the error this was called on is left with an empty
  // chain and must be assigned again before it is read.
  return std::move(*this);
}

Error Error::with_causes(std::string message, std::vector<std::string> causes) {
  Error e(std::move(message));
  e.chain_.insert(e.chain_.end(), std::make_move_iterator(causes.begin()),
                  std::make_move_iterator(causes.end()));
  return e;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text,
                     std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string Error::one_line() const {
  std::string out = chain_.front();
  for (const std::string& cause : causes()) out.append(": ").append(cause);
  return out;
}

std::string Error::render() const {
  std::string out = chain_.front();
  const auto causes = this->causes();
  if (causes.empty()) return out;
  out.append("\n\nCaused by:");
  if (causes.size() == 1) {
    out.append("\n    ");
    append_indented(out, causes.front(), "    ");
    return out;
  }
  // Several causes are numbered from 0: the first line starts with four spaces, "0" and ": ",
  // seven columns in all, which is the indent its continuation lines get.
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The index right-aligned in a field of five, then ": ".
    std::string number = std::to_string(i);
    out.push_back('\n');
    if (number.size() < 5) out.append(5 - number.size(), ' ');
    out.append(number).append(": ");
    append_indented(out, causes[i], "       ");
  }
  return out;
}

std::string Error::report() const { return "Error: " + render() + "\n"; }

std::string debug_outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + outcome.error().render() + ")";
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.render());
}

Error system_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

}  // namespace velmora_wsbridge

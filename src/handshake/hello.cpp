/*
 * Writes and parses the two hello records as JSON. Writing checks the free text for UTF-8 first,
 * then appends the members in a fixed order and leaves out absent ones. Parsing shares one generic
 * path: read_record takes the head of the outermost value, hands over to read_object or
 * read_array, then asks the reader for the end of the text. Those two turn a member's name or
 * position into an index, and the callback in the Shape uses that index to pick the field and, by
 * its type, the take overload. The first failure ends the parse and is passed up unchanged.
 */
#include "handshake/hello.hpp"

#include "base/utf8.hpp"

#include "handshake/json_reader.hpp"
#include "handshake/json_text.hpp"
#include "base/text.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

namespace velmora_wsbridge::handshake {

Result<std::string> to_json(const ClientHello& hello) {
  // A text message must be UTF-8, and the bridge reads the host as such.
  if (!utf8::is_valid(hello.host)) {
    return Error("host is not valid UTF-8");
  }
  std::string out = text::cat("{\"v\":", hello.v, ",\"host\":");
  json::append_string(out, hello.host);
  out.append(text::cat(",\"login_port\":", hello.login_port));
  // An absent port leaves the member out instead of writing null: v 1, host "h" and login port
  // 9000 give {"v":1,"host":"h","login_port":9000}.
  if (hello.world_port) {
    out.append(text::cat(",\"world_port\":", *hello.world_port));
  }
  out.push_back('}');
  // Error is constructible from a string, so the value is named explicitly.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

std::string_view code_token(RefusalCode code) {
  switch (code) {
    case RefusalCode::invalid_hello:
      return "invalid_hello";
    case RefusalCode::unsupported_version:
      return "unsupported_version";
    case RefusalCode::host_not_allowed:
      return "host_not_allowed";
    case RefusalCode::port_not_allowed:
      return "port_not_allowed";
    case RefusalCode::unresolvable:
      return "unresolvable";
  }
  // Reached only by a value outside the enumerators above, such as one made by a cast.
  return "unknown";
}

Result<std::string> to_json(const ServerHello& hello,
                            std::optional<RefusalCode> code) {
  // The same rule as for the host: the shim reads the reply as UTF-8 text.
  if (hello.ip && !utf8::is_valid(*hello.ip)) {
    return Error("ip is not valid UTF-8");
  }
  if (hello.error && !utf8::is_valid(*hello.error)) {
    return Error("error is not valid UTF-8");
  }
  std::string out =
      text::cat("{\"v\":", hello.v, ",\"ok\":", hello.ok ? "true" : "false");
  if (hello.ip) {
    out.append(",\"ip\":");
    json::append_string(out, *hello.ip);
  }
  if (hello.login_port) {
    out.append(text::cat(",\"login_port\":", *hello.login_port));
  }
  if (hello.world_port) {
    out.append(text::cat(",\"world_port\":", *hello.world_port));
  }
  if (hello.error) {
    out.append(",\"error\":");
    json::append_string(out, *hello.error);
  }
  // The code is no field of ServerHello and not in SERVER_MEMBERS, so parse_server_hello skips it
  // as an unknown member.
  if (code) {
    out.append(",\"code\":");
    json::append_string(out, code_token(*code));
  }
  out.push_back('}');
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

// How a record maps onto JSON: its name in messages, its members in the
// order of the array form, how many of them (from the first) it requires,
// and how one member's value, already begun, is read into it.
template <class Record>
struct Shape {
  std::string_view name;
  // A view only: the array behind it must outlive the Shape, which the namespace-level constants
  // below do.
  std::span<const std::string_view> members;
  std::size_t required;
  // `member` is an index into `members`, so the callback's cases must follow that order.
  Result<void> (*read_member)(json::Reader& reader, json::Value found,
                              std::size_t member, Record& record);
};

// Enough for both records; `seen` is kept in a fixed array.
constexpr std::size_t MAX_MEMBERS = 8;

Error invalid_type(const json::Reader& reader, const json::Value& found,
                   std::string_view expected) {
  return reader.error(text::cat("invalid type: ", json::describe(found),
                                ", expected ", expected));
}

// An integer from 0 to `max`; "-0" is 0.
Result<std::uint32_t> to_unsigned(const json::Reader& reader,
                                  const json::Value& found, std::uint32_t max,
                                  std::string_view expected) {
  if (found.kind != json::Value::Kind::integer) {
    return invalid_type(reader, found, expected);
  }
  // front() needs at least one character, which an integer's text has.
  std::string_view digits = found.text;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  // from_chars takes no minus sign for an unsigned type, hence the prefix removed above. Parsing
  // into 64 bits lets a value over `max` be seen instead of wrapped; one too big even for 64 bits
  // comes back in `ec`.
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With max 65535, "65536" fails on the range and "-5" on its sign, as it was parsed as 5.
  if (ec != std::errc() || value > max || (negative && value != 0)) {
    return reader.error(text::cat("invalid value: ", json::describe(found),
                                  ", expected ", expected));
  }
  return static_cast<std::uint32_t>(value);
}

// Member values by the type of the field they go to; an optional field takes
// null as absent.

Result<void> take(const json::Reader& reader, const json::Value& found,
                  std::uint32_t& target) {
  auto v = to_unsigned(reader, found, 0xFFFF'FFFFu, "u32");
  if (!v) return v.error();
  target = *v;
  return {};
}

Result<void> take(const json::Reader& reader, const json::Value& found,
                  std::uint16_t& target) {
  auto port = to_unsigned(reader, found, 0xFFFF, "u16");
  if (!port) return port.error();
  // Loses nothing, since to_unsigned has already refused values over 0xFFFF.
  target = static_cast<std::uint16_t>(*port);
  return {};
}

Result<void> take(const json::Reader& reader, const json::Value& found,
                  bool& target) {
  if (found.kind != json::Value::Kind::boolean) {
    return invalid_type(reader, found, "a boolean");
  }
  target = found.boolean;
  return {};
}

// `found` is not const here, so that its text can be moved out; it must not be described or read
// afterwards.
Result<void> take(const json::Reader& reader, json::Value& found,
                  std::string& target) {
  if (found.kind != json::Value::Kind::string) {
    return invalid_type(reader, found, "a string");
  }
  target = std::move(found.text);
  return {};
}

// Reads into a temporary through the overload for T, so a failed read leaves the target untouched.
// Fields that are not optional never come this way, so null is an invalid type for them.
template <class T>
Result<void> take(const json::Reader& reader, json::Value& found,
                  std::optional<T>& target) {
  if (found.kind == json::Value::Kind::null) return {};
  T value{};
  if (auto r = take(reader, found, value); !r) return r;
  target = std::move(value);
  return {};
}

// Entered with the object's head already taken by read_record. Members may come in any order.
template <class Record>
Result<Record> read_object(json::Reader& reader, const Shape<Record>& shape) {
  Record record;
  std::array<bool, MAX_MEMBERS> seen{};
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return key.error();
    // No key means that the object has ended.
    if (!*key) break;
    std::size_t i = 0;
    while (i < shape.members.size() && shape.members[i] != **key) ++i;
    if (i == shape.members.size()) {
      // Unknown members are skipped whatever they hold.
      if (auto c = reader.colon(); !c) return c.error();
      if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
      continue;
    }
    // Only known members are tracked, so a repeated unknown one passes.
    if (seen[i]) {
      return reader.error(
          text::cat("duplicate field `", shape.members[i], "`"));
    }
    seen[i] = true;
    if (auto c = reader.colon(); !c) return c.error();
    auto found = reader.value_head();
    if (!found) return found.error();
    if (auto m = shape.read_member(reader, std::move(*found), i, record); !m) {
      return m.error();
    }
  }
  // Missing members are named in member order.
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (!seen[i]) {
      return reader.error(text::cat("missing field `", shape.members[i], "`"));
    }
  }
  return record;
}

// Position decides the member here. For a ClientHello, [1,"h",9000] succeeds without a world port,
// while [1,"h"] stops at i = 2 with "invalid length 2, expected struct ClientHello with 4
// elements".
template <class Record>
Result<Record> read_array(json::Reader& reader, const Shape<Record>& shape) {
  Record record;
  bool first = true;
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    auto more = reader.next_element(first);
    if (!more) return more.error();
    if (!*more) {
      // The required members lead; those after them may be left off.
      if (i < shape.required) {
        return reader.error(
            text::cat("invalid length ", i, ", expected struct ", shape.name,
                      " with ", shape.members.size(), " elements"));
      }
      return record;
    }
    auto found = reader.value_head();
    if (!found) return found.error();
    if (auto m = shape.read_member(reader, std::move(*found), i, record); !m) {
      return m.error();
    }
  }
  // Reached only when every member was given, so the array's end is still to be read; in the early
  // return above, next_element has already met it.
  if (auto end = reader.end_array(); !end) return end.error();
  return record;
}

template <class Record>
Result<Record> read_record(std::string_view text, const Shape<Record>& shape) {
  json::Reader reader(text);
  const auto found = reader.value_head();
  if (!found) return found.error();
  // A scalar such as 5 or null is refused here, before either reader runs.
  if (found->kind != json::Value::Kind::object &&
      found->kind != json::Value::Kind::array) {
    return invalid_type(reader, *found, text::cat("struct ", shape.name));
  }
  auto record = found->kind == json::Value::Kind::object
                    ? read_object(reader, shape)
                    : read_array(reader, shape);
  if (!record) return record;
  // Checked last, so an error inside the record is reported ahead of anything that follows it.
  if (auto end = reader.end(); !end) return end.error();
  return record;
}

// The order is fixed by three users: the array form, the case numbers in read_client_member, and
// the required count, which covers the leading members.
constexpr std::array<std::string_view, 4> CLIENT_MEMBERS = {
    "v", "host", "login_port", "world_port"};

Result<void> read_client_member(json::Reader& reader, json::Value found,
                                std::size_t member, ClientHello& hello) {
  switch (member) {
    case 0:
      return take(reader, found, hello.v);
    case 1:
      return take(reader, found, hello.host);
    case 2:
      return take(reader, found, hello.login_port);
    // Index 3, the last: the readers pass only indices below members.size().
    default:
      return take(reader, found, hello.world_port);
  }
}

// Same coupling as CLIENT_MEMBERS: a member added or moved here needs its case in
// read_server_member changed too.
constexpr std::array<std::string_view, 6> SERVER_MEMBERS = {
    "v", "ok", "ip", "login_port", "world_port", "error"};

Result<void> read_server_member(json::Reader& reader, json::Value found,
                                std::size_t member, ServerHello& hello) {
  switch (member) {
    case 0:
      return take(reader, found, hello.v);
    case 1:
      return take(reader, found, hello.ok);
    case 2:
      return take(reader, found, hello.ip);
    case 3:
      return take(reader, found, hello.login_port);
    case 4:
      return take(reader, found, hello.world_port);
    default:
      return take(reader, found, hello.error);
  }
}

// read_object indexes `seen` by member, so a longer list would write past its end.
static_assert(CLIENT_MEMBERS.size() <= MAX_MEMBERS &&
              SERVER_MEMBERS.size() <= MAX_MEMBERS);

}  // namespace

Result<ClientHello> parse_client_hello(std::string_view text) {
  // Requires the first 3: v, host and login_port.
  static constexpr Shape<ClientHello> shape{"ClientHello", CLIENT_MEMBERS, 3,
                                            read_client_member};
  return read_record(text, shape);
}

Result<ServerHello> parse_server_hello(std::string_view text) {
  // Requires only v and ok. A refusal without an error text therefore parses, as does an
  // acceptance without an address or ports; the caller has to handle the empty fields.
  static constexpr Shape<ServerHello> shape{"ServerHello", SERVER_MEMBERS, 2,
                                            read_server_member};
  return read_record(text, shape);
}

}  // namespace velmora_wsbridge::handshake

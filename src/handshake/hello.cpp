#include "handshake/hello.hpp"

#include "utf8.hpp"

#include "handshake/json_reader.hpp"
#include "handshake/json_text.hpp"
#include "text.hpp"

#include <array>
#include <charconv>
#include <cstddef>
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
  if (hello.world_port) {
    out.append(text::cat(",\"world_port\":", *hello.world_port));
  }
  out.push_back('}');
  // Error is constructible from a string, so the value is named explicitly.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

// The members in the order of the array form.
enum class Field : std::size_t { v, ok, ip, login_port, world_port, error };
constexpr std::size_t FIELD_COUNT = 6;
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "v", "ok", "ip", "login_port", "world_port", "error"};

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
  std::string_view digits = found.text;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || value > max || (negative && value != 0)) {
    return reader.error(text::cat("invalid value: ", json::describe(found),
                                  ", expected ", expected));
  }
  return static_cast<std::uint32_t>(value);
}

Result<void> read_field(json::Reader& reader, Field field, ServerHello& hello) {
  const auto found = reader.value_head();
  if (!found) return found.error();
  const bool null = found->kind == json::Value::Kind::null;
  switch (field) {
    case Field::v: {
      auto v = to_unsigned(reader, *found, 0xFFFF'FFFFu, "u32");
      if (!v) return v.error();
      hello.v = *v;
      return {};
    }
    case Field::ok:
      if (found->kind != json::Value::Kind::boolean) {
        return invalid_type(reader, *found, "a boolean");
      }
      hello.ok = found->boolean;
      return {};
    case Field::ip:
    case Field::error: {
      auto& target = field == Field::ip ? hello.ip : hello.error;
      if (null) return {};
      if (found->kind != json::Value::Kind::string) {
        return invalid_type(reader, *found, "a string");
      }
      target = found->text;
      return {};
    }
    case Field::login_port:
    case Field::world_port: {
      auto& target =
          field == Field::login_port ? hello.login_port : hello.world_port;
      if (null) return {};
      auto port = to_unsigned(reader, *found, 0xFFFF, "u16");
      if (!port) return port.error();
      target = static_cast<std::uint16_t>(*port);
      return {};
    }
  }
  return {};
}

Result<ServerHello> read_object(json::Reader& reader) {
  ServerHello hello;
  std::array<bool, FIELD_COUNT> seen{};
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return key.error();
    if (!*key) break;
    std::size_t i = 0;
    while (i < FIELD_COUNT && FIELD_NAMES[i] != **key) ++i;
    if (i == FIELD_COUNT) {
      // Unknown members are skipped whatever they hold.
      if (auto c = reader.colon(); !c) return c.error();
      if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
      continue;
    }
    if (seen[i]) {
      return reader.error(text::cat("duplicate field `", FIELD_NAMES[i], "`"));
    }
    seen[i] = true;
    if (auto c = reader.colon(); !c) return c.error();
    if (auto f = read_field(reader, static_cast<Field>(i), hello); !f) {
      return f.error();
    }
  }
  if (!seen[static_cast<std::size_t>(Field::v)]) {
    return reader.error("missing field `v`");
  }
  if (!seen[static_cast<std::size_t>(Field::ok)]) {
    return reader.error("missing field `ok`");
  }
  return hello;
}

Result<ServerHello> read_array(json::Reader& reader) {
  ServerHello hello;
  bool first = true;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    auto more = reader.next_element(first);
    if (!more) return more.error();
    if (!*more) {
      // `v` and `ok` are required; the four after them may be left off.
      if (i < 2) {
        return reader.error(
            text::cat("invalid length ", i,
                      ", expected struct ServerHello with 6 elements"));
      }
      return hello;
    }
    if (auto f = read_field(reader, static_cast<Field>(i), hello); !f) {
      return f.error();
    }
  }
  if (auto end = reader.end_array(); !end) return end.error();
  return hello;
}

}  // namespace

Result<ServerHello> parse_server_hello(std::string_view text) {
  json::Reader reader(text);
  const auto found = reader.value_head();
  if (!found) return found.error();
  if (found->kind != json::Value::Kind::object &&
      found->kind != json::Value::Kind::array) {
    return invalid_type(reader, *found, "struct ServerHello");
  }
  auto hello = found->kind == json::Value::Kind::object ? read_object(reader)
                                                        : read_array(reader);
  if (!hello) return hello;
  if (auto end = reader.end(); !end) return end.error();
  return hello;
}

}  // namespace velmora_wsbridge::handshake

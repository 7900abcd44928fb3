#include "http/encoding.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "text.hpp"

namespace quorvanta::http {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char byte) {
  out += '%';
  out += HEX[byte >> 4];
  out += HEX[byte & 0x0F];
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view URL_SAFE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url_safe_value(char c) {
  auto pos = URL_SAFE_ALPHABET.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string form_encode_pairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

// Everything RFC 3986 lets a path or query hold as it is, but "%".
bool url_byte(unsigned char c) {
  if (is_ascii_alnum(c)) return true;
  constexpr std::string_view KEPT = "-._~!$&'()*+,;=:@/?";
  return KEPT.find(static_cast<char>(c)) != std::string_view::npos;
}

// Where the path of `url` begins: after "scheme://authority", or 0 when the
// text does not begin with a scheme and "//".
std::size_t path_start(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(url[0])) return 0;
  for (char c : url.substr(0, sep)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  const auto end = url.find_first_of("/?#", sep + 3);
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string encode_url(std::string_view url) {
  const std::size_t start = path_start(url);
  std::string out(url.substr(0, start));
  out.reserve(url.size());
  for (std::size_t i = start; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '%') {
      const bool escape =
          i + 2 < url.size() && hex_value(url[i + 1]) >= 0 && hex_value(url[i + 2]) >= 0;
      out += escape ? "%" : "%25";
    } else if (url_byte(c)) {
      out += url[i];
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += URL_SAFE_ALPHABET[(v >> 18) & 63];
    out += URL_SAFE_ALPHABET[(v >> 12) & 63];
    out += URL_SAFE_ALPHABET[(v >> 6) & 63];
    out += URL_SAFE_ALPHABET[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += URL_SAFE_ALPHABET[(v >> 18) & 63];
    out += URL_SAFE_ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += URL_SAFE_ALPHABET[(v >> 18) & 63];
    out += URL_SAFE_ALPHABET[(v >> 12) & 63];
    out += URL_SAFE_ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = url_safe_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits of the last character that make no whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::size_t lossy_utf8_size(std::string_view bytes) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Char c = next_utf8_char(bytes, i);
    size += c.valid ? c.len : 3;
    i += c.len;
  }
  return size;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Sized once: growing by doubling would hold up to twice the text.
  out.reserve(lossy_utf8_size(bytes));
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Char c = next_utf8_char(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.len;
  }
  return out;
}

std::string take_lossy_text(std::string& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  std::string text = decode_utf8_lossy(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  return text;
}

std::pair<std::string, std::string> parse_api_error_bytes(std::string bytes) {
  if (bytes.size() > MAX_ERROR_BODY) return error_body_too_large(bytes.size());
  return parse_api_error(take_lossy_text(bytes));
}

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    Utf8Char c = next_utf8_char(text, i);
    if (c.valid && is_unicode_space(c.cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += c.valid ? c.len : 1;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string redact_url_credentials(std::string text) {
  constexpr std::string_view REDACTED = "[redacted]";
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    std::size_t end = text.find_first_of("/?#'\" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < start) {
      from = start;
      continue;
    }
    const std::size_t colon = text.find(':', start);
    const std::size_t secret = colon < at ? colon + 1 : start;
    text.replace(secret, at - secret, REDACTED);
    from = secret + REDACTED.size() + 1;
  }
  return text;
}

}  // namespace quorvanta::http

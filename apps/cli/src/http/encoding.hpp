#pragma once

// Text encodings that HTTP and OAuth need: form and URL percent-encoding,
// base64 in its two alphabets, and lossy UTF-8 decoding of received bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "text.hpp"

namespace quorvanta::http {

// Ordered (name, value) pairs: query strings and form bodies.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: ASCII letters and digits and "*-._" stay,
// a space becomes "+", every other byte is "%XX" with upper-case digits.
std::string form_encode(std::string_view text);
// "name=value" pairs, each side form-encoded, joined by "&".
std::string form_encode_pairs(const Pairs& pairs);

// RFC 3986 percent-encoding of a query value: ASCII letters, digits and
// "-._~" stay, every other byte is "%XX" (a space is "%20", never "+").
std::string percent_encode(std::string_view text);
// Turns every "%" followed by two hexadecimal digits into its byte; any other
// "%" stays as it is, and "+" stays "+".
std::string percent_decode(std::string_view text);

// A URL as a browser's parser carries it: after "scheme://authority", every
// byte that a path or query cannot hold (a blank, a control, a byte outside
// ASCII, and any of "#<>[]\^`{|}) becomes "%XX", and so does a "%" that does
// not begin an escape. "/" and "?" keep their meaning and a valid escape stays
// as it is; the scheme and authority are left for the URL check to judge.
// "#" is encoded too: a fragment is never sent, so an id holding one would
// silently name another resource. A URL that is already valid comes back
// unchanged unless it has a fragment.
std::string encode_url(std::string_view url);

// Standard base64 with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Strict base64url without padding: refuses "=", characters outside the
// alphabet, a length that leaves one trailing character, and non-zero
// leftover bits.
std::optional<std::string> base64url_decode(std::string_view text);

// Decodes bytes as UTF-8, every maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The bytes as UTF-8 text: moved out when they are valid (an answer can be
// hundreds of megabytes), decoded as decode_utf8_lossy does otherwise.
std::string take_lossy_text(std::string& bytes);
// The (code, message) of an error answer's body as received. A body over
// MAX_ERROR_BODY bytes is judged by its size before it is decoded (decoding
// can triple it); any other is decoded and read by parse_api_error.
std::pair<std::string, std::string> parse_api_error_bytes(std::string bytes);
// The size of decode_utf8_lossy(bytes), found without decoding: each
// replacement is three bytes, so a text of invalid bytes triples.
std::size_t lossy_utf8_size(std::string_view bytes);
// Unicode white space, shared with the rest of the program's text handling.
using quorvanta::is_unicode_space;
using quorvanta::trim_unicode_space;
// True when the UTF-8 text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// Splits UTF-8 text into words at runs of Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// Text that may quote URLs (an error, a log line) with the password of every
// "scheme://user:password@" replaced: "http://alice:[redacted]@host". A user
// part without a password may itself be a token and is replaced whole.
std::string redact_url_credentials(std::string text);

}  // namespace quorvanta::http

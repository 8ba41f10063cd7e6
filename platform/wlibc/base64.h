// base64 as the platform's formats carry it: the standard alphabet with "=" padding (mail
// bodies and encoded words), and base64url (Web Push keys, tokens), one rule for every reader.
// Pure functions of their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wlibc {

// The bytes in the standard alphabet, padded with "=" to a multiple of 4 characters.
std::string Base64Encode(std::string_view bytes);

// The bytes in the base64url alphabet, without padding.
std::string Base64UrlEncode(std::string_view bytes);

// The bytes of base64url text, without padding or with one or two "=" that make it a multiple
// of 4 characters. None for any other character or length, or when the last character leaves
// bits over that are not zero, so that a byte string has one text only.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace wlibc

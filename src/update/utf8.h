// UTF-8 text checked, read a code point at a time, and written.
#pragma once

#include <cstddef>
#include <string>

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& bytes);

// The code point that starts at bytes[at], with at moved past it; false,
// with at unchanged, when no well-formed UTF-8 sequence starts there.
bool NextCodePoint(const std::string& bytes, std::size_t& at, char32_t& code);

// Appends code (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t code);

// ParseDottedQuad: an IPv4 address written as four decimal numbers, the one
// spelling that the PROXY protocol's text header and the trusted_proxies
// setting both use.
#pragma once

#include <cstddef>
#include <cstdint>

// True when text[0..length) is exactly a.b.c.d, each part 0 to 255 in one
// to three digits without a leading zero; *address is then the address in
// host order (192.0.2.1 is 0xC0000201).
bool ParseDottedQuad(const char* text, size_t length, uint32_t* address);
